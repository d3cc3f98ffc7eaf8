// The unload-time release of the process-wide objects: a fixed table that needs no
// construction, so that objects made before or during any other static initialisation are
// recorded, and one static whose destructor runs when the library goes.
#include "circuit/lasting.h"

#include <algorithm>
#include <atomic>

namespace lasting {

namespace {

struct Entry {
  void (*f)(void*);
  void* p;
};

constexpr int SLOTS = 64;
Entry table[SLOTS];
std::atomic<int> used{0};
std::atomic<int> alive{0};

// Made at load, before any first use can register: its destructor runs after the ordinary
// statics made later, at unload or at the end of the process.
struct Release {
  ~Release() {
    if (alive.load(std::memory_order_acquire) != 0) return;
    for (int k = std::min(used.load(std::memory_order_acquire), SLOTS) - 1; k >= 0; --k)
      if (table[k].f != nullptr) table[k].f(table[k].p);
    used.store(0, std::memory_order_release);
  }
} releaseAtUnload;

}  // namespace

void hold() { alive.fetch_add(1, std::memory_order_acq_rel); }

void release() { alive.fetch_sub(1, std::memory_order_acq_rel); }

int held() { return alive.load(std::memory_order_acquire); }

void atUnload(void (*f)(void*), void* p) {
  const int k = used.fetch_add(1, std::memory_order_acq_rel);
  if (k < SLOTS) table[k] = Entry{f, p};
}

}  // namespace lasting
