// Preamp section compiler: unit responses of small networks against their hand-solved values,
// the shape of DC and audio compiles, and nodes without a DC path held at 0 V.
#include "amp/preamp/section.h"

#include <gtest/gtest.h>

#include <cmath>

#include "amp/preamp/sections.h"

namespace {

double at(const std::vector<double>& m, int cols, int r, int c) { return m[size_t(r) * cols + c]; }

// Source "s" -- R1 -- "a" -- R2 -- ground, C from "a" to ground, port from "a" to ground.
struct Divider {
  double r1 = 1000, r2 = 3000, cap = 1e-6, fs = 48000;
  vkt::Net net() const {
    vkt::Net n;
    n.source("s");
    n.r("s", "a", r1);
    n.r("a", "0", r2);
    n.c("a", "0", cap);
    n.port("a", "0");
    n.probe("a");
    n.probe("s");
    return n;
  }
};

TEST(PreampSection, AudioCompileOfADividerMatchesItsNodalSolution) {
  const Divider d;
  const vkt::Sec s = vkt::compileSec(d.net(), d.fs, false);
  ASSERT_EQ(s.nStates, 1);
  ASSERT_EQ(s.nSources, 1);
  ASSERT_EQ(s.nPorts, 1);
  ASSERT_EQ(s.nCols, 3);
  const double gsum = 1 / d.r1 + 1 / d.r2 + 2 * d.cap * d.fs;
  // Columns: history current into "a", unit source, unit port current drawn from "a".
  const double EXPECT_A[3] = {1 / gsum, (1 / d.r1) / gsum, -1 / gsum};
  const double EXPECT_S[3] = {0, 1, 0};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at(s.probeV, 3, 0, c), EXPECT_A[c], 1e-15) << c;
    EXPECT_NEAR(at(s.probeV, 3, 1, c), EXPECT_S[c], 1e-15) << c;
    EXPECT_NEAR(at(s.capV, 3, 0, c), EXPECT_A[c], 1e-15) << c;
  }
  ASSERT_EQ(s.twoG.size(), 1u);
  EXPECT_EQ(s.twoG[0], 2 * (2 * d.cap * d.fs));
  EXPECT_TRUE(s.dcResp.empty());
}

TEST(PreampSection, DcCompileLeavesCapacitorsOpenButListsThem) {
  const Divider d;
  const vkt::Sec s = vkt::compileSec(d.net(), d.fs, true);
  EXPECT_EQ(s.nStates, 0);
  EXPECT_EQ(s.nCols, 2);
  EXPECT_TRUE(s.capV.empty());
  EXPECT_TRUE(s.twoG.empty());
  ASSERT_EQ(s.capNodes.size(), 1u);
  EXPECT_EQ(s.capNodes[0][0], 1.0);  // "a"; "s" was numbered first
  EXPECT_EQ(s.capNodes[0][1], -1.0);
  const double gsum = 1 / d.r1 + 1 / d.r2;
  EXPECT_NEAR(at(s.probeV, 2, 0, 0), (1 / d.r1) / gsum, 1e-15);
  EXPECT_NEAR(at(s.probeV, 2, 0, 1), -1 / gsum, 1e-12);
  ASSERT_EQ(s.dcResp.size(), 2u);
  EXPECT_EQ(s.dcResp[0].size(), 3u);  // two nodes and the source current
  EXPECT_EQ(s.dcResp[0][0], 1.0);     // "s" is the source node
  EXPECT_EQ(s.nHeld, 0);
}

// Capacitor and port between two live nodes: the excitation has both halves.
TEST(PreampSection, FloatingCapacitorAndPortExciteBothNodes) {
  const double ra = 1000, rb = 2000, cap = 1e-7, fs = 96000;
  vkt::Net n;
  n.r("a", "0", ra);
  n.r("b", "0", rb);
  n.c("a", "b", cap);
  n.port("b", "a");
  n.probe("a");
  n.probe("b");
  const vkt::Sec s = vkt::compileSec(n, fs, false);
  ASSERT_EQ(s.nCols, 2);
  const double ga = 1 / ra, gb = 1 / rb, gc = 2 * cap * fs;
  const double det = (ga + gc) * (gb + gc) - gc * gc;
  // Unit current into a, out of b.
  const double va = ((gb + gc) - gc) / det, vb = (gc - (ga + gc)) / det;
  EXPECT_DOUBLE_EQ(at(s.probeV, 2, 0, 0), va);
  EXPECT_DOUBLE_EQ(at(s.probeV, 2, 1, 0), vb);
  EXPECT_DOUBLE_EQ(at(s.capV, 2, 0, 0), va - vb);
  // The port from b to a draws from b and delivers to a: the same excitation.
  EXPECT_DOUBLE_EQ(at(s.probeV, 2, 0, 1), va);
  EXPECT_DOUBLE_EQ(at(s.probeV, 2, 1, 1), vb);
}

