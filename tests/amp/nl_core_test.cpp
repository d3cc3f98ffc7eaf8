// Nonlinear core: resampling filter quality, aliasing against the plain rate, control-rate
// smoothing, rails without the power amp, eco mode, deep copies and the allocation-free step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/render.h"

namespace {

using vkt::NlCore;
using vkt::Target;

const double PI = 3.141592653589793;
const double FS = 48000;

// Starts from the default target with the power amp tap turned off, so the core runs the preamp
// alone; the tests below that expect fixed rails and a plain scaled output rely on that.
Target quietTarget() {
  Target t = testsupport::defaultTarget();
  t.tapAmp = false;
  return t;
}

// Calls tick before step for every sample, because tick advances the control-rate counter; the
// tests that count 256 ticks to the first control update assume every call here counts as one
// tick.
double run(NlCore& c, double x) {
  c.tick();
  return c.step(x);
}

// |sum of taps[i] z^-i| on the unit circle at f Hz of the rate.
double gainDb(const std::vector<double>& taps, double f, double rate) {
  std::complex<double> s = 0;
  // Each tap i is multiplied by e^(-j·2π·f·i/rate), so at f = 0 the sum is just the sum of the
  // taps, and a set of taps summing to 1 reads as 0 dB.
  for (size_t i = 0; i < taps.size(); ++i) s += taps[i] * std::polar(1.0, -2 * PI * f / rate * double(i));
  return 20 * std::log10(std::abs(s));
}

TEST(Resampler, PassbandFlatTo18kHzAndImagesRejected) {
  for (int os : {2, 4}) {
    vkt::Amp amp(os, os * FS);
    vkt::designResampler(amp, os);
    // The filter length is 32 taps per phase minus one: 63 taps at 2x and 127 at 4x.
    ASSERT_EQ(amp.firLen, 32 * os - 1);
    const double rate = os * FS;
    double lo = 0, hi = 0;
    // The passband is sampled every 100 Hz from DC to 18 kHz, and every point must stay within
    // ±0.1 dB.
    for (double f = 0; f <= 18000; f += 100) {
      lo = std::min(lo, gainDb(amp.firTaps, f, rate));
      hi = std::max(hi, gainDb(amp.firTaps, f, rate));
    }
    EXPECT_GT(lo, -0.1) << os << "x";
    EXPECT_LT(hi, 0.1) << os << "x";
    // Images of the passband and everything that would fold onto it after decimation.
    double worst = -300;
    // The scan starts at 30 kHz, which is 48 kHz minus 18 kHz, the lowest frequency that folds
    // onto the passband edge. It ends at the oversampled Nyquist: 48 kHz at 2x and 96 kHz at 4x.
    for (double f = 30000; f <= rate / 2; f += 250) worst = std::max(worst, gainDb(amp.firTaps, f, rate));
    EXPECT_LT(worst, -70) << os << "x";
  }
}

TEST(Resampler, EveryPolyphaseRowPassesDc) {
  // Each phase of the interpolator alone must carry DC at unit gain, or a constant input
  // would come out with a ripple at the base rate.
  for (int os : {2, 4}) {
    vkt::Amp amp(os, os * FS);
    vkt::designResampler(amp, os);
    double total = 0;
    for (int p = 0; p < os; ++p) {
      double row = 0;
      // firPoly holds os rows of 32 coefficients each, and phase p starts at index p*32.
      for (int k = 0; k < 32; ++k) row += amp.firPoly[size_t(p * 32 + k)];
      // Zero-stuffed interpolation needs a gain of os, so each row should sum to about 1/os (0.5
      // at 2x, 0.25 at 4x). The rows together must sum to exactly 1 within 1e-12, so the whole
      // prototype has unit DC gain.
      EXPECT_NEAR(os * row, 1.0, 2e-3) << os << "x phase " << p;
      total += row;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
}

// In-place radix-2 transform; the size is a power of two.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Bit-reversal permutation: j is kept as the bit-reversed value of i by a reversed increment
  // (clear the top set bits, then set the first clear one). Swapping only when i < j exchanges
  // each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterfly passes for block lengths 2, 4, …, n, with wl the per-index twiddle step
  // e^(-2πj/len). A size that is not a power of two gives a wrong spectrum without any error.
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t j = 0; j < len / 2; ++j) {
        const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Power outside the fundamental's bins relative to the fundamental, from a Blackman-Harris
// windowed DFT of the steady-state output.
double nonHarmonicDb(int os, double volts) {
  Target t = quietTarget();
  t.inputVolts = 1.0;
  t.oversampling = os;
  NlCore c(FS, os, false);
  c.setTarget(t);
  // The first 2048 samples are dropped so that start-up transients of the filters and valve states
  // stay out of the 4096-sample analysis block.
  const int skip = 2048, n = 4096;
  std::vector<double> y(n);
  for (int i = 0; i < skip + n; ++i) {
    const double v = run(c, volts * std::sin(2 * PI * 15000.0 * i / FS));
    if (i >= skip) y[size_t(i - skip)] = v;
  }
  // At 4x the last valve stage swings past its own bias: the sine is clipped there.
  if (os == 4) {
    EXPECT_GT(c.amp.vgkPeak[4], std::fabs(c.amp.vgkRest[4]));
  }
  std::vector<std::complex<double>> a(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // These are the four-term Blackman-Harris coefficients. Their low sidelobes keep leakage from
    // the fundamental from hiding small alias components in the other bins.
    const double w = 0.35875 - 0.48829 * std::cos(2 * PI * i / (n - 1)) +
                     0.14128 * std::cos(4 * PI * i / (n - 1)) - 0.01168 * std::cos(6 * PI * i / (n - 1));
    a[size_t(i)] = w * y[size_t(i)];
  }
  fft(a);
  double fund = 0, rest = 0;
  // With n = 4096 at 48 kHz this gives k15 = round(15000·4096/48000) = 1280.
  const int k15 = int(std::lround(15000.0 * n / FS));
  for (int k = 0; k <= n / 2; ++k) {
    const double p = std::norm(a[size_t(k)]);
    // Bins 1274 to 1286 count as the fundamental, and bins 0 to 6 (DC and its leakage) are
    // ignored. Every harmonic of 15 kHz lies above the 24 kHz Nyquist, so all other in-band power
    // is folded images; for example, 30 kHz lands at 18 kHz, bin 1536.
    if (std::abs(k - k15) <= 6)
      fund += p;
    else if (k > 6)
      rest += p;
  }
  // The result is the alias-to-fundamental power ratio in dB; if no power lands outside the
  // fundamental, the log of zero makes it -infinity.
  return 10 * std::log10(rest / fund);
}

TEST(NlCore, FourTimesOversamplingRemovesAliasesOfAClipped15kHzSine) {
  const double plain = nonHarmonicDb(1, 0.022);
  const double four = nonHarmonicDb(4, 0.022);
  EXPECT_LT(four, plain - 40) << "1x " << plain << " dB, 4x " << four << " dB";
}

// A knob change is held back until a control update: settingCur keeps the old treble through 255
// ticks, and the 256th tick applies one smoothing step and starts a blend.
TEST(NlCore, FirstControlUpdateOnThe256thTick) {
  Target t = quietTarget();
  t.oversampling = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  Target u = t;
  u.setting.treble = 0.3;
  c.setTarget(u);
  EXPECT_EQ(c.settingCur.treble, t.setting.treble);
  for (int n = 0; n < 255; ++n) c.tick();
  EXPECT_FALSE(c.amp.blending);
  EXPECT_EQ(c.settingCur.treble, t.setting.treble);
  c.tick();
  EXPECT_TRUE(c.amp.blending);
  // This is a one-pole step with a 15 ms time constant, taken once per 256-sample block: k = 1 -
  // exp(-256/720), about 0.299, so the treble moves roughly 30 % of the way to 0.3.
  const double k = 1 - std::exp(-256 / (0.015 * FS));
  EXPECT_DOUBLE_EQ(c.settingCur.treble, t.setting.treble + k * (0.3 - t.setting.treble));
}

struct SmoothCase {
  const char* name;
  double dTreble;   // change of a smoothed knob
  double channel1;  // new channel value
  bool retargets;
  bool exact;       // settingCur equals the target after one update
};

// Each case is one control update after a single target change. A treble step of 5e-6 is snapped
// exactly but still starts a blend. A 0.2 step only moves part of the way. A channel change alone
// is applied exactly and also starts a blend.
const SmoothCase SMOOTH[] = {
    {"no change", 0, 1, false, true},
    {"tiny knob step", 0.5e-5, 1, true, true},
    {"knob step", 0.2, 1, true, false},
    {"channel alone", 0, 0, true, true},
};

TEST(NlCore, ControlRateUpdateTable) {
  for (const SmoothCase& sc : SMOOTH) {
    Target t = quietTarget();
    t.oversampling = 1;
    NlCore c(FS, 1, false);
    c.setTarget(t);
    Target u = t;
    u.setting.treble += sc.dTreble;
    u.setting.channel1 = sc.channel1;
    c.setTarget(u);
    for (int n = 0; n < 256; ++n) c.tick();
    EXPECT_EQ(c.amp.blending, sc.retargets) << sc.name;
    EXPECT_EQ(c.settingCur.treble == u.setting.treble, sc.exact) << sc.name;
    EXPECT_EQ(c.settingCur.channel1, u.setting.channel1) << sc.name;
    // chOf reads channel1 as channel 1 above 0.5 and as channel 2 otherwise.
    EXPECT_EQ(c.chOf(), sc.channel1 > 0.5 ? 1 : 2) << sc.name;
  }
}

// Presence and mismatch only reach the power-amp holder. After 1024 samples, which is four control
// updates, the preamp has not started a blend, yet the holder's presence has moved toward 0.9.
TEST(NlCore, PresenceOrMismatchNeverRecompileThePreamp) {
  Target t = testsupport::defaultTarget();
  t.oversampling = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  Target u = t;
  u.setting.presence = 0.9;
  u.mismatch = 0.3;
  c.setTarget(u);
  for (int n = 0; n < 1024; ++n) run(c, 0);
  EXPECT_FALSE(c.amp.blending);
  EXPECT_GT(c.paDk.core.vals.presence, t.setting.presence);
}

// Changing a valve choice reseats the preamp at once: every setting, including the unrelated
// treble, jumps to the target with no smoothing and no blend.
TEST(NlCore, PartsOrValveChangeReseatsAndSnapsEverySetting) {
  Target t = quietTarget();
  t.oversampling = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  Target u = t;
  u.setting.treble = 0.25;
  u.setting.tubeChoice[1] = 0;
  c.setTarget(u);
  EXPECT_EQ(c.settingCur.treble, 0.25);
  EXPECT_EQ(c.settingCur.tubeChoice[1], 0);
  EXPECT_FALSE(c.amp.blending);
}

TEST(NlCore, WithoutPowerAmpAnyOffRailSnapsAllFourBack) {
  // Each rail in turn is pulled 3 V low. A single sample must restore all four rails to their
  // fixed values, not just the one that moved.
  for (int k = 0; k < 4; ++k) {
    Target t = quietTarget();
    t.oversampling = 1;
    NlCore c(FS, 1, false);
    c.setTarget(t);
    c.amp.rails[k] -= 3;
    run(c, 0);
    EXPECT_EQ(c.amp.rails[0], 240) << "rail " << k << " moved";
    EXPECT_EQ(c.amp.rails[1], 252) << "rail " << k << " moved";
    EXPECT_EQ(c.amp.rails[2], 252) << "rail " << k << " moved";
    EXPECT_EQ(c.amp.rails[3], 260) << "rail " << k << " moved";
  }
}

TEST(NlCore, WithoutPowerAmpRailsStayNominalUnderALoudSignal) {
  Target t = quietTarget();
  t.oversampling = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  // The input is a 0.9 amplitude sine over 4800 samples (0.1 s), and the rails are checked after
  // every sample; ASSERT stops at the first sample that deviates.
  for (int i = 0; i < 4800; ++i) {
    run(c, 0.9 * std::sin(2 * PI * 110 * i / FS));
    ASSERT_EQ(c.amp.rails[0], 240);
    ASSERT_EQ(c.amp.rails[1], 252);
    ASSERT_EQ(c.amp.rails[2], 252);
    ASSERT_EQ(c.amp.rails[3], 260);
  }
}

TEST(NlCore, WithoutPowerAmpOutputIsThePreampDeviationOverTwenty) {
  Target t = quietTarget();
  t.oversampling = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  // The copy is taken right after setTarget, so both start from the same state. The exact
  // comparison then shows that at 1x the core's output is the preamp sub-sample of the scaled
  // input divided by 20, with nothing added.
  vkt::Amp twin = c.amp;
  for (int i = 0; i < 600; ++i) {
    const double x = 0.2 * std::sin(2 * PI * 440 * i / FS);
    ASSERT_EQ(run(c, x), twin.subSample(x * t.inputVolts) / 20) << i;
  }
}

TEST(NlCore, LowInputBypassesTheFirstTwoStages) {
  Target t = quietTarget();
  t.oversampling = 1;
  t.setting.inputLow = 1;
  NlCore c(FS, 1, false);
  c.setTarget(t);
  // inputLow = 1 makes lowOf report true. The checks below show stages 0 and 1 staying under 1e-6
  // V of grid swing while stage 2 sees more than 1e-3 V.
  EXPECT_TRUE(c.lowOf());
  double peak = 0;
  for (int i = 0; i < 2400; ++i) peak = std::max(peak, std::fabs(run(c, 0.5 * std::sin(2 * PI * 440 * i / FS))));
  EXPECT_GT(peak, 1e-3);
  // The first two stages see nothing; the signal enters at the V102A grid.
  EXPECT_LT(c.amp.vgkPeak[0], 1e-6);
  EXPECT_LT(c.amp.vgkPeak[1], 1e-6);
  EXPECT_GT(c.amp.vgkPeak[2], 1e-3);
}

struct EcoCase {
  int os;
  bool tapAmp;
};

TEST(NlCore, EcoChangesNothingAt4xOrWithoutThePowerAmp) {
  // The cases are 4x with and without the power amp, and 2x without it. In each one the eco core
  // must match the plain core bit for bit over 300 samples, and ecoOf is true only in the 2x case.
  const EcoCase CASES[] = {{4, false}, {4, true}, {2, false}};
  for (const EcoCase& e : CASES) {
    Target t = testsupport::defaultTarget();
    t.tapAmp = e.tapAmp;
    t.oversampling = e.os;
    NlCore plain(FS, e.os, false), eco(FS, e.os, true);
    EXPECT_EQ(eco.ecoOf(), e.os == 2) << e.os;
    plain.setTarget(t);
    t.eco = true;
    eco.setTarget(t);
    for (int i = 0; i < 300; ++i) {
      const double x = 0.3 * std::sin(2 * PI * 440 * i / FS);
      ASSERT_EQ(run(plain, x), run(eco, x)) << e.os << "x, power amp " << e.tapAmp << ", sample " << i;
    }
  }
  NlCore eco2(FS, 2, true);
  EXPECT_TRUE(eco2.ecoOf());
  // With eco at 2x, the power-amp holder runs at the base rate FS instead of the oversampled rate.
  EXPECT_EQ(eco2.paDk.rate, FS);
}

TEST(NlCore, CloneOutlivesItsOriginalAndMatchesAnUntouchedTwin) {
  Target t = testsupport::defaultTarget();
  t.reverbLevel = 0.6;
  t.setting.treble = 0.4;
  auto* original = new NlCore(FS, 2, false);
  NlCore twin(FS, 2, false);
  original->setTarget(t);
  twin.setTarget(t);
  Target u = t;
  u.setting.bass = 0.2;
  original->setTarget(u);
  twin.setTarget(u);
  // The input is a 196 Hz sine that decays with a time constant of 9000 samples, so the clone sees
  // a changing level.
  auto input = [](int i) { return 0.4 * std::sin(2 * PI * 196 * i / FS) * std::exp(-i / 9000.0); };
  int i = 0;
  // The original and its twin get the same setTarget calls and the same input, so they must agree
  // before the clone is taken. After the original is deleted, the clone must keep matching the
  // twin, which requires it to hold all of its state itself.
  for (; i < 700; ++i) ASSERT_EQ(run(*original, input(i)), run(twin, input(i)));
  std::unique_ptr<vkt::CoreBase> copy(original->clone());
  delete original;
  for (; i < 1500; ++i) {
    copy->tick();
    ASSERT_EQ(copy->step(input(i)), run(twin, input(i))) << "sample " << i;
  }
}

TEST(NlCore, StepAllocatesNothingInSteadyState) {
  for (bool tap : {false, true}) {
    Target t = testsupport::defaultTarget();
    t.tapAmp = tap;
    NlCore c(FS, 2, false);
    c.setTarget(t);
    for (int i = 0; i < 300; ++i) run(c, 0.1 * std::sin(2 * PI * 330 * i / FS));
    // The copy d is made before the counting scope opens, so any allocations the copy makes are
    // not counted.
    NlCore d(c);
    testsupport::AllocScope scope;
    for (int i = 300; i < 1300; ++i) run(c, 0.1 * std::sin(2 * PI * 330 * i / FS));
    EXPECT_EQ(scope.count(), 0u) << "power amp " << tap;
    // Two cores stepped together.
    for (int i = 0; i < 1000; ++i) {
      c.tick();
      d.tick();
      const double x[2] = {0.1 * std::sin(2 * PI * 330 * i / FS), 0.2 * std::sin(i * 0.01)};
      double y[2];
      NlCore::stepPair(c, d, x, y);
    }
    // The scope's count is cumulative, so this check covers both the single-core loop and the
    // paired loop.
    EXPECT_EQ(scope.count(), 0u) << "pair, power amp " << tap;
  }
}

}  // namespace
