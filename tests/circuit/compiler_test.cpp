// Incremental compiler: its rank-1 corrected systems against full recompiles, and every
// condition under which it must fall back to a full inversion.
#include "circuit/compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "circuit/compile.h"

namespace {

// Tests dk::Compiler, which keeps the netlist, the rate and a matrix Z from its last compile. When
// only resistor values change, it produces the new dk::Sys by update instead of a full inversion.
// Each case compares the result block by block with a fresh dk::compile of the same netlist. The
// comparison is exact after a full compile and within 1e-12 of each block's scale after updates. A
// seeded netlist from makeBase supplies resistors to vary plus specially placed ones for boundary
// cases, and comp.updates shows which path each compile took.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double FS = 48000.0;

// Index of the resistors with special roles in the base netlist.
struct Base {
  dk::Net net;
  int nRandom = 0;  // the first nRandom resistors have values in 100 .. 100k
  int k99 = 0;      // 9.9 ohms
  int k10 = 0;      // 10 ohms
  int kGround = 0;  // both ends on ground
  int kSolo = 0;    // the only element of node "solo"
};

// Builds a seeded netlist on nodes n1 to n14. It has 14 resistors to ground and 20 between random
// nodes, all 10^2 to 10^5 ohms, then capacitors, a winding pair, sources, ports, outputs,
// controlled sources and the four marked resistors.
Base makeBase(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> logR(2.0, 5.0), pick(0.0, 1.0);
  std::uniform_int_distribution<int> node(1, 14);
  Base b;
  dk::Net& n = b.net;
  auto name = [](int k) { return "n" + std::to_string(k); };
  for (int k = 1; k <= 14; ++k) n.r(name(k), "0", std::pow(10.0, logR(rng)));
  for (int k = 0; k < 20; ++k) {
    int a = node(rng), c = node(rng);
    // A repeated node is moved to the next one, with 14 wrapping to 1, so no random resistor joins
    // a node to itself.
    n.r(name(a), name(c == a ? a % 14 + 1 : c), std::pow(10.0, logR(rng)));
  }
  // This is recorded before anything else is added: 14 + 20 = 34 resistors, the ones the random
  // test may change.
  b.nRandom = static_cast<int>(n.rs.size());
  // Odd k puts the capacitor to ground; values run from 1 to 101 nF.
  for (int k = 0; k < 5; ++k) n.c(name(node(rng)), k % 2 ? "0" : name(node(rng)), 1e-9 * (1 + 100 * pick(rng)));
  n.coupled({{"n3", "0"}, {"n7", "n9"}}, dk::Mat{2, 2, {2.0, 0.5, 0.5, 0.8}});
  n.src("n1", 600.0, 0);
  n.src("n5", 100.0, 1);
  n.port("n2", "n4");
  n.port("n6", "0");
  n.port("n8", "n10");
  n.out("n12", "0");
  n.out("n13", "n11");
  n.vcs.push_back({n.n("n14"), 0, n.n("n2"), n.n("n4"), 1e-3});
  n.iss.push_back({n.n("n11"), 0, 1, 2e-4});
  // Each marked index is the resistor count just before that resistor is appended.
  b.k99 = static_cast<int>(n.rs.size());
  n.r("n2", "n6", 9.9);
  b.k10 = static_cast<int>(n.rs.size());
  n.r("n4", "n8", 10.0);
  b.kGround = static_cast<int>(n.rs.size());
  n.r("0", "0", 50.0);
  b.kSolo = static_cast<int>(n.rs.size());
  // This is the node's only connection, so a huge value nearly isolates node solo.
  n.r("solo", "0", 1000.0);
  return b;
}

double scaleOf(const dk::Mat& m) {
  double s = 0;
  for (double x : m.v) s = std::max(s, std::fabs(x));
  return s;
}

void expectBlockClose(const char* what, const dk::Mat& got, const dk::Mat& want, double rel) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  // The tolerance is relative to the block's largest entry. The 1e-300 floor makes rel = 0 a
  // practically exact comparison, zero blocks included.
  const double tol = rel * scaleOf(want) + 1e-300;
  for (std::size_t i = 0; i < want.v.size(); ++i) ASSERT_NEAR(got.v[i], want.v[i], tol) << "entry " << i;
}

