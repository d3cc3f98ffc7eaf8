// Power-amp circuit: element and device counts for every switch variant, node numbering,
// the presence and mismatch values, the transformer and speaker against their physics.
#include "amp/power_amp/circuit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "amp/power_amp/laws.h"

namespace {

// Counts the inputs as one more than the highest input index any voltage or current source uses,
// so sources reading inputs 0 to 5 give 6 and a net without sources gives 0.
int inputsOf(const dk::Net& n) {
  int nu = 0;
  for (const auto& s : n.srcs) nu = std::max(nu, s.in + 1);
  for (const auto& s : n.iss) nu = std::max(nu, s.in + 1);
  return nu;
}

// Sums the windings over every coupled group; at the defaults 5 groups hold 7 windings between
// them.
int windingsOf(const dk::Net& n) {
  int w = 0;
  for (const auto& g : n.cpls) w += static_cast<int>(g.w.size());
  return w;
}

// Ground is named "0" and is number 0 without a look-up, since the numbered nodes start at 1; any
// other name that the net lacks throws from at().
int node(const dk::Net& n, const std::string& name) { return name == "0" ? 0 : n.nodes.at(name); }

// Matches only in the given order, a then b, so a resistor stored from b to a is not found; the
// first match is returned, or nullptr when none exists.
const dk::Net::R2* resistor(const dk::Net& n, const char* a, const char* b) {
  const int na = node(n, a), nb = node(n, b);
  for (const auto& r : n.rs)
    if (r.a == na && r.b == nb) return &r;
  return nullptr;
}

// Each row sets the four switches and the counts they should give. Against the defaults, the mains
// supply adds 5 nodes, 6 resistors, a group of 4 windings, a port and a device, and drops a source
// and an input. Dropping the core device removes one port and one device, and dropping feedback
// removes one resistor.
TEST(PowerAmpCircuit, TopologyOfEverySwitchVariant) {
  struct Case {
    const char* name;
    int simpleSupply, coreModel, noFeedback, flipSecondary;
    int nodes, rs, cs, groups, windings, srcs, vcs, iss, ports, outs, inputs;
    std::vector<int> devGroups;
  };
  // devGroups has one entry per device, so its length is also the device count checked further
  // down.
  const Case CASES[] = {
      {"defaults", 1, 1, 0, 0, 40, 37, 18, 5, 7, 3, 1, 3, 13, 6, 6, {0, 0, 0, 0, 0, 1, 1}},
      {"mains supply", 0, 1, 0, 0, 45, 43, 18, 6, 11, 2, 1, 3, 14, 6, 5, {0, 0, 0, 0, 0, 1, 1, 1}},
      {"no core device", 1, 0, 0, 0, 40, 37, 18, 5, 7, 3, 1, 3, 12, 6, 6, {0, 0, 0, 0, 1, 1}},
      {"no feedback", 1, 1, 1, 0, 40, 36, 18, 5, 7, 3, 1, 3, 13, 6, 6, {0, 0, 0, 0, 0, 1, 1}},
      {"flipped secondary", 1, 1, 0, 1, 40, 37, 18, 5, 7, 3, 1, 3, 13, 6, 6, {0, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : CASES) {
    vpa::Fixed f;
    f.simpleSupply = c.simpleSupply;
    f.coreModel = c.coreModel;
    f.noFeedback = c.noFeedback;
    f.flipSecondary = c.flipSecondary;
    const vpa::Built b = vpa::build(f, vpa::Vals());
    const dk::Net& n = b.net;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(n.nn, c.nodes);
    EXPECT_EQ(static_cast<int>(n.nodes.size()), c.nodes);
    EXPECT_EQ(static_cast<int>(n.rs.size()), c.rs);
    EXPECT_EQ(static_cast<int>(n.cs.size()), c.cs);
    EXPECT_EQ(static_cast<int>(n.cpls.size()), c.groups);
    EXPECT_EQ(windingsOf(n), c.windings);
    EXPECT_EQ(static_cast<int>(n.srcs.size()), c.srcs);
    EXPECT_EQ(static_cast<int>(n.vcs.size()), c.vcs);
    EXPECT_EQ(static_cast<int>(n.iss.size()), c.iss);
    EXPECT_EQ(static_cast<int>(n.ports.size()), c.ports);
    EXPECT_EQ(static_cast<int>(n.outs.size()), c.outs);
    EXPECT_EQ(inputsOf(n), c.inputs);
    EXPECT_EQ(b.groups, c.devGroups);
    EXPECT_EQ(b.devs.size(), c.devGroups.size());
    // The power valves' first ports stay at 4 and 7 in every variant, because the switches only
    // change devices listed after them.
    EXPECT_EQ(b.valve5Port, 4);
    EXPECT_EQ(b.valve6Port, 7);
    // The devices cover the ports one after another, each port exactly once.
    int next = 0;
    // Each device must start where the previous one ended: at the defaults 2+2+3+3+1+1 make 12
    // before the last diode, and the total reaches the 13 ports.
    for (const dk::Dev& d : b.devs) {
      EXPECT_EQ(d.first, next);
      next += d.nports;
    }
    EXPECT_EQ(next, c.ports);
    // Every diode of the HT rectifier feeds the reservoir.
    int intoB1 = 0;
    // A diode counts when its port's second node is B1: one does so with the simple supply and two
    // with the mains supply.
    for (const dk::Dev& d : b.devs)
      if (d.kind == vpa::KIND_DIODE && n.ports[d.first].b == n.nodes.at("B1")) ++intoB1;
    EXPECT_EQ(intoB1, c.simpleSupply ? 1 : 2);
  }
}

// Nodes are numbered from 1 in the order listed here, and ground is not among them.
TEST(PowerAmpCircuit, NodeNumberingAtTheDefaults) {
  static const char* const ORDER[] = {
      "fa", "fc", "bb", "ga0", "ga", "n", "gb", "k", "pa", "pb",
      "x", "px", "B3", "s8", "c5", "BIAS", "g5", "c6", "g6", "s5",
      "B2", "s6", "a5", "a6", "a5w", "a6w", "s8w", "B1", "sl", "sm",
      "sv", "sw", "ha", "bs", "bm", "chk", "R260", "R252", "R240", "b48",
  };
  const vpa::Built b = vpa::build(vpa::Fixed(), vpa::Vals());
  for (int k = 0; k < 40; ++k) EXPECT_EQ(b.net.nodes.at(ORDER[k]), k + 1) << ORDER[k];
}

TEST(PowerAmpCircuit, DeviceRecords) {
  const vpa::Built b = vpa::build(vpa::Fixed(), vpa::Vals());
  struct Want {
    int kind, first, nports;
  };
  static const Want WANT[] = {
      {vpa::KIND_TRIODE, 0, 2}, {vpa::KIND_TRIODE, 2, 2}, {vpa::KIND_PENTODE, 4, 3},
      {vpa::KIND_PENTODE, 7, 3}, {vpa::KIND_CORE, 10, 1}, {vpa::KIND_DIODE, 11, 1},
      {vpa::KIND_DIODE, 12, 1},
  };
  ASSERT_EQ(b.devs.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    const dk::Dev& d = b.devs[k];
    EXPECT_EQ(d.kind, WANT[k].kind) << k;
    EXPECT_EQ(d.first, WANT[k].first) << k;
    EXPECT_EQ(d.nports, WANT[k].nports) << k;
    // Only device 4, the core, integrates and carries a parameter block.
    EXPECT_EQ(d.integrates, k == 4) << k;
    EXPECT_EQ(d.params != nullptr, k == 4) << k;
  }
  const dk::Dev& core = b.devs[4];
  EXPECT_EQ(core.params, &vpa::OT_SAT);
  EXPECT_EQ(core.nacc, 6);
  // The six accumulator limits are odd twelfths: 1/12 for a = 0 up to 11/12 for a = 5.
  for (int a = 0; a < 6; ++a) EXPECT_DOUBLE_EQ(core.accLim[a], (2 * a + 1) / 12.0);
  // Power valves' cathodes are at ground: every pentode port returns to node 0.
  for (int p = 4; p < 10; ++p) EXPECT_EQ(b.net.ports[p].b, 0);
}

// The rows fit 22000 * (1 - presence) with a floor of 1 ohm: 0.5 gives 11000 and 0 gives 22000. At
// 1 the formula would give 0 and is held at 1, and 1.5 and NaN also end at 1.
TEST(PowerAmpCircuit, PresenceResistor) {
  struct Case {
    double presence, ohms;
  };
  const Case CASES[] = {
      {0.5, 11000}, {0.0, 22000}, {1.0, 1.0}, {1.5, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
  };
  for (const Case& c : CASES) {
    vpa::Vals v;
    v.presence = c.presence;
    const vpa::Built b = vpa::build(vpa::Fixed(), v);
    const dk::Net::R2* r = resistor(b.net, "x", "px");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->v, c.ohms) << c.presence;
  }
}

// Mismatch m scales valve 5 by 1 + m/2 and valve 6 by 1 - m/2, so 0.1 gives 1.05 and 0.95, and
// -0.2 gives 0.9 and 1.1. Every other device stays at exactly 1.
TEST(PowerAmpCircuit, MismatchScalesThePowerValves) {
  struct Case {
    double m, s5, s6;
  };
  const Case CASES[] = {{0.1, 1.05, 0.95}, {0.0, 1.0, 1.0}, {-0.2, 0.9, 1.1}};
  for (const Case& c : CASES) {
    vpa::Vals v;
    v.mismatch = c.m;
    const vpa::Built b = vpa::build(vpa::Fixed(), v);
    EXPECT_DOUBLE_EQ(b.devs[2].scale, c.s5);
    EXPECT_DOUBLE_EQ(b.devs[3].scale, c.s6);
    for (int k : {0, 1, 4, 5, 6}) EXPECT_EQ(b.devs[k].scale, 1.0);
  }
  // Default values must give exactly 1.0 with no rounding, which EXPECT_EQ checks where the rows
  // above used DOUBLE_EQ.
  vpa::Vals zero;
  const vpa::Built b = vpa::build(vpa::Fixed(), zero);
  EXPECT_EQ(b.devs[2].scale, 1.0);
  EXPECT_EQ(b.devs[3].scale, 1.0);
}

// L is the 3x3 inductance matrix stored row by row. Entries 0 and 4 are the primary halves, 8 is
// the secondary, 1 is the mutual between the halves and 2 the mutual between a half and the
// secondary.
TEST(PowerAmpCircuit, OutputTransformerMatchesItsRatings) {
  const vpa::Fixed f;
  const vpa::Built b = vpa::build(f, vpa::Vals());
  const dk::Net::Cpl& ot = b.net.cpls[0];
  ASSERT_EQ(ot.w.size(), 3u);
  const std::vector<double>& L = ot.L.v;
  // The halves in series aiding make the whole primary, exactly lPrimary if perfectly coupled.
  EXPECT_NEAR(L[0] + L[4] + 2 * L[1], 0.5 * (1 + f.kHalves) * f.lPrimary, 1e-12);
  // Plate-to-plate impedance reflected into 8 ohms: n^2 = Ls / Lp.
  EXPECT_NEAR(L[8] / f.lPrimary, 8 / f.zPrimary, 1e-15);
  // The coupling coefficient M / sqrt(L1 L2): 0.8935 / sqrt(10 * 0.08) gives about 0.999.
  EXPECT_NEAR(L[2] / std::sqrt(L[0] * L[8]), f.kPriSec, 1e-12);
  // 9.995 / 10 gives kHalves, 0.9995.
  EXPECT_NEAR(L[1] / L[0], f.kHalves, 1e-15);
  // The default matrix is symmetric, so rows and columns repeat the same three mutual values.
  static const double ROWS[9] = {10, 9.995, 0.8935327638089159, 9.995, 10, 0.8935327638089159,
                                 0.8935327638089159, 0.8935327638089159, 0.08};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(L[k], ROWS[k], 1e-13) << k;
  // The first half ends at B1 and the second starts there, so the primary's centre tap sits on the
  // reservoir.
  EXPECT_EQ(ot.w[0].second, b.net.nodes.at("B1"));
  EXPECT_EQ(ot.w[1].first, b.net.nodes.at("B1"));

  vpa::Fixed flipped;
  flipped.flipSecondary = 1;
  const vpa::Built fb = vpa::build(flipped, vpa::Vals());
  // The flipped secondary runs from ground to s8w, its ends swapped.
  EXPECT_EQ(fb.net.cpls[0].w[2].first, 0);
  EXPECT_EQ(fb.net.cpls[0].w[2].second, fb.net.nodes.at("s8w"));
}

// The motional branch is a capacitor, an inductor and a resistor each from sm to ground. The box
// branch is a capacitor from sw to ground in series with an inductor from sm to sv and a resistor
// from sv to sw. Each resonates at 1 / (2 pi sqrt(LC)).
TEST(PowerAmpCircuit, SpeakerBranchesResonateWhereRated) {
  const vpa::Fixed f;
  const vpa::Built b = vpa::build(f, vpa::Vals());
  const dk::Net& n = b.net;
  const int sm = n.nodes.at("sm"), sw = n.nodes.at("sw");
  double cMot = 0, cBox = 0, lMot = 0, lBox = 0, rMot = 0, rBox = 0;
  for (const auto& c : n.cs) {
    if (c.a == sm && c.b == 0) cMot = c.v;
    if (c.a == sw && c.b == 0) cBox = c.v;
  }
  for (const auto& g : n.cpls) {
    if (g.w[0] == std::make_pair(sm, 0)) lMot = g.L.v[0];
    if (g.w[0] == std::make_pair(sm, n.nodes.at("sv"))) lBox = g.L.v[0];
  }
  rMot = resistor(n, "sm", "0")->v;
  rBox = resistor(n, "sv", "sw")->v;
  const double pi = 3.141592653589793;
  EXPECT_NEAR(1 / (2 * pi * std::sqrt(lMot * cMot)), f.spkFs, 1e-9);
  EXPECT_NEAR(1 / (2 * pi * std::sqrt(lBox * cBox)), f.spkFb, 1e-9);
  // Parallel RLC: Q = R sqrt(C / L), mechanically with Rmot, electrically with Re.
  EXPECT_NEAR(rMot * std::sqrt(cMot / lMot), f.spkQms, 1e-12);
  EXPECT_NEAR(f.spkRe * std::sqrt(cMot / lMot), f.spkQes, 1e-12);
  // Series RLC: Q = sqrt(L / C) / R.
  EXPECT_NEAR(std::sqrt(lBox / cBox) / rBox, f.spkQb, 1e-12);
  // The box inductance over the motional one equals Vb / Vas.
  EXPECT_NEAR(lBox / lMot, f.spkVb / f.spkVas, 1e-15);
}

// Two builds from equal inputs are compared bit for bit with memcmp, so a signed zero or a NaN
// payload that differed would also fail the test.
TEST(PowerAmpCircuit, BuildIsAPureFunction) {
  vpa::Vals v;
  v.presence = 0.37;
  v.mismatch = 0.06;
  for (int supply : {1, 0}) {
    vpa::Fixed f;
    f.simpleSupply = supply;
    const vpa::Built a = vpa::build(f, v);
    const vpa::Built b = vpa::build(f, v);
    EXPECT_EQ(a.net.nodes, b.net.nodes);
    ASSERT_EQ(a.net.rs.size(), b.net.rs.size());
    for (size_t k = 0; k < a.net.rs.size(); ++k) {
      EXPECT_EQ(a.net.rs[k].a, b.net.rs[k].a);
      EXPECT_EQ(a.net.rs[k].b, b.net.rs[k].b);
      EXPECT_EQ(std::memcmp(&a.net.rs[k].v, &b.net.rs[k].v, sizeof(double)), 0);
    }
    ASSERT_EQ(a.net.cs.size(), b.net.cs.size());
    for (size_t k = 0; k < a.net.cs.size(); ++k)
      EXPECT_EQ(std::memcmp(&a.net.cs[k].v, &b.net.cs[k].v, sizeof(double)), 0);
    ASSERT_EQ(a.net.cpls.size(), b.net.cpls.size());
    for (size_t k = 0; k < a.net.cpls.size(); ++k) {
      EXPECT_EQ(a.net.cpls[k].w, b.net.cpls[k].w);
      EXPECT_EQ(a.net.cpls[k].L.v, b.net.cpls[k].L.v);
    }
    ASSERT_EQ(a.devs.size(), b.devs.size());
    for (size_t k = 0; k < a.devs.size(); ++k)
      EXPECT_EQ(std::memcmp(&a.devs[k], &b.devs[k], sizeof(dk::Dev)), 0) << k;
    EXPECT_EQ(a.groups, b.groups);
  }
}

// Parts is filled as 47 consecutive doubles holding 1000 + k, so each value read back names the
// member it came from. The first ten doubles of Vals must come from members 41, 42, 43, 14 and so
// on, and presence and mismatch must pass through unchanged.
TEST(PowerAmpCircuit, ValsCarryTheComponentRecordInItsMapping) {
  vkt::Parts p;
  double* raw = reinterpret_cast<double*>(&p);
  for (int k = 0; k < 47; ++k) raw[k] = 1000 + k;
  const vpa::Vals v = vpa::valsOf(p, 0.25, -0.125);
  static const int MEMBERS[10] = {41, 42, 43, 14, 15, 44, 17, 12, 13, 16};
  const double* out = reinterpret_cast<const double*>(&v);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(out[k], 1000 + MEMBERS[k]) << k;
  EXPECT_EQ(v.presence, 0.25);
  EXPECT_EQ(v.mismatch, -0.125);
}

}  // namespace
