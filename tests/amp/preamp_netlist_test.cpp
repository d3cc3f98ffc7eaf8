// Preamp section netlist builders and the ratio taper of the switches.
#include "amp/preamp/netlist.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A resistance below the 1 mOhm floor is stored as 1 mOhm, and that includes zero and negative
// values, so 0, 0.0005 and -5 Ohm all give 1/0.001 = 1000 S. Large values pass through unchanged,
// so 1e12 Ohm gives 1e-12 S.
TEST(PreampNetlist, ResistorConductanceAndItsFloor) {
  struct Case {
    double ohms;
    double g;
  };
  const Case CASES[] = {
      {0, 1000}, {0.0005, 1000}, {-5, 1000}, {0.001, 1 / 0.001}, {1e12, 1e-12}, {2200, 1 / 2200.0},
  };
  for (const Case& c : CASES) {
    vkt::Net n;
    n.r("a", "b", c.ohms);
    ASSERT_EQ(n.conductances.size(), 1u);
    // Entry 2 of a conductance record holds the conductance, and entries 0 and 1 hold the node
    // numbers. The comparison is exact, so 2200 Ohm must store exactly 1/2200.0.
    EXPECT_EQ(n.conductances[0][2], c.g) << c.ohms;
  }
}

TEST(PreampNetlist, NodesAreNumberedInOrderOfFirstMentionWithGroundApart) {
  vkt::Net n;
  n.r("x", "y", 1);   // x = 0, y = 1
  n.c("y", "0", 1);
  n.r("0", "z", 1);   // z = 2
  n.source("w");      // w = 3
  n.port("z", "x");
  n.probe("0");
  // nodeCount counts only the four named nodes. Ground never gets a number and appears as -1
  // wherever it is used: as the capacitor's second end, as the second resistor's first end and as
  // the ground probe.
  EXPECT_EQ(n.nodeCount, 4);
  EXPECT_EQ(n.nodes.count("0"), 0u);
  EXPECT_EQ(n.nodes.at("x"), 0);
  EXPECT_EQ(n.nodes.at("y"), 1);
  EXPECT_EQ(n.nodes.at("z"), 2);
  EXPECT_EQ(n.nodes.at("w"), 3);
  EXPECT_EQ(n.conductances[0][0], 0.0);
  EXPECT_EQ(n.conductances[0][1], 1.0);
  EXPECT_EQ(n.capacitors[0][1], -1.0);
  EXPECT_EQ(n.conductances[1][0], -1.0);
  EXPECT_EQ(n.sources[0], 3);
  EXPECT_EQ(n.ports[0], std::make_pair(2, 0));
  EXPECT_EQ(n.probes[0], -1);
}

TEST(PreampNetlist, SeriesRcBranchesNameTheirInternalNodes) {
  vkt::Net n;
  n.rcs("a", "b", 10, 1e-6);
  n.rcs("a", "0", 20, 2e-6);
  ASSERT_EQ(n.conductances.size(), 2u);
  ASSERT_EQ(n.capacitors.size(), 2u);
  // The internal nodes are named from a running branch counter, so the second branch is "_rc1"
  // even though its ends differ from the first.
  const int m0 = n.nodes.at("_rc0");
  const int m1 = n.nodes.at("_rc1");
  EXPECT_EQ(n.rcCount, 2);
  // Resistor on the a side, capacitor on to b.
  EXPECT_EQ(n.conductances[0][0], double(n.nodes.at("a")));
  EXPECT_EQ(n.conductances[0][1], double(m0));
  EXPECT_EQ(n.capacitors[0][0], double(m0));
  EXPECT_EQ(n.capacitors[0][1], double(n.nodes.at("b")));
  // The second branch's records still carry its own parts: 1/20 S for the resistor and 2e-6 F for
  // the capacitor, which runs from "_rc1" to ground (-1).
  EXPECT_EQ(n.conductances[1][2], 1 / 20.0);
  EXPECT_EQ(n.capacitors[1][0], double(m1));
  EXPECT_EQ(n.capacitors[1][1], -1.0);
  EXPECT_EQ(n.capacitors[1][2], 2e-6);
}

TEST(PreampNetlist, RatioTaperEndsAreExact) {
  // Switch values at or below 0, including -1e-300, return r0 exactly. Values at or above 1 return
  // r1 exactly, so out-of-range values are clamped to the ends.
  for (double c : {0.0, -1.0, -1e-300})
    EXPECT_EQ(vkt::ratioTaper(c, 1000, 1e12, 0.01), 1e12) << c;
  for (double c : {1.0, 1.5})
    EXPECT_EQ(vkt::ratioTaper(c, 1000, 1e12, 0.01), 0.01) << c;
}

// The divider ratio against rRef moves linearly with the switch value.
TEST(PreampNetlist, RatioTaperMovesTheDividerRatioLinearly) {
  struct Case {
    double rRef, r0, r1;
  };
  const Case CASES[] = {{1000, 1e12, 0.01}, {50000, 1e12, 1200}, {22000, 1e9, 22000},
                        {33000, 250, 1e12}, {1e6, 1, 2.2e6}};
  for (const Case& k : CASES) {
    // e0 and e1 are the divider ratios at the two ends. For rRef 1000, r0 1e12 and r1 0.01, e0 is
    // about 1e-9 and e1 about 0.99999, so c = 0.5 needs a ratio near 0.5, which means r is near
    // 1000, as the last check asserts.
    const double e0 = k.rRef / (k.r0 + k.rRef);
    const double e1 = k.rRef / (k.r1 + k.rRef);
    for (double c : {0.1, 0.25, 0.5, 0.9}) {
      const double r = vkt::ratioTaper(c, k.rRef, k.r0, k.r1);
      EXPECT_GT(r, std::fmin(k.r0, k.r1));
      EXPECT_LT(r, std::fmax(k.r0, k.r1));
      const double ratio = k.rRef / (r + k.rRef);
      EXPECT_NEAR(ratio, e0 + c * (e1 - e0), 1e-12 * std::fmax(e0, e1)) << k.rRef << " " << c;
    }
  }
  // Halfway through a large swing the resistance is close to the reference.
  EXPECT_NEAR(vkt::ratioTaper(0.5, 1000, 1e12, 0.01), 1000, 0.05);
}

}  // namespace
