#pragma once
// Bit-level comparison of doubles for tests that hold a kernel to its plain loop: equal bits,
// or both NaN (which operand's NaN an operation passes on is the compiler's choice).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

inline std::uint64_t bitsOf(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline bool same(double a, double b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

inline bool sameVectors(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same(a[k], b[k])) return false;
  return true;
}

}  // namespace testsupport
