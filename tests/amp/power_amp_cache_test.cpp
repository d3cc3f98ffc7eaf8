// Settled power-amp cache and holder: key bytes, fall-back, eviction, runs that must not be
// cached, and a holder that starts unsettled and adopts the settled state by look-up alone.
#include "amp/power_amp/cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// At this rate the settling run is 4800 samples, which is 0.6 s.
const double RATE = 8000;  // short settling runs: 4800 samples

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The emptiness check skips memcmp for empty vectors, whose data pointers may be null.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

class PowerAmpCache : public ::testing::Test {
 protected:
  // The settled-state cache and the busy set are static and shared by every test, so both are
  // cleared under the PaDk mutex before each one.
  void SetUp() override {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    vkt::PaDk::cache().clear();
    vkt::PaDk::busy().clear();
  }
  static std::size_t cached() {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    return vkt::PaDk::cache().size();
  }
  static bool busyEmpty() {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    return vkt::PaDk::busy().empty();
  }
};

TEST_F(PowerAmpCache, KeyBytes) {
  const vpa::Vals v = vpa::stockVals(0);
  const std::string k = vkt::PaDk::keyOf(48000, v);
  // The key is 108 bytes: 80 bytes of Vals, then two doubles at offsets 80 and 88 that read back
  // as presence 0.5 and mismatch 0, then the rate text from byte 96. The first pair below shows
  // the presence in Vals does not change the key.
  ASSERT_EQ(k.size(), 108u);
  EXPECT_EQ(k.substr(96), "48000.000000");
  EXPECT_EQ(std::memcmp(k.data(), &v, 80), 0);
  double presence, mismatch;
  std::memcpy(&presence, k.data() + 80, 8);
  std::memcpy(&mismatch, k.data() + 88, 8);
  EXPECT_EQ(presence, 0.5);
  EXPECT_EQ(mismatch, 0.0);

  struct Pair {
    const char* what;
    vpa::Vals a, b;
    double rateA, rateB;
    bool equal;
  };
  vpa::Vals p1 = v, p2 = v, plus = v, minus = v, m = v;
  p1.presence = 0.1;
  p2.presence = std::numeric_limits<double>::quiet_NaN();
  plus.mismatch = 0.0;
  minus.mismatch = -0.0;
  m.mismatch = 1e-300;
  // Mismatch is keyed by its bytes, so +0 and -0 differ and even 1e-300 differs from 0. Rates are
  // keyed from their six-decimal text, so 44100 and 44100.5 differ.
  const Pair PAIRS[] = {
      {"presence is ignored", p1, p2, 48000, 48000, true},
      {"+0 and -0 mismatch differ", plus, minus, 48000, 48000, false},
      {"the tiniest mismatch differs", plus, m, 48000, 48000, false},
      {"rates differ", v, v, 48000, 96000, false},
      {"fractional rates differ", v, v, 44100, 44100.5, false},
  };
  for (const Pair& c : PAIRS)
    EXPECT_EQ(vkt::PaDk::keyOf(c.rateA, c.a) == vkt::PaDk::keyOf(c.rateB, c.b), c.equal) << c.what;
}

TEST_F(PowerAmpCache, StockValuesKeyLikeTheStockComponentRecord) {
  const vkt::Parts parts = vkt::stockParts();
  for (double m : {0.0, 0.13}) {
    const std::string fromParts = vkt::PaDk::keyOf(48000, vpa::valsOf(parts, 0.5, m));
    EXPECT_EQ(vkt::PaDk::keyOf(48000, vpa::stockVals(m)), fromParts);
    // What a holder given the stock record runs is keyed the same way.
    vkt::PaDk h;
    h.rate = 48000;
    // The holder is given presence 0.77 yet keys the same as presence 0.5, since presence does not
    // enter the key.
    h.setTarget(parts, 0.77, m);
    EXPECT_EQ(vkt::PaDk::keyOf(48000, h.core.vals), fromParts);
  }
  // Printed literals are not the stored products: 22 * 1e-9 is not 2.2e-8.
  EXPECT_NE(vkt::PaDk::keyOf(48000, vpa::stockVals()), vkt::PaDk::keyOf(48000, vpa::Vals()));
  EXPECT_EQ(vpa::stockVals().cPi, 22 * 1e-9);
}

