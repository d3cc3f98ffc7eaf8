// The five preamp section netlists: element counts, switched resistances at the switch ends,
// valve capacitances, and the input jack as the only change of topology.
#include "amp/preamp/sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amp/tubes.h"

namespace {

// Resistances of every conductance between two named nodes, in netlist order.
std::vector<double> ohmsBetween(const vkt::Net& n, const std::string& a, const std::string& b) {
  auto idx = [&](const std::string& s) { return s == "0" ? -1 : n.nodes.at(s); };
  // The node numbers are held as doubles because the element records store their node entries as
  // doubles.
  const double ia = idx(a), ib = idx(b);
  std::vector<double> out;
  // Both orientations match, and every match is kept, so parallel parts between the same two nodes
  // show up as separate entries.
  for (const auto& e : n.conductances)
    if ((e[0] == ia && e[1] == ib) || (e[0] == ib && e[1] == ia)) out.push_back(1 / e[2]);
  return out;
}

// Unlike ohmsBetween, this takes only the first capacitor and only in the a-to-b orientation. It
// returns -1 when there is none.
double capBetween(const vkt::Net& n, const std::string& a, const std::string& b) {
  auto idx = [&](const std::string& s) { return s == "0" ? -1 : n.nodes.at(s); };
  for (const auto& e : n.capacitors)
    if (e[0] == idx(a) && e[1] == idx(b)) return e[2];
  return -1;
}

void expectOhms(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  // The values are stored as conductances and read back as 1/g, so the check allows a few ulps
  // rather than demanding exact equality.
  for (size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], want[k]) << k;
}

// The internal node of a section's k-th rcs branch.
std::string rc(int k) { return "_rc" + std::to_string(k); }

TEST(PreampSections, CountsOfTheStockSections) {
  const auto nets = vkt::defs(vkt::stockParts(), vkt::Setting{});
  ASSERT_EQ(nets.size(), 5u);
  struct Count {
    int nodes, caps, sources, ports, probes;
  };
  // Each row gives the named nodes (ground excluded), capacitors, sources, ports and probes of
  // sections 0 to 4 in turn.
  const Count COUNTS[5] = {
      {2, 1, 1, 1, 1}, {7, 4, 1, 3, 3}, {10, 5, 2, 3, 3}, {5, 3, 1, 3, 3}, {26, 17, 1, 6, 7},
  };
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(nets[k].nodeCount, COUNTS[k].nodes) << k;
    EXPECT_EQ(int(nets[k].capacitors.size()), COUNTS[k].caps) << k;
    EXPECT_EQ(int(nets[k].sources.size()), COUNTS[k].sources) << k;
    EXPECT_EQ(int(nets[k].ports.size()), COUNTS[k].ports) << k;
    EXPECT_EQ(int(nets[k].probes.size()), COUNTS[k].probes) << k;
  }
  // Probe and port order as the solver reads them.
  const vkt::Net& n4 = nets[4];
  const char* PROBES[] = {"p4", "k4", "k5", "g6", "p6", "k6", "W3"};
  for (int p = 0; p < 7; ++p) EXPECT_EQ(n4.probes[p], n4.nodes.at(PROBES[p]));
  // A port from ground is stored as the pair (-1, node). Section 4's ports 1 and 5 feed the two
  // cathodes k5 and k4.
  EXPECT_EQ(n4.ports[1], std::make_pair(-1, n4.nodes.at("k5")));
  EXPECT_EQ(n4.ports[5], std::make_pair(-1, n4.nodes.at("k4")));
  EXPECT_EQ(nets[1].ports[2], std::make_pair(-1, nets[1].nodes.at("k1")));
}

