#pragma once
// The nonlinear amp core: the five-section valve preamp run at 1x, 2x or 4x the base rate with
// polyphase resampling, then optionally the effects-loop reverb and the simulated power amp.
#include <map>
#include <mutex>
#include <string>

#include "amp/core.h"
#include "amp/power_amp/cache.h"
#include "amp/preamp/amp.h"
#include "amp/reverb/rev.h"

namespace vkt {

struct NlCore : CoreBase {
  int os = 1;
  Amp amp;
  Setting settingCur;
  Setting settingTarget;
  Parts parts;
  bool initialised = false;
  int tickCount = 0;
  double level = 0.1;
  bool tapAmp = false;
  PaDk paDk;
  vrev::Rev rev;
  bool reverbReady = false;
  bool eco = false;
  // The operating point the preamp was last seated at, for a reset that needs no cache.
  Snapshot rest;

  // A core at base rate fs oversampled os times; eco (2x only) halves the power-amp rate.
  NlCore(double fs, int os, bool eco);
  NlCore(const NlCore& o);
  NlCore& operator=(const NlCore& o);
  ~NlCore() override;

  void setTarget(const Target& t) override;
  void tick() override;
  double step(double x) override;
  bool isNl() const override { return true; }
  int osOf() const override { return os; }
  bool lowOf() const override { return settingCur.inputLow > 0.5; }
  int chOf() const override { return channelOf(settingCur); }
  bool ecoOf() const override { return eco; }
  CoreBase* clone() const override;
  bool assignFrom(const CoreBase& o) override;
  void reset() override;
  bool restart() override;
  void keepOwn(Target& t) const override;

  // Two different cores can be stepped together: the same factor, eco mode and signal tap.
  static bool pairs(const NlCore& a, const NlCore& b);
  // A sample of two cores at once, x and y holding a's and b's: each gets the bits and state
  // its own step gives it (two cores that do not pair take their own steps).
  static void stepPair(NlCore& a, NlCore& b, const double* x, double* y);

  // The process-wide operating-point cache this core seats its preamp from.
  static std::string cacheKey(const Parts& parts, double fs, int os, const int* tubes);
  static std::map<std::string, Snapshot>& cache();
  static std::mutex& cacheMutex();
};

// Designs the resampling low-pass of an os-times oversampled preamp into amp (taps, polyphase
// table, zeroed rings): 32 os - 1 Blackman-windowed sinc taps, cut at 0.458 / os, unit DC gain.
void designResampler(Amp& amp, int os);

}  // namespace vkt