void expectSameSys(const dk::Sys& got, const dk::Sys& want, double rel) {
  ASSERT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.nx, want.nx);
  EXPECT_EQ(got.np, want.np);
  EXPECT_EQ(got.nu, want.nu);
  EXPECT_EQ(got.ny, want.ny);
  // Capacitor conductances are compared exactly, whatever rel is.
  EXPECT_EQ(got.gc, want.gc);
  // A failed system has no blocks to compare.
  if (!want.ok) return;
  expectBlockClose("xx", got.xx, want.xx, rel);
  expectBlockClose("xu", got.xu, want.xu, rel);
  expectBlockClose("xp", got.xp, want.xp, rel);
  expectBlockClose("px", got.px, want.px, rel);
  expectBlockClose("pu", got.pu, want.pu, rel);
  expectBlockClose("pp", got.pp, want.pp, rel);
  expectBlockClose("yx", got.yx, want.yx, rel);
  expectBlockClose("yu", got.yu, want.yu, rel);
  expectBlockClose("yp", got.yp, want.yp, rel);
  expectBlockClose("ppT", got.ppT, want.ppT, rel);
}

TEST(Compiler, RandomResistorChangesMatchFullRecompiles) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Base b = makeBase(seed);
    std::mt19937 rng(seed * 77);
    // Up to 12 changes per round, the most the fallback table shows still taking the update path.
    std::uniform_int_distribution<int> count(0, 12), which(0, b.nRandom - 1);
    std::uniform_real_distribution<double> factor(-1.0, 1.0);
    dk::Compiler comp;
    dk::Net net = b.net;
    // The first compile is full and must match dk::compile exactly.
    expectSameSys(comp.compile(net, FS), dk::compile(net, FS), 0.0);
    for (int round = 1; round <= 16; ++round) {
      const int changes = count(rng);
      // Kept well above the 10 ohm limit below which the update is refused.
      for (int k = 0; k < changes; ++k) {
        double& v = net.rs[which(rng)].v;
        v = std::min(1e6, std::max(20.0, v * std::pow(10.0, factor(rng))));
      }
      dk::Sys s = comp.compile(net, FS);
      // Every round must be an update, so the counter rises by one each time. The 16 rounds stay
      // within the 16 updates in a row that the fallback table allows.
      ASSERT_EQ(comp.updates, round) << "took the full path";
      expectSameSys(s, dk::compile(net, FS), 1e-12);
      // The compiler's stored netlist must carry the new values.
      EXPECT_TRUE(dk::Compiler::sameTopo(comp.net, net));
      for (std::size_t k = 0; k < net.rs.size(); ++k) ASSERT_EQ(comp.net.rs[k].v, net.rs[k].v);
    }
  }
}

struct Fallback {
  const char* name;
  int prior;  // compiles of the unchanged netlist before the change; -1 for a fresh compiler
  std::function<void(const Base&, dk::Net&, double&)> change;
  // True when the compile after the change is an update, which makes updates prior + 1; false when
  // it is a full inversion, which resets updates to 0.
  bool incremental;
  bool ok;
};

void scaleFirst(dk::Net& n, int count) {
  // Only the first count resistors change, all of them among the 14 to ground.
  for (int k = 0; k < count; ++k) n.rs[k].v *= 1.5;
}

// By these rows, resistor changes are updated unless one of these holds: more than 12 change, a
// value is below 10 ohms before or after, a node is nearly cut off, a value is NaN, or 16 updates
// already ran in a row. Any other kind of change forces a full inversion.
const Fallback FALLBACKS[] = {
    {"first compile", -1, [](const Base&, dk::Net&, double&) {}, false, true},
    {"no change", 0, [](const Base&, dk::Net&, double&) {}, true, true},
    {"other rate", 0, [](const Base&, dk::Net&, double& fs) { fs = 96000.0; }, false, true},
    {"capacitor value", 0, [](const Base&, dk::Net& n, double&) { n.cs[0].v *= 2; }, false, true},
    {"inductance value", 0, [](const Base&, dk::Net& n, double&) { n.cpls[0].L.v[1] = 0.4; }, false, true},
    {"extra resistor", 0, [](const Base&, dk::Net& n, double&) { n.r("n1", "n2", 1000.0); }, false, true},
    {"resistor moved", 0, [](const Base&, dk::Net& n, double&) { n.rs[3].b = 9; }, false, true},
    {"port moved", 0, [](const Base&, dk::Net& n, double&) { n.ports[1].a = 5; }, false, true},
    {"source resistance", 0, [](const Base&, dk::Net& n, double&) { n.srcs[0].r = 300; }, false, true},
    {"transconductance", 0, [](const Base&, dk::Net& n, double&) { n.vcs[0].g = 2e-3; }, false, true},
    {"12 resistors", 0, [](const Base&, dk::Net& n, double&) { scaleFirst(n, 12); }, true, true},
    {"13 resistors", 0, [](const Base&, dk::Net& n, double&) { scaleFirst(n, 13); }, false, true},
    {"from 9.9 ohms", 0, [](const Base& b, dk::Net& n, double&) { n.rs[b.k99].v = 100; }, false, true},
    {"to 9.9 ohms", 0, [](const Base&, dk::Net& n, double&) { n.rs[0].v = 9.9; }, false, true},
    {"from 10 ohms", 0, [](const Base& b, dk::Net& n, double&) { n.rs[b.k10].v = 20; }, true, true},
    {"to 10 ohms", 0, [](const Base&, dk::Net& n, double&) { n.rs[0].v = 10; }, true, true},
    {"good change then 9.9 ohms", 0,
     [](const Base&, dk::Net& n, double&) {
       n.rs[0].v *= 3;
       n.rs[1].v = 9.9;
     },
     false, true},
    {"resistor between grounds", 0, [](const Base& b, dk::Net& n, double&) { n.rs[b.kGround].v = 70; }, true, true},
    {"cutting a node off", 0, [](const Base& b, dk::Net& n, double&) { n.rs[b.kSolo].v = 1e13; }, false, true},
    {"NaN resistor", 0, [](const Base&, dk::Net& n, double&) { n.rs[2].v = NaN; }, false, false},
    {"15 earlier updates", 15, [](const Base&, dk::Net& n, double&) { scaleFirst(n, 3); }, true, true},
    {"16 earlier updates", 16, [](const Base&, dk::Net& n, double&) { scaleFirst(n, 3); }, false, true},
};

