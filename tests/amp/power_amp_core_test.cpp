// Power-amp core: the seeded init, apply keeping state (rank-1 presence path, mismatch path,
// failed compiles), copies, the settled quiescent state against a hand calculation, and two
// cores driven as a pair against the same two driven alone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/core.h"
#include "amp/power_amp/laws.h"
#include "circuit/compile.h"
#include "circuit/dispatch.h"
#include "tests/support/bits.h"
#include "tests/support/isa_paths.h"

namespace {

const double PI = 3.141592653589793;

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Complex amplitude of y0 at f over the last `cycles` whole cycles of a sine drive.
std::complex<double> toneResponse(vpa::Core& c, double amp, double f, int settleCycles, int cycles,
                                  int out = 0) {
  const int per = static_cast<int>(std::lround(c.fs / f));
  std::complex<double> acc = 0;
  double y[6];
  for (int n = 0; n < per * (settleCycles + cycles); ++n) {
    const double ph = 2 * PI * n / per;
    vpa::drive(c, amp * std::sin(ph), 0, 0, 0, y);
    if (n >= per * settleCycles) acc += y[out] * std::polar(1.0, -ph);
  }
  return acc * (2.0 / (per * cycles));
}

TEST(PowerAmpCore, InitSeedsStatesAndPorts) {
  vpa::Core c;
  ASSERT_TRUE(c.init(48000, vpa::Vals()));
  EXPECT_EQ(c.mainsStep, 0.006544984694978736);
  EXPECT_EQ(c.mainsPhase, 0.0);
  struct Want {
    int port;
    double v;
  };
  static const Want WANT[] = {{0, 35.3 - 36.4}, {1, 225 - 36.4}, {4, -36},       {6, 400},
                              {10, 0},          {11, -400},      {12, -48 - 0.0}};
  for (const Want& w : WANT) EXPECT_DOUBLE_EQ(c.runner.v[w.port], w.v) << w.port;
  EXPECT_TRUE(sameBits(c.runner.v, c.runner.vprev));
  // Capacitor states hold their seeded voltages for ever: -gc (Va - Vb).
  const auto& cs = c.net.cs;
  EXPECT_EQ(c.runner.x[0], 0.0);  // "fa"-"fc": neither node is seeded
  const int b1 = c.net.nodes.at("B1");
  for (size_t k = 0; k < cs.size(); ++k) {
    if (cs[k].a != b1 || cs[k].b != 0) continue;
    EXPECT_DOUBLE_EQ(c.runner.x[k], -2 * 1e-4 * 48000 * 400.0);
  }
  // Windings start from no current.
  for (size_t k = cs.size(); k < c.runner.x.size(); ++k) EXPECT_EQ(c.runner.x[k], 0.0);
}

TEST(PowerAmpCore, ApplyKeepsStateAndTakesTheCheapPaths) {
  vpa::Core c;
  ASSERT_TRUE(c.init(48000, vpa::Vals()));
  for (int n = 0; n < 500; ++n) vpa::drive(c, 0.1 * std::sin(2 * PI * n / 48.0), 0, 0, 0);
  const std::vector<double> x = c.runner.x, v = c.runner.v, i = c.runner.i;
  const dk::Dev coreDev = c.runner.devs[4];

  // The same values again: nothing of the circuit state moves.
  ASSERT_TRUE(c.apply(c.vals));
  EXPECT_TRUE(sameBits(c.runner.x, x));
  EXPECT_TRUE(sameBits(c.runner.v, v));
  EXPECT_TRUE(sameBits(c.runner.i, i));
  EXPECT_EQ(std::memcmp(&c.runner.devs[4], &coreDev, sizeof coreDev), 0);

  // Presence alone: one changed resistor, served by a rank-1 update of the cached inverse.
  const int updates = c.compiler.updates;
  vpa::Vals p = c.vals;
  p.presence = 0.8;
  ASSERT_TRUE(c.apply(p));
  EXPECT_TRUE(c.compiler.valid);
  EXPECT_EQ(c.compiler.updates, updates + 1);
  const dk::Sys full = dk::compile(c.net, 48000);
  ASSERT_EQ(full.pp.v.size(), c.runner.sys.pp.v.size());
  for (size_t k = 0; k < full.pp.v.size(); ++k)
    EXPECT_NEAR(c.runner.sys.pp.v[k], full.pp.v[k], 1e-9 * (1 + std::fabs(full.pp.v[k])));
  EXPECT_TRUE(sameBits(c.runner.x, x));
  EXPECT_EQ(c.runner.devs[4].integral, coreDev.integral);

  // Mismatch alone: not a single resistor moves, only the two pentode scales.
  const dk::Sys before = c.runner.sys;
  vpa::Vals m = c.vals;
  m.mismatch = 0.1;
  ASSERT_TRUE(c.apply(m));
  EXPECT_TRUE(sameBits(c.runner.sys.pp.v, before.pp.v));
  EXPECT_TRUE(sameBits(c.runner.sys.xx.v, before.xx.v));
  EXPECT_TRUE(sameBits(c.runner.sys.px.v, before.px.v));
  EXPECT_DOUBLE_EQ(c.runner.devs[2].scale, 1.05);
  EXPECT_DOUBLE_EQ(c.runner.devs[3].scale, 0.95);
  EXPECT_EQ(c.compileFailures, 0);
}

TEST(PowerAmpCore, CopyContinuesExactlyAsTheOriginal) {
  vpa::Core a;
  ASSERT_TRUE(a.init(48000, vpa::Vals()));
  for (int n = 0; n < 300; ++n) vpa::drive(a, 0, 0, 0, 0);
  vpa::Core b = a;
  for (int n = 0; n < 1000; ++n) {
    const double u = 0.5 * std::sin(2 * PI * n / 48.0);
    double ya[6], yb[6];
    vpa::drive(a, u, 1e-4, 2e-4, 3e-4, ya);
    vpa::drive(b, u, 1e-4, 2e-4, 3e-4, yb);
    ASSERT_EQ(std::memcmp(ya, yb, sizeof ya), 0) << n;
  }
}

TEST(PowerAmpCore, FailedCompileKeepsTheLastGoodCircuit) {
  vpa::Core c;
  ASSERT_TRUE(c.init(48000, vpa::Vals()));
  for (int n = 0; n < 200; ++n) vpa::drive(c, 0, 0, 0, 0);
  vpa::Core twin = c;

  struct Bad {
    const char* what;
    int field;
    double value;
  };
  static const Bad BAD[] = {
      {"NaN coupling capacitor", 2, std::numeric_limits<double>::quiet_NaN()},
      {"infinite presence capacitor", 8, std::numeric_limits<double>::infinity()},
  };
  int failures = 0;
  for (const Bad& b : BAD) {
    vpa::Vals v = c.vals;
    reinterpret_cast<double*>(&v)[b.field] = b.value;
    EXPECT_FALSE(c.apply(v)) << b.what;
    EXPECT_EQ(c.compileFailures, ++failures) << b.what;
    EXPECT_EQ(std::memcmp(&c.vals, &twin.vals, sizeof c.vals), 0) << b.what;
    EXPECT_TRUE(c.runner.sys.ok) << b.what;
    EXPECT_EQ(c.runner.sys.nx, twin.runner.sys.nx) << b.what;
  }
  for (int n = 0; n < 500; ++n) {
    double y1[6], y2[6];
    vpa::drive(c, 0.1, 0, 0, 0, y1);
    vpa::drive(twin, 0.1, 0, 0, 0, y2);
    ASSERT_EQ(std::memcmp(y1, y2, sizeof y1), 0) << n;
  }
  // Values that never compiled leave a core without a system that reads as silent.
  vpa::Core dead;
  vpa::Vals nan;
  nan.cPi = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(dead.init(48000, nan));
  EXPECT_EQ(dead.compileFailures, 1);
  EXPECT_FALSE(dead.runner.sys.ok);
  double y[6] = {1, 1, 1, 1, 1, 1};
  vpa::drive(dead, 1.0, 0, 0, 0, y);
  for (double o : y) EXPECT_EQ(o, 0.0);
}

TEST(PowerAmpCore, NanPresenceIsTheSmallestPresenceResistor) {
  vpa::Core c, one;
  vpa::Vals v, v1;
  v.presence = std::numeric_limits<double>::quiet_NaN();
  v1.presence = 1.0;
  ASSERT_TRUE(c.init(48000, v));
  ASSERT_TRUE(one.init(48000, v1));
  EXPECT_EQ(c.compileFailures, 0);
  EXPECT_TRUE(sameBits(c.runner.sys.pp.v, one.runner.sys.pp.v));
  EXPECT_TRUE(sameBits(c.runner.sys.xx.v, one.runner.sys.xx.v));
}

// The settled quiescent state against a hand calculation of the DC circuit: the bias divider
// behind its rectifier, the pentode law at the electrode voltages that the supply resistance,
// the choke and the half-primary resistances leave, iterated to a fixed point.
struct Hand {
  double bias, b1, b2, plate, screen, va, vs;
};

double diodeDrop(double i) { return 0.62 + 0.025 * std::log(std::expm1(i / 0.05)); }

Hand handQuiescent(double scale) {
  const vpa::Fixed f;
  Hand h{};
  // Bias: rectifier into the source resistance; the divider rBias1 + rBias2 + rBias3 carries
  // all of it (the grid feeds end in coupling capacitors and draw nothing at DC).
  const double chain = f.rBias1 + f.rBias2 + f.rBias3;
  double bm = f.vBiasSupply;
  for (int k = 0; k < 100; ++k) {
    const double ib = -bm / chain;
    bm = f.vBiasSupply + f.rBiasSrc * ib + diodeDrop(ib);
  }
  h.bias = bm * f.rBias3 / chain;
  // Preamp ladder below B3 and the inverter's tail current (about 2.5 mA: the tail node near
  // 11 V over 4.7 kOhm); an error of 1 mA here moves B1 by only 0.1 V.
  const double ladder =
      f.rR260 +
      1 / (1 / f.rLoadR260 + 1 / (f.rR252 + 1 / (1 / f.rLoadR252 + 1 / (f.rR240 + f.rLoadR240))));
  const double iLtp = 2.5e-3;
  double ia = 0.03, ig2 = 0.004;
  for (int k = 0; k < 200; ++k) {
    const double b3guess = h.b2 > 0 ? h.b2 - f.rB3 * (h.b2 / (f.rB3 + ladder)) : 330;
    const double iB3 = b3guess / ladder + iLtp;
    const double iHt = 2 * ia + 2 * ig2 + iB3;
    h.b1 = f.vSupply - diodeDrop(iHt) - f.rSupply * iHt;
    h.b2 = h.b1 - f.rChoke * (2 * ig2 + iB3);
    h.va = h.b1 - 0.5 * f.rPrimary * ia;
    h.vs = h.b2 - f.rScreen * ig2;
    const double v[3] = {h.bias, h.vs, h.va};
    double i[3], J[9];
    b15::pentodeD(vpa::DEL34, v, i, J);
    ia = 0.5 * ia + 0.5 * scale * i[2];
    ig2 = 0.5 * ig2 + 0.5 * scale * i[1];
  }
  h.plate = ia;
  h.screen = ig2;
  return h;
}

TEST(PowerAmpCore, SettledQuiescentStateMatchesHandCalculation) {
  bool ok = false;
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  double y[6];
  vpa::drive(c, 0, 0, 0, 0, y);
  const Hand h = handQuiescent(1.0);
  const std::vector<double>& v = c.runner.v;
  const std::vector<double>& i = c.runner.i;

  EXPECT_NEAR(y[2], h.bias, 0.01 * std::fabs(h.bias));  // V(BIAS)
  EXPECT_NEAR(v[4], y[2], 0.001 * std::fabs(h.bias));   // no grid current: g5 sits at BIAS
  EXPECT_NEAR(v[7], y[2], 0.001 * std::fabs(h.bias));
  EXPECT_NEAR(y[1], h.b1, 0.01 * h.b1);  // reservoir
  EXPECT_NEAR(v[6], h.va, 0.01 * h.va);  // plate voltage
  EXPECT_NEAR(v[5], h.vs, 0.01 * h.vs);  // screen voltage
  for (int plate : {6, 9}) EXPECT_NEAR(i[plate], h.plate, 0.03 * h.plate) << plate;
  for (int screen : {5, 8}) EXPECT_NEAR(i[screen], h.screen, 0.05 * h.screen) << screen;
  // The same plate current from the drop across the half-primary resistance (Kirchhoff, no
  // device law involved): the winding holds no DC voltage, so a5w sits at B1.
  EXPECT_NEAR((y[1] - v[6]) / 40, h.plate, 0.03 * h.plate);
  // An EL34 idling in class AB: between 10 and 20 W on its plate.
  EXPECT_GT(i[6] * v[6], 10.0);
  EXPECT_LT(i[6] * v[6], 20.0);
  // At rest the push-pull pair cancels: no flux and nothing on the speaker.
  EXPECT_LT(std::fabs(y[0]), 1e-2);
}

TEST(PowerAmpCore, MismatchMovesThePlateCurrentsApart) {
  const double m = 0.2;
  bool ok = false;
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(m), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  const double i5 = c.runner.i[6], i6 = c.runner.i[9];
  EXPECT_GT(i5, i6);
  EXPECT_NEAR(i5 / i6, (1 + m / 2) / (1 - m / 2), 0.03 * (1 + m / 2) / (1 - m / 2));
  const Hand h5 = handQuiescent(1 + m / 2), h6 = handQuiescent(1 - m / 2);
  EXPECT_NEAR(i5, h5.plate, 0.04 * h5.plate);
  EXPECT_NEAR(i6, h6.plate, 0.04 * h6.plate);
}

TEST(PowerAmpCore, SwitchVariantsRunAndFeedbackLowersTheGain) {
  struct Variant {
    const char* name;
    int simpleSupply, coreModel, noFeedback;
  };
  static const Variant VARIANTS[] = {
      {"defaults", 1, 1, 0},
      {"no feedback", 1, 1, 1},
      {"no core device", 1, 0, 0},
  };
  double gain[3];
  for (int k = 0; k < 3; ++k) {
    vpa::Core c;
    c.fixed.simpleSupply = VARIANTS[k].simpleSupply;
    c.fixed.coreModel = VARIANTS[k].coreModel;
    c.fixed.noFeedback = VARIANTS[k].noFeedback;
    ASSERT_TRUE(c.init(24000, vpa::Vals())) << VARIANTS[k].name;
    for (int n = 0; n < 9600; ++n) vpa::drive(c, 0, 0, 0, 0);
    gain[k] = std::abs(toneResponse(c, 0.01, 1000, 20, 20)) / 0.01;
    EXPECT_TRUE(std::isfinite(gain[k])) << VARIANTS[k].name;
    EXPECT_NEAR(c.outLast, 0, 1.0) << VARIANTS[k].name;
  }
  // Global feedback takes about 3 dB off the open-loop gain here.
  EXPECT_GT(gain[1], 1.25 * gain[0]);
  // The core device draws almost nothing at small flux.
  EXPECT_NEAR(gain[2], gain[0], 0.02 * gain[0]);
}

TEST(PowerAmpCore, MainsSupplyRectifiesBothHalfWaves) {
  vpa::Core c;
  c.fixed.simpleSupply = 0;
  ASSERT_TRUE(c.init(24000, vpa::Vals()));
  EXPECT_EQ(c.runner.sys.nu, 5);
  const int settle = 24000 * 6 / 10, span = 24000 / 5;
  std::complex<double> f50 = 0, f100 = 0;
  double mean = 0, y[6];
  for (int n = 0; n < settle + span; ++n) {
    const double ph = c.mainsPhase;
    vpa::drive(c, 0, 0, 0, 0, y);
    if (n < settle) continue;
    mean += y[1] / span;
    f50 += y[1] * std::polar(1.0, -ph);
    f100 += y[1] * std::polar(1.0, -2 * ph);
  }
  // Peak of the HT half-winding, less the rectifier and winding drops.
  EXPECT_GT(mean, 340);
  EXPECT_LT(mean, std::sqrt(2.0) * 297.5);
  // Full-wave ripple is at twice the mains frequency.
  EXPECT_GT(std::abs(f100), 5 * std::abs(f50));
  EXPECT_GT(std::abs(f100) * 2 / span, 0.05);
}

// The group callback is a faster way to the same numbers: a core stepped through it and one
// stepped device by device through the device callback agree in every output, port voltage,
// Newton count and failure count, through start-up, clipping and input steps that force the
// joint solve and the rescue.
TEST(PowerAmpCore, GroupCallbackKeepsEveryBitOfTheDeviceCallback) {
  struct Case {
    const char* name;
    int simpleSupply, coreModel;
  };
  static const Case CASES[] = {
      {"stock", 1, 1},
      {"mains supply", 0, 1},
      {"no core", 1, 0},
  };
  for (const Case& k : CASES) {
    vpa::Core a;
    a.fixed.simpleSupply = k.simpleSupply;
    a.fixed.coreModel = k.coreModel;
    ASSERT_TRUE(a.init(48000, vpa::stockVals(0.1))) << k.name;
    ASSERT_NE(a.runner.groupFn, nullptr);
    vpa::Core b = a;
    b.runner.groupFn = nullptr;
    double ya[6], yb[6];
    long itersA = 0, itersB = 0;
    for (int n = 0; n < 6000; ++n) {
      double u = 8.0 * std::sin(2 * PI * 220 * n / 48000);
      if (n % 1500 == 700) u = 4000;
      if (n % 1500 == 701) u = -4000;
      vpa::drive(a, u, 0, 0, 0, ya);
      vpa::drive(b, u, 0, 0, 0, yb);
      itersA += a.runner.iters + a.runner.tries;
      itersB += b.runner.iters + b.runner.tries;
      ASSERT_EQ(std::memcmp(ya, yb, sizeof ya), 0) << k.name << " sample " << n;
      ASSERT_TRUE(sameBits(a.runner.v, b.runner.v)) << k.name << " sample " << n;
    }
    EXPECT_EQ(itersA, itersB) << k.name;
    EXPECT_EQ(a.runner.failures, b.runner.failures) << k.name;
  }
}

// ---- two cores driven as a pair ----------------------------------------------------------------

typedef double (*Drive)(int n);

double quietIn(int n) { return 0.05 * std::sin(2 * PI * 330 * n / 48000); }
double clipIn(int n) { return 8.0 * std::sin(2 * PI * 220 * n / 48000); }
// +-4000 V for a sample every 700: the sweeps give up and the joint and rescue solves run.
double stepIn(int n) { return n % 700 == 350 ? 4000.0 : n % 700 == 351 ? -4000.0 : clipIn(n); }
double nanIn(int n) {
  if (n >= 900 && n < 904) return n % 2 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  return clipIn(n);
}

// Empty when the paired core p is in every bit where the lone core c is.
std::string differs(const vpa::Core& c, const vpa::Core& p) {
  const dk::Runner& a = c.runner;
  const dk::Runner& b = p.runner;
  if (!testsupport::sameVectors(a.x, b.x)) return "x";
  if (!testsupport::sameVectors(a.v, b.v)) return "v";
  if (!testsupport::sameVectors(a.i, b.i)) return "i";
  if (!testsupport::sameVectors(a.vprev, b.vprev)) return "vprev";
  if (a.iters != b.iters || a.tries != b.tries || a.failures != b.failures) return "counters";
  if (a.luValid != b.luValid || a.luInPanels != b.luInPanels) return "stored factors";
  for (std::size_t k = 0; k < a.devs.size(); ++k) {
    const dk::Dev& d = a.devs[k];
    const dk::Dev& e = b.devs[k];
    if (!testsupport::same(d.integral, e.integral) || !testsupport::same(d.vprev, e.vprev) ||
        std::memcmp(d.acc, e.acc, sizeof d.acc) != 0)
      return "device states";
  }
  if (!testsupport::same(c.mainsPhase, p.mainsPhase) || !testsupport::same(c.outPeak, p.outPeak) ||
      std::memcmp(c.railOut, p.railOut, sizeof c.railOut) != 0)
    return "core fields";
  return "";
}

class PowerAmpPair : public testsupport::BothIsaPaths {};

// Two cores of different values and supplies, driven by different signals, stay in every bit
// where the same two cores driven alone are, through clipping, input steps that send one lane
// into the joint and rescue solves while the other stays in its sweeps, and inputs that make
// one lane fail.
TEST_F(PowerAmpPair, PairedDrivesKeepEachLoneDrivesBits) {
  struct Case {
    const char* name;
    double presenceB, mismatchB;
    int simpleSupplyB;
    Drive a, b;
    // Lane 0's lone run must meet the joint solve (1), fail (2); lane 1 must not leave its sweeps.
    int needs;
    bool quietB;
  };
  static const Case CASES[] = {
      {"quiet beside clipping", 0.9, 0.2, 1, clipIn, quietIn, 0, true},
      {"steps beside quiet", 0.1, -0.3, 1, stepIn, quietIn, 1, true},
      {"NaN lane beside steps", 0.5, 0.1, 1, nanIn, stepIn, 2, false},
      {"mains supply beside stock", 0.5, 0.0, 0, clipIn, stepIn, 0, false},
  };
  for (dk::Isa path : {dk::Isa::base, dk::Isa::avx2}) {
    dk::forceIsa(path);
    for (const Case& k : CASES) {
      SCOPED_TRACE(std::string(k.name) + (path == dk::Isa::avx2 ? " avx2" : " base"));
      vpa::Core a, b;
      vpa::Vals vb = vpa::stockVals(0);
      vb.presence = k.presenceB;
      vb.mismatch = k.mismatchB;
      b.fixed.simpleSupply = k.simpleSupplyB;
      ASSERT_TRUE(a.init(48000, vpa::stockVals(0)));
      ASSERT_TRUE(b.init(48000, vb));
      vpa::Core pa = a, pb = b;
      int joint[2] = {0, 0};
      for (int n = 0; n < 2100; ++n) {
        double ya[6], yb[6], za[6], zb[6];
        const double ua = k.a(n), ub = k.b(n);
        vpa::drive(a, ua, 1e-4, 2e-4, 3e-4, ya);
        vpa::drive(b, ub, 3e-4, 0, 1e-4, yb);
        vpa::drivePair(pa, ua, 1e-4, 2e-4, 3e-4, za, pb, ub, 3e-4, 0, 1e-4, zb);
        for (int o = 0; o < 6; ++o) {
          ASSERT_TRUE(testsupport::same(ya[o], za[o])) << "lane 0 output " << o << " sample " << n;
          ASSERT_TRUE(testsupport::same(yb[o], zb[o])) << "lane 1 output " << o << " sample " << n;
        }
        ASSERT_EQ(differs(a, pa), "") << "lane 0 sample " << n;
        ASSERT_EQ(differs(b, pb), "") << "lane 1 sample " << n;
        if (a.runner.tries >= a.runner.opt.sweeps) ++joint[0];
        if (b.runner.tries >= b.runner.opt.sweeps) ++joint[1];
      }
      if (k.needs == 1) { EXPECT_GT(joint[0], 0); }
      if (k.needs == 2) { EXPECT_GT(a.runner.failures, 0); }
      if (k.quietB) { EXPECT_EQ(joint[1], 0); }
    }
  }
}

// A core without a system beside a running one, and one core twice: the lone drives' order.
TEST(PowerAmpPairFallback, DeadCoreAndOneCoreTwice) {
  vpa::Core live, dead;
  ASSERT_TRUE(live.init(48000, vpa::stockVals(0)));
  vpa::Vals nan;
  nan.cPi = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(dead.init(48000, nan));
  vpa::Core lone = live, twice = live;
  for (int n = 0; n < 300; ++n) {
    double y[6], z[6], d[6] = {1, 1, 1, 1, 1, 1};
    vpa::drivePair(live, clipIn(n), 0, 0, 0, y, dead, 1.0, 0, 0, 0, d);
    vpa::drive(lone, clipIn(n), 0, 0, 0, z);
    ASSERT_EQ(std::memcmp(y, z, sizeof y), 0) << n;
    for (double o : d) ASSERT_EQ(o, 0.0);
  }
  vpa::Core other = twice;
  for (int n = 0; n < 300; ++n) {
    double y[6], z[6];
    vpa::drivePair(twice, clipIn(2 * n), 0, 0, 0, y, twice, quietIn(2 * n + 1), 0, 0, 0, y);
    vpa::drive(other, clipIn(2 * n), 0, 0, 0, z);
    vpa::drive(other, quietIn(2 * n + 1), 0, 0, 0, z);
    ASSERT_EQ(std::memcmp(y, z, sizeof y), 0) << n;
  }
  EXPECT_EQ(differs(other, twice), "");
}

}  // namespace
