#pragma once
// FNV-1a over the bytes of doubles: the fingerprint the bit-comparison programs print, so two
// builds can be compared where a float WAV would hide the low bits.
#include <cstdint>
#include <cstring>

struct BitsHash {
  std::uint64_t h = 1469598103934665603ULL;
  void add(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
};
