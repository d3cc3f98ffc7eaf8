// Fingerprint of the raw doubles of the nonlinear preamp, and of whole nonlinear cores (preamp,
// reverb, power amp), over a fixed set of settings, so that two builds can be compared bit for
// bit where a float WAV would hide the low bits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baseline_arg.h"
#include "bits_hash.h"
#include "amp/nl_core.h"
#include "amp/preamp/amp.h"

namespace {

// A re-plucked decaying harmonic string with a hard attack, in volts at the jack.
std::vector<double> pluck(int len, double rate, double peak) {
  std::vector<double> x(len);
  double norm = 0;
  // Harmonic h enters with weight 1/h and an envelope of at most 1, so dividing by the sum of 1/h
  // for h = 1..8 (761/280, about 2.718) keeps every sample within plus or minus peak.
  for (int h = 1; h <= 8; ++h) norm += 1.0 / h;
  // The pluck restarts every 0.7 s: at 48000 Hz that is 33600 samples, at 96000 Hz 67200. The rate
  // must be at least 2 so that the modulo below never divides by zero.
  const int period = int(rate * 0.7);
  for (int n = 0; n < len; ++n) {
    const double t = double(n % period) / rate;
    // The pitch alternates with each pluck. For one second at 48 kHz, samples 0..33599 sound at
    // 110 Hz and the rest at 164.8 Hz.
    const double f0 = (n / period) % 2 == 0 ? 110 : 164.8;
    double s = 0;
    // Partial h decays at 2 + h per second, so the upper harmonics die first and the attack at t =
    // 0 is the brightest point.
    for (int h = 1; h <= 8; ++h)
      s += std::exp(-t * (2.0 + h)) * std::sin(2 * 3.141592653589793 * f0 * h * t) / h;
    x[n] = peak * s / norm;
  }
  return x;
}

struct Case {
  const char* name;
  // Oversampling factor: the Amp runs at base * os and sees each input sample os times.
  int os;
  double base;
  // Valve choice for each of the three preamp positions, copied straight into Setting.tubeChoice.
  int tubes[3];
  double peak;      // volts at the jack
  bool low;         // LOW input jack
  bool highGain;    // volumes, treble and boosts up
  bool retarget;    // a setting change halfway through
};

// clang-format off
const Case CASES[] = {
  {"stock 1x",        1, 48000, {0, 0, 0}, 0.1,  false, false, false},
  {"stock 2x",        2, 48000, {0, 0, 0}, 0.1,  false, false, false},
  {"stock 4x",        4, 48000, {0, 0, 0}, 0.1,  false, false, false},
  {"5751 2x",         2, 48000, {3, 3, 3}, 0.1,  false, false, false},
  {"12AT7 2x",        2, 48000, {1, 1, 1}, 0.1,  false, false, false},
  {"mixed 2x",        2, 48000, {1, 2, 4}, 0.3,  false, true,  false},
  {"mixed2 1x",       1, 48000, {3, 4, 0}, 0.3,  false, false, true},
  {"high gain 2x",    2, 48000, {0, 0, 0}, 1.0,  false, true,  false},
  {"high gain 4x",    4, 48000, {0, 0, 0}, 2.0,  false, true,  true},
  {"low jack 2x",     2, 48000, {0, 0, 0}, 0.5,  true,  true,  false},
  {"96k 1x",          1, 96000, {0, 0, 0}, 0.2,  false, false, true},
  {"96k 2x 12AU7",    2, 96000, {2, 2, 2}, 0.5,  false, true,  false},
};
// clang-format on

vkt::Setting settingOf(const Case& c, bool alt) {
  // Starts from a default Setting, so every field left untouched here keeps its default, and both
  // runs being compared must share those defaults.
  vkt::Setting s;
  for (int b = 0; b < 3; ++b) s.tubeChoice[b] = c.tubes[b];
  if (c.highGain) {
    s.pre1Volume = 1.0;
    s.pre2Volume = 1.0;
    s.treble = 0.9;
    s.master = 0.9;
    s.pre1Level = 1.0;
    s.midBoost = 1;
    s.topBoost = 1;
  }
  if (c.low) s.inputLow = 1;
  // This runs after the high-gain block, so the alternate treble of 0.3 replaces 0.9. The channel
  // is flipped relative to whatever the first setting holds.
  if (alt) {
    s.bass = 0.2;
    s.middle = 0.8;
    s.treble = 0.3;
    s.channel1 = s.channel1 == 0 ? 1 : 0;
  }
  return s;
}

// Whole nonlinear cores: power amp on or off, eco, reverb, valve swaps, 48 and 96 kHz.
struct CoreCase {
  const char* name;
  int os;
  double base;
  bool eco;
  bool tapAmp;
  double reverb;
  int tubes[3];
  double peak;
};

// clang-format off
const CoreCase CORE_CASES[] = {
  {"core 2x pa",       2, 48000, false, true,  0, {0, 0, 0}, 0.1},
  {"core 1x pa",       1, 48000, false, true,  0, {3, 3, 3}, 0.2},
  {"core 2x eco pa",   2, 48000, true,  true,  0, {0, 0, 0}, 0.1},
  {"core 4x pa mixed", 4, 48000, false, true,  0, {1, 2, 4}, 0.5},
  {"core 2x no pa",    2, 48000, false, false, 0, {0, 0, 0}, 0.3},
  {"core 2x reverb",   2, 48000, false, true,  6, {0, 1, 0}, 0.2},
  {"core 96k 2x pa",   2, 96000, false, true,  0, {0, 0, 0}, 0.1},
};
// clang-format on

uint64_t runCore(const CoreCase& c, double seconds) {
  vkt::Target t;
  t.parts = vkt::stockParts();
  for (int b = 0; b < 3; ++b) t.setting.tubeChoice[b] = c.tubes[b];
  t.distortion = true;
  t.oversampling = c.os;
  t.eco = c.eco;
  t.tapAmp = c.tapAmp;
  t.reverbLevel = c.reverb;
  t.inputVolts = 1.0;
  // The core is built with the same rate, factor and eco flag as the target it is then given.
  vkt::NlCore core(c.base, c.os, c.eco);
  core.setTarget(t);
  BitsHash h;
  // Truncated sample count. For example, 48000 * 1.0 gives 48000 samples.
  const int len = int(c.base * seconds);
  const std::vector<double> x = pluck(len, c.base, c.peak);
  for (int n = 0; n < len; ++n) {
    // The same target is edited and resent, so only treble and presence change halfway.
    if (n == len / 2) {
      t.setting.treble = 0.3;
      t.setting.presence = 0.8;
      core.setTarget(t);
    }
    // tick comes before step on every sample; the hash assumes this order.
    core.tick();
    h.add(core.step(x[n]));
  }
  return h.h;
}

}  // namespace

