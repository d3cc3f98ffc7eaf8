// Tests of the reverb drive and recovery circuit: the op-amp rail law, the netlist it builds,
// level smoothing and bypass, failed compiles, and the whole reverb on a tone burst as a value.
#include "amp/reverb/rev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using vrev::Rev;

const double PI = 3.14159265358979323846;
const double FS = 48000;

double burst(int n, double amp) {
  return n < 2400 ? amp * std::sin(2 * PI * 1000 * n / FS) : 0.0;
}

struct Rail {
  double i, J;
};

Rail rail(double v, double L) {
  dk::Dev d;
  d.params = &L;
  double i = 0, J[16] = {};
  vrev::devFn(d, &v, &i, J);
  return {i, J[0]};
}

// Softplus and logistic written in their overflow-safe closed forms, valid everywhere.
double softplusRef(double x) { return std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }
double logisticRef(double x) { return 1 / (1 + std::exp(-x)); }

TEST(ReverbRail, MatchesClosedFormAroundTheKnee) {
  for (double L : {10.5, 2.0}) {
    static const double OFFSETS[] = {-0.02, -0.004, -0.001, 0.0, 0.0005, 0.001, 0.004, 0.03, 0.0699, 0.1};
    for (double off : OFFSETS) {
      for (double sign : {1.0, -1.0}) {
        const double v = sign * (L + off);
        const double x1 = (v - L) / 0.002, x2 = (-v - L) / 0.002;
        const double iRef = 20 * (softplusRef(x1) - softplusRef(x2));
        const double jRef = 20 / 0.002 * (logisticRef(x1) + logisticRef(x2));
        const Rail r = rail(v, L);
        EXPECT_NEAR(r.i, iRef, 1e-12 * std::fabs(iRef) + 1e-14) << "v " << v;
        EXPECT_NEAR(r.J, jRef, 1e-12 * jRef + 1e-14) << "v " << v;
        const double h = 1e-6;
        const double fd = (rail(v + h, L).i - rail(v - h, L).i) / (2 * h);
        EXPECT_NEAR(r.J, fd, 1e-5 * r.J + 1e-6) << "v " << v;
        // Odd current, even slope.
        const Rail m = rail(-v, L);
        EXPECT_EQ(m.i, -r.i);
        EXPECT_EQ(m.J, r.J);
      }
    }
  }
  const Rail zero = rail(0, 10.5);
  EXPECT_EQ(zero.i, 0.0);
  EXPECT_EQ(zero.J, 0.0);
  const Rail knee = rail(10.5, 10.5);
  EXPECT_NEAR(knee.i, 20 * std::log(2.0), 1e-12);
  EXPECT_NEAR(knee.J, 5000, 1e-9);
}

// Op-amps look their nodes up output first, which numbers Od before Nd and O1 before N1.
TEST(ReverbCircuit, NodeNumberingFollowsOpAmpLookUpOrder) {
  struct Node {
    const char* name;
    int nonlinear, linear;
  };
  static const Node NODES[] = {
      {"S", 1, 1},   {"RN", 2, 2},  {"Pd", 3, 3},  {"Od", 4, 4},   {"Nd", 5, 5},  {"DR", 6, 6},
      {"E", 7, 7},   {"Oa", 8, 8},  {"Lt", 9, 9},  {"Lb", 10, 0},  {"Po", 11, 10}, {"RO", 12, 11},
      {"O1", 13, 12}, {"N1", 14, 13}, {"E1", 15, 14}, {"T", 16, 15}, {"Tp", 17, 16}, {"W", 18, 17},
  };
  for (bool linear : {false, true}) {
    Rev r;
    r.init(FS, 0.5, linear, 5);
    for (const Node& nd : NODES) {
      const int want = linear ? nd.linear : nd.nonlinear;
      const auto it = r.net.nodes.find(nd.name);
      if (want == 0) {
        EXPECT_EQ(it, r.net.nodes.end()) << nd.name;
      } else {
        ASSERT_NE(it, r.net.nodes.end()) << nd.name;
        EXPECT_EQ(it->second, want) << nd.name << " linear " << linear;
      }
    }
    EXPECT_EQ(r.net.nn, linear ? 17 : 18);
    ASSERT_EQ(r.net.ports.size(), 3u);
    static const char* PORT_NODES[] = {"Od", "Oa", "O1"};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.net.ports[static_cast<size_t>(k)].a, r.net.nodes.at(PORT_NODES[k]));
      EXPECT_EQ(r.net.ports[static_cast<size_t>(k)].b, 0);
      EXPECT_EQ(r.runner.devs[static_cast<size_t>(k)].first, k);
    }
    EXPECT_EQ(r.net.srcs.size(), linear ? 2u : 3u);
    EXPECT_EQ(r.runner.sys.nu, linear ? 2 : 3);
    EXPECT_EQ(r.runner.sys.nx, 9);
    EXPECT_EQ(r.runner.sys.np, 3);
    EXPECT_EQ(r.runner.opt.maxStep, 8.0);
    EXPECT_NEAR(r.outScale, -0.5607, 5e-5);
  }
}

