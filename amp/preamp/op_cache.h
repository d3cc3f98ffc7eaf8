#pragma once
// Process-wide cache of solved preamp operating points, keyed by the raw component bytes, the
// rate, the oversampling factor and the valve choice; a configuration seen before skips the DC solve.
#include <map>
#include <mutex>
#include <string>

#include "amp/preamp/amp.h"

namespace vkt {

// The 376 bytes of parts, then fs as "%f", "|", os, "|", the three tube indices.
std::string opCacheKey(const Parts& parts, double fs, int os, const int* tubes);

// The one map of the process, ordered by byte-wise key comparison.
std::map<std::string, Snapshot>& opCache();

// Guards every access to opCache(); taken before the power-amp cache mutex, never after.
std::mutex& opCacheMutex();

// Entries beyond which the next new key empties the map.
constexpr int OP_CACHE_SIZE = 32;

// Seats the amp at its operating point while the caller holds opCacheMutex(): a hit restores
// the snapshot (initFrom), a miss solves it (init) and, when store is set, keeps it.
// fs is the base rate, os the oversampling factor. Returns true on a hit.
bool seatLocked(Amp& amp, const Parts& parts, const Setting& setting, double fs, int os,
                bool store);

// seatLocked under the cache mutex.
bool seat(Amp& amp, const Parts& parts, const Setting& setting, double fs, int os, bool store);

}  // namespace vkt
