// Tests of the state-space form and the complex response of the linear preamp: the per-sample
// recursion against the response at the prewarped frequency, analytic networks, and bad names.
#include "amp/linear/lin_sys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "amp/linear/lin_net.h"

namespace {

using cd = std::complex<double>;
using vkt::LinNet;
using vkt::LinSys;
using vkt::Parts;
using vkt::Setting;

// Runs the recursion on cos(w n) and returns the complex gain of the output and of each
// monitor row, measured over whole periods after the transients have died away.
struct Measured {
  cd out;
  std::vector<cd> mon;
};
Measured runSine(const LinSys& s, double hz, double fs, int settle, int periods) {
  const int n = s.nStates;
  const int per = int(std::lround(fs / hz));
  const double w = 2 * M_PI * hz / fs;
  std::vector<double> st(n, 0.0), v(n);
  Measured m{cd(0, 0), std::vector<cd>(s.mon.size(), cd(0, 0))};
  const int total = settle + periods * per;
  for (int t = 0; t < total; ++t) {
    // Phase from t modulo the period keeps the input exactly periodic.
    const double u = std::cos(w * double(t % per));
    double y = s.D * u;
    std::vector<double> mk(s.mon.size());
    for (size_t k = 0; k < s.mon.size(); ++k) mk[k] = s.monD[k] * u;
    for (int i = 0; i < n; ++i) {
      double acc = s.B[i] * u;
      for (int j = 0; j < n; ++j) acc += s.A[size_t(i) * n + j] * st[j];
      v[i] = acc;
      y += s.Cout[i] * st[i];
      for (size_t k = 0; k < s.mon.size(); ++k) mk[k] += s.mon[k][i] * st[i];
    }
    for (int i = 0; i < n; ++i) st[i] = s.twoG[i] * v[i] - st[i];
    if (t >= settle) {
      const cd e = std::exp(cd(0, -w * double(t % per)));
      m.out += y * e;
      for (size_t k = 0; k < mk.size(); ++k) m.mon[k] += mk[k] * e;
    }
  }
  const double scale = 2.0 / double(periods * per);
  m.out *= scale;
  for (auto& x : m.mon) x *= scale;
  return m;
}

struct RecursionCase {
  const char* name;
  void (*edit)(Setting&);
};
static const RecursionCase RECURSION_CASES[] = {
    {"stock", [](Setting&) {}},
    {"channel 2, mods", [](Setting& s) {
       s.channel1 = 0;
       s.bassMod = 1;
       s.late = 1;
       s.pre2Volume = 0.6;
     }},
    {"low input, boosts", [](Setting& s) {
       s.inputLow = 1;
       s.midBoost = 0.5;
       s.bassBoost = 1;
       s.topBoost = 1;
       s.treble = 0.3;
     }},
};

TEST(LinSys, RecursionMatchesResponseAtPrewarpedFrequency) {
  const double fs = 48000, hz = 1000;
  // The trapezoidal rule maps the analog frequency (fs/pi) tan(pi f/fs) onto f exactly.
  const double fa = fs / M_PI * std::tan(M_PI * hz / fs);
  for (const RecursionCase& rc : RECURSION_CASES) {
    Setting s;
    rc.edit(s);
    LinNet net = vkt::netLin(vkt::stockParts(), s, fs, nullptr);
    LinSys sys = net.compile("W3", vkt::MON);
    ASSERT_TRUE(sys.ok);
    ASSERT_EQ(sys.nStates, 34);
    Measured m = runSine(sys, hz, fs, 2 * 48000, 50);
    const cd h = vkt::responseAt(net, fa, "W3");
    EXPECT_LE(std::abs(m.out - h), 1e-9 * std::abs(h)) << rc.name << " output";
    for (size_t k = 0; k < vkt::MON.size(); ++k) {
      const cd hk = vkt::responseAt(net, fa, vkt::MON[k].first) -
                    vkt::responseAt(net, fa, vkt::MON[k].second);
      // With the LOW input the V101 stages carry no signal: both sides are then exactly 0.
      EXPECT_LE(std::abs(m.mon[k] - hk), 1e-9 * std::abs(hk)) << rc.name << " monitor " << k;
    }
  }
}

// Small networks with textbook responses, for both forms.
TEST(LinSys, AnalyticNetworks) {
  const double fs = 48000, r = 10e3, c = 47e-9;
  // RC low-pass: H(jw) = 1 / (1 + jwRC); trapezoidal: y[n] with a = 2RC fs obeys
  // (1 + a) y[n] + (1 - a) y[n-1] = x[n] + x[n-1].
  LinNet lp;
  lp.N("in");
  lp.R("in", "o", r);
  lp.C("o", "0", c, fs);
  for (double hz : {10.0, 1000.0, 15000.0}) {
    const cd h = vkt::responseAt(lp, hz, "o");
    const cd ref = 1.0 / cd(1.0, 2 * M_PI * hz * r * c);
    EXPECT_LT(std::abs(h - ref), 1e-12) << hz;
  }
  LinSys sys = lp.compile("o", {});
  ASSERT_TRUE(sys.ok);
  ASSERT_EQ(sys.nStates, 1);
  EXPECT_DOUBLE_EQ(sys.twoG[0], 4 * c * fs);
  const double a = 2 * r * c * fs;
  double s = 0, yPrev = 0, xPrev = 0;
  for (int t = 0; t < 200; ++t) {
    const double x = (t % 37 < 18) ? 1.0 : -0.5;
    const double v = sys.A[0] * s + sys.B[0] * x;
    const double y = sys.Cout[0] * s + sys.D * x;
    s = sys.twoG[0] * v - s;
    const double ref = (x + xPrev - (1 - a) * yPrev) / (1 + a);
    EXPECT_NEAR(y, ref, 1e-12) << t;
    yPrev = ref;
    xPrev = x;
  }

  // Common-cathode stage with an unbypassed cathode resistor:
  // gain = -mu RL / (rp + RL + (mu + 1) Rk), gm = mu / rp.
  const double mu = 100, rp = 62.5e3, rl = 100e3, rk = 1.5e3;
  LinNet cc;
  cc.N("in");
  cc.R("in", "g", 1e3);
  cc.R("g", "0", 1e6);
  cc.R("p", "k", rp);
  cc.transconductances.push_back({double(cc.N("g")), double(cc.N("p")), double(cc.N("k")), mu / rp});
  cc.R("p", "0", rl);
  cc.R("k", "0", rk);
  const double divider = 1e6 / (1e6 + 1e3);
  const double gain = -mu * rl / (rp + rl + (mu + 1) * rk) * divider;
  LinSys ccs = cc.compile("p", {{"g", "k"}});
  ASSERT_TRUE(ccs.ok);
  EXPECT_EQ(ccs.nStates, 0);
  EXPECT_TRUE(ccs.A.empty() && ccs.B.empty() && ccs.twoG.empty() && ccs.Cout.empty());
  ASSERT_EQ(ccs.mon.size(), 1u);
  EXPECT_TRUE(ccs.mon[0].empty());
  EXPECT_NEAR(ccs.D, gain, 1e-12 * std::fabs(gain));
  // Grid-cathode drive: the cathode follows the plate current through Rk.
  const double vk = -gain / rl * rk;
  EXPECT_NEAR(ccs.monD[0], divider - vk, 1e-12);
  EXPECT_NEAR(std::abs(vkt::responseAt(cc, 1234, "p") - gain), 0, 1e-12 * std::fabs(gain));
}

TEST(LinSys, PreampEdgeFigures) {
  const Parts p = vkt::stockParts();
  for (double low : {0.0, 1.0}) {
    Setting s;
    s.inputLow = low;
    LinNet net = vkt::netLin(p, s, 48000, nullptr);
    LinSys atIn = net.compile("in", vkt::MON);
    ASSERT_TRUE(atIn.ok);
    EXPECT_EQ(atIn.nStates, 34);
    EXPECT_EQ(atIn.D, 1.0);
    // The source holds "in" at 0 V in every capacitor column, up to rounding.
    for (double c : atIn.Cout) EXPECT_NEAR(c, 0.0, 1e-18);
    // The 47 uF V101A cathode bypass is the third capacitor.
    EXPECT_NEAR(atIn.twoG[2], 9.024, 1e-12);
    for (double hz : {20.0, 1000.0, 20000.0}) {
      const cd h = vkt::responseAt(net, hz, "in");
      EXPECT_NEAR(h.real(), 1.0, 1e-12);
      EXPECT_NEAR(h.imag(), 0.0, 1e-12);
    }
  }
}

TEST(LinSys, MissingNamesFailWithoutThrowing) {
  LinNet net = vkt::netLin(vkt::stockParts(), Setting(), 48000, nullptr);
  // The names the linear core uses are all present.
  EXPECT_TRUE(net.compile("W3", vkt::MON).ok);
  const vkt::NodePairs bad = {{"g1", "k1"}, {"g2", "kk2"}};
  struct Case {
    const char* out;
    const vkt::NodePairs* pairs;
  } cases[] = {{"W3", &bad}, {"0", &vkt::MON}, {"W33", &vkt::MON}};
  for (const Case& c : cases) {
    LinSys s;
    EXPECT_NO_THROW(s = net.compile(c.out, *c.pairs));
    EXPECT_FALSE(s.ok) << c.out;
    EXPECT_EQ(s.nStates, 0);
    EXPECT_TRUE(s.A.empty() && s.B.empty() && s.twoG.empty() && s.Cout.empty());
    EXPECT_EQ(s.D, 0.0);
    // One empty row per pair, so a runner indexing the monitors stays in bounds.
    ASSERT_EQ(s.mon.size(), c.pairs->size());
    ASSERT_EQ(s.monD.size(), c.pairs->size());
    for (size_t k = 0; k < s.mon.size(); ++k) {
      EXPECT_TRUE(s.mon[k].empty());
      EXPECT_EQ(s.monD[k], 0.0);
    }
  }
  for (const char* node : {"0", "nowhere", ""}) {
    cd h;
    EXPECT_NO_THROW(h = vkt::responseAt(net, 1000, node));
    EXPECT_FALSE(std::isfinite(h.real()) && std::isfinite(h.imag())) << node;
  }
  // A network without the input node cannot be driven.
  LinNet noInput;
  noInput.R("a", "0", 1e3);
  EXPECT_FALSE(noInput.compile("a", {}).ok);
  EXPECT_FALSE(std::isfinite(vkt::responseAt(noInput, 100, "a").real()));
}

TEST(LinSys, SingularNodalMatrixFailsTheBuild) {
  // "b" is joined to nothing: no pivot exists for its column.
  LinNet net;
  net.N("in");
  net.R("in", "a", 1e3);
  net.R("a", "0", 1e3);
  net.N("b");
  EXPECT_FALSE(net.compile("a", {}).ok);
}

TEST(LinSys, ZeroHertzIsNotAValidRequest) {
  // At 0 Hz the capacitively isolated tone-network nodes ("X", "Y", the Mid Boost branch) leave
  // the matrix singular. The coupling capacitors block DC, so a finite answer is 0; for some
  // Mid Boost values the pivot is exactly 0 and the answer is not finite, and is returned so.
  const Parts p = vkt::stockParts();
  int nonFinite = 0;
  for (int i = 0; i <= 40; ++i) {
    Setting s;
    s.midBoost = i * 0.025;
    LinNet net = vkt::netLin(p, s, 48000, nullptr);
    const cd h0 = vkt::responseAt(net, 0, "W3");
    if (std::isfinite(h0.real()) && std::isfinite(h0.imag()))
      EXPECT_EQ(std::abs(h0), 0.0) << s.midBoost;
    else
      ++nonFinite;
    // Every frequency a caller asks for (20 Hz upwards) is finite at the same setting.
    const cd h = vkt::responseAt(net, 20, "W3");
    EXPECT_TRUE(std::isfinite(h.real()) && std::isfinite(h.imag())) << s.midBoost;
  }
  EXPECT_GT(nonFinite, 0);
}

}  // namespace
