// Tests of the Newton runner: diode clippers against bisection roots of their own equations,
// the linear step, set-up and groups, integration, the group solve and its eliminations.
#include "circuit/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "circuit/compile.h"
#include "circuit/net.h"
#include "tests/support/alloc_counter.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- device laws used by the tests, selected by Dev::kind -------------------------------------

enum Kind { LAW = 0, DIODE = 1, COUPLED = 2, NOROOT = 3, SATURATING = 4 };

// Uncoupled ports: i_r = g v_r + cubic v_r^3; the reported Jacobian is jac times the true one,
// so a test can hand the solver a wrong slope. Currents turn NaN above nanAbove; a non-zero
// j01 is reported as the slope of port 0 on port 1 of a two-port.
struct Law {
  double g;
  double cubic;
  double jac;
  double nanAbove;
  double j01;
};

struct Diode {
  double is;
  double nvt;
};

const Diode D1N = {2.52e-9, 0.0453};

// Across the 1 kOhm source at u = 0 the residual v + R i(v) is atan(v - root).
struct Saturating {
  double root;
};
const double RSRC = 1000.0;

int g_evals = 0;
// First port voltage handed to the callback in each sample, for the predictor test.
bool g_record = false;
double g_first = 0;
int g_firstCalls = 0;

void testFn(const dk::Dev& d, const double* v, double* i, double* J) {
  ++g_evals;
  if (g_record && g_firstCalls++ == 0) g_first = v[0];
  switch (d.kind) {
    case LAW: {
      const Law& L = *static_cast<const Law*>(d.params);
      const int n = d.nports;
      for (int r = 0; r < n; ++r) {
        i[r] = L.g * v[r] + L.cubic * v[r] * v[r] * v[r];
        if (v[r] > L.nanAbove) i[r] = NaN;
        for (int c = 0; c < n; ++c) J[r * n + c] = r == c ? L.jac * (L.g + 3 * L.cubic * v[r] * v[r]) : 0.0;
      }
      if (L.j01 != 0 && n > 1) J[1] = L.j01;
      break;
    }
    case DIODE: {
      const Diode& p = *static_cast<const Diode*>(d.params);
      const double e = std::exp(v[0] / p.nvt);
      i[0] = p.is * (e - 1.0);
      J[0] = p.is / p.nvt * e;
      break;
    }
    case COUPLED: {
      // A smooth two-port with cross terms: i0 = 1e-3 (v0 + 0.3 v1)^2, i1 = 2e-3 tanh(v0 - v1).
      const double s = v[0] + 0.3 * v[1];
      const double t = std::tanh(v[0] - v[1]);
      i[0] = 1e-3 * s * s;
      i[1] = 2e-3 * t;
      J[0] = 2e-3 * s;
      J[1] = 0.6e-3 * s;
      J[2] = 2e-3 * (1 - t * t);
      J[3] = -2e-3 * (1 - t * t);
      break;
    }
    case NOROOT: {
      // Across a 1 kOhm source at u = 0: v + R i(v) = 1 + (v - 0.5)^2 has no root.
      const double w = v[0] - 0.5;
      i[0] = (-v[0] + 1.0 + w * w) / RSRC;
      J[0] = (-1.0 + 2.0 * w) / RSRC;
      break;
    }
    case SATURATING: {
      const double w = v[0] - static_cast<const Saturating*>(d.params)->root;
      i[0] = (std::atan(w) - v[0]) / RSRC;
      J[0] = (1.0 / (1.0 + w * w) - 1.0) / RSRC;
      break;
    }
  }
}

// ---- circuits ----------------------------------------------------------------------------------

// Source with 1 kOhm into one port to ground, optional capacitor across the port.
dk::Sys clipperSys(double fs, double cap) {
  dk::Net n;
  n.src("in", RSRC, 0);  // V1 with R1
  if (cap > 0) n.c("in", "0", cap);  // C1
  n.port("in", "0");  // D1
  n.out("in", "0");
  return dk::compile(n, fs);
}

dk::Runner deviceRunner(const dk::Sys& s, int kind, const void* params) {
  dk::Runner r;
  dk::Dev d;
  d.kind = kind;
  d.first = 0;
  d.nports = 1;
  d.params = params;
  r.devs.push_back(d);
  r.devFn = testFn;
  r.set(s);
  return r;
}

// RC ladder of `stages` sections, a diode to ground at every node, all in one device group.
dk::Sys ladderSys(int stages, double fs) {
  dk::Net n;
  n.src("n0", 2200.0, 0);  // V1 with R1
  for (int k = 0; k < stages; ++k) {
    const std::string a = "n" + std::to_string(k);
    const std::string b = "n" + std::to_string(k + 1);
    n.r(a, b, 4700.0 + 300.0 * k);  // Rk
    n.c(b, "0", 2.2e-9);            // Ck
    n.r(b, "0", 100e3);             // Rgk
  }
  for (int k = 0; k < stages; ++k) n.port("n" + std::to_string(k + 1), "0");  // Dk
  n.out("n" + std::to_string(stages), "0");
  return dk::compile(n, fs);
}