TEST(PreampSections, SwitchedResistancesAtTheDefaultSetting) {
  // These are the Setting defaults: channel1 at 1, master at 0.5 and every switch at 0. Because
  // expectOhms also checks the count, a single listed value also shows that no other resistor sits
  // between the two nodes.
  const auto n = vkt::defs(vkt::stockParts(), vkt::Setting{});
  expectOhms(ohmsBetween(n[1], "t1", "0"), {1e12});
  expectOhms(ohmsBetween(n[4], "B3", "0"), {200});
  expectOhms(ohmsBetween(n[4], "Q", "0"), {250});
  // Two resistors run from N2 to ground, and index 1 picks the second one in netlist order.
  EXPECT_DOUBLE_EQ(ohmsBetween(n[4], "N2", "0")[1], 250);  // after the 22k under the master pot
  expectOhms(ohmsBetween(n[4], "J", rc(2)), {1e9});    // Top Boost
  expectOhms(ohmsBetween(n[4], "X", rc(0)), {1e7});    // Mid Boost
  expectOhms(ohmsBetween(n[1], "p1", rc(0)), {1e12});  // Bass mod, V101A
  expectOhms(ohmsBetween(n[2], "k2", rc(1)), {1e12});  // Bass mod, V101B
  expectOhms(ohmsBetween(n[4], "p6", rc(1)), {1e12});  // Bass mod, V103B
  expectOhms(ohmsBetween(n[2], "k2", rc(0)), {0.01});  // Soft off: bypassed
  expectOhms(ohmsBetween(n[2], "t2p", "t2"), {1});     // Late off
  // A pot at an end gives a 0 Ohm part, which becomes the 1 mOhm floor.
  expectOhms(ohmsBetween(n[1], "t1", "g2"), {0.001});
}

TEST(PreampSections, SwitchedResistancesAtTheOtherEnds) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this plain function pointer. Each one moves
    // only its own fields away from the defaults.
    void (*set)(vkt::Setting&);
    int sec;
    const char* a;
    const char* b;
    double ohms;
  };
  const Case CASES[] = {
      {"channel 2 shunt", [](vkt::Setting& s) { s.channel1 = 0; }, 1, "t1", "0", 1200},
      {"channel 2 level ground", [](vkt::Setting& s) { s.channel1 = 0; }, 4, "B3", "0", 1e12},
      {"soft on", [](vkt::Setting& s) { s.soft = 1; }, 2, "k2", "_rc0", 1e12},
      {"soft on, bass mod on", [](vkt::Setting& s) { s.soft = 1; s.bassMod = 1; }, 2, "k2", "_rc1", 1e12},
      {"bass mod on", [](vkt::Setting& s) { s.bassMod = 1; }, 2, "k2", "_rc1", 0.01},
      {"bass mod V101A", [](vkt::Setting& s) { s.bassMod = 1; }, 1, "p1", "_rc0", 0.01},
      {"mid boost on", [](vkt::Setting& s) { s.midBoost = 1; }, 4, "X", "_rc0", 0.001},
      {"top boost on", [](vkt::Setting& s) { s.topBoost = 1; }, 4, "J", "_rc2", 22000},
      {"bass boost on", [](vkt::Setting& s) { s.bassBoost = 1; }, 4, "Q", "0", 1e12},
      {"late on", [](vkt::Setting& s) { s.late = 1; }, 2, "t2p", "t2", 2.2e6},
  };
  for (const Case& c : CASES) {
    vkt::Setting s;
    c.set(s);
    const auto n = vkt::defs(vkt::stockParts(), s);
    const auto r = ohmsBetween(n[c.sec], c.a, c.b);
    // Exactly one resistor must join the two nodes, or the comparison of r[0] would be
    // meaningless.
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(r[0], c.ohms) << c.what;
  }
  vkt::Parts noLate = vkt::stockParts();
  // A late resistor of 0 still yields 2.2 MOhm with the switch on, the same as the stock value;
  // the records test shows that the whole netlists match too.
  noLate.rLate = 0;
  vkt::Setting late;
  late.late = 1;
  expectOhms(ohmsBetween(vkt::defs(noLate, late)[2], "t2p", "t2"), {2.2e6});
}

