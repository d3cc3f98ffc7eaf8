// Operating-point cache of the nonlinear preamp, shared by every core of every instance in the
// process; the slow DC solve of a miss runs under its mutex, so concurrent seatings wait.
#include "amp/preamp/op_cache.h"

#include <cstdio>

#include "circuit/lasting.h"

namespace vkt {

std::string opCacheKey(const Parts& parts, double fs, int os, const int* tubes) {
  std::string key(reinterpret_cast<const char*>(&parts), sizeof(Parts));
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f|%d|%d%d%d", fs, os, tubes[0], tubes[1], tubes[2]);
  key += buf;
  return key;
}

std::map<std::string, Snapshot>& opCache() {
  static auto& cache = lasting::make<std::map<std::string, Snapshot>>();
  return cache;
}

std::mutex& opCacheMutex() {
  static auto& m = lasting::make<std::mutex>();
  return m;
}

bool seatLocked(Amp& amp, const Parts& parts, const Setting& setting, double fs, int os,
                bool store) {
  const std::string key = opCacheKey(parts, fs, os, setting.tubeChoice);
  auto& cache = opCache();
  auto it = cache.find(key);
  if (it != cache.end()) {
    amp.initFrom(parts, setting, it->second);
    return true;
  }
  amp.init(parts, setting);
  if (!store) return false;
  // All-or-nothing eviction: configurations recur in bursts, an age order buys nothing.
  if (int(cache.size()) > OP_CACHE_SIZE - 1) cache.clear();
  cache[key] = snapshotOf(amp);
  return false;
}

bool seat(Amp& amp, const Parts& parts, const Setting& setting, double fs, int os, bool store) {
  std::lock_guard<std::mutex> lock(opCacheMutex());
  return seatLocked(amp, parts, setting, fs, os, store);
}

}  // namespace vkt