dk::Runner ladderRunner(int stages, double fs) {
  dk::Runner r;
  for (int k = 0; k < stages; ++k) {
    dk::Dev d;
    d.kind = DIODE;
    d.first = k;
    d.params = &D1N;
    r.devs.push_back(d);
  }
  r.devFn = testFn;
  r.set(ladderSys(stages, fs));
  return r;
}

// Increasing f with f(lo) < 0 < f(hi): root by bisection down to adjacent doubles.
template <class F>
double bisect(F f, double lo, double hi) {
  for (int k = 0; k < 400; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    if (f(mid) < 0)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

double diodeI(double v) { return D1N.is * (std::exp(v / D1N.nvt) - 1.0); }

bool allFinite(const std::vector<double>& a) {
  for (double x : a)
    if (!std::isfinite(x)) return false;
  return true;
}

// ---- diode clippers ----------------------------------------------------------------------------

TEST(RunnerClipper, ResistiveClipperEqualsBisectionRoot) {
  const double fs = 48000;
  dk::Runner r = deviceRunner(clipperSys(fs, 0), DIODE, &D1N);
  // Levels jump between samples so the predictor starts far from the root.
  const double LEVELS[] = {0.0, 0.2, 0.5, 0.65, 1.0, 3.0, 12.0, -5.0, -0.3, 0.7, 40.0, 0.1};
  for (double u : LEVELS) {
    const double root = bisect([u](double v) { return v - u + RSRC * diodeI(v); }, std::min(u, 0.0) - 1,
                               std::max(u, 0.0) + 1);
    for (int n = 0; n < 3; ++n) {
      double y = 0;
      r.step(&u, &y);
      // |F(v)| < tol with F' >= 1 puts v within tol of the root; y = v - F(v) adds one more tol.
      EXPECT_NEAR(r.v[0], root, r.opt.tol) << "u=" << u;
      EXPECT_NEAR(y, root, 2 * r.opt.tol) << "u=" << u;
    }
  }
}

TEST(RunnerClipper, CapacitiveClipperFollowsTrapezoidRule) {
  const double fs = 48000, C = 10e-9, T = 1 / fs;
  dk::Runner r = deviceRunner(clipperSys(fs, C), DIODE, &D1N);
  // Oracle: trapezoid rule on C dv/dt = (u - v)/R - i(v), each sample solved by bisection.
  auto g = [](double u, double v) { return (u - v) / RSRC - diodeI(v); };
  double vRef = 0, gPrev = 0, peak = 0, trough = 0, worst = 0;
  for (int n = 0; n < 480; ++n) {
    const double u = 4.0 * std::sin(2 * M_PI * 1000.0 * n / fs);
    const double vOld = vRef, gp = gPrev;
    vRef = bisect([&](double v) { return v - vOld - T / (2 * C) * (g(u, v) + gp); }, -6, 6);
    gPrev = g(u, vRef);
    double y = 0;
    r.step(&u, &y);
    worst = std::max(worst, std::fabs(y - vRef));
    peak = std::max(peak, y);
    trough = std::min(trough, y);
  }
  // Each sample lands within tol of its own root; the trapezoid state does not amplify it.
  EXPECT_LT(worst, 2 * r.opt.tol);
  // The diode clipped the positive half of the 4 V sine and let the negative half through.
  EXPECT_LT(peak, 1.0);
  EXPECT_GT(peak, 0.4);
  EXPECT_LT(trough, -3.5);
  EXPECT_EQ(r.failures, 0);
}

TEST(RunnerClipper, NoRootCountsOneFailurePerSampleAndStaysFinite) {
  const double fs = 48000;
  struct Opt {
    int maxIter;
    double maxStep;
  };
  const Opt OPTS[] = {
      {12, 30},
      {7, 8},
  };
  for (const Opt& o : OPTS) {
    dk::Runner r = deviceRunner(clipperSys(fs, 1e-9), NOROOT, nullptr);
    r.opt.maxIter = o.maxIter;
    r.opt.maxStep = o.maxStep;
    for (int n = 1; n <= 20; ++n) {
      const double u = 0;
      double y = 0;
      r.step(&u, &y);
      EXPECT_EQ(r.failures, n);
      EXPECT_EQ(r.tries, r.opt.sweeps + r.opt.jointTries + 4);
      EXPECT_TRUE(std::isfinite(y));
      EXPECT_TRUE(allFinite(r.v) && allFinite(r.i) && allFinite(r.x));
      EXPECT_EQ(r.opt.maxIter, o.maxIter);
      EXPECT_EQ(r.opt.maxStep, o.maxStep);
      EXPECT_FALSE(r.rescue);
    }
  }
}

// A known hard case for the phases before the rescue: on atan(v - root) a plain Newton step
// from more than 1.39 V away lands farther away on the other side, so capped undamped steps
// end up cycling around the root and the sweeps and joint attempts never converge. The rescue's
// line search does converge, but from the previous sample's 0 V it has to walk 1600 V at its
// 10 V step limit, some 165 iterations: within four calls of 60, far beyond four calls of 12.
TEST(RunnerClipper, RescueWalksFarToARootTheUndampedPhasesCycleAround) {
  const double fs = 48000;
  Saturating law{0.0};
  dk::Runner r = deviceRunner(clipperSys(fs, 0), SATURATING, &law);
  const double u = 0;
  double y = 0;
  r.step(&u, &y);
  ASSERT_EQ(r.v[0], 0.0);
  law.root = 1600;
  r.step(&u, &y);
  EXPECT_GT(r.tries, r.opt.sweeps + r.opt.jointTries) << "solved before the rescue";
  EXPECT_NEAR(r.v[0], law.root, r.opt.tol);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.opt.maxIter, 12);
  EXPECT_EQ(r.opt.maxStep, 30);
  EXPECT_FALSE(r.rescue);
}

TEST(RunnerClipper, OverflowingDeviceKeepsFiniteStateAndRecovers) {
  // exp overflows to inf for the far predictions of a 1 kV jump; the sample must still end finite.
  const double fs = 48000;
  dk::Runner r = deviceRunner(clipperSys(fs, 0), DIODE, &D1N);
  const double U[] = {0.0, 1000.0, -1000.0, 1000.0, 0.5};
  for (double u : U) {
    double y = 0;
    r.step(&u, &y);
    EXPECT_TRUE(std::isfinite(y));
    EXPECT_TRUE(allFinite(r.v) && allFinite(r.i) && allFinite(r.q));
  }
  const double u = 0.5;
  const double root = bisect([u](double v) { return v - u + RSRC * diodeI(v); }, -1, 2);
  EXPECT_NEAR(r.v[0], root, r.opt.tol);
}

// ---- linear step, set-up, groups ---------------------------------------------------------------

TEST(RunnerLinear, WithoutDevicesStepsTheBilinearLowpass) {
  const double fs = 48000, R = 1000, C = 1e-6;
  dk::Net n;
  n.src("in", R, 0);  // V1 with R1
  n.c("in", "0", C);  // C1
  n.out("in", "0");
  dk::Runner r;
  r.set(dk::compile(n, fs));
  ASSERT_EQ(r.groupDevs.size(), 1u);
  EXPECT_TRUE(r.groupDevs[0].empty());
  // Trapezoid rule on C y' = (u - y)/R.
  const double a = 1 / (2 * R * C * fs);
  double yRef = 0, uPrev = 0;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (int k = 0; k < 200; ++k) {
    const double u = dist(rng);
    yRef = ((1 - a) * yRef + a * (u + uPrev)) / (1 + a);
    uPrev = u;
    double y = 0;
    r.step(&u, &y);
    EXPECT_NEAR(y, yRef, 1e-12);
    EXPECT_EQ(r.tries, 0);
    EXPECT_EQ(r.iters, 0);
  }
}

TEST(RunnerSet, GroupLayout) {
  struct Case {
    std::vector<int> nports;
    std::vector<int> groupOf;
    std::vector<std::vector<int>> devsOf;
    std::vector<std::vector<int>> portsOf;
  };
  const Case CASES[] = {
      // empty groupOf: one client group, and the joint group with the same devices
      {{1, 2, 1}, {}, {{0, 1, 2}, {0, 1, 2}}, {{0, 1, 2, 3}, {0, 1, 2, 3}}},
      // groupOf shorter than devs: the rest join group 0
      {{2, 1, 1}, {1}, {{1, 2}, {0}, {0, 1, 2}}, {{2, 3}, {0, 1}, {0, 1, 2, 3}}},
      // an unused id in between still counts
      {{1, 1}, {2, 0}, {{1}, {}, {0}, {0, 1}}, {{1}, {}, {0}, {0, 1}}},
  };
  for (const Case& c : CASES) {
    int np = 0;
    dk::Runner r;
    for (int k : c.nports) {
      dk::Dev d;
      d.first = np;
      d.nports = k;
      np += k;
      r.devs.push_back(d);
    }
    std::vector<double> pp(np * np, 0.0);
    dk::Sys s;
    s.np = np;
    s.pp = {np, np, pp};
    s.px = {np, 0, {}};
    s.pu = {np, 0, {}};
    s.finish();
    r.groupOf = c.groupOf;
    r.devFn = testFn;
    r.set(s);
    EXPECT_EQ(r.groupDevs, c.devsOf);
    EXPECT_EQ(r.groupPorts, c.portsOf);
    ASSERT_EQ(r.blocks.size(), c.devsOf.size());
    for (size_t g = 0; g < c.devsOf.size(); ++g) {
      ASSERT_EQ(r.blocks[g].size(), c.devsOf[g].size());
      const size_t m = c.portsOf[g].size();
      EXPECT_EQ(r.luStore[g].size(), m * m);
      EXPECT_EQ(r.luPiv[g].size(), m);
      EXPECT_EQ(r.luValid[g], 0);
      for (size_t k = 0; k < c.devsOf[g].size(); ++k) {
        EXPECT_EQ(r.blocks[g][k].first, r.devs[c.devsOf[g][k]].first);
        EXPECT_EQ(r.blocks[g][k].nports, r.devs[c.devsOf[g][k]].nports);
      }
    }
  }
}

TEST(RunnerSet, SecondSetKeepsStatesWhenSizesAgree) {
  const double fs = 48000;
  dk::Runner r = deviceRunner(clipperSys(fs, 10e-9), DIODE, &D1N);
  for (int n = 0; n < 30; ++n) {
    const double u = 3 * std::sin(0.2 * n);
    double y;
    r.step(&u, &y);
  }
  const std::vector<double> x = r.x, v = r.v, i = r.i;
  ASSERT_NE(x[0], 0.0);
  ASSERT_NE(v[0], 0.0);

  // Same sizes, other capacitance: states carry over, predictor goes flat.
  r.set(clipperSys(fs, 22e-9));
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.v, v);
  EXPECT_EQ(r.i, i);
  EXPECT_EQ(r.vprev, v);

  // Two ports, one state: v and i restart, x survives.
  dk::Net two;
  two.src("in", RSRC, 0);
  two.c("in", "0", 10e-9);
  two.port("in", "0");
  two.r("in", "b", 1000.0);
  two.port("b", "0");
  r.set(dk::compile(two, fs));
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.v, std::vector<double>(2, 0.0));
  EXPECT_EQ(r.i, std::vector<double>(2, 0.0));

  // No capacitor: the state count changes and x restarts.
  r.set(clipperSys(fs, 0));
  EXPECT_TRUE(r.x.empty());
  r.set(clipperSys(fs, 10e-9));
  EXPECT_EQ(r.x, std::vector<double>(1, 0.0));
}