TEST(PreampSections, ValveCapacitancesFollowTheV103Valve) {
  const vkt::Parts p = vkt::stockParts();
  struct Case {
    int t0, t1, t2;
    double cgk, cgp;
  };
  // In these cases an out-of-range third choice (7 or -3) gives the same capacitances as choice 0
  // with the same first two slots.
  const Case CASES[] = {
      {0, 0, 0, p.cgkDefault, p.cgpDefault},
      {1, 0, 0, 1.6e-12, 1.7e-12},  // another V101, stock V103: the V103 row is stock again
      {0, 0, 2, 2.5e-12, 2e-12},
      {4, 4, 4, 1.3e-12, 1.3e-12},
      {0, 0, 7, p.cgkDefault, p.cgpDefault},  // out-of-range index behaves as the stock valve
      {1, 0, -3, 1.6e-12, 1.7e-12},
  };
  for (const Case& c : CASES) {
    vkt::Setting s;
    s.tubeChoice[0] = c.t0;
    s.tubeChoice[1] = c.t1;
    s.tubeChoice[2] = c.t2;
    const vkt::Net n = vkt::defs(p, s)[4];
    // capBetween matches only one orientation, so the node order here must match the order in
    // which section 4 records the capacitors.
    EXPECT_EQ(capBetween(n, "p4", "k5"), c.cgk) << c.t0 << c.t1 << c.t2;
    EXPECT_EQ(capBetween(n, "g6", "k6"), c.cgk);
    EXPECT_EQ(capBetween(n, "p4", "0"), c.cgp);
    EXPECT_EQ(capBetween(n, "g6", "p6"), c.cgp);
  }
}

TEST(PreampSections, LowInputChangesOnlySectionTwo) {
  vkt::Setting hi, lo;
  lo.inputLow = 1;
  const auto h = vkt::defs(vkt::stockParts(), hi);
  const auto l = vkt::defs(vkt::stockParts(), lo);
  // Low input removes the node t2p and one conductance from section 2, giving 9 nodes against the
  // 10 in the counts test, while the number of capacitors stays the same.
  EXPECT_EQ(l[2].nodes.count("t2p"), 0u);
  EXPECT_EQ(l[2].nodeCount, 9);
  EXPECT_EQ(l[2].conductances.size() + 1, h[2].conductances.size());
  EXPECT_EQ(l[2].capacitors.size(), h[2].capacitors.size());
  EXPECT_EQ(capBetween(l[2], "p2", "0"), vkt::stockParts().cCouple2);
  // The lin-to-t2 link works as a switch, 1 mOhm when low input is on and 1e12 Ohm when it is off.
  expectOhms(ohmsBetween(l[2], "lin", "t2"), {0.001});
  expectOhms(ohmsBetween(h[2], "lin", "t2"), {1e12});
  for (int k : {0, 1, 3, 4}) {
    // For the other sections the whole lists are compared, values included, so low input must
    // leave them exactly as they are.
    EXPECT_EQ(l[k].nodes, h[k].nodes) << k;
    EXPECT_EQ(l[k].conductances, h[k].conductances) << k;
    EXPECT_EQ(l[k].capacitors, h[k].capacitors) << k;
  }
}

// Switches and pots only move resistances: every other list is the same at any value.
TEST(PreampSections, SettingsDoNotChangeTheTopology) {
  vkt::Setting a;
  vkt::Setting b;
  b.pre1Volume = 0.3;
  b.pre2Volume = 0;
  b.treble = 0.2;
  b.middle = 0;
  b.bass = 0.7;
  b.master = 1;
  b.pre1Level = 0;
  b.midBoost = 0.4;
  b.topBoost = 1;
  b.bassBoost = 0.6;
  b.channel1 = 0.5;
  b.soft = 0.2;
  b.bassMod = 1;
  b.late = 0.9;
  // b moves every pot and listed switch off its default. tubeChoice and inputLow are left alone
  // because they change capacitances and nodes.
  const auto x = vkt::defs(vkt::stockParts(), a);
  const auto y = vkt::defs(vkt::stockParts(), b);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(x[k].nodes, y[k].nodes) << k;
    ASSERT_EQ(x[k].conductances.size(), y[k].conductances.size()) << k;
    // Only the node columns are compared, since the resistance values are meant to differ.
    // Capacitors, sources, ports and probes must match in full.
    for (size_t e = 0; e < x[k].conductances.size(); ++e) {
      EXPECT_EQ(x[k].conductances[e][0], y[k].conductances[e][0]);
      EXPECT_EQ(x[k].conductances[e][1], y[k].conductances[e][1]);
    }
    EXPECT_EQ(x[k].capacitors, y[k].capacitors) << k;
    EXPECT_EQ(x[k].sources, y[k].sources) << k;
    EXPECT_EQ(x[k].ports, y[k].ports) << k;
    EXPECT_EQ(x[k].probes, y[k].probes) << k;
  }
}

}  // namespace