TEST_F(PowerAmpCache, UnsimulatedMissIsAnUnsettledInit) {
  vpa::Vals v = vpa::stockVals(0);
  v.presence = 0.9;
  bool ok = true;
  // Without simulating, a miss returns an initialised but unsettled core at RATE with presence 0.5
  // in place of the requested 0.9, sets ok to false and stores nothing.
  const vpa::Core c = vkt::PaDk::settled(RATE, v, false, nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.vals.presence, 0.5);
  EXPECT_EQ(c.fs, RATE);
  EXPECT_TRUE(c.runner.sys.ok);
  EXPECT_FALSE(vkt::PaDk::has(RATE, v));
  EXPECT_EQ(cached(), 0u);
}

TEST_F(PowerAmpCache, ZeroMismatchFallBackAndTheHolderAddsTheMismatch) {
  bool ok = false;
  const vpa::Core s0 = vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(vkt::PaDk::has(RATE, vpa::stockVals(0)));
  EXPECT_FALSE(vkt::PaDk::has(RATE, vpa::stockVals(0.2)));

  // A look-up at mismatch 0.2 without simulating falls back to the zero-mismatch entry: it returns
  // mismatch 0 and the same x and v as that entry.
  const vpa::Core f = vkt::PaDk::settled(RATE, vpa::stockVals(0.2), false, nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(f.vals.mismatch, 0.0);
  EXPECT_TRUE(sameBits(f.runner.x, s0.runner.x));
  EXPECT_TRUE(sameBits(f.runner.v, s0.runner.v));

  vkt::PaDk h;
  h.rate = RATE;
  h.setTarget(vkt::stockParts(), 0.3, 0.2);
  EXPECT_TRUE(h.ready);
  EXPECT_TRUE(h.settledOk);
  EXPECT_EQ(h.core.vals.mismatch, 0.2);
  EXPECT_EQ(h.core.vals.presence, 0.3);
  // The holder applies the mismatch itself on top of the fall-back: device scales of 1 ± 0.5·0.2
  // give 1.1 and 0.9.
  EXPECT_DOUBLE_EQ(h.core.runner.devs[2].scale, 1.1);
  EXPECT_DOUBLE_EQ(h.core.runner.devs[3].scale, 0.9);
  EXPECT_TRUE(sameBits(h.core.runner.x, s0.runner.x));
  EXPECT_EQ(h.refs[3], s0.railOut[0]);
  EXPECT_EQ(h.refs[0], s0.runner.v[4]);
}

TEST_F(PowerAmpCache, EvictionAtSixtyFourEntries) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int zeros;
    std::vector<double> others;
    std::size_t after;
  };
  // put on a full map of 64 removes every non-zero-mismatch entry, with NaN counting as non-zero
  // and -0.0 counting as zero. If only zero-mismatch entries remain, it empties the map. Examples:
  // 60 zeros + 4 others drops 3 and adds "new", giving 62; 64 zeros gives 1.
  const Case CASES[] = {
      {"room for one more", 63, {}, 64},
      {"all zero mismatch: emptied", 64, {}, 1},
      {"non-zero (NaN too) go first", 60, {0.1, -0.1, NaN, -0.0}, 62},
      {"-0.0 counts as zero", 63, {-0.0}, 1},
  };
  for (const Case& c : CASES) {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    auto& m = vkt::PaDk::cache();
    m.clear();
    vpa::Core core;
    for (int k = 0; k < c.zeros; ++k) m["zero" + std::to_string(k)] = core;
    for (std::size_t k = 0; k < c.others.size(); ++k) {
      core.vals.mismatch = c.others[k];
      m["other" + std::to_string(k)] = core;
    }
    core.vals.mismatch = 0.3;
    vkt::PaDk::put("new", core);
    EXPECT_EQ(m.size(), c.after) << c.what;
    EXPECT_EQ(m.count("new"), 1u) << c.what;
    EXPECT_LE(m.size(), 64u) << c.what;
    if (c.after > 1) {
      EXPECT_EQ(m.count("zero0"), 1u) << c.what;
    }
    m.clear();
  }
}

