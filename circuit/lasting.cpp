// The unload-time release of the process-wide objects: a fixed table that needs no
// construction, so that objects made during any static initialisation are recorded, and a
// finaliser that runs when the library goes.
#include "circuit/lasting.h"

#include <algorithm>
#include <atomic>
#include <mutex>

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

// Constant-initialised and never destroyed, so that they serve from any static initialiser
// to the finaliser below.
std::mutex joinMutex;
Joiner* lastJoiner = nullptr;

// Each end runs outside the lock, so that a thread it waits for may still link or unlink (one
// linked meanwhile is ended next). Owners go only on the thread that unloads.
void endThreads() {
  for (;;) {
    Joiner* j = nullptr;
    {
      std::lock_guard<std::mutex> lk(joinMutex);
      j = lastJoiner;
      if (j == nullptr) return;
      lastJoiner = j->prev;
      if (lastJoiner != nullptr) lastJoiner->next = nullptr;
      j->prev = j->next = nullptr;
      j->linked = false;
    }
    j->end(j->owner);
  }
}

// A finaliser of the library, not a static object: it runs when the library is unloaded, or
// at the very end of the process, after every exit handler (a host's that destroys its
// instances included) and every static destructor. Threads end first, even with instances
// alive: the code they run goes with the library.
__attribute__((destructor)) void releaseAtUnload() {
  endThreads();
  if (alive.load(std::memory_order_acquire) != 0) return;
  for (int k = std::min(used.load(std::memory_order_acquire), SLOTS) - 1; k >= 0; --k)
    if (table[k].f != nullptr) table[k].f(table[k].p);
  used.store(0, std::memory_order_release);
}

}  // namespace

void hold() { alive.fetch_add(1, std::memory_order_acq_rel); }

void release() { alive.fetch_sub(1, std::memory_order_acq_rel); }

int held() { return alive.load(std::memory_order_acquire); }

void link(Joiner& j) {
  std::lock_guard<std::mutex> lk(joinMutex);
  if (j.linked) return;
  j.prev = lastJoiner;
  j.next = nullptr;
  if (lastJoiner != nullptr) lastJoiner->next = &j;
  lastJoiner = &j;
  j.linked = true;
}

void unlink(Joiner& j) {
  std::lock_guard<std::mutex> lk(joinMutex);
  if (!j.linked) return;
  if (j.prev != nullptr) j.prev->next = j.next;
  if (j.next != nullptr) j.next->prev = j.prev;
  if (lastJoiner == &j) lastJoiner = j.prev;
  j.prev = j.next = nullptr;
  j.linked = false;
}

void atUnload(void (*f)(void*), void* p) {
  const int k = used.fetch_add(1, std::memory_order_acq_rel);
  if (k < SLOTS) table[k] = Entry{f, p};
}

}  // namespace lasting
