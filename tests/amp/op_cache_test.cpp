// Operating-point cache: key layout, hits that equal a fresh solve bit for bit, which fields
// separate entries, and the all-or-nothing eviction.
#include "amp/preamp/op_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

const int STOCK_TUBES[3] = {0, 0, 0};

// The cache is process-wide and guarded by opCacheMutex, so each test clears it under that lock to
// start from a known size.
void clearCache() {
  std::lock_guard<std::mutex> lock(vkt::opCacheMutex());
  vkt::opCache().clear();
}

size_t cacheSize() {
  std::lock_guard<std::mutex> lock(vkt::opCacheMutex());
  return vkt::opCache().size();
}

// memcmp compares bit patterns: a NaN matches itself and -0.0 differs from +0.0, unlike comparing
// the values with ==.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// An operating point here means the history, capacitor voltages and audio currents of all five
// stages, plus vk, vgkRest and outRest, all compared bit for bit.
bool sameOperatingPoint(const vkt::Amp& a, const vkt::Amp& b) {
  for (int k = 0; k < 5; ++k)
    if (!sameBits(a.states[k].hist, b.states[k].hist) ||
        !sameBits(a.states[k].vcap, b.states[k].vcap) || !sameBits(a.audio[k].i, b.audio[k].i))
      return false;
  return std::memcmp(a.vk, b.vk, sizeof a.vk) == 0 &&
         std::memcmp(a.vgkRest, b.vgkRest, sizeof a.vgkRest) == 0 &&
         std::memcmp(&a.outRest, &b.outRest, sizeof a.outRest) == 0;
}

// The key is the raw 376 bytes of Parts, followed by the rate printed with six decimals, the
// oversampling factor and the three valve choices as digits; for example, {3,0,4} becomes "304".
TEST(OpCache, KeyIsThePartsBytesThenRateOversamplingAndValves) {
  const vkt::Parts p = vkt::stockParts();
  const int tubes[3] = {3, 0, 4};
  const std::string key = vkt::opCacheKey(p, 48000, 2, tubes);
  ASSERT_EQ(key.size(), 376u + std::strlen("48000.000000|2|304"));
  EXPECT_EQ(std::memcmp(key.data(), &p, 376), 0);
  EXPECT_EQ(key.substr(376), "48000.000000|2|304");
  EXPECT_EQ(vkt::opCacheKey(p, 44100.5, 1, STOCK_TUBES).substr(376), "44100.500000|1|000");
}

TEST(OpCache, EveryKeyFieldSeparatesEntries) {
  const vkt::Parts p = vkt::stockParts();
  vkt::Parts negZero = p;
  negZero.muDefault = 0;
  vkt::Parts posZero = negZero;
  // Because the key is built from bytes, -0.0 and +0.0 give two separate entries even though they
  // compare equal as numbers.
  negZero.muDefault = -0.0;  // equal as a number, different as bytes
  vkt::Parts spare = p;
  spare.spare = 0.46;
  const int other[3] = {0, 0, 1};
  const std::string base = vkt::opCacheKey(p, 48000, 2, STOCK_TUBES);
  const std::string VARIANTS[] = {
      vkt::opCacheKey(spare, 48000, 2, STOCK_TUBES),
      vkt::opCacheKey(p, 44100, 2, STOCK_TUBES),
      vkt::opCacheKey(p, 48000, 4, STOCK_TUBES),
      vkt::opCacheKey(p, 48000, 2, other),
  };
  for (const std::string& v : VARIANTS) EXPECT_NE(v, base);
  EXPECT_NE(vkt::opCacheKey(negZero, 48000, 2, STOCK_TUBES),
            vkt::opCacheKey(posZero, 48000, 2, STOCK_TUBES));
}

