// Tests of the small-signal operating point: derivatives against finite differences of the
// valve law, the bias on each stage's load line, cut-off stages, and the linear network built
// from the figures against the nonlinear preamp at a small signal level.
#include "amp/linear/small_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "amp/linear/lin_net.h"
#include "amp/preamp/amp.h"

namespace {

using vkt::Parts;
using vkt::Setting;
using vkt::TriSS;

// The local preamp at rest, set up as the small-signal analysis sets up its own.
vkt::Amp restingAmp(const Setting& s) {
  vkt::Amp a(1, 48000);
  a.inputLow = s.inputLow > 0.5;
  a.init(vkt::stockParts(), s);
  return a;
}

// Grid-cathode and plate-cathode voltage of each stage, the rail and plate-load current of its
// plate, and its cathode resistor with the cathode voltage.
struct StageBias {
  int bottle;
  double vgk, vpk;
  double vPlate, rail;  // rail < 0: plate on the rail itself (cathode follower)
  double vCathode, rCathode;
};
std::vector<StageBias> biasOf(const vkt::Amp& a) {
  const auto &d0 = a.dc[0].v, &d1 = a.dc[1].v, &d2 = a.dc[2].v, &d3 = a.dc[3].v, &d4 = a.dc[4].v;
  return {
      {0, d0[0] - d1[1], d1[0] - d1[1], d1[0], 240, d1[1], 2.7e3},   // V101A
      {0, d1[2] - d2[1], d2[0] - d2[1], d2[0], 252, d2[1], 2.7e3},   // V101B
      {1, d2[2] - d3[1], d3[0] - d3[1], d3[0], 252, d3[1], 10e3},    // V102A
      {1, d3[2] - d4[1], d4[0] - d4[1], d4[0], 260, d4[1], 820},     // V102B
      {2, d4[0] - d4[2], 260 - d4[2], 260, -1, d4[2], 100e3},        // V103A
      {2, d4[3] - d4[5], d4[4] - d4[5], d4[4], 260, d4[5], 820},     // V103B
  };
}

static const int VALVE_SETS[][3] = {{0, 0, 0}, {1, 2, 4}, {3, 1, 2}, {4, 3, 0}};

TEST(SmallSignal, FiguresMatchFiniteDifferencesAtTheBias) {
  for (const auto& vs : VALVE_SETS) {
    Setting s;
    for (int b = 0; b < 3; ++b) s.tubeChoice[b] = vs[b];
    const std::vector<TriSS> tss = vkt::smallSignal(vkt::stockParts(), s, 48000);
    ASSERT_EQ(tss.size(), 6u);
    const vkt::Amp a = restingAmp(s);
    const std::vector<StageBias> bias = biasOf(a);
    for (int k = 0; k < 6; ++k) {
      const StageBias& b = bias[k];
      const vkt::Tube& r = vkt::tubeOf(vs[b.bottle]);
      auto ip = [&](double vgk, double vpk) {
        double o[3];
        r.tube(vgk, vpk, o);
        return o[0];
      };
      const double h = 1e-3;
      const double gm = (ip(b.vgk + h, b.vpk) - ip(b.vgk - h, b.vpk)) / (2 * h);
      const double gp = (ip(b.vgk, b.vpk + h) - ip(b.vgk, b.vpk - h)) / (2 * h);
      const char* where = vkt::TUBE_MODELS[vs[b.bottle]].name;
      EXPECT_NEAR(tss[k].gm, gm, 1e-6 * gm) << where << " stage " << k;
      EXPECT_NEAR(tss[k].rp, 1 / gp, 1e-6 / gp) << where << " stage " << k;
      EXPECT_EQ(tss[k].cgk, vkt::TUBE_MODELS[vs[b.bottle]].cgk);
      EXPECT_EQ(tss[k].cgp, vkt::TUBE_MODELS[vs[b.bottle]].cgp);

      // The bias itself sits on the stage's own load line: the law's plate current is the
      // current through the plate load and, grid current aside, through the cathode resistor.
      const double i = ip(b.vgk, b.vpk);
      EXPECT_GT(i, 1e-5) << where << " stage " << k;
      EXPECT_NEAR(b.vCathode / b.rCathode, i, 1e-3 * i) << where << " stage " << k;
      if (b.rail > 0) {
        EXPECT_NEAR((b.rail - b.vPlate) / 100e3, i, 1e-3 * i) << where << " stage " << k;
      }
    }
  }
}

TEST(SmallSignal, StockValvesAndOutOfRangeIndices) {
  for (int idx : {0, 7, -1}) {
    Setting s;
    for (int& t : s.tubeChoice) t = idx;
    const std::vector<TriSS> tss = vkt::smallSignal(vkt::stockParts(), s, 96000);
    ASSERT_EQ(tss.size(), 6u);
    for (const TriSS& t : tss) {
      EXPECT_EQ(t.cgk, 1.6e-12);
      EXPECT_EQ(t.cgp, 1.7e-12);
      EXPECT_GT(t.gm, 0);
      EXPECT_GT(t.rp, 1e4);
      EXPECT_LT(t.rp, 1e6);
    }
  }
}

TEST(SmallSignal, CutOffStage) {
  static const struct {
    int record;
    double vgk, vpk;
  } CASES[] = {
      {1, -1.0, 1e-6},  // Koren law without plate voltage
      {2, -1.0, 0.0},
      {4, -400, 100},   // grid so far negative that the Koren current underflows to 0
      {1, -400, 100},
  };
  for (const auto& c : CASES) {
    const vkt::Tube& r = vkt::tubeOf(c.record);
    const TriSS t = vkt::stageSS(r, vkt::TUBE_MODELS[r.index], c.vgk, c.vpk);
    EXPECT_EQ(t.gm, 0.0) << c.record << " " << c.vgk << " " << c.vpk;
    EXPECT_EQ(t.rp, 1e12) << c.record << " " << c.vgk << " " << c.vpk;
  }
  // The Dempwolf law never reaches zero, but its slope falls below the floor.
  const vkt::Tube& d = vkt::tubeOf(0);
  EXPECT_EQ(vkt::stageSS(d, vkt::TUBE_MODELS[0], -100, 100).rp, 1e12);
}

TEST(SmallSignal, MidBoostLeavesTheOperatingPoint) {
  // The Mid Boost is a series RC: no DC path changes, so no figure may move. Intermediate
  // values (0.075 among them) once left the tone-network island singular in the DC solve.
  Setting s0;
  const std::vector<TriSS> ref = vkt::smallSignal(vkt::stockParts(), s0, 48000);
  std::vector<double> values = {0.075};
  for (int i = 0; i <= 40; ++i) values.push_back(i * 0.025);
  for (double mb : values) {
    Setting s;
    s.midBoost = mb;
    const std::vector<TriSS> tss = vkt::smallSignal(vkt::stockParts(), s, 48000);
    ASSERT_EQ(tss.size(), 6u);
    for (int k = 0; k < 6; ++k) {
      ASSERT_TRUE(std::isfinite(tss[k].gm) && std::isfinite(tss[k].rp)) << mb << " " << k;
      EXPECT_NEAR(tss[k].gm, ref[k].gm, 1e-9 * ref[k].gm) << mb << " " << k;
      EXPECT_NEAR(tss[k].rp, ref[k].rp, 1e-9 * ref[k].rp) << mb << " " << k;
    }
  }
}

// Gain of the nonlinear preamp for a sine of `volts` at `hz`: the complex amplitude of the
// output over whole periods, after the start-up transient.
double nonlinearGain(const Setting& s, double hz, double volts) {
  vkt::Amp a = restingAmp(s);
  const int per = int(std::lround(48000 / hz));
  const double w = 2 * M_PI / per;
  const int settle = 24000, n = 10 * per;
  std::complex<double> acc(0, 0);
  for (int t = 0; t < settle + n; ++t) {
    const double y = a.subSample(volts * std::sin(w * (t % per)));
    if (t >= settle) acc += y * std::exp(std::complex<double>(0, -w * (t % per)));
  }
  return 2 * std::abs(acc) / n / volts;
}

TEST(SmallSignal, LinearNetworkMatchesNonlinearPreampAtSmallLevel) {
  // Volumes low enough that 1 mV stays far from clipping; at full volume a 10 uV signal.
  static const struct {
    const char* name;
    void (*edit)(Setting&);
    double volts;
  } CASES[] = {
      {"channel 1, Volume 0.05", [](Setting& s) { s.pre1Volume = 0.05; }, 1e-3},
      {"channel 2, Volume 0.1", [](Setting& s) {
         s.channel1 = 0;
         s.pre2Volume = 0.1;
       }, 1e-3},
      {"LOW input, Volume 0.1, 12AT7 in V102", [](Setting& s) {
         s.inputLow = 1;
         s.pre2Volume = 0.1;
         s.tubeChoice[1] = 1;
       }, 1e-3},
      {"full volume", [](Setting&) {}, 1e-5},
  };
  const Parts p = vkt::stockParts();
  for (const auto& c : CASES) {
    Setting s;
    c.edit(s);
    const std::vector<TriSS> tss = vkt::smallSignal(p, s, 48000);
    const vkt::LinNet atBias = vkt::netLin(p, s, 48000, &tss);
    const vkt::LinNet fallback = vkt::netLin(p, s, 48000, nullptr);
    for (double hz : {100.0, 1000.0}) {
      // Both preamps are trapezoidal at 48 kHz: compare at the prewarped frequency.
      const double fa = 48000 / M_PI * std::tan(M_PI * hz / 48000);
      const double nl = nonlinearGain(s, hz, c.volts);
      const double lin = std::abs(vkt::responseAt(atBias, fa, "W3"));
      EXPECT_NEAR(20 * std::log10(nl / lin), 0.0, 0.5) << c.name << " " << hz << " Hz";
      // The fixed fallback law is not taken at the bias; it stays within a couple of dB.
      if (s.tubeChoice[1] == 0) {
        const double fb = std::abs(vkt::responseAt(fallback, fa, "W3"));
        EXPECT_NEAR(20 * std::log10(nl / fb), 0.0, 2.5) << c.name << " " << hz << " Hz";
      }
    }
  }
}

}  // namespace
