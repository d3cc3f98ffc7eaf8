// Checks of the valve bank: every type evaluates its own plate law, the Koren law against its
// closed form and its differences, the cut-off cases, index folding and blending.
#include "amp/tubes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

double softplusRef(double x) { return x > 700 ? x : std::log1p(std::exp(x)); }

// 2 (vpk/kp sp(kp (1/mu + vgk / sqrt(kvb + vpk^2))))^ex / kg1, straight from the definition.
double korenRef(const vkt::TubeModel& m, double vgk, double vpk) {
  const double e1 = vpk / m.kp * softplusRef(m.kp * (1 / m.mu + vgk / std::sqrt(m.kvb + vpk * vpk)));
  return 2 * std::pow(e1, m.ex) / m.kg1;
}

// G (sp(a)/C)^gamma (1 - e^-Vpk), a = C (Vpk/mu + Vgk).
double dempwolfRef(const vkt::TubeModel& m, double vgk, double vpk) {
  const double a = m.C * (vpk / m.mu + vgk);
  return m.G * std::pow(softplusRef(a) / m.C, m.gamma) * (1 - std::exp(-vpk));
}

TEST(ValveBank, EachTypeEvaluatesItsOwnLaw) {
  const bool dempwolfRows[5] = {true, false, false, true, false};
  const double pts[][2] = {{-2, 250}, {-0.5, 120}, {-4, 300}, {0.3, 60}, {-1.2, 180}};
  for (int r = 0; r < 5; ++r) {
    const vkt::TubeModel& m = vkt::TUBE_MODELS[r];
    const vkt::Tube& t = vkt::tubeOf(r);
    EXPECT_EQ(t.index, r);
    EXPECT_EQ(t.dempwolf == 1, dempwolfRows[r]) << m.name;
    for (const auto& p : pts) {
      double out[3];
      t.tube(p[0], p[1], out);
      const double ref = dempwolfRows[r] ? dempwolfRef(m, p[0], p[1]) : korenRef(m, p[0], p[1]);
      // The Dempwolf types go through the interpolated table, the Koren ones are closed forms.
      const double tol = dempwolfRows[r] ? 1e-8 : 1e-12;
      EXPECT_GT(out[0], 0.0) << m.name;
      EXPECT_NEAR(out[0], ref, tol * ref) << m.name << " at " << p[0] << ", " << p[1];
      // The Koren columns of a Dempwolf row would give a clearly different current.
      if (dempwolfRows[r]) {
        EXPECT_GT(std::fabs(out[0] - korenRef(m, p[0], p[1])), 1e-3 * ref) << m.name;
      }
    }
  }
}

TEST(ValveBank, RecordsCopyTheirRowsAndPrecomputeTheTriodeScale) {
  for (int r = 0; r < 5; ++r) {
    const vkt::TubeModel& m = vkt::TUBE_MODELS[r];
    const vkt::Tube& t = vkt::tubeOf(r);
    EXPECT_EQ(t.kp, m.kp);
    EXPECT_EQ(t.mu, m.mu);
    EXPECT_EQ(t.ex, m.ex);
    EXPECT_EQ(t.kg1, m.kg1);
    EXPECT_EQ(t.kvb, m.kvb);
    EXPECT_EQ(t.gridScale, m.gridScale);
    EXPECT_EQ(t.triode.mu, m.mu);
    EXPECT_EQ(t.blendTo, nullptr);
    EXPECT_EQ(t.blendFrac, 0.0);
    if (m.dempwolf == 0) {
      EXPECT_EQ(t.triode.GCg, 0.0) << m.name;
    }
  }
  // The stock triode's scale as the power-amp valve record states it.
  EXPECT_DOUBLE_EQ(vkt::tubeOf(0).triode.GCg, 0.0008277479640861842);
  EXPECT_STREQ(vkt::TUBE_MODELS[0].name, "12AX7 / ECC83");
  EXPECT_STREQ(vkt::TUBE_MODELS[3].name, "5751");
}

TEST(ValveBank, IndicesOutsideTheBankGiveTheStockValve) {
  for (int idx : {5, 6, -1, -5, INT_MIN, INT_MAX}) {
    EXPECT_EQ(&vkt::tubeOf(idx), &vkt::tubeOf(0)) << idx;
  }
  EXPECT_EQ(vkt::tubeOf(4).index, 4);
}

