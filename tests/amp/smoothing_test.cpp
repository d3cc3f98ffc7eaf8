// Control-rate smoothing: the time constant of the step weight, the single-value step with its
// exact close and its rest at a reached target, and the setting step over the smoothed values.
#include "amp/smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Smoothing, StepsOverOneTimeConstantLeaveOneOverE) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (double tau : {0.015, 0.3}) {
      const double c = vkt::smoothCoef(rate, tau);
      // The number of 256-sample steps in tau seconds.
      const double steps = tau * rate / 256;
      const double left = std::pow(1 - c, steps);
      EXPECT_NEAR(left, std::exp(-1.0), 1e-12) << rate << " " << tau;
    }
  }
}

TEST(Smoothing, ApproachStepsClosesAndRests) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double cur, target, c;
    double after;
    bool moved;
  };
  const Case CASES[] = {
      {"a step of weight c", 0, 1, 0.25, 0.25, true},
      {"downwards", 1, 0, 0.5, 0.5, true},
      {"the last 1e-5 closed exactly", 1 - 8e-6, 1, 0.25, 1, true},
      {"at the target", 0.7, 0.7, 0.25, 0.7, false},
      {"zeros of both signs", -0.0, 0.0, 0.25, -0.0, false},
      {"toward a NaN", 0.5, nan, 0.25, nan, true},
      {"at a NaN", nan, nan, 0.25, nan, false},
      {"at infinity", inf, inf, 0.25, inf, false},
  };
  for (const Case& k : CASES) {
    double cur = k.cur;
    EXPECT_EQ(vkt::approach(cur, k.target, k.c), k.moved) << k.what;
    EXPECT_TRUE(sameBits(cur, k.after) || (std::isnan(cur) && std::isnan(k.after))) << k.what;
  }
}

TEST(Smoothing, SettingReachesItsTargetThenRestsAndLeavesTheRestAlone) {
  vkt::Setting cur;
  vkt::Setting target;
  target.pre1Volume = 0.2;
  target.treble = 0.9;
  target.bassMod = 1;
  target.channel1 = 0;
  target.tubeChoice[1] = 3;
  const vkt::Setting start = cur;
  int steps = 0;
  while (vkt::smoothSetting(cur, target, 0.5)) ASSERT_LT(++steps, 100);
  EXPECT_GT(steps, 1);
  EXPECT_EQ(cur.pre1Volume, 0.2);
  EXPECT_EQ(cur.treble, 0.9);
  EXPECT_EQ(cur.bassMod, 1);
  // The channel and the valves switch, they do not glide.
  EXPECT_EQ(cur.channel1, start.channel1);
  EXPECT_EQ(cur.tubeChoice[1], start.tubeChoice[1]);
  EXPECT_FALSE(vkt::smoothSetting(cur, target, 0.5));
}

}  // namespace
