// The learned input reference on its own: played input is scaled by the peak rule (every
// sample above the peak raises it at once, and takes the new gain itself), checked against a
// plain statement of that rule; bursts that the playing does not confirm are undone about
// 100 ms later; the block size changes nothing; a restart or a peak set from outside ends the
// raises waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plugin/input_ref.h"

namespace {

using Signal = std::vector<float>;

Signal sine(std::size_t n, double fs, double f, double amp, double phase = 0) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * double(i) / fs + phase));
  return x;
}

// A plucked string: six harmonics with a sharp attack, the higher ones dying sooner.
Signal pluck(std::size_t n, double fs, double f0, double amp) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / fs;
    double v = 0;
    for (int k = 1; k <= 6; ++k)
      v += std::sin(2 * M_PI * f0 * k * t + 0.3 * k) * std::exp(-t * (1.5 + 2.0 * k)) / k;
    x[i] = static_cast<float>(amp * v * (1 - std::exp(-t * 4000)));
  }
  return x;
}

// The largest finite size in one or two channels.
double largest(const Signal& x, const Signal& y = {}) {
  double m = 0;
  for (const Signal* s : {&x, &y})
    for (float v : *s)
      if (std::isfinite(v)) m = std::max(m, double(std::fabs(v)));
  return m;
}

// The peak rule, sample by sample: the size of a sample is that of its louder channel, a
// non-finite channel adds nothing; a sample louder than the peak makes the peak its size, up
// to 1000, and is itself scaled by the new gain; the gain is 100 below a peak of 0.01.
struct Rule {
  Signal l, r;
  double peak = 0;
};
Rule byRule(Signal l, Signal r, double peak = 0) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    double m = std::isfinite(l[i]) ? std::fabs(double(l[i])) : 0;
    if (!r.empty() && std::isfinite(r[i])) m = std::max(m, std::fabs(double(r[i])));
    if (m > peak) peak = std::min(m, 1000.0);
    const double gain = peak < 0.01 ? 100 : 1 / peak;
    l[i] = static_cast<float>(l[i] * gain);
    if (!r.empty()) r[i] = static_cast<float>(r[i] * gain);
  }
  return {l, r, peak};
}

// The reference over l (and r when it is not empty) in blocks of block samples; the peak it
// hands back after each block is kept in peaks.
struct Scaled {
  Signal l, r;
  double peak = 0;
  std::vector<double> peaks;
};
Scaled byReference(Signal l, Signal r, double fs, std::size_t block, double peak = 0) {
  InputRef ref;
  Scaled out;
  const bool stereo = !r.empty();
  for (std::size_t s = 0; s < l.size(); s += block) {
    const std::size_t n = std::min(block, l.size() - s);
    peak = inputRefBlock(ref, peak, l.data() + s, stereo ? r.data() + s : l.data() + s, n,
                         stereo, fs);
    out.peaks.push_back(peak);
  }
  out.l = l;
  out.r = r;
  out.peak = peak;
  return out;
}

// Same samples, where non-finite ones are the same kind.
bool same(const Signal& a, const Signal& b, std::size_t& at) {
  for (at = 0; at < a.size(); ++at) {
    if (std::isnan(a[at]) && std::isnan(b[at])) continue;
    if (std::memcmp(&a[at], &b[at], sizeof(float)) != 0) return false;
  }
  return a.size() == b.size();
}