TEST(RunnerStep, PredictorExtrapolatesAndStartsFlatAfterSet) {
  const double fs = 48000;
  const dk::Sys s = clipperSys(fs, 10e-9);
  dk::Runner r = deviceRunner(s, DIODE, &D1N);
  std::vector<double> hist{r.v[0]};
  g_record = true;
  for (int n = 0; n < 12; ++n) {
    const double u = 2 * std::sin(0.3 * n);
    double y;
    g_firstCalls = 0;
    r.step(&u, &y);
    const double before = hist.back();
    const double expect = hist.size() == 1 ? before : 2 * before - hist[hist.size() - 2];
    EXPECT_EQ(g_first, expect) << n;
    hist.push_back(r.v[0]);
  }
  r.set(s);
  g_firstCalls = 0;
  const double u = 0.3;
  double y;
  const double vNow = r.v[0];
  r.step(&u, &y);
  EXPECT_EQ(g_first, vNow);
  g_record = false;
}

TEST(RunnerStep, CopiesAreIndependent) {
  dk::Runner a = ladderRunner(4, 48000);
  for (int n = 0; n < 40; ++n) {
    const double u = 3 * std::sin(0.1 * n);
    double y;
    a.step(&u, &y);
  }
  dk::Runner b = a;
  for (int n = 40; n < 80; ++n) {
    const double u = 3 * std::sin(0.1 * n);
    double ya, yb;
    a.step(&u, &ya);
    b.step(&u, &yb);
    EXPECT_EQ(ya, yb);
  }
  const std::vector<double> xb = b.x;
  const double u = 1;
  double y;
  a.step(&u, &y);
  EXPECT_EQ(b.x, xb);
}

