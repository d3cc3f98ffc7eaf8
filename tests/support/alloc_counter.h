#pragma once
// Counts calls of the global operator new in this process, so a test can prove that a
// piece of the audio path allocates nothing. Linking a test that calls allocCount()
// pulls in the replaced operators.
#include <cstddef>

namespace testsupport {

// Number of global operator new / new[] calls since the process started.
std::size_t allocCount();

// Number of those calls the calling thread made.
std::size_t threadAllocCount();

// Counts the allocations made between construction and count().
struct AllocScope {
  std::size_t start = allocCount();
  std::size_t count() const { return allocCount() - start; }
};

// The same, counting only the calling thread's: what workers build meanwhile is left out.
struct ThreadAllocScope {
  std::size_t start = threadAllocCount();
  std::size_t count() const { return threadAllocCount() - start; }
};

}  // namespace testsupport
