// The edit queue's sizing and its producer side; the rules are at the top of the header.
#include "rt/edit_queue.h"

namespace qrt {

// Rounds the ring up to a power of two, capped at 2^30, so `h & mask` wraps indices: a ring of
// 1000 becomes 1024 with mask 1023, and 0 becomes 1 with mask 0.
void EditQueue::resize(std::size_t params, uint32_t ringSize) {
  uint32_t size = 1;
  while (size < ringSize && size < (1u << 30)) size <<= 1;
  ring.reset(new Edit[size]);
  mask = size - 1;
  head.store(0);
  tail.store(0);
  slots.reset(new Slot[params]);
  open.reset(new bool[params]());
  n = params;
  spill.store(0);
  spills.store(0);
}

void EditQueue::push(const Edit& e) {
  if (e.param >= n) return;
  const uint32_t h = head.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right across wraparound: with mask 1023, 1024 waiting edits means
  // full.
  const bool full = h - tail.load(std::memory_order_acquire) > mask;
  // While spill is nonzero, edits keep going to the slots even if the ring has room, so
  // per-parameter order holds.
  if (!full && spill.load(std::memory_order_acquire) == 0) {
    ring[h & mask] = e;
    head.store(h + 1, std::memory_order_release);
    return;
  }
  Slot& s = slots[e.param];
  if (e.kind == Edit::VALUE) {
    s.value.store(e.value, std::memory_order_relaxed);
    s.hasValue.store(true, std::memory_order_release);
  } else {
    s.gesture.store(e.kind, std::memory_order_release);
  }
  spills.fetch_add(1, std::memory_order_relaxed);
  // Incremented last with release, so the consumer sees the slot's writes, and its
  // compare-exchange fails if this happened during its pass.
  spill.fetch_add(1, std::memory_order_release);
}

}  // namespace qrt