TEST_F(PowerAmpCache, RunsThatAreNotCached) {
  std::atomic<bool> stopNow{true}, keepGoing{false};
  vpa::Vals diverging = vpa::stockVals(0), broken = vpa::stockVals(0);
  diverging.cPresence = -1e-8;  // a negative capacitor makes the loop unstable
  broken.cPi = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    vpa::Vals v;
    const std::atomic<bool>* stop;
    bool settled;
  };
  const Case CASES[] = {
      {"completed run", vpa::stockVals(0), &keepGoing, true},
      {"stopped before the first sample", vpa::stockVals(0.05), &stopNow, false},
      {"diverging run", diverging, &keepGoing, false},
      {"diverging run, no stop flag", diverging, nullptr, false},
      {"values that do not compile", broken, &keepGoing, false},
  };
  for (const Case& c : CASES) {
    // ok starts as the opposite of the expected result, so the check proves settled wrote it.
    // Every case must also leave the busy set empty and return outPeak 0.
    bool ok = !c.settled;
    const vpa::Core core = vkt::PaDk::settled(RATE, c.v, true, c.stop, &ok);
    EXPECT_EQ(ok, c.settled) << c.what;
    EXPECT_EQ(vkt::PaDk::has(RATE, c.v), c.settled) << c.what;
    EXPECT_TRUE(busyEmpty()) << c.what;
    EXPECT_EQ(core.outPeak, 0.0) << c.what;
  }
  // A run stopped at its first poll ran no sample: it is the initialised core.
  vpa::Core fresh;
  fresh.init(RATE, vpa::stockVals(0.05));
  // With stop already set, the run stops at its first poll, so it equals a freshly initialised
  // core with mainsPhase 0.
  const vpa::Core stopped = vkt::PaDk::settled(RATE, vpa::stockVals(0.05), true, &stopNow);
  EXPECT_TRUE(sameBits(stopped.runner.x, fresh.runner.x));
  EXPECT_EQ(stopped.mainsPhase, 0.0);
}

