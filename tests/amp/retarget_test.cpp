// Preamp retargeting (matrix crossfade to a new setting) and the hand-over of preamp samples to
// the power amp, checked against the power amp driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/preamp/amp.h"
#include "amp/preamp/section.h"
#include "amp/records.h"
#include "tests/support/render.h"

namespace {

using vkt::Amp;

struct Mats {
  std::vector<double> probeV, capV, probeUnk;
};

std::vector<Mats> matsOf(const Amp& a) {
  std::vector<Mats> m;
  for (const vkt::Sec& s : a.audio) m.push_back({s.probeV, s.capV, s.probeUnk});
  return m;
}

// Largest difference relative to the largest entry of b.
double relDiff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0, m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    d = std::fmax(d, std::fabs(a[i] - b[i]));
    m = std::fmax(m, std::fabs(b[i]));
  }
  return d / (m > 0 ? m : 1);
}

bool sameBits(const std::vector<Mats>& a, const std::vector<Mats>& b) {
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].probeV != b[k].probeV || a[k].capV != b[k].capV || a[k].probeUnk != b[k].probeUnk)
      return false;
  return true;
}

// The caller's cadence: one count per simulated sample, the blend written every 32.
void advance(Amp& a, int samples) {
  for (int n = 0; n < samples; ++n)
    if (a.blending && ++a.blendCount % 32 == 0) a.blendNow();
}

struct Fixture {
  vkt::Parts parts = vkt::stockParts();
  vkt::Setting setting;
  Amp amp{1, 48000};
  Fixture() { amp.init(parts, setting); }
};

TEST(Retarget, SameSettingKeepsEveryMatrixThroughoutTheFade) {
  Fixture f;
  const std::vector<Mats> before = matsOf(f.amp);
  f.amp.retarget(f.parts, f.setting);
  for (int n = 0; n <= 512; n += 32) {
    const std::vector<Mats> now = matsOf(f.amp);
    for (size_t k = 0; k < now.size(); ++k) {
      EXPECT_LE(relDiff(now[k].probeV, before[k].probeV), 1e-14) << "section " << k << " at " << n;
      EXPECT_LE(relDiff(now[k].capV, before[k].capV), 1e-14) << "section " << k << " at " << n;
      EXPECT_LE(relDiff(now[k].probeUnk, before[k].probeUnk), 1e-14) << "section " << k << " at " << n;
    }
    advance(f.amp, 32);
  }
  EXPECT_FALSE(f.amp.blending);
}

TEST(Retarget, OldMatricesUntilFirstStepNewOnesExactlyAfter512) {
  Fixture f;
  const std::vector<Mats> before = matsOf(f.amp);
  vkt::Setting moved = f.setting;
  moved.treble = 0.2;
  moved.master = 0.9;
  moved.midBoost = 1;
  Amp reference(1, 48000);
  reference.init(f.parts, moved);
  const std::vector<Mats> after = matsOf(reference);
  ASSERT_FALSE(sameBits(before, after));

  f.amp.retarget(f.parts, moved);
  EXPECT_TRUE(f.amp.blending);
  advance(f.amp, 31);
  EXPECT_TRUE(sameBits(matsOf(f.amp), before));
  advance(f.amp, 1);
  EXPECT_FALSE(sameBits(matsOf(f.amp), before));
  advance(f.amp, 512 - 32 - 1);
  EXPECT_TRUE(f.amp.blending);
  advance(f.amp, 1);
  EXPECT_FALSE(f.amp.blending);
  EXPECT_TRUE(sameBits(matsOf(f.amp), after));
  // States and unknowns are the caller's: the retarget compiled nothing else in.
  EXPECT_EQ(f.amp.audio[4].nStates, reference.audio[4].nStates);
}

TEST(Retarget, RetargetDuringAFadeStartsFromTheMatricesAsTheyStand) {
  Fixture f;
  vkt::Setting a = f.setting, b = f.setting;
  a.treble = 0.1;
  b.treble = 0.9;
  f.amp.retarget(f.parts, a);
  advance(f.amp, 256);
  const std::vector<Mats> mid = matsOf(f.amp);
  f.amp.retarget(f.parts, b);
  EXPECT_EQ(f.amp.blendCount, 0);
  EXPECT_TRUE(sameBits(matsOf(f.amp), mid));
}

// A seated preamp with a settled power amp attached, as the nonlinear core runs it at 1x.
struct Attached {
  vkt::Target t = testsupport::defaultTarget();
  Amp amp{1, 48000};
  vkt::PaDk pa;
  Attached() {
    pa.rate = pa.baseRate = 48000;
    amp.init(t.parts, t.setting);
    pa.setTarget(t.parts, t.setting.presence, t.mismatch);
    amp.pa = &pa;
  }
};

