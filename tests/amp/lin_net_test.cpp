// Tests of the linear small-signal preamp network: topology, triode models, the channel shunt
// found by bisection, and tone controls that move the response the way the circuit says.
#include "amp/linear/lin_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

using vkt::LinNet;
using vkt::Parts;
using vkt::Setting;
using vkt::TriSS;

int idx(const LinNet& n, const char* name) {
  auto it = n.nodes.find(name);
  return it == n.nodes.end() ? -2 : it->second;
}

// First conductance stored with exactly this node order, or -1 when there is none.
double conductance(const LinNet& n, int a, int b) {
  for (const auto& e : n.conductances)
    if (int(e[0]) == a && int(e[1]) == b) return e[2];
  return -1;
}

struct StageNodes {
  const char* g;
  const char* p;
  const char* k;
};
const StageNodes STAGE_NODES[6] = {
    {"g1", "p1", "k1"}, {"g2", "p2", "k2"}, {"g3", "p3", "k3"},
    {"g4", "p4", "k4"}, {"p4", "0", "k5"},  {"g6", "p6", "k6"},
};

TEST(LinNet, TopologyOfBothInputs) {
  const Parts p = vkt::stockParts();
  for (double low : {0.0, 1.0}) {
    Setting s;
    s.inputLow = low;
    LinNet n = vkt::netLin(p, s, 48000, nullptr);
    EXPECT_EQ(n.nodeCount, low == 0 ? 45 : 44);
    EXPECT_EQ(int(n.nodes.size()), n.nodeCount);
    EXPECT_EQ(n.conductances.size(), 54u);
    EXPECT_EQ(n.capacitors.size(), 34u);
    EXPECT_EQ(n.transconductances.size(), 6u);
    EXPECT_EQ(idx(n, "in"), 0);
    EXPECT_EQ(idx(n, "t2p") >= 0, low == 0);
    EXPECT_EQ(n.nodes.count("0"), 0u);
    EXPECT_GE(idx(n, "rc0"), 0);
    EXPECT_GE(idx(n, "rc5"), 0);
    EXPECT_EQ(idx(n, "rc6"), -2);
    EXPECT_GE(idx(n, "W3"), 0);
    for (const auto& pr : vkt::MON) {
      EXPECT_GE(idx(n, pr.first.c_str()), 0);
      EXPECT_GE(idx(n, pr.second.c_str()), 0);
    }
    for (const auto& t : n.transconductances) EXPECT_GE(int(t[0]), 0);
    EXPECT_EQ(n.fs, 48000);
    if (low != 0) {
      // The LOW jack feeds "t2" through 1 mOhm; the V101A grid only sees its resistor to ground.
      EXPECT_DOUBLE_EQ(conductance(n, idx(n, "in"), idx(n, "t2")), 1000.0);
      EXPECT_DOUBLE_EQ(conductance(n, idx(n, "g1"), -1), 1.0 / p.rGrid1);
    }
  }
}

TEST(LinNet, CapacitorsAreTrapezoidalCompanions) {
  LinNet n = vkt::netLin(vkt::stockParts(), Setting(), 48000, nullptr);
  // After V101A's two interelectrode capacitances comes its 47 uF cathode bypass.
  const auto& c = n.capacitors[2];
  EXPECT_EQ(int(c[0]), idx(n, "k1"));
  EXPECT_EQ(int(c[1]), -1);
  EXPECT_NEAR(c[2], 4.512, 1e-12);
}