// Value of the resistor between two named nodes, in list order (k-th match).
double resistor(const Rev& r, const char* a, const char* b, int k = 0) {
  const int na = r.net.nodes.at(a);
  const int nb = std::string(b) == "0" ? 0 : r.net.nodes.at(b);
  for (const dk::Net::R2& e : r.net.rs)
    if (e.a == na && e.b == nb && k-- == 0) return e.v;
  return -1;
}

TEST(ReverbCircuit, LevelPotLegs) {
  struct Case {
    double level;
    double upper, lower;
  };
  static const Case CASES[] = {
      {1.0, 1.0, 2.2e4},
      {0.0, 2.2e4, 1.0},
      {0.25, 1.65e4, 5.5e3},
      {3.0, 1.0, 2.2e4},
      {std::nan(""), 2.2e4, 1.0},
  };
  for (const Case& c : CASES) {
    Rev r;
    r.init(FS, c.level, false, 5);
    r.levelTarget = 0.5;
    r.build();
    EXPECT_NEAR(resistor(r, "Tp", "W"), c.upper, 1e-9) << c.level;
    EXPECT_NEAR(resistor(r, "W", "0"), c.lower, 1e-9) << c.level;
    EXPECT_EQ(resistor(r, "W", "0", 1), 2.2e5);
  }
}

TEST(ReverbCircuit, LevelSmoothingSnapsAndStops) {
  Rev r;
  r.init(FS, 0.5, false, 5);
  r.levelTarget = 0.6;
  const auto builds0 = r.builds;
  for (int n = 0; n < 255; ++n) r.step(0);
  EXPECT_EQ(r.level, 0.5);
  r.step(0);
  EXPECT_NEAR(r.level, 0.530, 5e-4);
  EXPECT_EQ(r.builds, builds0 + 1);
  int updates = 1;
  while (r.level != r.levelTarget && updates < 100) {
    for (int n = 0; n < 256; ++n) r.step(0);
    ++updates;
  }
  EXPECT_EQ(r.level, 0.6);
  // 0.1 shrinking by exp(-256/720) per update reaches 1e-5 after about 26 updates.
  EXPECT_GT(updates, 20);
  EXPECT_LT(updates, 32);
  const auto builds1 = r.builds;
  for (int n = 0; n < 2560; ++n) r.step(0);
  EXPECT_EQ(r.builds, builds1);
}

// A target that is not a number is a target of 0: the level settles, the reverb goes quiet
// and the rebuilds stop.
TEST(ReverbCircuit, NanTargetCountsAsZero) {
  Rev r;
  r.init(FS, 0.5, false, 5);
  r.levelTarget = std::nan("");
  for (int n = 0; n < 60 * 256; ++n) r.step(burst(n % 4800, 0.3));
  EXPECT_EQ(r.levelTarget, 0.0);
  EXPECT_EQ(r.level, 0.0);
  EXPECT_FALSE(r.active);
  const auto builds = r.builds;
  for (int n = 0; n < 20 * 256; ++n) EXPECT_EQ(r.step(0.3), 0.0);
  EXPECT_EQ(r.builds, builds);
}

