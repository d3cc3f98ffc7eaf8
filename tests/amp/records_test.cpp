// Amp model records: defaults of the three records and the byte-level identity of stock values
// that comparisons and cache keys depend on.
#include "amp/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "amp/preamp/sections.h"

namespace {

TEST(Records, DefaultTargetHoldsZeroPartsAndTheDocumentedDefaults) {
  const vkt::Target t;
  // Parts is read as 47 consecutive doubles. A default Target holds all of them at zero, and the
  // stock values come only from stockParts.
  const double* p = reinterpret_cast<const double*>(&t.parts);
  for (int k = 0; k < 47; ++k) EXPECT_EQ(p[k], 0.0) << "member " << k;
  const vkt::Setting& s = t.setting;
  for (double v : {s.pre1Volume, s.pre2Volume, s.treble, s.middle, s.bass, s.pre1Level, s.channel1})
    EXPECT_EQ(v, 1.0);
  EXPECT_EQ(s.master, 0.5);
  EXPECT_EQ(s.presence, 0.15);
  for (double v : {s.midBoost, s.topBoost, s.bassBoost, s.inputLow, s.soft, s.bassMod, s.late})
    EXPECT_EQ(v, 0.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.tubeChoice[k], 0);
  EXPECT_FALSE(t.tapAmp);
  EXPECT_EQ(t.taper, 0);
  // The default Target's other members are checked exactly: the input level 0.1, oversampling 2,
  // tank strength 5, and the flags and the remaining numbers off or zero.
  EXPECT_EQ(t.inputVolts, 0.1);
  EXPECT_FALSE(t.distortion);
  EXPECT_EQ(t.oversampling, 2);
  EXPECT_FALSE(t.speaker);
  EXPECT_EQ(t.mismatch, 0.0);
  EXPECT_FALSE(t.eco);
  EXPECT_EQ(t.reverbLevel, 0.0);
  EXPECT_FALSE(t.tankLinear);
  EXPECT_EQ(t.tankStrength, 5.0);
}

// The stored doubles are the products number x unit, not the nearest double to the decimal.
TEST(Records, StockCapacitancesAreUnitProducts) {
  const vkt::Parts p = vkt::stockParts();
  EXPECT_EQ(p.cCouple1, 2.2000000000000002e-08);
  EXPECT_EQ(p.cBypass2, 6.800000000000001e-07);
  EXPECT_EQ(p.cBoostQ, 1.5000000000000002e-08);
  EXPECT_NE(p.cCouple1, 2.2e-08);
  EXPECT_EQ(p.rLate, 2.2e6);
  EXPECT_EQ(p.spare, 0.45);
  EXPECT_EQ(p.ipRef, 0.0012);
}

TEST(Records, StockPartsCompareByteForByteAndAnyMemberChangeShows) {
  const vkt::Parts a = vkt::stockParts();
  const vkt::Parts b = vkt::stockParts();
  // memcmp covers every byte of the record, so two stockParts calls must fill every byte
  // identically.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  for (int k = 0; k < 47; ++k) {
    vkt::Parts c = a;
    double* m = reinterpret_cast<double*>(&c) + k;
    *m = *m == 0 ? -0.0 : *m * 1.5;
    EXPECT_NE(std::memcmp(&a, &c, sizeof a), 0) << "member " << k;
  }
}

TEST(Records, LateResistorOfZeroBuildsTheSameNetlistsAsItsStockValue) {
  vkt::Parts zero = vkt::stockParts();
  zero.rLate = 0;
  // rLate = 0 gives netlists identical to the stock 2.2 MOhm at every tested late value, with the
  // switch off (0.0), halfway (0.5) or fully on (1.0).
  for (double late : {0.0, 0.5, 1.0}) {
    vkt::Setting s;
    s.late = late;
    const auto a = vkt::defs(vkt::stockParts(), s);
    const auto b = vkt::defs(zero, s);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(a[k].conductances, b[k].conductances) << "late " << late << " section " << k;
      EXPECT_EQ(a[k].capacitors, b[k].capacitors);
    }
  }
}

}  // namespace