TEST(RunnerStep, IntegrationAndAccumulatorClamp) {
  // A linear device equal to the source resistance: v = u/2 up to the solver tolerance.
  const Law half = {1 / RSRC, 0, 1, 1e300, 0};
  struct Case {
    int nacc;
    double acc0;
    double lim;
    double vprevDev;
    double expect;  // NaN: acc0 + B
  };
  const double INF = std::numeric_limits<double>::infinity();
  const Case CASES[] = {
      {1, 0.25, 10, 1, NaN},   // inside the limits
      {1, 0.25, 0.5, 1, 0.5},  // clamps at +lim
      {1, -0.1, 0.5, -40, -0.5},  // clamps at -lim
      {1, 0.2, 0.5, NaN, 0.5},    // a NaN sum becomes +lim
      {1, 0.0, 0.0, 3, 0.0},      // limit 0 stays 0
      {1, 0.0, 0.5, INF, 0.5},
      {0, 0.7, 0.1, 1, 0.7},  // not in use: untouched
  };
  for (const Case& c : CASES) {
    dk::Sys s = clipperSys(1.0, 0);  // T = 1 s, halfT = 0.5
    dk::Runner r;
    dk::Dev d;
    d.kind = LAW;
    d.params = &half;
    d.integrates = true;
    d.nacc = c.nacc;
    d.acc[0] = c.acc0;
    d.accLim[0] = c.lim;
    r.devs.push_back(d);
    r.devFn = testFn;
    r.set(s);
    EXPECT_EQ(r.devs[0].halfT, 0.5);
    EXPECT_EQ(r.integrators, std::vector<int>{0});
    r.devs[0].vprev = c.vprevDev;
    r.devs[0].integral = 1.0;
    const double u = 2;
    double y;
    r.step(&u, &y);
    const double v = r.v[0];
    EXPECT_NEAR(v, 1.0, 1e-9);
    const double B = (c.vprevDev + v) * 0.5;
    const double want = std::isnan(c.expect) ? c.acc0 + B : c.expect;
    EXPECT_EQ(r.devs[0].acc[0], want) << c.acc0 << " " << c.lim << " " << c.vprevDev;
    if (std::isfinite(B))
      EXPECT_EQ(r.devs[0].integral, 1.0 + B);
    else
      EXPECT_FALSE(std::isfinite(r.devs[0].integral));
    EXPECT_EQ(r.devs[0].vprev, v);
  }
}

