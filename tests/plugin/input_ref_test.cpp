// The learned input reference on its own: how long a level must last to be learned, at every
// rate; that no sample goes out louder than full scale while it learns; that the block size
// changes nothing; and that a level must come back in the same channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "plugin/input_ref.h"

namespace {

std::vector<float> sine(std::size_t n, double fs, double f, double amp) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * double(i) / fs));
  return x;
}

// The largest sample a sine of amplitude amp can give.
double top(double amp) { return static_cast<float>(amp); }

// The peak learned from a fresh reference over x (mono), in blocks of block samples.
double learnMono(std::vector<float> x, double fs, std::size_t block = 256) {
  InputRef r;
  double peak = 0;
  for (std::size_t s = 0; s < x.size(); s += block) {
    const std::size_t n = std::min(block, x.size() - s);
    peak = inputRefBlock(r, peak, x.data() + s, x.data() + s, n, false, fs);
  }
  return peak;
}

TEST(InputRefTest, ALevelIsLearnedOnceItLastsAMillisecond) {
  // A quiet note with a run of louder samples in it. A run that fits in a millisecond and a
  // sample is a burst; one of two milliseconds is playing. The note alone is learned within
  // half a dB at every rate, down to the lowest string.
  struct Case {
    double fs;
    double ms;      // length of the loud run
    bool learned;   // whether its level is learned
  };
  const Case CASES[] = {
      {48000, 0.02, false}, {48000, 0.04, false}, {48000, 1.0, false}, {48000, 2.1, true},
      {8000, 0.25, false},  {8000, 1.0, false},   {8000, 2.5, true},   {768000, 0.003, false},
      {768000, 1.0, false}, {768000, 2.01, true}, {44100, 1.0, false}, {44100, 2.1, true},
  };
  for (const Case& c : CASES) {
    for (double f : {41.2, 196.0, 1318.5}) {
      const std::size_t n = static_cast<std::size_t>(0.5 * c.fs);
      std::vector<float> x = sine(n, c.fs, f, 0.2);
      const double note = learnMono(x, c.fs);
      EXPECT_LE(note, top(0.2)) << c.fs << " " << f;
      EXPECT_GT(note, 0.2 * std::pow(10.0, -0.5 / 20)) << c.fs << " " << f;
      const std::size_t len = static_cast<std::size_t>(std::lround(c.ms * 1e-3 * c.fs));
      ASSERT_GE(len, 1u);
      for (std::size_t i = n / 2; i < n / 2 + len; ++i) x[i] = i % 2 ? 0.9f : -0.9f;
      const double peak = learnMono(x, c.fs);
      if (c.learned) {
        EXPECT_EQ(peak, static_cast<double>(0.9f)) << c.fs << " " << c.ms << " " << f;
      } else {
        EXPECT_LE(peak, top(0.2)) << c.fs << " " << c.ms << " " << f;
      }
    }
  }
}

TEST(InputRefTest, NoSampleGoesOutLouderThanFullScaleWhileItLearns) {
  // A fresh reference, notes growing louder, bursts and held levels above and below the
  // plausible ceiling, non-finite samples: up to a size of 1000 every sample leaves at most at
  // full scale, and the learned peak never passes +24 dBFS.
  std::vector<float> x;
  for (double amp : {0.01, 0.3, 2.0, 5.0, 12.0}) {
    const std::vector<float> s = sine(4800, 48000, 220, amp);
    x.insert(x.end(), s.begin(), s.end());
  }
  x[1000] = x[1001] = 900.0f;
  x[5000] = NAN;
  x[6000] = -INFINITY;
  for (std::size_t i = 9000; i < 14000; ++i) x[i] = 50.0f;
  for (std::size_t i = 15000; i < 15100; ++i) x[i] = -999.0f;
  const std::vector<float> in = x;
  InputRef r;
  double peak = 0;
  for (std::size_t s = 0; s < x.size(); s += 100) {
    peak = inputRefBlock(r, peak, x.data() + s, x.data() + s, 100, false, 48000);
    EXPECT_LE(peak, 15.848931924611133) << s;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(in[i])) continue;
    ASSERT_LE(std::fabs(x[i]), 1.0f) << i << " " << in[i];
  }
  EXPECT_NEAR(peak, 12.0, 0.1);
}

TEST(InputRefTest, BlockSizeChangesNothing) {
  std::vector<float> l = sine(20000, 48000, 147, 0.4), rr = sine(20000, 48000, 220, 0.6);
  for (std::size_t i = 7000; i < 7003; ++i) l[i] = 30.0f;
  std::vector<float> refL, refR;
  double refPeak = -1;
  for (std::size_t block : {std::size_t(20000), std::size_t(1), std::size_t(47), std::size_t(512)}) {
    std::vector<float> a = l, b = rr;
    InputRef r;
    double peak = 0.01;
    for (std::size_t s = 0; s < a.size(); s += block) {
      const std::size_t n = std::min(block, a.size() - s);
      peak = inputRefBlock(r, peak, a.data() + s, b.data() + s, n, true, 48000);
    }
    if (refPeak < 0) {
      refL = a;
      refR = b;
      refPeak = peak;
      continue;
    }
    EXPECT_EQ(peak, refPeak) << block;
    EXPECT_EQ(std::memcmp(a.data(), refL.data(), a.size() * sizeof(float)), 0) << block;
    EXPECT_EQ(std::memcmp(b.data(), refR.data(), b.size() * sizeof(float)), 0) << block;
  }
  EXPECT_NEAR(refPeak, 0.6, 0.001);
}

TEST(InputRefTest, ALevelMustComeBackInTheSameChannel) {
  // Two one-sample clicks 5 ms apart, one in each channel, over two quiet channels: neither
  // channel's level came back. The same clicks in one channel are a level that did.
  const std::size_t n = 9600;
  for (bool sameChannel : {false, true}) {
    std::vector<float> l = sine(n, 48000, 110, 0.1), rr = sine(n, 48000, 110, 0.1);
    l[4000] = 0.8f;
    (sameChannel ? l : rr)[4240] = 0.8f;
    InputRef r;
    const double peak = inputRefBlock(r, 0, l.data(), rr.data(), n, true, 48000);
    if (sameChannel) {
      EXPECT_EQ(peak, static_cast<double>(0.8f));
    } else {
      EXPECT_LE(peak, top(0.1));
    }
  }
}

TEST(InputRefTest, RestartForgetsTheRecentInputButNotThePeak) {
  // A click, a restart (a gap in the stream), the same click 5 ms on: the two never meet.
  std::vector<float> a = sine(4800, 48000, 110, 0.1), b = a;
  a[4700] = 0.8f;
  b[40] = 0.8f;
  for (bool restart : {false, true}) {
    std::vector<float> x = a, y = b;
    InputRef r;
    double peak = inputRefBlock(r, 0, x.data(), x.data(), x.size(), false, 48000);
    const double before = peak;
    if (restart) inputRefRestart(r);
    peak = inputRefBlock(r, peak, y.data(), y.data(), y.size(), false, 48000);
    EXPECT_NEAR(before, 0.1, 0.001);
    if (restart) {
      EXPECT_EQ(peak, before);
    } else {
      EXPECT_EQ(peak, static_cast<double>(0.8f));
    }
  }
}

}  // namespace
