// The learned input reference on its own, held bit for bit to a plain statement of its rule
// (every sample above the peak raises it for good, and takes the new gain itself) and to the
// figures the rule gives in numbers, in blocks of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugin/input_ref.h"
#include "tests/support/peak_rule.h"

namespace {

using Signal = std::vector<float>;
using testsupport::byPeakRule;
using testsupport::PeakRule;

constexpr double FS = 48000;
const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF_F = std::numeric_limits<float>::infinity();

Signal sine(std::size_t n, double f, double amp, double phase = 0) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * double(i) / FS + phase));
  return x;
}

// A plucked string: six harmonics with a sharp attack, the higher ones dying sooner.
Signal pluck(std::size_t n, double f0, double amp) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / FS;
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

Signal joined(Signal a, const Signal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Signal over(Signal x, std::size_t at, const Signal& burst) {
  std::copy(burst.begin(), burst.end(), x.begin() + static_cast<std::ptrdiff_t>(at));
  return x;
}

// Same samples, where NaNs count as the same.
bool same(const Signal& a, const Signal& b, std::size_t& at) {
  for (at = 0; at < a.size() && at < b.size(); ++at) {
    if (std::isnan(a[at]) && std::isnan(b[at])) continue;
    if (std::memcmp(&a[at], &b[at], sizeof(float)) != 0) return false;
  }
  return a.size() == b.size();
}

// One stretch of input handed to the reference, after forgetting the peak when reset is set.
struct Stretch {
  Signal l, r;  // r empty: mono
  bool reset = false;
};

TEST(InputRefTest, ScalesByThePeakRuleAndLearnsThePeakForGood) {
  const std::size_t n = 24000;
  // A note of 0.3 that starts at its crest, so that 0.3 is its peak from the first sample.
  const Signal note = sine(n, 196, 0.3, M_PI / 2);
  const double notePeak = largest(note);
  const Signal plucked = joined(pluck(n, 82.41, 0.25), pluck(n, 110, 0.45));
  const Signal burst = over(note, 12000, {1.0f, -1.0f});
  const Signal run2000 = over(note, 12000, {2000.0f, -2000.0f, 2000.0f});
  const Signal firstHalf = over(sine(n, 440, 0.1), 0, {0.5f});
  const Signal faint = sine(n, 1000, 0.004);
  Signal nonFinite = over(pluck(n, 82.41, 0.5), 0, {NAN_F, INF_F});
  nonFinite[300] = -INF_F;
  nonFinite[301] = INF_F;
  nonFinite[9000] = NAN_F;
  const Signal left = pluck(n, 146.8, 0.3);
  Signal right = left;
  for (float& v : right) v *= 1.7f;
  // The right channel's NaN at the left's loudest sample: the left alone sizes that frame.
  Signal rightNaN = right;
  for (float& v : rightNaN) v *= 0.25f;
  std::size_t loudestLeft = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(left[i]) > std::fabs(left[loudestLeft])) loudestLeft = i;
  rightNaN[loudestLeft] = NAN_F;

  struct Case {
    const char* what;
    std::vector<Stretch> input;
    double peak;  // the learned peak at the end
    double gain;  // the gain of the last sample
  };
  const Case CASES[] = {
      {"plucked notes, the second louder", {{plucked, {}}}, largest(plucked), 1 / largest(plucked)},
      {"a two-sample burst of 1.0 over a 0.3 note, learned for good",
       {{burst, {}}, {note, {}}, {note, {}}},
       1.0,
       1.0},
      {"the burst forgotten by a reset, the next stretch learned anew",
       {{burst, {}}, {note, {}, true}},
       notePeak,
       1 / notePeak},
      {"three samples of 2000 over the note", {{run2000, {}}}, 1000, 0.001},
      {"a first sample of 0.5, then a 0.1 tone", {{firstHalf, {}}}, 0.5, 2},
      {"a level below 0.01", {{faint, {}}}, largest(faint), 100},
      {"NaN and inf", {{nonFinite, {}}}, largest(nonFinite), 1 / largest(nonFinite)},
      {"nothing but NaN and inf, then a faint sample",
       {{Signal{NAN_F, INF_F, -INF_F, NAN_F, 0.0f, 0.003f}, {}}},
       double(0.003f),
       100},
      {"stereo, right louder", {{left, right}}, largest(right), 1 / largest(right)},
      {"stereo, left louder", {{right, left}}, largest(right), 1 / largest(right)},
      {"stereo, a right NaN beside the loudest left sample", {{left, rightNaN}}, largest(left),
       1 / largest(left)},
      {"stereo, a left NaN beside the loudest right sample", {{rightNaN, left}}, largest(left),
       1 / largest(left)},
  };
  for (const Case& c : CASES) {
    Signal lastOut;
    for (std::size_t block : {std::size_t(1), std::size_t(37), std::size_t(256), n}) {
      double want = 0, got = 0;
      for (std::size_t s = 0; s < c.input.size(); ++s) {
        const Stretch& in = c.input[s];
        const bool stereo = !in.r.empty();
        if (in.reset) want = got = 0;
        const PeakRule rule = byPeakRule(in.l, in.r, want);
        want = rule.peak;
        Signal l = in.l, r = in.r;
        for (std::size_t at = 0; at < l.size(); at += block) {
          const std::size_t len = std::min(block, l.size() - at);
          got = inputRefBlock(got, l.data() + at, stereo ? r.data() + at : nullptr, len, stereo);
        }
        std::size_t at = 0;
        EXPECT_TRUE(same(l, rule.l, at)) << c.what << ", block " << block << ", stretch " << s
                                         << ", sample " << at << ": " << l[at] << " for "
                                         << rule.l[at];
        EXPECT_TRUE(same(r, rule.r, at)) << c.what << ", block " << block << ", stretch " << s
                                         << ", right sample " << at;
        EXPECT_EQ(got, want) << c.what << ", block " << block << ", stretch " << s;
        lastOut = l;
      }
      EXPECT_EQ(got, c.peak) << c.what << ", block " << block;
    }
    // The gain the rule gives in numbers, on the last sample.
    EXPECT_EQ(lastOut.back(), static_cast<float>(double(c.input.back().l.back()) * c.gain))
        << c.what;
  }
  // The samples that raise the peak already take its gain: none goes in above full scale.
  Signal x = run2000;
  inputRefBlock(0, x.data(), nullptr, x.size(), false);
  EXPECT_EQ(x[12000], 2.0f);
  EXPECT_EQ(x[12001], -2.0f);
  EXPECT_EQ(x[12002], 2.0f);
  EXPECT_EQ(x[12003], static_cast<float>(double(run2000[12003]) * 0.001));
  x = firstHalf;
  inputRefBlock(0, x.data(), nullptr, x.size(), false);
  EXPECT_EQ(x[0], 1.0f);
}

TEST(InputRefTest, APeakFromOutsideThatIsNoLevelCountsAsNone) {
  for (double from : {-1.0, -0.0, double(NAN)}) {
    Signal x = sine(480, 1000, 0.2, M_PI / 2);
    const PeakRule rule = byPeakRule(x, {});
    EXPECT_EQ(inputRefBlock(from, x.data(), nullptr, x.size(), false), rule.peak) << from;
    std::size_t at = 0;
    EXPECT_TRUE(same(x, rule.l, at)) << from << ", sample " << at;
  }
}

}  // namespace
