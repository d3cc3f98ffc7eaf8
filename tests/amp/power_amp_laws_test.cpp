// Power-amp device laws: closed-form values of the diode and the transformer core, the
// mismatch scale of the pentodes, and every Jacobian against central finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "amp/power_amp/laws.h"

namespace {

dk::Dev device(int kind, int nports, double scale = 1.0) {
  dk::Dev d;
  d.kind = kind;
  d.nports = nports;
  d.scale = scale;
  return d;
}

dk::Dev coreDevice(double halfT) {
  dk::Dev d = device(vpa::KIND_CORE, 1);
  d.params = &vpa::OT_SAT;
  d.integrates = true;
  d.nacc = 6;
  for (int k = 0; k < 6; ++k) d.accLim[k] = (2 * k + 1) / 12.0;
  d.halfT = halfT;
  return d;
}

// Central differences of every current against every port voltage, compared with J.
void expectJacobian(const dk::Dev& d, const double* v0, double relTol, double absTol) {
  const int n = d.nports;
  double i0[4], J[16];
  vpa::devFn(d, v0, i0, J);
  for (int c = 0; c < n; ++c) {
    double vp[4], vm[4], ip[4], im[4], scratch[16];
    for (int k = 0; k < n; ++k) vp[k] = vm[k] = v0[k];
    const double h = 1e-6 * std::max(1.0, std::fabs(v0[c]));
    vp[c] += h;
    vm[c] -= h;
    vpa::devFn(d, vp, ip, scratch);
    vpa::devFn(d, vm, im, scratch);
    for (int r = 0; r < n; ++r) {
      const double fd = (ip[r] - im[r]) / (2 * h);
      EXPECT_NEAR(J[r * n + c], fd, relTol * std::fabs(fd) + absTol)
          << "kind " << d.kind << " row " << r << " col " << c << " at v0 " << v0[0];
    }
  }
}

TEST(PowerAmpLaws, DiodeKneeConductionAndCutOff) {
  struct Case {
    double v, i, g;
  };
  static const Case CASES[] = {
      {0.62, 0.05 * std::log(2.0), 1.0},
      {0.62 + 0.025 * 36, 1.8, 2.0},
      {0.62 - 0.025 * 41, 0.0, 0.0},
  };
  const dk::Dev d = device(vpa::KIND_DIODE, 1);
  for (const Case& c : CASES) {
    double i, J[16];
    vpa::devFn(d, &c.v, &i, J);
    EXPECT_NEAR(i, c.i, 1e-12) << c.v;
    EXPECT_NEAR(J[0], c.g, 1e-12) << c.v;
  }
  // Any kind the circuit does not name is a diode too.
  dk::Dev other = device(7, 1);
  double v = 0.7, i1, i2, J[16];
  vpa::devFn(other, &v, &i1, J);
  vpa::devFn(d, &v, &i2, J);
  EXPECT_EQ(i1, i2);
}

TEST(PowerAmpLaws, CoreAtRestCarriesNothing) {
  const dk::Dev d = coreDevice(0.5 / 48000);
  double v = 0, i = 1, J[16];
  vpa::devFn(d, &v, &i, J);
  EXPECT_EQ(i, 0.0);
  EXPECT_EQ(J[0], 0.0);
}

TEST(PowerAmpLaws, CoreSaturatedWithAllStopsClamped) {
  // A trial flux of 2 V s from rest: v chosen so that (v + vprev) halfT = 2.
  const double halfT = 0.5 / 48000;
  const dk::Dev d = coreDevice(halfT);
  const double v = 2 / halfT;
  double i, J[16];
  vpa::devFn(d, &v, &i, J);
  // Saturation (2/40)(1)^6, minus 6 w lambda, plus w times the sum of the six limits.
  EXPECT_NEAR(i, 0.05 - 0.015 + 0.00375, 1e-15);
  EXPECT_NEAR(J[0], (0.175 - 0.0075) * halfT, 1e-18);
}

TEST(PowerAmpLaws, CoreSlopeMatchesFiniteDifferences) {
  const double halfT = 0.5 / 48000;
  struct Case {
    double integral, vprev, acc0, v;
  };
  // Small flux (all stops follow), a half-saturated core, and a reversal with stops clamped.
  static const Case CASES[] = {
      {0.01, 3.0, 0.0, 5.0},
      {1.2, 200.0, 0.2, 150.0},
      {-1.6, -300.0, -0.05, 400.0},
  };
  for (const Case& c : CASES) {
    dk::Dev d = coreDevice(halfT);
    d.integral = c.integral;
    d.vprev = c.vprev;
    for (int k = 0; k < 6; ++k)
      d.acc[k] = std::max(-d.accLim[k], std::min(d.accLim[k], c.acc0 * (k + 1)));
    expectJacobian(d, &c.v, 1e-5, 1e-12);
  }
}

TEST(PowerAmpLaws, PentodeMismatchScalesScreenAndPlateOnly) {
  const double v[3] = {-20.0, 390.0, 250.0};
  double i0[3], J0[9], i1[3], J1[9];
  b15::pentodeD(vpa::DEL34, v, i0, J0);
  vpa::devFn(device(vpa::KIND_PENTODE, 3, 1.05), v, i1, J1);
  EXPECT_EQ(i1[0], i0[0]);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(J1[c], J0[c]);
  for (int r = 1; r < 3; ++r) {
    EXPECT_DOUBLE_EQ(i1[r], 1.05 * i0[r]);
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(J1[r * 3 + c], 1.05 * J0[r * 3 + c]);
  }
  // Scale exactly 1 leaves the law's own numbers, bit for bit.
  vpa::devFn(device(vpa::KIND_PENTODE, 3, 1.0), v, i1, J1);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(i1[r], i0[r]);
}

// The callback sees the stock pentode record as constants and folds it; read at run time here,
// the same record must give the same bits over the power stage's range, scaled or not.
TEST(PowerAmpLaws, PentodeGivesTheLawsBitsWithItsRecordFolded) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> g(-120, 10), s(-20, 450), a(-30, 800);
  for (int n = 0; n < 5000; ++n) {
    const double v[3] = {g(rng), s(rng), a(rng)};
    double i0[3], J0[9];
    b15::pentodeD(vpa::DEL34, v, i0, J0);
    for (double scale : {1.0, 1.04, 0.96}) {
      double i1[3], J1[9];
      vpa::devFn(device(vpa::KIND_PENTODE, 3, scale), v, i1, J1);
      const double f[3] = {1.0, scale, scale};
      for (int r = 0; r < 3; ++r) {
        const double want = scale == 1.0 ? i0[r] : (r == 0 ? i0[r] : i0[r] * scale);
        ASSERT_EQ(std::memcmp(&i1[r], &want, sizeof want), 0) << v[0] << " " << v[1] << " " << v[2];
        for (int c = 0; c < 3; ++c) {
          const double wj = f[r] == 1.0 ? J0[r * 3 + c] : J0[r * 3 + c] * scale;
          ASSERT_EQ(std::memcmp(&J1[r * 3 + c], &wj, sizeof wj), 0) << "J" << r << c;
        }
      }
    }
  }
}

