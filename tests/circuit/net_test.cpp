// Netlist builders: node numbering by first mention, ground, the resistor floor, and the value
// semantics of copies and moves.
#include "circuit/net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Tests dk::Net's builders by running one netlist through a table of steps. Each step names a
// builder call and the node numbers, node count and stored value it must produce. After every step
// the test checks that the name map gives each named node a distinct number from 1 to nn. Further
// tests check that coupled resolves winding node pairs in order and keeps its own copy of the
// inductance matrix. Others check that copying a netlist is deep, and that moving one leaves the
// source empty and reusable.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// NODE only asks n for a number; the other ops call the matching builder and inspect the element
// it appended.
enum Op { NODE, RES, CAP, PORT, OUT, SRC };

struct Step {
  Op op;
  const char* a;
  const char* b;
  double value;
  int wantA;       // node number of a (or the port index for PORT)
  int wantB;       // node number of b (unused for NODE and SRC)
  // Expected node count nn after the step.
  int wantNn;
  double wantValue;  // stored value for RES, CAP and SRC
};

// One netlist built step by step; each row states what the step must produce.
const Step STEPS[] = {
    {NODE, "0", "", 0, 0, 0, 0, 0},
    {RES, "in", "mid", 1000, 1, 2, 2, 1000},
    {CAP, "mid", "out", 1e-9, 2, 3, 3, 1e-9},
    {NODE, "00", "", 0, 4, 0, 4, 0},
    {NODE, " 0", "", 0, 5, 0, 5, 0},
    {NODE, "0", "", 0, 0, 0, 5, 0},
    {RES, "out", "0", 0.0, 3, 0, 5, 0.001},
    {RES, "0", "in", -5.0, 0, 1, 5, 0.001},
    {RES, "mid", "mid", 0.0005, 2, 2, 5, 0.001},
    {RES, "new", "in", 0.002, 6, 1, 6, 0.002},
    {RES, "in", "x", NaN, 1, 7, 7, NaN},
    {CAP, "x", "0", 0.0, 7, 0, 7, 0.0},
    {CAP, "0", "y", -1e-6, 0, 8, 8, -1e-6},
    {PORT, "p", "0", 0, 0, 0, 9, 0},
    {PORT, "0", "0", 0, 1, 0, 9, 0},
    {PORT, "p", "q", 0, 2, 0, 10, 0},
    {PORT, "in", "in", 0, 3, 0, 10, 0},
    {OUT, "o1", "in", 0, 11, 1, 11, 0},
    {SRC, "s", "", 0.0, 12, 0, 12, 0.0},
    {SRC, "0", "", 50.0, 0, 0, 12, 50.0},
};

