// Replacement global operator new/delete that count allocations (for no-allocation tests).
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Relaxed order is enough: the count is a tally and orders no other memory.
std::atomic<std::size_t> g_count{0};
thread_local std::size_t t_count = 0;

// Counts before allocating, so a failed request is counted too; a zero-byte request becomes one
// byte so that malloc's possible null for zero is not taken as failure.
void* countedAlloc(std::size_t n) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  ++t_count;
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace testsupport {
std::size_t allocCount() { return g_count.load(std::memory_order_relaxed); }
std::size_t threadAllocCount() { return t_count; }
}  // namespace testsupport

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
// The nothrow forms turn the bad_alloc of a failed malloc into a null return.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return countedAlloc(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return countedAlloc(n); } catch (...) { return nullptr; }
}
// Frees are not counted; every form matches the malloc in countedAlloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
