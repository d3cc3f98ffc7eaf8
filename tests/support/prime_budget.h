#pragma once
// The audio thread's budget for priming a new core, fixed for one test in place of what the
// clock says fits a block's period, so that where a hand-over falls never depends on how fast
// the machine running the test is. The clock's budget comes back at the end of the scope.
#include "amp/core_change.h"

namespace testsupport {

// More than any block could hold: a machine with time to spare.
constexpr int AMPLE_PRIME_BUDGET = 1 << 20;

struct FixedPrimeBudget {
  explicit FixedPrimeBudget(int samples) { vkt::fixPrimeBudget(samples); }
  ~FixedPrimeBudget() { vkt::fixPrimeBudget(-1); }
  void set(int samples) { vkt::fixPrimeBudget(samples); }
  FixedPrimeBudget(const FixedPrimeBudget&) = delete;
  FixedPrimeBudget& operator=(const FixedPrimeBudget&) = delete;
};

}  // namespace testsupport