TEST(ValveBank, JacobiansMatchDifferencesForEveryType) {
  const double h = 1e-6;
  // Plate voltages through the Koren 1e-6 floor region and the working range; grid voltages
  // chosen so the Koren drive w lies on both sides of the softplus switch at 35.
  const double vpks[] = {0.01, 2, 80, 250, 420};
  const double ws[] = {-30, -5, 0, 3, 20, 34.99, 35.01, 45};
  for (int r = 0; r < 5; ++r) {
    const vkt::Tube& t = vkt::tubeOf(r);
    for (double vpk : vpks) {
      for (double w : ws) {
        const double s = std::sqrt(t.kvb + vpk * vpk);
        const double vgk = (w / t.kp - 1 / t.mu) * s;
        double out[3], p[3], m[3];
        t.tube(vgk, vpk, out);
        const double floor = 1e-12 + 1e-9 * std::fabs(out[0]);
        t.tube(vgk + h, vpk, p);
        t.tube(vgk - h, vpk, m);
        const double dg = (p[0] - m[0]) / (2 * h);
        EXPECT_NEAR(dg, out[1], 1e-6 * std::fabs(out[1]) + floor) << r << " " << vgk << " " << vpk;
        t.tube(vgk, vpk + h, p);
        t.tube(vgk, vpk - h, m);
        const double dp = (p[0] - m[0]) / (2 * h);
        EXPECT_NEAR(dp, out[2], 1e-6 * std::fabs(out[2]) + floor) << r << " " << vgk << " " << vpk;
      }
    }
  }
}

TEST(ValveBank, KorenCutoffCases) {
  for (int r : {1, 2, 4}) {
    const vkt::Tube& t = vkt::tubeOf(r);
    double out[3] = {9, 9, 9};
    // No plate voltage to speak of.
    for (double vpk : {1e-6, 0.0, -50.0}) {
      t.tube(-1, vpk, out);
      for (double x : out) EXPECT_EQ(x, 0.0) << r << " " << vpk;
    }
    // Just above the floor the current rises from zero.
    t.tube(-1, 2e-6, out);
    EXPECT_GT(out[0], 0.0);
    EXPECT_LT(out[0], 1e-9);
    // A grid so negative that E1 would be below 1e-300.
    const double vpk = 100, s = std::sqrt(t.kvb + vpk * vpk);
    t.tube((-700 / t.kp - 1 / t.mu) * s, vpk, out);
    for (double x : out) EXPECT_EQ(x, 0.0) << r;
    t.tube((-400 / t.kp - 1 / t.mu) * s, vpk, out);
    EXPECT_GT(out[0], 0.0);
    EXPECT_TRUE(std::isnormal(out[0]));
  }
}

TEST(ValveBank, BlendingMovesLinearlyBetweenTheEndLaws) {
  const double pts[][2] = {{-1.5, 200}, {-0.2, 90}, {-3, 310}};
  for (int r = 1; r < 5; ++r) {
    for (const auto& p : pts) {
      double own[3], stock[3];
      vkt::tubeOf(r).tube(p[0], p[1], own);
      vkt::tubeOf(0).tube(p[0], p[1], stock);
      vkt::Tube b = vkt::tubeOf(r);
      b.blendTo = &vkt::tubeOf(0);
      double out[3];
      b.blendFrac = 0;
      b.tube(p[0], p[1], out);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], own[k]) << r << " " << k;
      b.blendFrac = 1;
      b.tube(p[0], p[1], out);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k], own[k] + (stock[k] - own[k])) << r << " " << k;
        EXPECT_NEAR(out[k], stock[k], 4e-16 * std::fmax(std::fabs(own[k]), std::fabs(stock[k])));
      }
      b.blendFrac = 0.25;
      b.tube(p[0], p[1], out);
      for (int k = 0; k < 3; ++k) {
        const double lin = 0.75 * own[k] + 0.25 * stock[k];
        EXPECT_NEAR(out[k], lin, 1e-14 * std::fmax(std::fabs(own[k]), std::fabs(stock[k])));
      }
    }
  }
  // A partner with its own blend is evaluated with it.
  vkt::Tube mid = vkt::tubeOf(2);
  mid.blendTo = &vkt::tubeOf(0);
  mid.blendFrac = 0.5;
  vkt::Tube chain = vkt::tubeOf(1);
  chain.blendTo = &mid;
  chain.blendFrac = 1;
  double a[3], b[3];
  chain.tube(-1, 200, a);
  mid.tube(-1, 200, b);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-15 * std::fabs(b[k]));
}

TEST(ValveBank, EffectiveGridScaleBlendsWithTheRecord) {
  vkt::Tube t = vkt::tubeOf(1);
  EXPECT_EQ(vkt::effectiveGridScale(t), 1.52);
  t.blendTo = &vkt::tubeOf(0);
  t.blendFrac = 0;
  EXPECT_EQ(vkt::effectiveGridScale(t), 1.52);
  t.blendFrac = 0.5;
  EXPECT_NEAR(vkt::effectiveGridScale(t), 1.26, 1e-15);
  t.blendFrac = 1;
  EXPECT_NEAR(vkt::effectiveGridScale(t), 1.0, 1e-15);
}

}  // namespace