// ---- group solve -------------------------------------------------------------------------------

// Ports only: p = u, y = q; pp as given.
dk::Sys handSys(int np, const std::vector<double>& pp) {
  dk::Sys s;
  s.np = np;
  s.nu = np;
  s.ny = np;
  s.T = 1 / 48000.0;
  std::vector<double> eye(np * np, 0.0);
  for (int k = 0; k < np; ++k) eye[k * np + k] = 1;
  s.xx = {0, 0, {}};
  s.xu = {0, np, {}};
  s.xp = {0, np, {}};
  s.px = {np, 0, {}};
  s.pu = {np, np, eye};
  s.pp = {np, np, pp};
  s.yx = {np, 0, {}};
  s.yu = {np, np, eye};
  s.yp = {np, np, pp};
  s.ok = true;
  s.finish();
  return s;
}

enum Ret { ENTRY, BELOW_TOL, ZERO, OVERFLOW_OR_NONFINITE };

struct GroupCase {
  const char* name;
  std::vector<double> pp;
  std::vector<double> p;
  std::vector<double> v0;
  Law law;
  int portsPerDev;
  int maxIter;
  double maxStep;
  bool rescue;
  bool reuse;
  double contraction;
  double storedFactor;  // > 0: luStore holds this multiple of the true 1 x 1 Newton matrix
  // expectations
  int evals;  // -1: not checked
  int iters;  // -1: not checked
  int failures;
  Ret ret;
  std::vector<double> vExpect;  // empty: converged within tol
  double luExpect;              // NaN: not checked
};

// Residual max |v - p - pp i(v)| and i(v), computed without the runner.
double oracleResidual(const GroupCase& c, const std::vector<double>& v) {
  const int np = static_cast<int>(v.size());
  std::vector<double> i(np);
  for (int k = 0; k < np; ++k) i[k] = c.law.g * v[k] + c.law.cubic * v[k] * v[k] * v[k];
  double m = 0;
  for (int k = 0; k < np; ++k) {
    double q = c.p[k];
    for (int j = 0; j < np; ++j) q += c.pp[k * np + j] * i[j];
    m = std::max(m, std::fabs(v[k] - q));
  }
  return m;
}

