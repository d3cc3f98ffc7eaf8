// The unload-time release of the process-wide objects: a fixed table that needs no
// construction, so that objects made during any static initialisation are recorded, and a
// finaliser that runs when the library goes.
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

// A finaliser of the library, not a static object: it runs when the library is unloaded, or
// at the very end of the process, after every exit handler (a host's that destroys its
// instances included) and every static destructor.
__attribute__((destructor)) void releaseAtUnload() {
  if (alive.load(std::memory_order_acquire) != 0) return;
  for (int k = std::min(used.load(std::memory_order_acquire), SLOTS) - 1; k >= 0; --k)
    if (table[k].f != nullptr) table[k].f(table[k].p);
  used.store(0, std::memory_order_release);
}

}  // namespace

void hold() { alive.fetch_add(1, std::memory_order_acq_rel); }

void release() { alive.fetch_sub(1, std::memory_order_acq_rel); }

int held() { return alive.load(std::memory_order_acquire); }

void atUnload(void (*f)(void*), void* p) {
  const int k = used.fetch_add(1, std::memory_order_acq_rel);
  if (k < SLOTS) table[k] = Entry{f, p};
}

}  // namespace lasting