TEST_F(PowerAmpCache, RateTooLowForOneSampleCachesTheInit) {
  bool ok = false;
  // At 1.5 Hz the 0.6 s settling run is 0.9 samples, less than one, so the initialised core itself
  // is stored as settled and ok is true.
  const vpa::Core c = vkt::PaDk::settled(1.5, vpa::stockVals(0), true, nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(vkt::PaDk::has(1.5, vpa::stockVals(0)));
  EXPECT_EQ(c.mainsPhase, 0.0);
}

TEST_F(PowerAmpCache, ReadyHolderRecordsPresenceAndMismatchButAppliesComponents) {
  vkt::PaDk h;
  h.rate = RATE;
  h.baseRate = RATE;
  h.setTarget(vkt::stockParts(), 0.4, 0.0);
  const vpa::Vals applied = h.core.vals;
  // On a ready holder, a new presence and mismatch are only recorded in h.vals; the core's applied
  // values stay byte-identical until control ticks move them.
  h.setTarget(vkt::stockParts(), 0.9, 0.1);
  EXPECT_EQ(h.vals.presence, 0.9);
  EXPECT_EQ(h.vals.mismatch, 0.1);
  EXPECT_EQ(std::memcmp(&h.core.vals, &applied, sizeof applied), 0);

  vkt::Parts p = vkt::stockParts();
  p.rFeedback = 47e3;
  // A component change reapplies the parts. The core then carries the previously applied presence
  // 0.4 and mismatch 0, not the recorded 0.9 and 0.1.
  h.setTarget(p, 0.9, 0.1);
  EXPECT_EQ(h.core.vals.rFeedback, 47e3);
  EXPECT_EQ(h.core.vals.presence, 0.4);
  EXPECT_EQ(h.core.vals.mismatch, 0.0);
}

TEST_F(PowerAmpCache, SettleOnANeverDrivenCoreTakesNominalRails) {
  vkt::PaDk h;
  h.rate = RATE;
  h.core.init(RATE, vpa::stockVals(0));
  // When the core has never been driven, settle leaves settledOk false and takes the nominal rails
  // 255, 265 and 280 for refs 3 to 5.
  h.settle();
  EXPECT_FALSE(h.settledOk);
  EXPECT_EQ(h.refs[3], 255.0);
  EXPECT_EQ(h.refs[4], 265.0);
  EXPECT_EQ(h.refs[5], 280.0);
  EXPECT_EQ(h.refs[0], h.core.runner.v[4]);
}

TEST_F(PowerAmpCache, UnsettledHolderAdoptsTheSettledStateOnAControlTick) {
  vkt::PaDk h;
  h.rate = RATE;
  h.baseRate = RATE;
  h.setTarget(vkt::stockParts(), 0.3, 0.0);
  ASSERT_FALSE(h.settledOk);
  EXPECT_EQ(h.refs[3], 255.0);

  // A cold cache: control ticks look, but never run a settling simulation themselves.
  for (int k = 0; k < 3 * 256; ++k) h.tick();
  EXPECT_FALSE(h.settledOk);
  EXPECT_EQ(cached(), 0u);

  const vpa::Core s = vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr);
  ASSERT_TRUE(vkt::PaDk::has(RATE, vpa::stockVals(0)));
  // Only control ticks look again: not the 255 samples before one.
  for (int k = 0; k < 255; ++k) h.tick();
  EXPECT_FALSE(h.settledOk);
  h.tick();
  ASSERT_TRUE(h.settledOk);
  EXPECT_TRUE(sameBits(h.core.runner.x, s.runner.x));
  EXPECT_TRUE(sameBits(h.core.runner.v, s.runner.v));
  // Adopting the settled state takes its x and v but keeps the requested presence of 0.3.
  EXPECT_EQ(h.core.vals.presence, 0.3);
  EXPECT_EQ(h.refs[3], s.railOut[0]);
  EXPECT_EQ(h.refs[5], s.railOut[2]);
  EXPECT_EQ(h.refs[1], s.runner.v[7]);

  // Once settled, the cache is not consulted again.
  vkt::PaDk::settled(RATE, vpa::stockVals(0.01), true, nullptr);
  const std::vector<double> x = h.core.runner.x;
  // The cached entry for mismatch 0.01 is ignored, and ticks alone do not change runner.x.
  for (int k = 0; k < 256; ++k) h.tick();
  EXPECT_TRUE(sameBits(h.core.runner.x, x));
}

