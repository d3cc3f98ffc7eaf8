// Nonlinear core: oversampled valve preamp with polyphase resampling, control-rate smoothing
// of the setting, and the power amp whose supply sag reaches back into the preamp rails.
#include "amp/nl_core.h"

#include <cmath>
#include <cstring>

#include "amp/preamp/op_cache.h"
#include "amp/preamp/section.h"

namespace vkt {

void designResampler(Amp& amp, int os) {
  const int N = 32 * os - 1;
  amp.firLen = N;
  amp.firTaps.assign(size_t(N), 0.0);
  const double pi = 3.141592653589793;
  const double fc = 0.458 / os;
  double sum = 0;
  for (int i = 0; i < N; ++i) {
    const double x = i - (N - 1) / 2.0;
    const double w =
        0.42 - 0.5 * std::cos(2 * pi * i / (N - 1)) + 0.08 * std::cos(4 * pi * i / (N - 1));
    const double h = x == 0 ? 2 * fc * w : w * std::sin(2 * pi * fc * x) / (pi * x);
    amp.firTaps[size_t(i)] = h;
    sum += h;
  }
  for (double& h : amp.firTaps) h /= sum;
  amp.firPoly.assign(size_t(os) * 32, 0.0);
  for (int p = 0; p < os; ++p)
    for (int k = 0; k < 32; ++k) {
      const int j = p + k * os;
      amp.firPoly[size_t(p * 32 + k)] = j < N ? amp.firTaps[size_t(j)] : 0.0;
    }
  amp.upHistory.assign(64, 0.0);
  amp.downHistory.assign(size_t(2 * N), 0.0);
  amp.upPos = 0;
  amp.downPos = 0;
}

NlCore::NlCore(double rate, int factor, bool ecoMode)
    : CoreBase(rate), os(factor), amp(factor, factor * rate), eco(factor == 2 && ecoMode) {
  amp.eco = eco;
  paDk.baseRate = rate;
  paDk.rate = factor * rate / (eco ? 2 : 1);
  paDk.presenceTick = 0;
  if (os > 1) designResampler(amp, os);
}

// Every member is a value: the Amp's copy leaves its borrowed reverb and power-amp pointers
// null (step points them at this core's own), and the reverb's copy re-points its devices.
NlCore::NlCore(const NlCore& o) = default;

NlCore::~NlCore() = default;

CoreBase* NlCore::clone() const { return new NlCore(*this); }

std::string NlCore::cacheKey(const Parts& p, double rate, int factor, const int* tubes) {
  return opCacheKey(p, rate, factor, tubes);
}
std::map<std::string, Snapshot>& NlCore::cache() { return opCache(); }
std::mutex& NlCore::cacheMutex() { return opCacheMutex(); }

void NlCore::setTarget(const Target& t) {
  level = t.inputVolts;
  tapAmp = t.tapAmp;
  amp.inputLow = t.setting.inputLow > 0.5;
  const bool reseat = !initialised || std::memcmp(&t.parts, &parts, sizeof(Parts)) != 0 ||
                      t.setting.tubeChoice[0] != settingCur.tubeChoice[0] ||
                      t.setting.tubeChoice[1] != settingCur.tubeChoice[1] ||
                      t.setting.tubeChoice[2] != settingCur.tubeChoice[2];
  if (reseat) {
    parts = t.parts;
    settingCur = t.setting;
    settingTarget = t.setting;
    initialised = true;
    {
      std::lock_guard<std::mutex> lock(cacheMutex());
      seatLocked(amp, parts, settingCur, fs, os, true);
    }
    // Fresh sections: a fade toward matrices of the old compile must not touch them.
    amp.blending = false;
  } else {
    settingTarget = t.setting;
  }
  if (!tapAmp) return;
  paDk.setTarget(t.parts, t.setting.presence, t.mismatch);
  targetReverb(rev, reverbReady, paDk.rate, t);
}

void NlCore::tick() {
  if (++tickCount <= 255) return;
  tickCount = 0;
  bool moved = smoothSetting(settingCur, settingTarget, smoothCoef(fs, 0.015));
  if (!(settingTarget.channel1 == settingCur.channel1)) {
    settingCur.channel1 = settingTarget.channel1;
    moved = true;
  }
  if (moved) amp.retarget(parts, settingCur);
}

double NlCore::step(double x) {
  if (tapAmp) {
    amp.rev = &rev;
    amp.pa = &paDk;
    paDk.tick();
  } else {
    amp.rev = nullptr;
    amp.pa = nullptr;
    // Any rail the supply sag left off nominal snaps all four back.
    if (amp.rails[0] != UB[0] || amp.rails[1] != UB[1] || amp.rails[2] != UB[2] ||
        amp.rails[3] != UB[3])
      for (int k = 0; k < 4; ++k) amp.rails[k] = UB[k];
  }
  const double xs = x * level;
  double out = 0;
  if (os > 1) {
    amp.upPos = amp.upPos == 0 ? 31 : amp.upPos - 1;
    amp.upHistory[size_t(amp.upPos)] = xs;
    amp.upHistory[size_t(amp.upPos + 32)] = xs;
    const int paEvery = os == 2 && amp.eco && tapAmp ? 2 : 1;
    // Taking the output this many sub-samples in makes the resampling delay 31 base samples.
    const int outPhase = os - 2 + (paEvery - 1);
    const int N = amp.firLen;
    const double* hist = amp.upHistory.data() + amp.upPos;
    for (int p = 0; p < os; ++p) {
      const double* poly = amp.firPoly.data() + p * 32;
      double u = 0;
      for (int k = 0; k < 32; ++k) u += poly[k] * hist[k];
      u *= os;
      if (amp.blending && ++amp.blendCount % 32 == 0) amp.blendNow();
      double y = amp.subSample(u);
      if (tapAmp) y = amp.paSub(y, paEvery);
      amp.downPos = amp.downPos == 0 ? N - 1 : amp.downPos - 1;
      amp.downHistory[size_t(amp.downPos)] = y;
      amp.downHistory[size_t(amp.downPos + N)] = y;
      if (p == outPhase) {
        const double* taps = amp.firTaps.data();
        const double* dh = amp.downHistory.data() + amp.downPos;
        double s = 0;
        for (int k = 0; k < N; ++k) s += taps[k] * dh[k];
        out = s;
      }
    }
  } else {
    if (amp.blending && ++amp.blendCount % 32 == 0) amp.blendNow();
    out = amp.subSample(xs);
    if (tapAmp) out = amp.paSub(out, 1);
  }
  if (!tapAmp) out /= 20;
  amp.rev = nullptr;
  amp.pa = nullptr;
  for (int j = 0; j < 5; ++j) peakMonitors[j] = amp.vgkPeak[j];
  return out;
}

}  // namespace vkt