TEST(PreampSection, PreparationSetsUnknownsAndTheirResponses) {
  const auto nets = vkt::defs(vkt::stockParts(), vkt::Setting{});
  struct Case {
    int k, nUnknown, known;
  };
  const Case CASES[] = {{0, 1, -1}, {1, 2, 2}, {2, 2, 2}, {3, 2, 2}, {4, 5, 5}};
  for (const Case& c : CASES) {
    vkt::Sec s = vkt::compileSec(nets[c.k], 48000, false);
    vkt::prepSec(s, c.k);
    EXPECT_EQ(s.nUnknown, c.nUnknown) << c.k;
    EXPECT_EQ(s.knownPort, c.known) << c.k;
    EXPECT_EQ(s.index, c.k);
    EXPECT_TRUE(s.iPrev.empty());
    EXPECT_EQ(int(s.i.size()), c.nUnknown);
    EXPECT_EQ(int(s.portI.size()), s.nPorts);
    for (int p = 0; p < s.nProbes; ++p)
      for (int j = 0; j < s.nUnknown; ++j)
        EXPECT_EQ(s.probeUnk[size_t(p) * s.nUnknown + j],
                  s.probeV[size_t(p) * s.nCols + s.nStates + s.nSources + j]);
  }
}

TEST(PreampSection, CompilesAtTwoSettingsShareTheirShape) {
  vkt::Setting b;
  b.treble = 0.1;
  b.master = 0.9;
  b.midBoost = 0.5;
  b.channel1 = 0;
  const auto x = vkt::defs(vkt::stockParts(), vkt::Setting{});
  const auto y = vkt::defs(vkt::stockParts(), b);
  for (int k = 0; k < 5; ++k) {
    const vkt::Sec s = vkt::compileSec(x[k], 96000, false);
    const vkt::Sec t = vkt::compileSec(y[k], 96000, false);
    EXPECT_EQ(s.nCols, t.nCols);
    EXPECT_EQ(s.probeV.size(), t.probeV.size());
    EXPECT_EQ(s.capV.size(), t.capV.size());
    EXPECT_EQ(s.twoG, t.twoG);
    EXPECT_EQ(s.capNodes, t.capNodes);
  }
}

// With the capacitors open the tone network's "X", "Y" and the Mid Boost node form an island.
// For some Mid Boost values its last pivot is exactly zero; the island is then held at 0 V.
TEST(PreampSection, ToneNetworkIslandIsHeldAtZeroInTheDcCompile) {
  int heldSeen = 0;
  for (double mb : {0.0, 0.075, 0.09, 0.3, 1.0}) {
    vkt::Setting s;
    s.midBoost = mb;
    const vkt::Net n = vkt::defs(vkt::stockParts(), s)[4];
    const vkt::Sec sec = vkt::compileSec(n, 48000, true);
    heldSeen += sec.nHeld;
    const int island[3] = {n.nodes.at("X"), n.nodes.at("Y"), n.nodes.at("_rc0")};
    for (const auto& x : sec.dcResp) {
      for (double e : x) ASSERT_TRUE(std::isfinite(e)) << "midBoost " << mb;
      for (int node : island) EXPECT_NEAR(x[node], 0.0, 1e-9) << "midBoost " << mb;
    }
    for (double e : sec.probeV) EXPECT_TRUE(std::isfinite(e));
    // The island carries no DC: the cathode-follower load and plate circuit are untouched.
    const int k5 = 2;  // probe of the V103A cathode
    EXPECT_NEAR(sec.probeV[size_t(k5) * sec.nCols + 0], 0.0, 1e-12);
  }
  EXPECT_GT(heldSeen, 0) << "no Mid Boost value exercised the held-node path";
}

TEST(PreampSection, AudioCompileHoldsNoNodes) {
  vkt::Setting s;
  s.midBoost = 0.075;
  const vkt::Sec sec = vkt::compileSec(vkt::defs(vkt::stockParts(), s)[4], 48000, false);
  EXPECT_EQ(sec.nHeld, 0);
  for (double e : sec.probeV) EXPECT_TRUE(std::isfinite(e));
}

}  // namespace