TEST(LinNet, FallbackTriodeLaw) {
  const Parts p = vkt::stockParts();
  LinNet n = vkt::netLin(p, Setting(), 48000, nullptr);
  // Plate resistance grows as the cube root of the current ratio; mu stays fixed.
  static const struct {
    double iq;
    double rpKilo;  // rounded figure of the stock fallback
  } CASES[6] = {{6.2e-4, 77.9}, {6.9e-4, 75.2}, {3.1e-4, 98.1},
                {1.1e-3, 64.3}, {1.5e-3, 58.0}, {1.18e-3, 62.9}};
  for (int s = 0; s < 6; ++s) {
    const double rp = 62500.0 * std::cbrt(0.0012 / CASES[s].iq);
    const int g = idx(n, STAGE_NODES[s].g);
    const int pl = STAGE_NODES[s].p[0] == '0' ? -1 : idx(n, STAGE_NODES[s].p);
    const int k = idx(n, STAGE_NODES[s].k);
    EXPECT_NEAR(1.0 / conductance(n, pl, k), rp, rp * 1e-12) << s;
    EXPECT_NEAR(rp / 1e3, CASES[s].rpKilo, 0.051) << s;
    const auto& t = n.transconductances[s];
    EXPECT_EQ(int(t[0]), g);
    EXPECT_EQ(int(t[1]), pl);
    EXPECT_EQ(int(t[2]), k);
    EXPECT_NEAR(t[3], 100.0 / rp, 1e-15) << s;
  }
}