// Under a view of the cache as it stood before the settled state went in, a holder is built
// and ticked as if it were not there; once the view is closed it adopts it on a control tick.
TEST_F(PowerAmpCache, AViewHidesWhatWasPutAfterItsGeneration) {
  const std::uint64_t before = vkt::PaDk::visibleGeneration();
  const vpa::Core s = vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr);
  ASSERT_GT(vkt::PaDk::visibleGeneration(), before);
  vkt::PaDk h;
  h.rate = RATE;
  h.baseRate = RATE;
  {
    // A view pins the visible generation to before, so the state stored after it is hidden. The
    // fall-back look-up misses and the holder stays unsettled through three control ticks.
    const vkt::PaDk::CacheView view(before);
    EXPECT_EQ(vkt::PaDk::visibleGeneration(), before);
    bool ok = true;
    vkt::PaDk::settled(RATE, vpa::stockVals(0.2), false, nullptr, &ok);
    EXPECT_FALSE(ok) << "the zero-mismatch fall-back came after the view";
    h.setTarget(vkt::stockParts(), 0.3, 0.0);
    EXPECT_FALSE(h.settledOk);
    for (int k = 0; k < 3 * 256; ++k) h.tick();
    EXPECT_FALSE(h.settledOk);
    {
      // A view never sees more than the one it opens inside.
      const vkt::PaDk::CacheView wider(before + 100);
      EXPECT_EQ(vkt::PaDk::visibleGeneration(), before);
    }
  }
  EXPECT_GT(vkt::PaDk::visibleGeneration(), before);
  // Once the view is closed the newer entry is visible again, and the next control tick adopts it.
  for (int k = 0; k < 256; ++k) h.tick();
  ASSERT_TRUE(h.settledOk);
  EXPECT_TRUE(sameBits(h.core.runner.x, s.runner.x));
  // A view at the current generation sees everything there is.
  const vkt::PaDk::CacheView now(vkt::PaDk::visibleGeneration());
  bool ok = false;
  vkt::PaDk::settled(RATE, vpa::stockVals(0), false, nullptr, &ok);
  EXPECT_TRUE(ok);
}

TEST_F(PowerAmpCache, ControlTicksSmoothPresenceAndMismatch) {
  vkt::PaDk h;
  // The core runs at twice RATE but smoothing uses baseRate: cp = 1 - exp(-256/120), about 0.882,
  // and cm = 1 - exp(-256/2400), about 0.101. Presence after one update is about 0.2 + 0.882·0.6 ≈
  // 0.729, and mismatch is about 0.0101.
  h.rate = 2 * RATE;  // oversampled power amp, smoothing at the base rate
  h.baseRate = RATE;
  h.setTarget(vkt::stockParts(), 0.2, 0.0);
  h.setTarget(vkt::stockParts(), 0.8, 0.1);
  for (int k = 0; k < 255; ++k) h.tick();
  EXPECT_EQ(h.core.vals.presence, 0.2);
  h.tick();
  const double cp = 1 - std::exp(-256 / (0.015 * RATE)), cm = 1 - std::exp(-256 / (0.3 * RATE));
  EXPECT_DOUBLE_EQ(h.core.vals.presence, 0.2 + cp * 0.6);
  EXPECT_DOUBLE_EQ(h.core.vals.mismatch, cm * 0.1);
  EXPECT_DOUBLE_EQ(h.core.runner.devs[2].scale, 1 + 0.5 * cm * 0.1);

  // A remaining difference of at most 1e-5 is closed exactly.
  h.setTarget(vkt::stockParts(), h.core.vals.presence + 5e-6, h.core.vals.mismatch);
  const double want = h.vals.presence;
  for (int k = 0; k < 256; ++k) h.tick();
  EXPECT_EQ(h.core.vals.presence, want);

  // A NaN request is applied once (1 ohm) and then counts as reached.
  h.setTarget(vkt::stockParts(), std::numeric_limits<double>::quiet_NaN(), h.core.vals.mismatch);
  for (int k = 0; k < 512; ++k) h.tick();
  EXPECT_TRUE(std::isnan(h.core.vals.presence));
  // Once the NaN has been applied, 512 more ticks change neither the compiler's update count nor
  // its valid flag, and no compile failure is counted.
  const int updates = h.core.compiler.updates;
  const bool valid = h.core.compiler.valid;
  for (int k = 0; k < 512; ++k) h.tick();
  EXPECT_EQ(h.core.compiler.updates, updates);
  EXPECT_EQ(h.core.compiler.valid, valid);
  EXPECT_EQ(h.core.compileFailures, 0);
}

}  // namespace