TEST(RunnerGroup, SolveBehaviours) {
  const Law LIN = {1, 0, 1, 1e300, 0};
  const Law CUB = {1, 1, 1, 1e300, 0};
  const Law WRONG3 = {1, 0, -3, 1e300, 0};   // step points away from the root
  const Law WRONG05 = {1, 0, -0.5, 1e300, 0};  // step four times too long
  const Law FLAT = {1, 0, -1, 1e300, 0};     // Newton matrix exactly 0
  const Law NANHI = {1, 0, 1, 0.3, 0};       // currents NaN above 0.3 V
  const Law NANLO = {1, 0, 1, 0.001, 0};     // every line-search trial NaN
  const Law NANJ = {1, 0, 1, 1e300, NaN};        // NaN slope: its column of the matrix is NaN
  const Law HUGEJ = {1, 0, 1, 1e300, 1e300};     // finite matrix, back substitution overflows
  const std::vector<double> PP2 = {-1, -0.5, -0.5, -2};
  // v* = (300, -120) for LIN with PP2: p = v* - pp v*.
  const std::vector<double> P300 = {300 - (-300 + 60), -120 - (-150 + 240)};
  const std::vector<double> DIAG2 = {-1, 0, 0, -1};
  const GroupCase CASES[] = {
      {"converged", {-1}, {0}, {0}, LIN, 1, 12, 30, false, false, 0.25, 0, 0, 0, 0, BELOW_TOL, {0}, NaN},
      {"entry residual", {-1}, {1}, {0}, CUB, 1, 12, 30, false, false, 0.25, 0, -1, -1, 0, ENTRY, {}, NaN},
      {"one-port step", {-1}, {1}, {0.2}, CUB, 1, 1, 30, false, false, 0.25, 0, 1, 1, 0, ENTRY,
       {0.2 + 0.592 / 2.12}, NaN},
      {"step limit", PP2, P300, {0, 0}, LIN, 1, 1, 30, false, false, 0.25, 0, 2, 1, 0, ENTRY, {30, -12}, NaN},
      {"line search to 1/32", {-1}, {1}, {0}, WRONG3, 1, 1, 30, true, false, 0.25, 0, 6, 1, 0, ENTRY,
       {-0.5 / 32}, NaN},
      {"line search strict", {-1}, {1}, {0}, WRONG05, 1, 1, 30, true, false, 0.25, 0, 3, 1, 0, ENTRY, {0.5},
       NaN},
      {"overflow", {-1}, {1e31}, {0}, LIN, 1, 12, 30, false, false, 0.25, 0, 0, 0, 1, OVERFLOW_OR_NONFINITE,
       {0}, NaN},
      {"singular", {-1}, {1}, {0}, FLAT, 1, 12, 30, false, false, 0.25, 0, 0, 0, 1, ENTRY, {0}, NaN},
      {"singular reuse", {-1}, {1}, {0}, FLAT, 1, 12, 30, false, true, 0.25, 0, 0, 0, 1, ENTRY, {0}, NaN},
      {"NaN after step", {-1}, {1}, {0}, NANHI, 1, 12, 30, false, false, 0.25, 0, 2, 1, 1,
       OVERFLOW_OR_NONFINITE, {0}, NaN},
      {"NaN after step reuse", {-1}, {1}, {0}, NANHI, 1, 12, 30, false, true, 0.25, 0, 2, 1, 1,
       OVERFLOW_OR_NONFINITE, {0}, NaN},
      {"NaN after line search", {-1}, {1}, {0}, NANLO, 1, 1, 30, true, false, 0.25, 0, 7, 1, 1,
       OVERFLOW_OR_NONFINITE, {0}, NaN},
      {"NaN entry beside converged port", DIAG2, {0, NaN}, {0, 0}, LIN, 1, 12, 30, false, false, 0.25, 0, 0,
       0, 1, OVERFLOW_OR_NONFINITE, {0, 0}, NaN},
      {"NaN pivot", DIAG2, {1, 1}, {0, 0}, NANJ, 2, 12, 30, false, false, 0.25, 0, 0, 0, 1, ENTRY, {0, 0}, NaN},
      {"NaN pivot reuse", DIAG2, {1, 1}, {0, 0}, NANJ, 2, 12, 30, false, true, 0.25, 0, 0, 0, 1, ENTRY, {0, 0},
       NaN},
      {"infinite step", DIAG2, {0, 1e10}, {0, 0}, HUGEJ, 2, 12, 30, false, false, 0.25, 0, 0, 0, 1,
       OVERFLOW_OR_NONFINITE, {0, 0}, NaN},
      {"infinite step reuse", DIAG2, {0, 1e10}, {0, 0}, HUGEJ, 2, 12, 30, false, true, 0.25, 0, 0, 0, 1,
       OVERFLOW_OR_NONFINITE, {0, 0}, NaN},
      {"no iteration", {-1}, {1}, {0}, LIN, 1, 0, 30, false, false, 0.25, 0, 0, 0, 0, ZERO, {0}, NaN},
      {"no iteration reuse", {-1}, {1}, {0}, LIN, 1, -1, 30, false, true, 0.25, 0, 0, 0, 0, ZERO, {0}, NaN},
      {"contraction refactors", {-1}, {1}, {0}, LIN, 1, 12, 30, false, true, 0.1, 2, 2, 2, 0, ENTRY, {0.5}, 2},
      {"contraction keeps", {-1}, {1}, {0}, LIN, 1, 2, 30, false, true, 0.6, 2, 2, 2, 0, ENTRY, {0.375}, 4},
      {"reuse converges", PP2, P300, {0, 0}, CUB, 1, 40, 30, false, true, 0.25, 0, -1, -1, 0, ENTRY, {}, NaN},
  };
  for (const GroupCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const int np = static_cast<int>(c.p.size());
    dk::Runner r;
    for (int k = 0; k < np; k += c.portsPerDev) {
      dk::Dev d;
      d.kind = LAW;
      d.first = k;
      d.nports = c.portsPerDev;
      d.params = &c.law;
      r.devs.push_back(d);
    }
    r.devFn = testFn;
    r.opt.reuseAlways = c.reuse;
    r.opt.contraction = c.contraction;
    r.set(handSys(np, c.pp));
    r.opt.maxIter = c.maxIter;
    r.opt.maxStep = c.maxStep;
    r.rescue = c.rescue;
    r.p = c.p;
    r.q = c.p;
    r.v = c.v0;
    r.evalGroup(1);
    if (c.storedFactor > 0) {
      r.luStore[0][0] = c.storedFactor * (1 - c.pp[0] * c.law.g);
      r.luPiv[0][0] = 0;
      r.luValid[0] = 1;
    }
    g_evals = 0;
    r.iters = 0;
    const double entry = oracleResidual(c, c.v0);
    const double ret = r.solveGroup(0);

    if (c.evals >= 0) { EXPECT_EQ(g_evals, c.evals); }
    if (c.iters >= 0) { EXPECT_EQ(r.iters, c.iters); }
    EXPECT_EQ(r.failures, c.failures);
    switch (c.ret) {
      case ENTRY:
        EXPECT_NEAR(ret, entry, 1e-12 * entry);
        EXPECT_GE(ret, r.opt.tol);
        break;
      case BELOW_TOL:
        EXPECT_LT(ret, r.opt.tol);
        break;
      case ZERO:
        EXPECT_EQ(ret, 0.0);
        break;
      case OVERFLOW_OR_NONFINITE:
        EXPECT_GE(ret, 1e30);
        break;
    }
    if (c.vExpect.empty()) {
      EXPECT_LT(oracleResidual(c, r.v), r.opt.tol);
    } else {
      for (int k = 0; k < np; ++k) EXPECT_NEAR(r.v[k], c.vExpect[k], 1e-12 * (1 + std::fabs(c.vExpect[k])));
    }
    if (!std::isnan(c.luExpect)) { EXPECT_EQ(r.luStore[0][0], c.luExpect); }
    if (c.reuse && c.failures > 0) { EXPECT_EQ(r.luValid[0], 0); }
    // q stays p + pp i wherever the inputs are finite.
    if (allFinite(c.p)) {
      EXPECT_TRUE(allFinite(r.v) && allFinite(r.i));
      for (int k = 0; k < np; ++k) {
        double q = c.p[k];
        for (int j = 0; j < np; ++j) q += c.pp[k * np + j] * r.i[j];
        EXPECT_NEAR(r.q[k], q, 1e-12 * (1 + std::fabs(q)));
      }
    }
  }
}