TEST(LinNet, StageFiguresAreConsumedInOrder) {
  // The fallback values are zeroed: a network built from a list must not read them.
  Parts p = vkt::stockParts();
  p.muDefault = p.rpDefault = p.ipRef = p.cgkDefault = p.cgpDefault = 0;
  std::vector<TriSS> tss;
  for (int s = 0; s < 6; ++s)
    tss.push_back({1e-3 * (s + 1), 1e4 * (s + 2), 1e-12 * (s + 1), 2e-12 * (s + 1)});
  const double rate = 44100;
  LinNet n = vkt::netLin(p, Setting(), rate, &tss);
  for (int s = 0; s < 6; ++s) {
    const int g = idx(n, STAGE_NODES[s].g);
    const int pl = STAGE_NODES[s].p[0] == '0' ? -1 : idx(n, STAGE_NODES[s].p);
    const int k = idx(n, STAGE_NODES[s].k);
    EXPECT_DOUBLE_EQ(conductance(n, pl, k), 1.0 / tss[s].rp) << s;
    EXPECT_EQ(n.transconductances[s][3], tss[s].gm) << s;
    // Each triode adds Cgk then Cgp; find that pair by its nodes.
    int found = 0;
    for (size_t c = 0; c + 1 < n.capacitors.size(); ++c) {
      const auto& a = n.capacitors[c];
      const auto& b = n.capacitors[c + 1];
      if (int(a[0]) == g && int(a[1]) == k && int(b[0]) == g && int(b[1]) == pl) {
        EXPECT_DOUBLE_EQ(a[2], 2 * tss[s].cgk * rate);
        EXPECT_DOUBLE_EQ(b[2], 2 * tss[s].cgp * rate);
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << s;
  }
}

// Independent divider: source resistance and the coupling capacitor as a complex impedance.
double dividerGain(const Parts& p, double shunt) {
  const double rsrc = p.rSeries1 + 1.0 / (1.0 / 77.9e3 + 1.0 / 100e3);
  const std::complex<double> zc(0.0, -1.0 / (2 * M_PI * 1000.0 * p.cCouple1));
  const double reff = 1.0 / (1.0 / shunt + 1.0 / p.potVol1);
  return std::abs(reff / (rsrc + zc + reff));
}

TEST(LinNet, ChannelShuntBisection) {
  const Parts p = vkt::stockParts();
  const double ron = p.rShunt1 + p.rSwitch;
  EXPECT_EQ(vkt::channelShunt(p, 1.0), 1e12);
  EXPECT_EQ(vkt::channelShunt(p, 0.0), ron);
  EXPECT_EQ(vkt::channelShunt(p, 1.7), 1e12);
  EXPECT_EQ(vkt::channelShunt(p, -0.3), ron);
  // The Part's source resistance constant is 77.9k || 100k to the digits given; the divider
  // above rebuilds it, so allow for that rounding in the end gains.
  const double gOn = dividerGain(p, ron);
  const double gOff = dividerGain(p, 1e12);
  double lastR = ron;
  for (double ch : {0.05, 0.25, 0.5, 0.75, 0.95}) {
    const double r = vkt::channelShunt(p, ch);
    const double c = 1 - ch;
    const double target = std::exp(std::log(gOff) + c * (std::log(gOn) - std::log(gOff)));
    EXPECT_NEAR(std::log(dividerGain(p, r)), std::log(target), 1e-6) << ch;
    // Towards Preamp 1 the shunt grows.
    EXPECT_GT(r, lastR);
    EXPECT_LT(r, 1e12);
    lastR = r;
  }
  // Halfway the level is the geometric mean of the end levels.
  const double rHalf = vkt::channelShunt(p, 0.5);
  EXPECT_NEAR(dividerGain(p, rHalf), std::sqrt(gOn * gOff), 1e-6 * std::sqrt(gOn * gOff));

  Setting s;
  s.channel1 = 0.5;
  LinNet n = vkt::netLin(p, s, 48000, nullptr);
  EXPECT_DOUBLE_EQ(conductance(n, idx(n, "t1"), -1), 1.0 / rHalf);
}

TEST(LinNet, ChannelShuntResolution) {
  // Sixty halvings of the log interval leave the root at double resolution: the gain at the
  // result and one ulp of log R either side brackets the target.
  const Parts p = vkt::stockParts();
  const double x = -1.0 / (6283.185307179586 * p.cCouple1);
  const double rsrc = p.rSeries1 + 43788.645306351886;
  auto gain = [&](double r) {
    double reff = 1.0 / (1.0 / r + 1.0 / p.potVol1);
    return reff / std::hypot(rsrc + reff, x);
  };
  const double ron = p.rShunt1 + p.rSwitch;
  for (double ch : {0.1, 0.5, 0.9}) {
    const double c = 1 - ch;
    const double target = std::exp(std::log(gain(1e12)) + c * (std::log(gain(ron)) - std::log(gain(1e12))));
    const double r = vkt::channelShunt(p, ch);
    EXPECT_NEAR(gain(r) / target, 1.0, 1e-13) << ch;
  }
}

// One row per control: moving it from `lo` to `hi` changes the level at `hz` by at least
// `minDb` (signed: positive means the level must rise).
struct ToneCase {
  const char* name;
  double Setting::*field;
  double lo, hi;
  double hz;
  double minDb;
};
static const ToneCase TONE_CASES[] = {
    {"bass raises 100 Hz", &Setting::bass, 0.1, 0.9, 100, 1.0},
    {"treble raises 5 kHz", &Setting::treble, 0.1, 0.9, 5000, 3.0},
    {"treble leaves 100 Hz", &Setting::treble, 0.1, 0.9, 100, -3.0},
    {"middle raises 1 kHz", &Setting::middle, 0.1, 0.9, 1000, 3.0},
    {"mid boost lifts 500 Hz", &Setting::midBoost, 0.0, 1.0, 500, 3.0},
    {"bass boost lifts 100 Hz", &Setting::bassBoost, 0.0, 1.0, 100, 1.0},
    {"top boost lifts 5 kHz", &Setting::topBoost, 0.0, 1.0, 5000, 1.0},
    {"master raises 1 kHz", &Setting::master, 0.2, 0.8, 1000, 3.0},
};

double levelDb(const Setting& s, double hz) {
  LinNet n = vkt::netLin(vkt::stockParts(), s, 48000, nullptr);
  return 20 * std::log10(std::abs(vkt::responseAt(n, hz, "W3")));
}

TEST(LinNet, ToneControls) {
  for (const ToneCase& tc : TONE_CASES) {
    Setting s;
    s.treble = s.middle = s.bass = 0.5;
    s.*tc.field = tc.lo;
    const double a = levelDb(s, tc.hz);
    s.*tc.field = tc.hi;
    const double b = levelDb(s, tc.hz);
    if (tc.minDb > 0)
      EXPECT_GT(b - a, tc.minDb) << tc.name;
    else
      EXPECT_LT(std::fabs(b - a), -tc.minDb) << tc.name;
  }
}

#ifndef NDEBUG
TEST(LinNetDeathTest, InvariantsOfCallerData) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<TriSS> five(5, TriSS{1e-3, 1e5, 1e-12, 1e-12});
  EXPECT_DEATH(vkt::netLin(vkt::stockParts(), Setting(), 48000, &five), "");
  // An all-zero record would make the fallback law divide by zero.
  EXPECT_DEATH(vkt::netLin(Parts(), Setting(), 48000, nullptr), "");
}
#endif

}  // namespace
