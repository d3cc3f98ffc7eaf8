// The face's hand-offs between the host's main thread and its audio thread; their rules are
// at the top of the header.
#include "vst3/handoff.h"

#include <sched.h>

#include <chrono>
#include <thread>

namespace v3f {

void HostValues::resize(std::size_t params) {
  slots.reset(new Slot[params]);
  n = params;
}

void HostValues::set(std::size_t i, double plain) {
  if (i >= n) return;
  slots[i].plain.store(plain, std::memory_order_relaxed);
  slots[i].set.store(true, std::memory_order_release);
}

void HostValues::clearAll() {
  for (std::size_t i = 0; i < n; ++i) slots[i].set.store(false, std::memory_order_relaxed);
}

bool HostValues::peek(std::size_t i, double& plain) const {
  if (i >= n || !slots[i].set.load(std::memory_order_acquire)) return false;
  plain = slots[i].plain.load(std::memory_order_relaxed);
  return true;
}

bool HostValues::anyWaiting() const {
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i].set.load(std::memory_order_relaxed)) return true;
  return false;
}

bool HostValues::take(std::size_t i, double& plain) {
  if (i >= n || !slots[i].set.exchange(false, std::memory_order_acquire)) return false;
  // A value written after the exchange is newer still; it arrives now and once more later.
  plain = slots[i].plain.load(std::memory_order_relaxed);
  return true;
}

void Turn::takeMain() {
  // The audio block in flight ends on its own; a thread that outranks this one runs meanwhile.
  for (int spins = 0; !tryMain(); ++spins) {
    if (spins < 64)
      sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace v3f
