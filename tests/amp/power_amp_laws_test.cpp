// Power-amp device laws: closed-form values of the diode and the transformer core, the
// mismatch scale of the pentodes, every Jacobian against central finite differences, and the
// group callback against the device callback bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "amp/power_amp/cache.h"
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

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Evaluates the listed devices through the group callback into a runner-shaped J (rows of 16,
// primed with a marker) and each one alone through the device callback; every current and
// Jacobian entry must agree bit for bit, and no entry outside the devices' blocks may change.
void expectGroupBits(const std::vector<dk::Dev>& devs, const std::vector<int>& idx,
                     const std::vector<double>& v, const char* what) {
  const int np = static_cast<int>(v.size());
  const double MARK = -1234.5;
  std::vector<double> i(np, MARK), J(16 * static_cast<std::size_t>(np), MARK);
  vpa::groupFn(devs.data(), idx.data(), static_cast<int>(idx.size()), v.data(), i.data(),
               J.data());
  std::vector<bool> owned(np, false);
  for (int k : idx) {
    const dk::Dev& d = devs[k];
    double i1[4], J1[16];
    vpa::devFn(d, v.data() + d.first, i1, J1);
    const int n = d.nports;
    for (int r = 0; r < n; ++r) {
      owned[d.first + r] = true;
      ASSERT_TRUE(sameBits(i[d.first + r], i1[r]))
          << what << ": device " << k << " current " << r << " " << i[d.first + r] << " vs "
          << i1[r];
      for (int c = 0; c < 16; ++c) {
        const double got = J[(d.first + r) * 16 + c];
        if (c < n)
          ASSERT_TRUE(sameBits(got, J1[r * n + c]))
              << what << ": device " << k << " J" << r << c << " " << got << " vs "
              << J1[r * n + c];
        else
          ASSERT_TRUE(sameBits(got, MARK)) << what << ": device " << k << " wrote J" << r << c;
      }
    }
  }
  for (int p = 0; p < np; ++p) {
    if (owned[p]) continue;
    ASSERT_TRUE(sameBits(i[p], MARK)) << what << ": port " << p << " is no listed device's";
  }
}

// One draw per port from the ranges that pick each branch of the laws, their edges included.
double drawVoltage(std::mt19937_64& rng, int kind, int port) {
  static const double SPECIAL[] = {0.0, -0.0, 1.0, 0.62, 0.62 + 35 * 0.025, 0.62 - 40 * 0.025,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), 1e300, -1e300};
  std::uniform_int_distribution<int> pick(0, 9);
  const int how = pick(rng);
  if (how == 0) {
    std::uniform_int_distribution<int> s(0, sizeof SPECIAL / sizeof SPECIAL[0] - 1);
    return SPECIAL[s(rng)];
  }
  struct Range {
    double lo, hi;
  };
  // Pentode: grid from cut-off past the soft-plus switch, screen about the 1 V hold, plate
  // about 0 V and far above; triode: grid and plate; diode and core: about their knees.
  static const Range PENTODE[3][2] = {{{-400, 10}, {-40, 120}},
                                      {{-5, 5}, {-50, 500}},
                                      {{-5, 5}, {-100, 900}}};
  static const Range TRIODE[2][2] = {{{-60, 5}, {-4, 4}}, {{-5, 120}, {-10, 2500}}};
  static const Range OTHER[2] = {{-2, 3}, {-3000, 3000}};
  const int half = how & 1;
  Range r;
  if (kind == vpa::KIND_PENTODE)
    r = PENTODE[port][half];
  else if (kind == vpa::KIND_TRIODE)
    r = TRIODE[port][half];
  else
    r = OTHER[half];
  std::uniform_real_distribution<double> u(r.lo, r.hi);
  return u(rng);
}

TEST(PowerAmpLaws, GroupCallbackGivesEachDevicesBits) {
  const double halfT = 0.5 / 48000;
  auto at = [](dk::Dev d, int first) {
    d.first = first;
    return d;
  };
  // Device lists as the runner hands them over: the power amp's groups, lone devices, pentode
  // pairs with unequal scales, and kinds interleaved so no two pentodes are neighbours.
  struct List {
    const char* name;
    std::vector<dk::Dev> devs;
    std::vector<int> idx;
  };
  dk::Dev core = coreDevice(halfT);
  core.integral = 0.7;
  core.vprev = 40;
  for (int k = 0; k < 6; ++k) core.acc[k] = (k % 3 - 1) * 0.9 * core.accLim[k];
  const dk::Dev tri = device(vpa::KIND_TRIODE, 2), dio = device(vpa::KIND_DIODE, 1);
  const dk::Dev pa = device(vpa::KIND_PENTODE, 3, 1.04), pb = device(vpa::KIND_PENTODE, 3, 0.96);
  const dk::Dev p1 = device(vpa::KIND_PENTODE, 3, 1.0);
  const std::vector<dk::Dev> amp = {at(tri, 0), at(tri, 2), at(pa, 4),  at(pb, 7),
                                    at(core, 10), at(dio, 11), at(dio, 12), at(dio, 13)};
  const List LISTS[] = {
      {"inverter, output valves and core", amp, {0, 1, 2, 3, 4}},
      {"rectifiers", amp, {5, 6, 7}},
      {"every device", amp, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"matched pair", {at(p1, 0), at(p1, 3)}, {0, 1}},
      {"pair in reverse order", amp, {3, 2}},
      {"lone pentode", {at(pb, 0)}, {0}},
      {"five diodes",
       {at(dio, 0), at(dio, 1), at(dio, 2), at(dio, 3), at(dio, 4)},
       {0, 1, 2, 3, 4}},
      {"pentodes apart", amp, {2, 5, 3, 0, 4}},
      {"three pentodes", {at(pa, 0), at(p1, 3), at(pb, 6)}, {0, 1, 2}},
  };
  std::mt19937_64 rng(11);
  for (const List& L : LISTS) {
    int np = 0;
    for (int k : L.idx) np = std::max(np, L.devs[k].first + L.devs[k].nports);
    for (int n = 0; n < 4000; ++n) {
      std::vector<double> v(np, 0.0);
      for (int k : L.idx) {
        const dk::Dev& d = L.devs[k];
        for (int t = 0; t < d.nports; ++t) v[d.first + t] = drawVoltage(rng, d.kind, t);
      }
      expectGroupBits(L.devs, L.idx, v, L.name);
      if (HasFatalFailure()) return;
    }
  }
}

// Port voltages and device states of the stock amp driven hard, every group's list at each.
TEST(PowerAmpLaws, GroupCallbackGivesEachDevicesBitsOnRecordedOperands) {
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0.1), true, nullptr);
  dk::Runner& r = c.runner;
  double y[6];
  for (int n = 0; n < 3000; ++n) {
    const double u = 6.0 * std::sin(2 * 3.141592653589793 * 110 * n / 48000) *
                     std::exp(-2.0 * n / 48000);
    vpa::drive(c, u, 0, 0, 0, y);
    for (const std::vector<int>& idx : r.groupDevs) {
      expectGroupBits(r.devs, idx, r.v, "recorded");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