TEST(ReverbCircuit, BypassClearsOnceThenIdles) {
  Rev r;
  r.init(FS, 0.4, false, 5);
  for (int n = 0; n < 6000; ++n) r.step(burst(n, 0.5));
  r.levelTarget = 0;
  int n = 0;
  while (r.level > 0 && n < 100000) r.step(burst(n++, 0.5));
  ASSERT_EQ(r.level, 0.0);
  EXPECT_FALSE(r.active);
  for (double x : r.runner.x) EXPECT_EQ(x, 0.0);
  for (double v : r.runner.v) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(r.runner.vprev, r.runner.v);
  EXPECT_EQ(r.tank.out, 0.0);
  EXPECT_EQ(r.tank.emf, 0.0);
  for (const springrev::Spring& s : r.tank.springs) {
    for (double v : s.lowLine) ASSERT_EQ(v, 0.0);
    for (double v : s.highLine) ASSERT_EQ(v, 0.0);
    for (const springrev::SAP& a : s.low) {
      for (double v : a.xr) ASSERT_EQ(v, 0.0);
      ASSERT_EQ(a.pos, 0);
    }
    EXPECT_EQ(s.env, 0.0);
    EXPECT_EQ(s.inY, 0.0);
    EXPECT_EQ(s.lowPos, 0);
  }
  const auto builds = r.builds;
  testsupport::AllocScope scope;
  for (int k = 0; k < 3000; ++k) EXPECT_EQ(r.step(0.5), 0.0);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(r.builds, builds);
}

// A compile that fails leaves the running circuit exactly as it was.
TEST(ReverbCircuit, FailedCompileKeepsLastGoodSystem) {
  Rev a;
  a.init(FS, 0.6, false, 5);
  for (int n = 0; n < 3000; ++n) a.step(burst(n, 0.4));
  Rev b = a;
  b.cOut = std::nan("");
  b.build();
  EXPECT_EQ(b.buildFailures, 1);
  EXPECT_EQ(b.builds, a.builds);
  EXPECT_EQ(b.runner.devs.size(), 3u);
  for (int n = 3000; n < 8000; ++n) {
    const double x = burst(n, 0.4);
    ASSERT_EQ(a.step(x), b.step(x)) << n;
  }
  // A reverb whose very first compile fails stays silent instead of reading an empty system.
  Rev c;
  c.rFb = std::nan("");
  c.init(FS, 0.6, false, 5);
  EXPECT_EQ(c.buildFailures, 1);
  for (int n = 0; n < 1000; ++n) EXPECT_EQ(c.step(burst(n, 0.4)), 0.0);
}

TEST(ReverbCircuit, LinearSwitchKeepsStates) {
  Rev r;
  r.init(FS, 0.7, false, 5);
  for (int n = 0; n < 3000; ++n) r.step(burst(n, 0.4));
  const std::vector<double> x = r.runner.x;
  r.linear = true;
  r.tank.nonlinear = false;
  r.build();
  EXPECT_EQ(r.net.srcs.size(), 2u);
  EXPECT_EQ(r.runner.sys.nu, 2);
  EXPECT_EQ(r.runner.x, x);
  for (int n = 3000; n < 6000; ++n) ASSERT_TRUE(std::isfinite(r.step(burst(n, 0.4))));
}

// Turning the tank's nonlinearity off in the nonlinear circuit drops the back-EMF input.
TEST(ReverbCircuit, StrengthOffStopsBackEmf) {
  Rev r;
  r.init(FS, 0.7, false, 10);
  double emf = 0;
  for (int n = 0; n < 4000; ++n) {
    r.step(burst(n, 2.0));
    emf = std::max(emf, std::fabs(r.tank.emf));
  }
  ASSERT_GT(emf, 0.0);
  r.tank.setStrength(0);
  EXPECT_EQ(r.tank.emf, 0.0);
  for (int n = 0; n < 2000; ++n) {
    ASSERT_TRUE(std::isfinite(r.step(burst(n, 2.0))));
    ASSERT_EQ(r.tank.emf, 0.0);
  }
}

double burstRms(Rev& r, double amp, int len) {
  double e = 0;
  for (int n = 0; n < len; ++n) {
    const double y = r.step(burst(n, amp));
    EXPECT_TRUE(std::isfinite(y));
    e += y * y;
  }
  return std::sqrt(e / len);
}