TEST(RunnerGroup, NewtonMatrixIsTheResidualJacobian) {
  // A coupled two-port and a one-port in one group, against central differences of
  // F(v) = v - p - pp i(v) evaluated through the callback alone.
  const Law cub = {2e-3, 5e-4, 1, 1e300, 0};
  const int np = 3;
  const std::vector<double> pp = {-1000, -200, -50, -300, -2200, -120, -40, -90, -4700};
  dk::Runner r;
  dk::Dev a;
  a.kind = COUPLED;
  a.first = 0;
  a.nports = 2;
  dk::Dev b;
  b.kind = LAW;
  b.first = 2;
  b.nports = 1;
  b.params = &cub;
  r.devs = {a, b};
  r.devFn = testFn;
  r.set(handSys(np, pp));
  const std::vector<double> v0 = {0.4, -0.7, 1.3};
  r.v = v0;
  r.evalGroup(1);
  std::vector<double> A(np * np);
  r.buildA(1, A.data());

  auto F = [&](const std::vector<double>& v) {
    std::vector<double> i(np), out(np);
    double J[16];
    testFn(a, v.data(), i.data(), J);
    testFn(b, v.data() + 2, i.data() + 2, J);
    for (int k = 0; k < np; ++k) {
      double s = 0;
      for (int j = 0; j < np; ++j) s += pp[k * np + j] * i[j];
      out[k] = v[k] - s;
    }
    return out;
  };
  const double h = 1e-6;
  for (int l = 0; l < np; ++l) {
    std::vector<double> vp = v0, vm = v0;
    vp[l] += h;
    vm[l] -= h;
    const std::vector<double> fp = F(vp), fm = F(vm);
    for (int k = 0; k < np; ++k) {
      const double fd = (fp[k] - fm[k]) / (2 * h);
      EXPECT_NEAR(A[k * np + l], fd, 1e-6 * (1 + std::fabs(fd))) << k << "," << l;
    }
  }
}

TEST(RunnerGroup, ReuseAndInlineReachTheSameVoltagesOnTenPorts) {
  const double fs = 96000;
  dk::Runner inl = ladderRunner(10, fs);
  dk::Runner reu = ladderRunner(10, fs);
  reu.opt.reuseLarge = true;
  reu.opt.contraction = 0.1;
  ASSERT_EQ(reu.groupPorts[0].size(), 10u);
  int reused = 0;
  for (int n = 0; n < 600; ++n) {
    const double u = 25 * std::sin(2 * M_PI * 220 * n / fs) + 5 * std::sin(2 * M_PI * 3100 * n / fs);
    double ya, yb;
    inl.step(&u, &ya);
    reu.step(&u, &yb);
    for (int k = 0; k < 10; ++k) ASSERT_NEAR(inl.v[k], reu.v[k], 2 * inl.opt.tol) << n << " " << k;
    ASSERT_NEAR(ya, yb, 4 * inl.opt.tol) << n;
    // LU reuse spends more, cheaper iterations; a sample with more of them shows it was taken.
    if (reu.iters > inl.iters) ++reused;
  }
  EXPECT_GT(reused, 0);
  EXPECT_EQ(inl.failures, 0);
  EXPECT_EQ(reu.failures, 0);
}