TEST(OpCache, HitEqualsAFreshSolveBitForBit) {
  clearCache();
  vkt::Setting s;
  s.tubeChoice[1] = 2;
  vkt::Amp first(2, 96000), second(2, 96000), fresh(2, 96000);
  // seat returns false on a miss, after solving and storing. The second call hits, and its
  // unchanged newtonSteps shows the point was restored rather than solved.
  EXPECT_FALSE(vkt::seat(first, vkt::stockParts(), s, 48000, 2, true));
  const long long before = second.newtonSteps;
  EXPECT_TRUE(vkt::seat(second, vkt::stockParts(), s, 48000, 2, true));
  EXPECT_EQ(second.newtonSteps, before);  // restored, not solved
  fresh.init(vkt::stockParts(), s);
  EXPECT_TRUE(sameOperatingPoint(second, fresh));
  EXPECT_TRUE(sameOperatingPoint(second, first));
  EXPECT_EQ(cacheSize(), 1u);
}

TEST(OpCache, KnobSettingsShareOneEntryButRateAndValvesDoNot) {
  clearCache();
  vkt::Amp amp(2, 96000);
  vkt::Setting knobs;
  knobs.treble = 0.2;
  knobs.midBoost = 1;
  knobs.channel1 = 0;
  // Knob settings such as treble, midBoost and channel1 are not in the key, so they share one
  // entry. Oversampling, rate and a valve choice each add a new entry, four in all.
  EXPECT_FALSE(vkt::seat(amp, vkt::stockParts(), vkt::Setting{}, 48000, 2, true));
  EXPECT_TRUE(vkt::seat(amp, vkt::stockParts(), knobs, 48000, 2, true));
  EXPECT_EQ(cacheSize(), 1u);
  vkt::Amp quad(4, 192000);
  EXPECT_FALSE(vkt::seat(quad, vkt::stockParts(), vkt::Setting{}, 48000, 4, true));
  vkt::Amp slow(2, 88200);
  EXPECT_FALSE(vkt::seat(slow, vkt::stockParts(), vkt::Setting{}, 44100, 2, true));
  vkt::Setting valve;
  valve.tubeChoice[2] = 4;
  EXPECT_FALSE(vkt::seat(amp, vkt::stockParts(), valve, 48000, 2, true));
  EXPECT_EQ(cacheSize(), 4u);
}

TEST(OpCache, LookupWithoutStoreAddsNothing) {
  clearCache();
  vkt::Amp amp(2, 96000);
  // With the last argument false, seat only looks up and never stores, so the same miss happens
  // twice and the map stays empty.
  EXPECT_FALSE(vkt::seat(amp, vkt::stockParts(), vkt::Setting{}, 48000, 2, false));
  EXPECT_FALSE(vkt::seat(amp, vkt::stockParts(), vkt::Setting{}, 48000, 2, false));
  EXPECT_EQ(cacheSize(), 0u);
}

TEST(OpCache, TheThirtyThirdConfigurationEmptiesTheMap) {
  clearCache();
  vkt::Amp amp(1, 48000);
  vkt::Parts p = vkt::stockParts();
  // Filling the cache uses OP_CACHE_SIZE (32) distinct spare values, each a miss. A later hit
  // leaves the size unchanged, while a miss on the full map clears it entirely before inserting,
  // leaving only the new key.
  for (int n = 0; n < vkt::OP_CACHE_SIZE; ++n) {
    p.spare = n;
    EXPECT_FALSE(vkt::seat(amp, p, vkt::Setting{}, 48000, 1, true));
  }
  EXPECT_EQ(cacheSize(), 32u);
  p.spare = 5;
  EXPECT_TRUE(vkt::seat(amp, p, vkt::Setting{}, 48000, 1, true));  // a hit evicts nothing
  EXPECT_EQ(cacheSize(), 32u);
  p.spare = 100;
  EXPECT_FALSE(vkt::seat(amp, p, vkt::Setting{}, 48000, 1, true));
  EXPECT_EQ(cacheSize(), 1u);
  std::lock_guard<std::mutex> lock(vkt::opCacheMutex());
  EXPECT_EQ(vkt::opCache().count(vkt::opCacheKey(p, 48000, 1, STOCK_TUBES)), 1u);
}

}  // namespace