// The wet gain grows with the level; in the linear circuit it follows the level pot's divider
// at 1 kHz (the recovery op-amp drives the coupling network from a near-zero impedance).
TEST(ReverbTone, WetGainRisesWithLevel) {
  static const double LEVELS[] = {0.05, 0.2, 0.4, 0.6, 0.8, 1.0};
  const int len = 24000;
  for (bool linear : {false, true}) {
    std::vector<double> rms;
    for (double L : LEVELS) {
      Rev r;
      r.init(FS, L, linear, 5);
      rms.push_back(burstRms(r, linear ? 0.05 : 0.5, len));
    }
    for (size_t k = 1; k < rms.size(); ++k) EXPECT_GT(rms[k], rms[k - 1]) << "linear " << linear;
    if (!linear) continue;
    const Rev d;
    const std::complex<double> zc(0, -1 / (2 * PI * 1000 * d.cOut));
    auto divider = [&](double L) {
      const double up = std::fmax(1.0, d.rLevel * (1 - L));
      const double leg = std::fmax(1.0, d.rLevel * L);
      const double low = leg * d.rWetLoad / (leg + d.rWetLoad);
      return std::abs(low / (zc + d.rOut + up + low));
    };
    for (size_t k = 0; k < rms.size(); ++k)
      EXPECT_NEAR(rms[k] / rms.back(), divider(LEVELS[k]) / divider(1.0), 2e-3 * divider(LEVELS[k]) / divider(1.0))
          << LEVELS[k];
  }
  Rev off;
  off.init(FS, 0, false, 5);
  EXPECT_EQ(burstRms(off, 0.5, 2000), 0.0);
  Rev blank;
  EXPECT_EQ(blank.step(0.5), 0.0);
}

void expectOwnClip(const Rev& r) {
  ASSERT_EQ(r.runner.devs.size(), 3u);
  for (const dk::Dev& d : r.runner.devs) EXPECT_EQ(d.params, &r.clipLevel);
  for (const dk::Dev& d : r.devs) EXPECT_EQ(d.params, &r.clipLevel);
}

// Every way of copying a running reverb gives an independent value that continues with the
// original's output bit for bit, after its source is gone, through level moves and rebuilds.
TEST(ReverbTone, CopiesAssignmentsAndMovesContinueBitIdentically) {
  Rev orig;
  orig.init(FS, 0.5, false, 7);
  for (int n = 0; n < 3000; ++n) orig.step(burst(n, 0.8));

  auto src = std::make_unique<Rev>(orig);
  Rev copied(*src);
  Rev assigned;
  assigned.init(FS, 0.9, true, 2);
  assigned = *src;
  auto moveSrc = std::make_unique<Rev>(*src);
  Rev moved(std::move(*moveSrc));
  auto moveSrc2 = std::make_unique<Rev>(*src);
  Rev moveAssigned;
  moveAssigned.init(FS, 0.2, false, 5);
  moveAssigned = std::move(*moveSrc2);
  src.reset();
  moveSrc.reset();
  moveSrc2.reset();

  Rev* const all[] = {&copied, &assigned, &moved, &moveAssigned};
  for (Rev* r : all) expectOwnClip(*r);
  for (int n = 3000; n < 12000; ++n) {
    if (n == 4000)
      for (Rev* r : {&orig, &copied, &assigned, &moved, &moveAssigned}) r->levelTarget = 0.9;
    const double x = burst(n % 6000, 0.8);
    const double y = orig.step(x);
    ASSERT_TRUE(std::isfinite(y));
    for (Rev* r : all) ASSERT_EQ(r->step(x), y) << n;
  }
  EXPECT_GT(orig.builds, 10);
  for (Rev* r : all) expectOwnClip(*r);

  // The copy's rails read the copy's clip level: lowering it changes the copy alone.
  Rev twin = orig;
  Rev low = orig;
  low.clipLevel = 0.05;
  double diff = 0;
  for (int n = 0; n < 3000; ++n) {
    const double x = burst(n, 0.8);
    const double y = orig.step(x);
    ASSERT_EQ(twin.step(x), y);
    diff = std::max(diff, std::fabs(low.step(x) - y));
  }
  EXPECT_GT(diff, 1e-4);
}

TEST(ReverbTone, SteadyStepAllocatesNothing) {
  Rev r;
  r.init(FS, 0.5, false, 5);
  for (int n = 0; n < 500; ++n) r.step(burst(n, 0.5));
  testsupport::AllocScope scope;
  double acc = 0;
  for (int n = 500; n < 3000; ++n) acc += r.step(burst(n, 0.5));
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(std::isfinite(acc));
}

}  // namespace