TEST(RunnerStep, StepAllocatesNothing) {
  dk::Runner inl = ladderRunner(10, 48000);
  dk::Runner reu = ladderRunner(10, 48000);
  reu.opt.reuseLarge = true;
  reu.opt.contraction = 0.1;
  dk::Runner always = ladderRunner(4, 48000);
  always.opt.reuseAlways = true;
  dk::Runner bad = deviceRunner(clipperSys(48000, 1e-9), NOROOT, nullptr);
  double y = 0;
  // Warm-up outside the scope: nothing is lazily sized, but keep the proof about steady state.
  const double u0 = 0;
  inl.step(&u0, &y);
  testsupport::AllocScope scope;
  for (int n = 0; n < 200; ++n) {
    const double u = 20 * std::sin(0.05 * n);
    inl.step(&u, &y);
    reu.step(&u, &y);
    always.step(&u, &y);
    bad.step(&u0, &y);
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(bad.failures, 200);
}

// ---- eliminations ------------------------------------------------------------------------------

TEST(GroupElim, SpecialisedBodiesMatchTheGenericLoopBitForBit) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (int m = 0; m <= 20; ++m) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<double> A(m * m), b(m);
      for (double& a : A) a = dist(rng);
      for (double& x : b) x = dist(rng) * 100;
      // Exact zeros in the first column skip rows; ties in magnitude exercise the pivot rule.
      if (m > 2 && trial % 3 == 0) A[2 * m] = 0;
      if (m > 3 && trial % 4 == 1) A[3 * m] = -A[0];
      std::vector<double> A1 = A, b1 = b, A2 = A, b2 = b;
      const bool ok1 = dk::groupElim(m, A1.data(), b1.data());
      const bool ok2 = dk::groupElimGeneric(m, A2.data(), b2.data());
      ASSERT_EQ(ok1, ok2);
      if (m == 0) continue;
      ASSERT_EQ(0, std::memcmp(A1.data(), A2.data(), sizeof(double) * m * m)) << m;
      ASSERT_EQ(0, std::memcmp(b1.data(), b2.data(), sizeof(double) * m)) << m;
      ASSERT_TRUE(ok1);
      // The solution solves the system as given.
      for (int k = 0; k < m; ++k) {
        double s = 0;
        for (int j = 0; j < m; ++j) s += A[k * m + j] * b1[j];
        ASSERT_NEAR(s, b[k], 1e-8 * 100) << m;
      }
    }
  }
}

TEST(GroupElim, PivotAndSingularRules) {
  struct Case {
    std::vector<double> A;
    std::vector<double> b;
    bool ok;
    std::vector<double> x;  // checked when ok
  };
  const double INF = std::numeric_limits<double>::infinity();
  const Case CASES[] = {
      {{4}, {2}, true, {0.5}},
      {{1e-301}, {1}, false, {}},
      {{1e-300}, {1e-300}, true, {1}},
      {{NaN}, {1}, false, {}},
      {{INF}, {1}, false, {}},
      {{1, 2, 2, 4}, {1, 1}, false, {}},           // singularity shows only in the last column
      {{0, 1, 2, 0}, {3, 4}, true, {2, 3}},        // needs an exchange
      {{1, 2, 1, 3}, {5, 6}, true, {3, 1}},        // equal magnitudes keep row 0
      {{1, 1, 0, 2}, {3, 4}, true, {1, 2}},        // zero multiplier leaves row 1 alone
      {{NaN, 1, 1, 1}, {1, 1}, false, {}},         // NaN on the diagonal is not replaced by a finite row
  };
  for (const Case& c : CASES) {
    for (int gen = 0; gen < 2; ++gen) {
      const int m = static_cast<int>(c.b.size());
      std::vector<double> A = c.A, b = c.b;
      const bool ok = gen ? dk::groupElimGeneric(m, A.data(), b.data()) : dk::groupElim(m, A.data(), b.data());
      EXPECT_EQ(ok, c.ok) << c.A[0];
      if (ok) {
        for (int k = 0; k < m; ++k) EXPECT_DOUBLE_EQ(b[k], c.x[k]);
      }
    }
  }
  // Equal magnitudes: the upper row stays the pivot, so row 0 keeps its entries.
  std::vector<double> A = {1, 2, -1, 3}, b = {1, 1};
  ASSERT_TRUE(dk::groupElim(2, A.data(), b.data()));
  EXPECT_EQ(A[0], 1);
  EXPECT_EQ(A[1], 2);
  EXPECT_EQ(A[3], 5);
}

// Runners step side by side only with equal options, so every option takes part in ==.
TEST(RunnerOptions, EveryOptionTakesPartInEquality) {
  struct Case {
    const char* name;
    void (*change)(dk::RunnerOptions& o);
  };
  static const Case CASES[] = {
      {"maxIter", [](dk::RunnerOptions& o) { o.maxIter = 13; }},
      {"jointTries", [](dk::RunnerOptions& o) { o.jointTries = 3; }},
      {"sweeps", [](dk::RunnerOptions& o) { o.sweeps = 7; }},
      {"tol", [](dk::RunnerOptions& o) { o.tol = 2e-5; }},
      {"maxStep", [](dk::RunnerOptions& o) { o.maxStep = 8; }},
      {"reuseLarge", [](dk::RunnerOptions& o) { o.reuseLarge = true; }},
      {"reuseMinSize", [](dk::RunnerOptions& o) { o.reuseMinSize = 4; }},
      {"reuseAlways", [](dk::RunnerOptions& o) { o.reuseAlways = true; }},
      {"contraction", [](dk::RunnerOptions& o) { o.contraction = 0.1; }},
  };
  const dk::RunnerOptions base;
  EXPECT_TRUE(base == dk::RunnerOptions());
  for (const Case& c : CASES) {
    dk::RunnerOptions o;
    c.change(o);
    EXPECT_FALSE(o == base) << c.name;
    EXPECT_TRUE(o != base) << c.name;
  }
  // A NaN limit matches nothing, itself included: such a runner never pairs.
  dk::RunnerOptions odd;
  odd.tol = NaN;
  EXPECT_FALSE(odd == odd);
}

}  // namespace