TEST(InputRefTest, PlayingIsScaledByThePeakRuleAndLearnedAsItsTruePeak) {
  const double fs = 48000;
  const std::size_t n = 48000;
  // A hard pick: a millisecond of pick noise 9 dB above the note's own cycles.
  auto hardPick = [&](double amp) {
    Signal x = pluck(n, fs, 110, amp);
    const double cycles = largest(x) * std::pow(10.0, 9.0 / 20);
    for (std::size_t i = 0; i < 48; ++i)
      x[i] = static_cast<float>((i % 2 ? -cycles : cycles) * (1 - double(i) / 60));
    return x;
  };
  Signal quietThenPick = sine(n, fs, 1000, 0.05);
  {
    const Signal pick = hardPick(0.2);
    std::copy(pick.begin(), pick.end() - 24000, quietThenPick.begin() + 24000);
  }
  // Playing at 0.42, then a note picked 1.5 dB louder whose cycles stay within a decibel of it.
  Signal slightlyLouder = sine(n, fs, 220, 0.42, M_PI / 2);
  for (std::size_t i = 24000; i < n; ++i) {
    const double t = double(i - 24000) / fs;
    slightlyLouder[i] = static_cast<float>(0.46 * std::sin(2 * M_PI * 147 * t) * std::exp(-t));
  }
  slightlyLouder[24010] = 0.5f;
  Signal lowE = pluck(n, fs, 82.41, 0.5);
  Signal withNonFinite = lowE;
  for (std::size_t i : {0u, 5u, 300u, 301u, 9000u})
    withNonFinite[i] = i % 2 ? std::numeric_limits<float>::infinity() : NAN;
  withNonFinite[302] = -std::numeric_limits<float>::infinity();
  Signal louderRight = pluck(n, fs, 146.8, 0.3);
  for (float& v : louderRight) v *= 1.7f;
  Signal rightNonFinite = louderRight;
  rightNonFinite[100] = NAN;

  struct Case {
    const char* what;
    Signal l, r;           // r empty: mono
    double peak;           // the confirmed peak at the end
  };
  const Case CASES[] = {
      {"plucked low E, fresh", lowE, {}, largest(lowE)},
      {"0.5 sine whose first sample is 0.5", sine(n, fs, 196, 0.5, M_PI / 2), {}, 0.5},
      {"0.3 sine whose sampled peaks creep up", sine(n, fs, 196, 0.3), {},
       largest(sine(n, fs, 196, 0.3))},
      {"DC of 2000", Signal(n, 2000.0f), {}, 1000},
      {"sustained +34 dBFS", sine(n, fs, 1000, std::pow(10.0, 34.0 / 20)), {},
       largest(sine(n, fs, 1000, std::pow(10.0, 34.0 / 20)))},
      {"below 0.01", sine(n, fs, 1000, 0.004), {}, largest(sine(n, fs, 1000, 0.004))},
      {"hard pick, fresh", hardPick(0.2), {}, largest(hardPick(0.2))},
      {"hard pick after quieter playing", quietThenPick, {}, largest(quietThenPick)},
      {"a note a little louder than the playing before", slightlyLouder, {}, 0.5},
      {"non-finite samples", withNonFinite, {}, largest(withNonFinite)},
      {"stereo, right louder", pluck(n, fs, 146.8, 0.3), louderRight, largest(louderRight)},
      {"stereo, left louder", louderRight, pluck(n, fs, 146.8, 0.3), largest(louderRight)},
      {"stereo, a non-finite right sample", pluck(n, fs, 146.8, 0.3), rightNonFinite,
       largest(pluck(n, fs, 146.8, 0.3), rightNonFinite)},
  };
  for (const Case& c : CASES) {
    const Rule want = byRule(c.l, c.r);
    for (std::size_t block : {std::size_t(1), std::size_t(256), n}) {
      const Scaled got = byReference(c.l, c.r, fs, block);
      std::size_t at = 0;
      EXPECT_TRUE(same(got.l, want.l, at)) << c.what << ", block " << block << ", sample " << at
                                           << ": " << got.l[at] << " for " << want.l[at];
      if (!c.r.empty()) {
        EXPECT_TRUE(same(got.r, want.r, at)) << c.what << ", block " << block << ", sample "
                                             << at << ": " << got.r[at] << " for " << want.r[at];
      }
      EXPECT_EQ(got.peak, c.peak) << c.what << ", block " << block;
      EXPECT_EQ(want.peak, c.peak) << c.what;
    }
  }
  // What the rule promises, in numbers.
  EXPECT_EQ(byReference(sine(n, fs, 196, 0.5, M_PI / 2), {}, fs, 256).l[0], 1.0f);
  const Scaled dc = byReference(Signal(4800, 2000.0f), {}, fs, 256);
  for (float v : dc.l) ASSERT_EQ(v, 2.0f);
  const Signal faint = sine(4800, fs, 1000, 0.004);
  const Scaled quiet = byReference(faint, {}, fs, 256);
  for (std::size_t i = 0; i < faint.size(); ++i)
    ASSERT_EQ(quiet.l[i], static_cast<float>(faint[i] * 100.0)) << i;
}

