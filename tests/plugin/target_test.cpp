// The amp configuration built from the live parameters: defaults, the three pot laws, the
// rounding and threshold rules of switches and choices, and the fixed component values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "amp/records.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

namespace {

// Pot laws from their defining points: 0 at 0, 1 at 10, and 15 % or 10 % at mid-travel, as
// (b^(x/10) - 1) / (b - 1) with b = (1/m - 1)^2.
double logLaw(double mid, double x) {
  // Squaring a = 1/m - 1 makes b^(1/2) equal a, so at x = 5 the law gives (a - 1)/(a^2 - 1) = 1/(a
  // + 1) = m; for m = 0.15, a ≈ 5.667, b ≈ 32.1 and (5.667 - 1)/(32.1 - 1) ≈ 0.15.
  const double b = (1 / mid - 1) * (1 / mid - 1);
  return (std::pow(b, x / 10) - 1) / (b - 1);
}

// A Plugin built with no host holds the default parameters; the log-law knobs are compared with
// the formula within 1e-15 because pow and the plug-in's arithmetic may differ in the last bits.
TEST(TargetTest, DefaultsGiveTheStockSetting) {
  const Plugin p;
  const vkt::Target t = p.target();
  const vkt::Setting& s = t.setting;
  EXPECT_NEAR(s.pre1Volume, logLaw(0.15, 5.5), 1e-15);
  EXPECT_NEAR(s.pre2Volume, logLaw(0.15, 5.5), 1e-15);
  EXPECT_NEAR(s.pre1Level, logLaw(0.15, 5.5), 1e-15);
  EXPECT_NEAR(s.treble, logLaw(0.15, 8), 1e-15);
  EXPECT_NEAR(s.bass, logLaw(0.15, 8), 1e-15);
  EXPECT_NEAR(s.master, logLaw(0.15, 8), 1e-15);
  // Middle and presence are read linearly, so they equal a tenth of their knob position instead of
  // a point on a log law.
  EXPECT_DOUBLE_EQ(s.middle, 0.15);
  EXPECT_DOUBLE_EQ(s.presence, 0.15);
  EXPECT_EQ(s.midBoost, 1.0);
  EXPECT_EQ(s.topBoost, 1.0);
  EXPECT_EQ(s.bassBoost, 1.0);
  EXPECT_EQ(s.channel1, 1.0);
  EXPECT_EQ(s.inputLow, 0.0);
  EXPECT_EQ(s.soft, 1.0);
  EXPECT_EQ(s.bassMod, 1.0);
  EXPECT_EQ(s.late, 0.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.tubeChoice[k], 3);
  EXPECT_TRUE(t.tapAmp);
  EXPECT_EQ(t.taper, 0);
  EXPECT_DOUBLE_EQ(t.inputVolts, 0.1);
  EXPECT_TRUE(t.distortion);
  EXPECT_EQ(t.oversampling, 2);
  EXPECT_FALSE(t.speaker);
  EXPECT_DOUBLE_EQ(t.mismatch, 0.08);
  EXPECT_FALSE(t.eco);
  EXPECT_EQ(t.reverbLevel, 0.0);
  EXPECT_FALSE(t.tankLinear);
  EXPECT_EQ(t.tankStrength, 5.0);
}

TEST(TargetTest, LawsMeetTheirDefiningPoints) {
  struct Case {
    double taper;
    double mid;  // value at x = 5
  };
  // The taper acts as if rounded to the nearest whole step and clamped to 0..2: -3 and 0.49 pick
  // the 15 % law, 1 and 1.4 the 10 % law, and 1.6, 2 and 7 the linear law, whose mid-travel value
  // is 0.5.
  const Case CASES[] = {{0, 0.15}, {-3, 0.15}, {0.49, 0.15}, {1, 0.1}, {1.4, 0.1},
                        {2, 0.5},  {1.6, 0.5}, {7, 0.5}};
  // The knobs that follow the taper.
  const Param KNOBS[] = {Param::Pre1Volume, Param::Pre2Volume, Param::Pre1Level,
                         Param::Treble,     Param::Bass,       Param::Master};
  for (const Case& c : CASES) {
    Plugin p;
    p.params[Param::Taper] = c.taper;
    for (Param knob : KNOBS) p.params[knob] = 0;
    // Both ends hold for every law, so 0 and 10 are checked before the mid-travel point that tells
    // the laws apart.
    EXPECT_NEAR(p.target().setting.pre1Volume, 0, 1e-15);
    p.params[Param::Pre1Volume] = 10;
    EXPECT_NEAR(p.target().setting.pre1Volume, 1, 1e-15);
    for (Param knob : KNOBS) p.params[knob] = 5;
    const vkt::Target t = p.target();
    for (double v : {t.setting.pre1Volume, t.setting.pre2Volume, t.setting.pre1Level,
                     t.setting.treble, t.setting.bass, t.setting.master})
      EXPECT_NEAR(v, c.mid, 1e-15) << c.taper;
    // Middle and presence stay linear whatever the taper.
    p.params[Param::Middle] = 5;
    p.params[Param::Presence] = 5;
    EXPECT_DOUBLE_EQ(p.target().setting.middle, 0.5);
    EXPECT_DOUBLE_EQ(p.target().setting.presence, 0.5);
    EXPECT_EQ(p.target().taper, c.mid == 0.15 ? 0 : (c.mid == 0.1 ? 1 : 2));
  }
}

TEST(TargetTest, SwitchesChoicesAndOptionsAtTheirEdges) {
  struct Case {
    Param id;
    double value;
    // Reads the member under test as a double.
    double (*get)(const vkt::Target&);
    double expected;
  };
  // Capture-free lambdas convert to the plain function pointer in Case, so one table can read
  // members of different types.
  auto os = [](const vkt::Target& t) { return double(t.oversampling); };
  auto tube0 = [](const vkt::Target& t) { return double(t.setting.tubeChoice[0]); };
  auto tube2 = [](const vkt::Target& t) { return double(t.setting.tubeChoice[2]); };
  auto ch = [](const vkt::Target& t) { return t.setting.channel1; };
  auto low = [](const vkt::Target& t) { return t.setting.inputLow; };
  auto tap = [](const vkt::Target& t) { return double(t.tapAmp); };
  auto dist = [](const vkt::Target& t) { return double(t.distortion); };
  auto late = [](const vkt::Target& t) { return t.setting.late; };
  auto lin = [](const vkt::Target& t) { return double(t.tankLinear); };
  auto strength = [](const vkt::Target& t) { return t.tankStrength; };
  auto volts = [](const vkt::Target& t) { return t.inputVolts; };
  auto mis = [](const vkt::Target& t) { return t.mismatch; };
  auto rev = [](const vkt::Target& t) { return t.reverbLevel; };
  auto eco = [](const vkt::Target& t) { return double(t.eco); };
  auto spk = [](const vkt::Target& t) { return double(t.speaker); };
  // Oversampling and the tube choices round to their nearest step, with one half rounding up, and
  // the tubes clamp to 0..4. Channel 1 holds only below one half, while the jack and signal tap
  // turn on only strictly above it and distortion is off at exactly one half. A tank nonlinearity
  // of exactly 0 gives a linear tank of strength 0. Instrument level 1..5000 gives 0.001..5 V,
  // mismatch 10 gives 0.1 and reverb 10 gives 1.
  const Case CASES[] = {
      {Param::Oversampling, 1.4, os, 2},
      {Param::Oversampling, 1.6, os, 4},
      {Param::Oversampling, 0.4, os, 1},
      {Param::Oversampling, 0.5, os, 2},
      {Param::Oversampling, 0, os, 1},
      {Param::Oversampling, 2, os, 4},
      {Param::TubeV101, 4.6, tube0, 4},
      {Param::TubeV101, -0.4, tube0, 0},
      {Param::TubeV101, 9, tube0, 4},
      {Param::TubeV103, 2.5, tube2, 3},
      {Param::TubeV103, 1.49, tube2, 1},
      {Param::Channel, 0.5, ch, 0},
      {Param::Channel, 0.49, ch, 1},
      {Param::InputJack, 0.5, low, 0},
      {Param::InputJack, 0.51, low, 1},
      {Param::SignalTap, 0.5, tap, 0},
      {Param::SignalTap, 0.5001, tap, 1},
      {Param::Distortion, 0.5, dist, 0},
      {Param::Late, 1, late, 1},
      {Param::TankNonlinearity, 0, lin, 1},
      {Param::TankNonlinearity, 0, strength, 0},
      {Param::TankNonlinearity, 0.01, lin, 0},
      {Param::TankNonlinearity, 7.5, strength, 7.5},
      {Param::InstrumentLevel, 1, volts, 0.001},
      {Param::InstrumentLevel, 5000, volts, 5},
      {Param::Mismatch, 10, mis, 0.1},
      {Param::Reverb, 10, rev, 1},
      {Param::Eco, 1, eco, 1},
      {Param::Speaker, 1, spk, 1},
  };
  // A fresh Plugin for each case leaves every other parameter at its default, so only the value
  // under test moves the result.
  for (const Case& c : CASES) {
    Plugin p;
    p.params[c.id] = c.value;
    EXPECT_DOUBLE_EQ(c.get(p.target()), c.expected)
        << "param " << paramId(c.id) << " = " << c.value;
  }
}

TEST(TargetTest, PartsAreTheStockValuesByteForByte) {
  Plugin p;
  const vkt::Parts stock = vkt::stockParts();
  const vkt::Target a = p.target();
  // Every parameter is set alternately to 1 and 0, yet the parts must still match the stock ones
  // byte for byte.
  for (int i = 0; i < NPARAMS; ++i) p.params[i] = i % 2 ? 0.0 : 1.0;
  const vkt::Target b = p.target();
  EXPECT_EQ(std::memcmp(&a.parts, &stock, sizeof stock), 0);
  EXPECT_EQ(std::memcmp(&b.parts, &stock, sizeof stock), 0);
  // Two entries are also checked by number, so a change inside stockParts itself would still show.
  EXPECT_EQ(a.parts.rLate, 2.2e6);
  EXPECT_EQ(a.parts.cPresence, 100 * 1e-9);
}

}  // namespace
