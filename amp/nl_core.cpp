// Nonlinear core: oversampled valve preamp with polyphase resampling, control-rate smoothing
// of the setting, and the power amp whose supply sag reaches back into the preamp rails.
#include "amp/nl_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "amp/preamp/op_cache.h"
#include "amp/preamp/section.h"
#include "amp/smoothing.h"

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
NlCore& NlCore::operator=(const NlCore& o) = default;

NlCore::~NlCore() = default;

CoreBase* NlCore::clone() const { return new NlCore(*this); }

bool NlCore::assignFrom(const CoreBase& o) {
  const auto* same = dynamic_cast<const NlCore*>(&o);
  if (same == nullptr) return false;
  *this = *same;
  return true;
}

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
    rest = snapshotOf(amp);
    // Fresh sections: a fade toward matrices of the old compile must not touch them.
    amp.blending = false;
  } else {
    settingTarget = t.setting;
  }
  if (!tapAmp) return;
  paDk.setTarget(t.parts, t.setting.presence, t.mismatch);
  targetReverb(rev, reverbReady, paDk.rate, t);
}

void NlCore::reset() {
  if (!initialised) return;
  amp.restFrom(rest);
  std::fill(amp.upHistory.begin(), amp.upHistory.end(), 0.0);
  std::fill(amp.downHistory.begin(), amp.downHistory.end(), 0.0);
  paDk.reset();
}

bool NlCore::restart() {
  if (!initialised) return false;
  reset();
  if (reverbReady) rev.clear();
  tickCount = 0;
  paDk.presenceTick = 0;
  return true;
}

void NlCore::keepOwn(Target& t) const {
  if (!initialised) return;
  keepOwnOf(parts, settingCur, settingTarget, t);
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

namespace {

// One sub-sample of the preamps of L cores (L = 1, or 2 different cores together), their
// crossfades first; y receives each preamp's output.
template <int L>
inline void preampLanes(NlCore* const* c, const double* u, double* y) {
  for (int l = 0; l < L; ++l) {
    Amp& amp = c[l]->amp;
    if (amp.blending && ++amp.blendCount % 32 == 0) amp.blendNow();
  }
  if constexpr (L == 1)
    y[0] = c[0]->amp.subSample(u[0]);
  else
    Amp::subSamplePair(c[0]->amp, u[0], c[1]->amp, u[1], y);
}

// The reverb and power amp of L cores after a preamp sub-sample, every n-th call driven.
template <int L>
inline void powerAmpLanes(NlCore* const* c, double* y, int n) {
  if constexpr (L == 1)
    y[0] = c[0]->amp.paSub(y[0], n);
  else
    Amp::paSubPair(c[0]->amp, y[0], c[1]->amp, y[1], n, y);
}

// A sample of L cores that all run at the same factor, eco mode and signal tap: the same steps
// as a core alone, with the preamps of the cores taken together at every sub-sample.
template <int L>
inline void stepLanes(NlCore* const* c, const double* x, double* out) {
  const bool tapAmp = c[0]->tapAmp;
  const int os = c[0]->os;
  double xs[L];
  for (int l = 0; l < L; ++l) {
    NlCore& k = *c[l];
    Amp& amp = k.amp;
    if (tapAmp) {
      amp.rev = &k.rev;
      amp.pa = &k.paDk;
      k.paDk.tick();
    } else {
      amp.rev = nullptr;
      amp.pa = nullptr;
      // Any rail the supply sag left off nominal snaps all four back.
      if (amp.rails[0] != UB[0] || amp.rails[1] != UB[1] || amp.rails[2] != UB[2] ||
          amp.rails[3] != UB[3])
        for (int q = 0; q < 4; ++q) amp.rails[q] = UB[q];
    }
    xs[l] = x[l] * k.level;
    out[l] = 0;
  }
  if (os > 1) {
    const int paEvery = os == 2 && c[0]->amp.eco && tapAmp ? 2 : 1;
    // Taking the output this many sub-samples in makes the resampling delay 31 base samples.
    const int outPhase = os - 2 + (paEvery - 1);
    for (int l = 0; l < L; ++l) {
      Amp& amp = c[l]->amp;
      amp.upPos = amp.upPos == 0 ? 31 : amp.upPos - 1;
      amp.upHistory[size_t(amp.upPos)] = xs[l];
      amp.upHistory[size_t(amp.upPos + 32)] = xs[l];
    }
    for (int p = 0; p < os; ++p) {
      double u[L], y[L];
      for (int l = 0; l < L; ++l) {
        const Amp& amp = c[l]->amp;
        const double* poly = amp.firPoly.data() + p * 32;
        const double* hist = amp.upHistory.data() + amp.upPos;
        double sum = 0;
        for (int k = 0; k < 32; ++k) sum += poly[k] * hist[k];
        u[l] = sum * os;
      }
      preampLanes<L>(c, u, y);
      if (tapAmp) powerAmpLanes<L>(c, y, paEvery);
      for (int l = 0; l < L; ++l) {
        Amp& amp = c[l]->amp;
        const int N = amp.firLen;
        amp.downPos = amp.downPos == 0 ? N - 1 : amp.downPos - 1;
        amp.downHistory[size_t(amp.downPos)] = y[l];
        amp.downHistory[size_t(amp.downPos + N)] = y[l];
        if (p == outPhase) {
          const double* taps = amp.firTaps.data();
          const double* dh = amp.downHistory.data() + amp.downPos;
          double sum = 0;
          for (int k = 0; k < N; ++k) sum += taps[k] * dh[k];
          out[l] = sum;
        }
      }
    }
  } else {
    preampLanes<L>(c, xs, out);
    if (tapAmp) powerAmpLanes<L>(c, out, 1);
  }
  for (int l = 0; l < L; ++l) {
    NlCore& k = *c[l];
    if (!tapAmp) out[l] /= 20;
    k.amp.rev = nullptr;
    k.amp.pa = nullptr;
    for (int j = 0; j < 5; ++j) k.peakMonitors[j] = k.amp.vgkPeak[j];
  }
}

}  // namespace

double NlCore::step(double x) {
  NlCore* self = this;
  double y;
  stepLanes<1>(&self, &x, &y);
  return y;
}

bool NlCore::pairs(const NlCore& a, const NlCore& b) {
  return &a != &b && a.os == b.os && a.amp.eco == b.amp.eco && a.tapAmp == b.tapAmp;
}

void NlCore::stepPair(NlCore& a, NlCore& b, const double* x, double* y) {
  if (!pairs(a, b)) {
    y[0] = a.step(x[0]);
    y[1] = b.step(x[1]);
    return;
  }
  NlCore* c[2] = {&a, &b};
  stepLanes<2>(c, x, y);
}

}  // namespace vkt
