// The response-curve worker without the power amp: frequency grid, speaker factor against its
// complex transfer function, the speaker's share of a curve, the stock reference setting, and
// curves that follow the tone controls.
#include "editor/curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "editor/gui.h"
#include "plugin/plugin.h"

namespace {

using vktgui::CURVE_POINTS;
using vktgui::curveFreq;

// The loudspeaker as a complex transfer function: a vented box (fourth-order high-pass from
// the driver resonance and the port tuning, coupled by the compliance ratio), the voice coil's
// inductance against its resistance, and a second-order low-pass.
double speakerOracle(double f) {
  const std::complex<double> s(0, 2 * M_PI * f);
  const double ts = 1 / (2 * M_PI * 34.2), tb = 1 / (2 * M_PI * 50);
  const double qts = 0.34, qb = 7, alpha = 336.0 / 78;
  const std::complex<double> den =
      (1.0 + s * ts / qts + s * s * ts * ts) * (1.0 + s * tb / qb + s * s * tb * tb) +
      alpha * s * s * tb * tb;
  const std::complex<double> box = s * s * s * s * ts * ts * tb * tb / den;
  const std::complex<double> coil = 1.0 / (1.0 + s * 3.3e-4 / 6.15);
  const double w0 = 2 * M_PI * 4000;
  const std::complex<double> lp = w0 * w0 / (w0 * w0 + s * s + s * w0 / 0.7);
  return std::abs(box * coil * lp);
}

TEST(Curve, FrequencyGrid) {
  EXPECT_EQ(curveFreq(0), 20.0);
  EXPECT_EQ(curveFreq(119), 20000.0);
  EXPECT_LT(curveFreq(67), 1000.0);
  EXPECT_GT(curveFreq(68), 1000.0);
  for (int k = 1; k < CURVE_POINTS; ++k)
    EXPECT_NEAR(curveFreq(k) / curveFreq(k - 1), std::pow(1000.0, 1.0 / 119), 1e-12);
}

TEST(Curve, SpeakerFactorIsTheVentedBoxResponse) {
  for (double f : {10.0, 20.0, 34.2, 41.2, 50.0, 100.0, 1000.0, 4000.0, 12000.0, 20000.0})
    EXPECT_NEAR(vktgui::speakerFactor(f) / speakerOracle(f), 1.0, 1e-12) << f;
  EXPECT_NEAR(vktgui::speakerFactor(1000), 0.9479718915774841, 1e-15);
  // Fourth-order roll-off far below the tuning: 24 dB per octave.
  EXPECT_NEAR(20 * std::log10(vktgui::speakerFactor(2) / vktgui::speakerFactor(1)), 24.08, 0.05);
}

struct CurveTest : ::testing::Test {
  Plugin* p = nullptr;
  vktgui::CurveEnv env;
  void SetUp() override {
    p = new Plugin(nullptr);
    env.plugin = p;
    env.rate = 48000;
  }
  void TearDown() override { delete p; }
  static vkt::Setting stockSetting() {
    vkt::Target t;
    t.setting.channel1 = 1;
    return vktgui::referenceSetting(t);
  }
};

TEST_F(CurveTest, PreampCurveShapeWithoutPowerAmp) {
  std::vector<double> c{1, 2, 3};
  vktgui::responseCurve(env, vkt::stockParts(), stockSetting(), false, c);
  ASSERT_EQ(c.size(), 120u);
  for (int k = 0; k < CURVE_POINTS; ++k) {
    EXPECT_TRUE(std::isfinite(c[k])) << k;
    EXPECT_GE(c[k], -240.0) << k;
    EXPECT_NE(c[k], 0.0) << k;
  }
  // Relative to 1 kHz: the neighbours of 1 kHz are close to 0 dB.
  EXPECT_LT(std::fabs(c[67]), 0.5);
  EXPECT_LT(std::fabs(c[68]), 0.5);
  // No power amp: no job, no cache traffic.
  EXPECT_FALSE(p->curveBusy.load());
  EXPECT_FALSE(p->mainSide.curveThread.joinable());
}

TEST_F(CurveTest, SpeakerAddsItsOwnResponseRelativeToOneKilohertz) {
  std::vector<double> off, on;
  vktgui::responseCurve(env, vkt::stockParts(), stockSetting(), false, off);
  env.speaker = true;
  vktgui::responseCurve(env, vkt::stockParts(), stockSetting(), false, on);
  for (int k = 0; k < CURVE_POINTS; ++k) {
    const double want = 20 * std::log10(speakerOracle(curveFreq(k)) / speakerOracle(1000));
    EXPECT_NEAR(on[k] - off[k], want, 1e-9) << k;
  }
}

TEST_F(CurveTest, ToneControlsMoveTheirBands) {
  std::vector<double> lowBass, highBass, lowTreble, highTreble;
  vkt::Setting s = stockSetting();
  s.bass = 0.02;
  vktgui::responseCurve(env, vkt::stockParts(), s, false, lowBass);
  s.bass = 0.98;
  vktgui::responseCurve(env, vkt::stockParts(), s, false, highBass);
  s = stockSetting();
  s.treble = 0.02;
  vktgui::responseCurve(env, vkt::stockParts(), s, false, lowTreble);
  s.treble = 0.98;
  vktgui::responseCurve(env, vkt::stockParts(), s, false, highTreble);
  // Points near 60 Hz and near 6 kHz.
  EXPECT_GT(highBass[20] - lowBass[20], 3.0);
  EXPECT_GT(highTreble[102] - lowTreble[102], 3.0);
}

TEST_F(CurveTest, ReferenceSettingIsTheStockAmpAtMidTravel) {
  for (int taper = 0; taper < 3; ++taper) {
    // The shell's own mapping of knob position 5 through the taper is the oracle.
    for (int id : {2, 3, 4, 5, 6, 7, 8, 19}) p->params[id].store(5);
    p->params[14].store(taper);
    p->params[0].store(1);  // low input
    p->params[1].store(1);  // Preamp 2
    for (int id : {9, 10, 11, 12, 24, 25}) p->params[id].store(1);
    for (int id : {20, 21, 22}) p->params[id].store(3);
    const vkt::Target t = p->target();
    const vkt::Setting r = vktgui::referenceSetting(t);
    EXPECT_EQ(r.pre1Volume, t.setting.pre1Volume) << taper;
    EXPECT_EQ(r.pre2Volume, t.setting.pre2Volume) << taper;
    EXPECT_EQ(r.treble, t.setting.treble) << taper;
    EXPECT_EQ(r.bass, t.setting.bass) << taper;
    EXPECT_EQ(r.master, t.setting.master) << taper;
    EXPECT_EQ(r.pre1Level, t.setting.pre1Level) << taper;
    EXPECT_EQ(r.middle, 0.5);
    EXPECT_EQ(r.presence, 0.5);
    EXPECT_EQ(r.midBoost + r.topBoost + r.bassBoost + r.soft + r.bassMod + r.late, 0);
    EXPECT_EQ(r.channel1, t.setting.channel1);
    EXPECT_EQ(r.inputLow, t.setting.inputLow);
    EXPECT_EQ(r.tubeChoice[0] + r.tubeChoice[1] + r.tubeChoice[2], 0);
  }
}

TEST_F(CurveTest, CurvesCallbackWithoutPowerAmpTap) {
  p->params[13].store(0);
  for (int id : {20, 21, 22}) p->params[id].store(0);
  std::vector<double> cur, ref;
  vktgui::curves(p, cur, ref);
  ASSERT_EQ(cur.size(), 120u);
  ASSERT_EQ(ref.size(), 120u);
  EXPECT_FALSE(p->curveBusy.load());
  // Current setting with every control at the reference values gives the reference itself.
  for (int id : {2, 3, 4, 5, 6, 7, 8, 19}) p->params[id].store(5);
  for (int id : {9, 10, 11, 12, 24, 25}) p->params[id].store(0);
  vktgui::curves(p, cur, ref);
  for (int k = 0; k < CURVE_POINTS; ++k) EXPECT_EQ(cur[k], ref[k]) << k;
}

}  // namespace