TEST(PowerAmpLaws, ValveJacobiansMatchFiniteDifferences) {
  struct Case {
    int kind, nports;
    double scale;
    double v[3];
  };
  static const Case CASES[] = {
      {vpa::KIND_TRIODE, 2, 1.0, {-1.2, 180.0, 0}},        // inverter at rest
      {vpa::KIND_TRIODE, 2, 1.0, {0.3, 60.0, 0}},          // grid conducting
      {vpa::KIND_PENTODE, 3, 1.0, {-36.0, 396.0, 399.0}},  // quiescent power valve
      {vpa::KIND_PENTODE, 3, 0.9, {-10.0, 380.0, 60.0}},   // near the knee, scaled
      {vpa::KIND_PENTODE, 3, 1.1, {0.5, 370.0, 500.0}},    // grid current flowing
  };
  for (const Case& c : CASES) expectJacobian(device(c.kind, c.nports, c.scale), c.v, 1e-4, 1e-9);
}

TEST(PowerAmpLaws, TriodeGridCutOffAndNoPlateFeedbackIntoGrid) {
  const dk::Dev d = device(vpa::KIND_TRIODE, 2);
  const double v[2] = {-30 / 9.901 - 1e-9, 200.0};
  double i[2], J[16];
  vpa::devFn(d, v, i, J);
  EXPECT_EQ(i[0], 0.0);
  EXPECT_EQ(J[0], 0.0);
  EXPECT_EQ(J[1], 0.0);
  EXPECT_GT(i[1], 0.0);
}

}  // namespace