TEST(InputRefTest, ABurstIsUndoneOnceThePlayingHasNotConfirmedIt) {
  // A second of a 0.3 sine at 196 Hz, then garbage over it, then the sine again. Until the
  // garbage's window has passed the rule holds, its raise included, and the confirmed peak
  // stays the sine's; 120 ms after the garbage began the reference scales as if it had never
  // come.
  struct Case {
    const char* what;
    std::vector<float> burst;  // written over the sine from one second on
    double fs;
  };
  auto alternating = [](double ms, float v, double fs) {
    std::vector<float> b(static_cast<std::size_t>(std::lround(ms * 1e-3 * fs)));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i % 2 ? -v : v;
    return b;
  };
  // NaN: the sine goes on between the two clicks.
  auto clicks = [](float v, double fs) {
    std::vector<float> b(static_cast<std::size_t>(std::lround(0.005 * fs)) + 1, NAN);
    b.front() = b.back() = v;
    return b;
  };
  const Case CASES[] = {
      {"two samples of 1e30", {1e30f, 1e30f}, 48000},
      {"two samples of 100", {100.0f, -100.0f}, 48000},
      {"two samples of 5", {5.0f, 5.0f}, 48000},
      {"3 ms at +-5", alternating(3, 5, 48000), 48000},
      {"3 ms at +-100", alternating(3, 100, 48000), 48000},
      {"one block of 128 samples at 15", std::vector<float>(128, 15.0f), 48000},
      {"two clicks 5 ms apart at 5", clicks(5, 48000), 48000},
      {"20 ms at +-1", alternating(20, 1, 48000), 48000},
      {"20 ms at +-1, 44.1 kHz", alternating(20, 1, 44100), 44100},
      {"a single stray sample", {0.9f}, 48000},
      {"a single stray sample, 8 kHz", {-40.0f}, 8000},
  };
  for (const Case& c : CASES) {
    const std::size_t at = static_cast<std::size_t>(c.fs), n = at + at / 2;
    // The sine begins at its peak, so that the rule's peak is the sine's from the first sample.
    const Signal x = sine(n, c.fs, 196, 0.3, M_PI / 2);
    const double sinePeak = largest(x);
    Signal y = x;
    for (std::size_t i = 0; i < c.burst.size(); ++i)
      if (!std::isnan(c.burst[i])) y[at + i] = c.burst[i];
    const Rule rule = byRule(y, {});
    const Scaled got = byReference(y, {}, c.fs, 128);
    const std::size_t early = at + static_cast<std::size_t>(0.02 * c.fs);
    const std::size_t late = at + static_cast<std::size_t>(0.12 * c.fs);
    for (std::size_t i = 0; i < early; ++i)
      ASSERT_EQ(got.l[i], rule.l[i]) << c.what << ", sample " << i;
    for (std::size_t i = late; i < n; ++i)
      ASSERT_EQ(got.l[i], static_cast<float>(y[i] * (1 / sinePeak))) << c.what << ", sample " << i;
    // Meanwhile the gain is the raised one or the sine's: nothing else.
    for (std::size_t i = early; i < late; ++i) {
      const float raised = rule.l[i], sine = static_cast<float>(y[i] * (1 / sinePeak));
      ASSERT_TRUE(got.l[i] == raised || got.l[i] == sine) << c.what << ", sample " << i;
    }
    for (std::size_t b = at / 256; b < got.peaks.size(); ++b)
      ASSERT_EQ(got.peaks[b], sinePeak) << c.what << ", block " << b;
  }
}

TEST(InputRefTest, BlockSizeChangesNothing) {
  Signal l = sine(20000, 48000, 147, 0.4), rr = sine(20000, 48000, 220, 0.6);
  for (std::size_t i = 7000; i < 7003; ++i) l[i] = 30.0f;
  for (std::size_t i = 12000; i < 12100; ++i) rr[i] = 0.9f;
  const Scaled ref = byReference(l, rr, 48000, 20000, 0.01);
  for (std::size_t block : {std::size_t(1), std::size_t(47), std::size_t(512)}) {
    const Scaled got = byReference(l, rr, 48000, block, 0.01);
    EXPECT_EQ(got.peak, ref.peak) << block;
    EXPECT_EQ(std::memcmp(got.l.data(), ref.l.data(), l.size() * sizeof(float)), 0) << block;
    EXPECT_EQ(std::memcmp(got.r.data(), ref.r.data(), rr.size() * sizeof(float)), 0) << block;
  }
  EXPECT_NEAR(ref.peak, 0.6, 0.001);
}

TEST(InputRefTest, RestartOrAPeakSetFromOutsideEndsTheRaisesWaiting) {
  // A click 30 ms before the end of one block, the same click at the start of the next: the
  // second confirms the first, unless the stream was restarted between the two or the peak
  // was reset or loaded anew; then the second is a raise of its own, undone in its turn.
  const double fs = 48000;
  Signal a = sine(4800, fs, 1000, 0.1), b = sine(9600, fs, 1000, 0.1);
  a[4800 - 1440] = 0.8f;
  b[0] = 0.8f;
  struct Case {
    const char* what;
    bool restart;
    double setPeak;  // the peak handed in with the second block; -1 for the one handed back
    double peak;     // the confirmed peak at the end
  };
  const Case CASES[] = {
      {"one stream", false, -1, static_cast<double>(0.8f)},
      {"restarted", true, -1, static_cast<double>(0.1f)},
      {"reset to 0", false, 0, static_cast<double>(0.1f)},
      {"loaded 0.2", false, 0.2, 0.2},
  };
  for (const Case& c : CASES) {
    Signal x = a, y = b;
    InputRef r;
    double peak = inputRefBlock(r, 0, x.data(), x.data(), x.size(), false, fs);
    EXPECT_EQ(peak, static_cast<double>(0.1f)) << c.what;
    // The waiting click scales the sine by its own gain until its window has passed.
    EXPECT_EQ(x.back(), static_cast<float>(a.back() * (1 / double(0.8f)))) << c.what;
    if (c.restart) inputRefRestart(r);
    if (c.setPeak >= 0) peak = c.setPeak;
    peak = inputRefBlock(r, peak, y.data(), y.data(), y.size(), false, fs);
    EXPECT_EQ(y[0], 1.0f) << c.what;
    EXPECT_EQ(peak, c.peak) << c.what;
  }
}

}  // namespace