TEST(PaSub, EverySecondCallStepsThePowerAmpWithTheMean) {
  Attached s;
  vpa::Core twin = s.pa.core;
  const double xs[6] = {0.3, -0.1, 0.05, 0.25, -0.4, 0.0};
  double expectOut = 0;
  for (int n = 0; n < 6; ++n) {
    const double phaseBefore = s.pa.core.mainsPhase;
    const double got = s.amp.paSub(xs[n], 2);
    if (n % 2 == 0) {
      EXPECT_EQ(got, expectOut) << "call " << n << " holds the last output";
      EXPECT_EQ(s.pa.core.mainsPhase, phaseBefore);
      continue;
    }
    // At the operating point the preamp draws exactly its quiescent currents: no rail load.
    double y[6];
    vpa::drive(twin, 0.5 * (xs[n - 1] + xs[n]), 0, 0, 0, y);
    expectOut = y[0] * 0.00579406058;
    EXPECT_EQ(got, expectOut) << "call " << n;
    EXPECT_EQ(s.pa.core.outLast, twin.outLast);
    EXPECT_NE(s.pa.core.mainsPhase, phaseBefore);
    EXPECT_DOUBLE_EQ(s.amp.rails[0], 240 + y[3] - s.pa.refs[3]);
    EXPECT_DOUBLE_EQ(s.amp.rails[1], s.amp.rails[2]);
    EXPECT_DOUBLE_EQ(s.amp.rails[3], 260 + y[5] - s.pa.refs[5]);
  }
}

TEST(PaSub, MainsPhaseAdvancesOncePerPowerAmpStep) {
  Attached s;
  ASSERT_NE(s.pa.core.fixed.simpleSupply, 0);
  const double step = s.pa.core.mainsStep;
  ASSERT_GT(step, 0);
  double expected = s.pa.core.mainsPhase;
  for (int n = 0; n < 2000; ++n) {
    s.amp.paSub(0, 1);
    expected += step;
    if (expected > 6.283185307179586) expected -= 6.283185307179586;
  }
  EXPECT_NEAR(s.pa.core.mainsPhase, expected, 1e-9);
}

TEST(PaSub, RailsStayNearNominalAtRest) {
  Attached s;
  for (int n = 0; n < 4800; ++n) s.amp.paSub(0, 1);
  // Only the power amp's own drift from its stored state moves them.
  EXPECT_NEAR(s.amp.rails[0], 240, 1.0);
  EXPECT_NEAR(s.amp.rails[1], 252, 1.0);
  EXPECT_NEAR(s.amp.rails[3], 260, 1.0);
}

// The preamp's plate currents load the supply: a current drawn from a rail node beyond the
// quiescent one discharges that node's filter capacitor, so over a time short against the
// node's RC time constants the rail falls by the charge over the capacitance, dI t / C. The
// power amp driven alone with the same audio gives what the rail does without the extra load.
TEST(PaSub, ExtraPlateCurrentDrawsItsRailDownByChargeOverCapacitance) {
  struct Load {
    const char* name;
    int section, unknown;
    int rail;  // index into Amp::rails
    int node;  // 0 R240, 1 R252, 2 R260
  };
  const Load LOADS[] = {
      {"V101A plate", 1, 0, 0, 0}, {"V101B plate", 2, 0, 1, 1}, {"V102A plate", 3, 0, 2, 1},
      {"V102B plate", 4, 0, 3, 2}, {"V103A plate", 4, 1, 3, 2}, {"V103B plate", 4, 3, 3, 2},
  };
  const double NOMINAL[4] = {240, 252, 252, 260};
  const int SUPPLY_NODE[4] = {0, 1, 1, 2};
  const double dI = 1e-3;
  const int steps = 480;  // 10 ms
  for (const Load& l : LOADS) {
    Attached s;
    const vpa::Fixed& f = s.pa.core.fixed;
    const double caps[3] = {f.cR240, f.cR252, f.cR260};
    vpa::Core alone = s.pa.core;
    s.amp.audio[size_t(l.section)].i[size_t(l.unknown)] += dI;
    double y[6] = {};
    for (int n = 0; n < steps; ++n) {
      s.amp.paSub(0, 1);
      vpa::drive(alone, 0, 0, 0, 0, y);
    }
    double drop[4];
    for (int k = 0; k < 4; ++k)
      drop[k] = NOMINAL[k] + y[3 + SUPPLY_NODE[k]] - s.pa.refs[3 + SUPPLY_NODE[k]] - s.amp.rails[k];
    // Trapezoidal integration of a current switched on at the first step.
    const double want = dI * (steps - 0.5) / 48000.0 / caps[l.node];
    EXPECT_NEAR(drop[l.rail], want, 0.03 * want) << l.name;
    for (int k = 0; k < 4; ++k) {
      if (SUPPLY_NODE[k] == l.node) continue;
      EXPECT_LT(std::fabs(drop[k]), 0.1 * want) << l.name << ", rail " << k;
    }
  }
}

#ifndef NDEBUG
TEST(PaSubDeathTest, StepWithoutPowerAmpIsACallerError) {
  Fixture f;
  EXPECT_DEATH(f.amp.paSub(0.1, 1), "");
}
#endif

}  // namespace
