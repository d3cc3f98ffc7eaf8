#pragma once
// Counts calls of the global operator new in this process, so a test can prove that a
// piece of the audio path allocates nothing. Linking a test that calls allocCount()
// pulls in the replaced operators.
#include <cstddef>

namespace testsupport {

// Number of global operator new / new[] calls since the process started.
std::size_t allocCount();

// Counts the allocations made between construction and count().
struct AllocScope {
  std::size_t start = allocCount();
  std::size_t count() const { return allocCount() - start; }
};

}  // namespace testsupport