int main(int argc, char** argv) {
  takeBaselineArg(argc, argv);
  double seconds = 1.0;
  const char* only = nullptr;
  for (int a = 1; a < argc; ++a) {
    // A flag with no value falls through to the usage message and exit code 2. A non-numeric value
    // reads as 0, so no samples run.
    if (std::strcmp(argv[a], "--seconds") == 0 && a + 1 < argc) seconds = std::atof(argv[++a]);
    else if (std::strcmp(argv[a], "--case") == 0 && a + 1 < argc) only = argv[++a];
    else {
      std::fprintf(stderr, "usage: preamp_bits [--baseline] [--seconds S] [--case NAME]\n");
      return 2;
    }
  }
  BitsHash all;
  for (const Case& c : CASES) {
    // Names must match exactly. A name found in neither table prints only the "all" line.
    if (only != nullptr && std::strcmp(only, c.name) != 0) continue;
    const vkt::Parts parts = vkt::stockParts();
    const vkt::Setting s0 = settingOf(c, false);
    vkt::Amp amp(c.os, c.base * c.os);
    // Set before init so that the rest state is solved with the chosen jack.
    amp.inputLow = c.low;
    amp.init(parts, s0);
    BitsHash h;
    // The rest output is hashed first, so a difference in the initial solve shows even with zero
    // samples.
    h.add(amp.outRest);
    const int len = int(c.base * seconds);
    const std::vector<double> x = pluck(len, c.base, c.peak);
    for (int n = 0; n < len; ++n) {
      // The retarget lands before the sub-samples of the halfway input sample.
      if (c.retarget && n == len / 2) amp.retarget(parts, settingOf(c, true));
      for (int p = 0; p < c.os; ++p) {
        // The && stops blendCount from advancing unless a blend is running, so blendNow fires on
        // every 32nd sub-sample of a blend.
        if (amp.blending && ++amp.blendCount % 32 == 0) amp.blendNow();
        const double y = amp.subSample(x[n]);
        h.add(y);
        // Every internal quantity the next stage or a monitor reads.
        for (int j = 0; j < 5; ++j) h.add(amp.vgkNow[j]);
      }
    }
    // The final histories and section values are folded in, so state that differs but has not yet
    // reached the output still changes the hash.
    for (const vkt::AmpState& st : amp.states)
      for (double v : st.hist) h.add(v);
    for (const vkt::Sec& sec : amp.audio)
      for (double v : sec.i) h.add(v);
    std::printf("%-14s %016llx steps %lld fails %lld\n", c.name, (unsigned long long)h.h,
                amp.newtonSteps, amp.solveFails);
    // Case hashes are folded in table order, so "all" depends on which cases --case selected.
    all.add(double(h.h));
  }
  for (const CoreCase& c : CORE_CASES) {
    if (only != nullptr && std::strcmp(only, c.name) != 0) continue;
    const uint64_t h = runCore(c, seconds);
    std::printf("%-16s %016llx\n", c.name, (unsigned long long)h);
    all.add(double(h));
  }
  std::printf("%-14s %016llx\n", "all", (unsigned long long)all.h);
  return 0;
}
