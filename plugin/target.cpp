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
  ParamArray<double> p;
  for (int i = 0; i < NPARAMS; ++i) p[i] = params[i].load();
  const long tl = std::lround(p[Param::Taper]);
  const int t = tl <= 0 ? 0 : (tl == 1 ? 1 : 2);

  vkt::Target r{};
  r.parts = vkt::stockParts();
  vkt::Setting& s = r.setting;
  s.pre1Volume = taper(t, p[Param::Pre1Volume]);
  s.pre2Volume = taper(t, p[Param::Pre2Volume]);
  s.treble = taper(t, p[Param::Treble]);
  s.middle = p[Param::Middle] / 10;
  s.bass = taper(t, p[Param::Bass]);
  s.master = taper(t, p[Param::Master]);
  s.pre1Level = taper(t, p[Param::Pre1Level]);
  s.presence = p[Param::Presence] / 10;
  s.midBoost = sw(p[Param::MidBoost]);
  s.topBoost = sw(p[Param::TopBoost]);
  s.bassBoost = sw(p[Param::BassBoost]);
  s.channel1 = p[Param::Channel] < 0.5 ? 1.0 : 0.0;
  s.inputLow = sw(p[Param::InputJack]);
  s.soft = sw(p[Param::Soft]);
  s.bassMod = sw(p[Param::BassMod]);
  s.late = sw(p[Param::Late]);
  static const Param TUBES[3] = {Param::TubeV101, Param::TubeV102, Param::TubeV103};
  for (int k = 0; k < 3; ++k) {
    const long v = std::lround(p[TUBES[k]]);
    s.tubeChoice[k] = v < 0 ? 0 : (v > 4 ? 4 : static_cast<int>(v));
  }
  r.tapAmp = p[Param::SignalTap] > 0.5;
  r.taper = t;
  r.inputVolts = p[Param::InstrumentLevel] / 1000;
  r.distortion = p[Param::Distortion] > 0.5;
  const long n = std::lround(p[Param::Oversampling]);
  r.oversampling = n <= 0 ? 1 : (n == 1 ? 2 : 4);
  r.speaker = p[Param::Speaker] > 0.5;
  r.mismatch = p[Param::Mismatch] / 100;
  r.eco = p[Param::Eco] > 0.5;
  r.reverbLevel = p[Param::Reverb] / 10;
  r.tankLinear = p[Param::TankNonlinearity] <= 0;
  r.tankStrength = p[Param::TankNonlinearity];
  return r;
}