// Two NaNs count as equal, so the NaN resistor row can be checked.
bool same(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

TEST(Net, BuildersNumberNodesAndStoreValues) {
  dk::Net net;
  for (const Step& s : STEPS) {
    SCOPED_TRACE(std::string("step ") + s.a + " " + s.b);
    switch (s.op) {
      case NODE:
        // Only "0" is ground; "00" and " 0" are ordinary names and get fresh numbers 4 and 5.
        EXPECT_EQ(net.n(s.a), s.wantA);
        break;
      case RES:
        // Resistances below 0.001, including 0, -5 and 0.0005, are stored as 0.001, while 0.002
        // and NaN are kept as given.
        net.r(s.a, s.b, s.value);
        ASSERT_FALSE(net.rs.empty());
        EXPECT_EQ(net.rs.back().a, s.wantA);
        EXPECT_EQ(net.rs.back().b, s.wantB);
        EXPECT_TRUE(same(net.rs.back().v, s.wantValue)) << net.rs.back().v;
        break;
      case CAP:
        // Capacitors keep 0 and negative values unchanged.
        net.c(s.a, s.b, s.value);
        EXPECT_EQ(net.cs.back().a, s.wantA);
        EXPECT_EQ(net.cs.back().b, s.wantB);
        EXPECT_TRUE(same(net.cs.back().v, s.wantValue));
        break;
      case PORT: {
        // port returns the port's index, 0 to 3 here, and numbers any new node, so p becomes 9 and
        // q becomes 10.
        int idx = net.port(s.a, s.b);
        EXPECT_EQ(idx, s.wantA);
        break;
      }
      case OUT:
        net.out(s.a, s.b);
        EXPECT_EQ(net.outs.back().a, s.wantA);
        EXPECT_EQ(net.outs.back().b, s.wantB);
        break;
      case SRC:
        // Sources keep a zero resistance, unlike resistors, and a source on "0" sits on node 0.
        net.src(s.a, s.value, 3);
        EXPECT_EQ(net.srcs.back().node, s.wantA);
        EXPECT_EQ(net.srcs.back().r, s.wantValue);
        EXPECT_EQ(net.srcs.back().in, 3);
        break;
    }
    EXPECT_EQ(net.nn, s.wantNn);
    // The numbering invariant: every stored name has a distinct number in 1..nn.
    EXPECT_EQ(static_cast<int>(net.nodes.size()), net.nn);
    std::vector<bool> seen(net.nn + 1, false);
    for (const auto& kv : net.nodes) {
      ASSERT_GE(kv.second, 1);
      ASSERT_LE(kv.second, net.nn);
      EXPECT_FALSE(seen[kv.second]);
      seen[kv.second] = true;
    }
  }
  // Ground is never stored in the name map.
  EXPECT_EQ(net.nodes.count("0"), 0u);
  EXPECT_EQ(net.nodes.at("00"), 4);
  EXPECT_EQ(net.nodes.at(" 0"), 5);
  EXPECT_EQ(net.ports.size(), 4u);
  EXPECT_EQ(net.ports[2].a, 9);
  EXPECT_EQ(net.ports[2].b, 10);
}

dk::Mat mat2(double a, double b, double c, double d) { return dk::Mat{2, 2, {a, b, c, d}}; }

TEST(Net, CoupledResolvesPairsInOrderAndCopiesTheMatrix) {
  dk::Net net;
  // Names a to e take numbers 1 to 5, so the windings' new nodes become 6, 7 and 8.
  for (const char* name : {"a", "b", "c", "d", "e"}) net.n(name);
  dk::Mat L = mat2(1.0, 0.3, 0.3, 0.5);
  net.coupled({{"w1", "0"}, {"w2a", "w2b"}}, L);
  // Changed after the call to show that the netlist kept its own copy.
  L.v[0] = 99.0;
  ASSERT_EQ(net.cpls.size(), 1u);
  const dk::Net::Cpl& g = net.cpls[0];
  EXPECT_EQ(g.w, (std::vector<std::pair<int, int>>{{6, 0}, {7, 8}}));
  EXPECT_EQ(net.nn, 8);
  EXPECT_EQ(g.L.rows, 2);
  EXPECT_EQ(g.L.cols, 2);
  EXPECT_EQ(g.L.v, (std::vector<double>{1.0, 0.3, 0.3, 0.5}));
}

dk::Net sample() {
  dk::Net net;
  net.r("a", "b", 100);
  net.c("b", "0", 1e-6);
  net.coupled({{"a", "c"}}, dk::Mat{1, 1, {2.0}});
  net.src("a", 10, 0);
  net.port("b", "c");
  net.out("c", "0");
  // Raw node numbers here: a = 1, b = 2, c = 3.
  net.vcs.push_back({1, 2, 3, 0, 0.01});
  net.iss.push_back({0, 1, 1, 0.5});
  return net;
}

TEST(Net, CopiesAreDeepAndMovesEmptyTheSource) {
  dk::Net a = sample();
  dk::Net b = a;
  // Changes to the copy's matrix, windings and node map must not reach a.
  b.cpls[0].L.v[0] = 7.0;
  b.cpls[0].w[0].first = 3;
  b.n("extra");
  EXPECT_EQ(a.cpls[0].L.v[0], 2.0);
  EXPECT_EQ(a.cpls[0].w[0].first, 1);
  EXPECT_EQ(a.nn, 3);
  EXPECT_EQ(b.nn, 4);

  dk::Net c;
  c = a;
  c = *&c;  // self-assignment keeps everything
  EXPECT_EQ(c.nn, 3);
  EXPECT_EQ(c.rs.size(), 1u);
  EXPECT_EQ(c.cpls[0].L.v, a.cpls[0].L.v);

  dk::Net d;
  // After the move, every container of c must be empty.
  d = std::move(c);
  EXPECT_EQ(d.nn, 3);
  EXPECT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(d.vcs.size(), 1u);
  EXPECT_EQ(d.iss.size(), 1u);
  EXPECT_TRUE(c.nodes.empty());
  EXPECT_TRUE(c.rs.empty() && c.cs.empty() && c.cpls.empty() && c.srcs.empty());
  EXPECT_TRUE(c.ports.empty() && c.outs.empty() && c.vcs.empty() && c.iss.empty());
  // The emptied source is a usable netlist again.
  EXPECT_EQ(c.n("fresh"), c.nn);
  EXPECT_EQ(c.nodes.size(), static_cast<std::size_t>(c.nn));
}

}  // namespace
