// The amp configuration described by the live parameters: component values, knob positions
// through the chosen pot taper, switch states, valve choices and engine options.
#include <cmath>

#include "plugin/plugin.h"

// Pot law of the taper choice t at knob position x (0 to 10): two logarithmic laws through
// 15 % and 10 % at mid-travel, and the linear one.
static double taper(int t, double x) {
  if (t <= 0) return (std::pow(32.111111111111114, x / 10) - 1) / 31.111111111111114;
  if (t == 1) return (std::pow(81.0, x / 10) - 1) / 80;
  return x / 10;
}

static double sw(double v) { return v > 0.5 ? 1.0 : 0.0; }

vkt::Target Plugin::target() const {
  double p[NPARAMS];
  for (int i = 0; i < NPARAMS; ++i) p[i] = params[i].load();
  const long tl = std::lround(p[14]);
  const int t = tl <= 0 ? 0 : (tl == 1 ? 1 : 2);

  vkt::Target r{};
  r.parts = vkt::stockParts();
  vkt::Setting& s = r.setting;
  s.pre1Volume = taper(t, p[2]);
  s.pre2Volume = taper(t, p[3]);
  s.treble = taper(t, p[5]);
  s.middle = p[6] / 10;
  s.bass = taper(t, p[7]);
  s.master = taper(t, p[8]);
  s.pre1Level = taper(t, p[4]);
  s.presence = p[19] / 10;
  s.midBoost = sw(p[9]);
  s.topBoost = sw(p[10]);
  s.bassBoost = sw(p[11]);
  s.channel1 = p[1] < 0.5 ? 1.0 : 0.0;
  s.inputLow = sw(p[0]);
  s.soft = sw(p[24]);
  s.bassMod = sw(p[12]);
  s.late = sw(p[25]);
  for (int k = 0; k < 3; ++k) {
    const long v = std::lround(p[20 + k]);
    s.tubeChoice[k] = v < 0 ? 0 : (v > 4 ? 4 : static_cast<int>(v));
  }
  r.tapAmp = p[13] > 0.5;
  r.taper = t;
  r.inputVolts = p[17] / 1000;
  r.distortion = p[16] > 0.5;
  const long n = std::lround(p[18]);
  r.oversampling = n <= 0 ? 1 : (n == 1 ? 2 : 4);
  r.speaker = p[23] > 0.5;
  r.mismatch = p[26] / 100;
  r.eco = p[27] > 0.5;
  r.reverbLevel = p[28] / 10;
  r.tankLinear = p[29] <= 0;
  r.tankStrength = p[29];
  return r;
}