TEST(Compiler, FallsBackToFullInversionExactlyWhenItMust) {
  const Base b = makeBase(9);
  for (const Fallback& f : FALLBACKS) {
    SCOPED_TRACE(f.name);
    dk::Compiler comp;
    dk::Net net = b.net;
    if (f.prior >= 0)
      for (int k = 0; k <= f.prior; ++k) comp.compile(net, FS);
    // Copied so the grounded-resistor row can show that Z was left untouched.
    const dk::Mat zBefore = comp.Z;
    double fs = FS;
    f.change(b, net, fs);
    dk::Sys s = comp.compile(net, fs);
    EXPECT_EQ(s.ok, f.ok);
    EXPECT_EQ(comp.valid, f.ok);
    if (f.ok) {
      EXPECT_EQ(comp.updates, f.incremental ? f.prior + 1 : 0);
      EXPECT_EQ(comp.fs, fs);
      // Updated systems may differ by rounding, but full compiles must match exactly.
      expectSameSys(s, dk::compile(net, fs), f.incremental ? 1e-12 : 0.0);
      for (std::size_t k = 0; k < net.rs.size(); ++k) EXPECT_EQ(comp.net.rs[k].v, net.rs[k].v);
    }
    if (std::string(f.name) == "resistor between grounds") {
      EXPECT_EQ(comp.Z.v, zBefore.v);
    }
  }
}

TEST(Compiler, RecoversAfterAFailedInversion) {
  const Base b = makeBase(4);
  dk::Compiler comp;
  dk::Net net = b.net;
  comp.compile(net, FS);
  net.rs[0].v = NaN;
  EXPECT_FALSE(comp.compile(net, FS).ok);
  // A failed compile leaves the compiler invalid, so the next one must be a full inversion with
  // the update count back at 0.
  EXPECT_FALSE(comp.valid);
  net.rs[0].v = 1000;
  dk::Sys s = comp.compile(net, FS);
  EXPECT_TRUE(comp.valid);
  EXPECT_EQ(comp.updates, 0);
  expectSameSys(s, dk::compile(net, FS), 0.0);
}

TEST(Compiler, SameTopoIgnoresResistorValuesAndNamesOnly) {
  const Base b = makeBase(5);
  dk::Net other = b.net;
  other.rs[0].v = 1.0;
  // Dropping the name map still counts as the same topology.
  other.nodes.clear();
  EXPECT_TRUE(dk::Compiler::sameTopo(b.net, other));
  other = b.net;
  // Only the entries are compared, so the same entries in a 1 x 4 shape still match.
  other.cpls[0].L = dk::Mat{1, 4, other.cpls[0].L.v};  // same entries, other shape
  EXPECT_TRUE(dk::Compiler::sameTopo(b.net, other));
  other = b.net;
  other.iss[0].in = 0;
  EXPECT_FALSE(dk::Compiler::sameTopo(b.net, other));
  other = b.net;
  other.cs[1].v = NaN;
  // A NaN capacitor value compares unequal to itself, so even a netlist compared with itself is
  // not the same topology.
  EXPECT_FALSE(dk::Compiler::sameTopo(other, other));
  other = b.net;
  other.outs[0].b = 3;
  EXPECT_FALSE(dk::Compiler::sameTopo(b.net, other));
  other = b.net;
  // Changing the node count alone is enough to differ.
  other.nn += 1;
  EXPECT_FALSE(dk::Compiler::sameTopo(b.net, other));
}

}  // namespace
