#pragma once
// Parameter edits (values and gestures) handed from one thread to another without either side
// waiting: a ring with one producer and one consumer. When the ring is full, later edits go to
// one slot per parameter that keeps the newest value and the last gesture, and keep going there
// until the consumer has emptied the slots in a pass during which nothing spilled; they are
// delivered after the ring's edits, so that per parameter nothing older overtakes anything newer,
// the last value always arrives and no gesture is left open or closed twice. The producer never
// waits; a consumer that may not wait either bounds its passes over the slots.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qrt {

struct Edit {
  enum Kind : uint8_t { VALUE, BEGIN, END };
  Kind kind = VALUE;
  uint32_t param = 0;  // index in the parameter list
  double value = 0;
};

class EditQueue {
 public:
  // While neither side runs.
  void resize(std::size_t params, uint32_t ring = 1024);
  // Producer. Edits of a parameter index beyond the list are dropped.
  void push(const Edit& e);
  // Consumer: hands every waiting edit to f, the ring's in order, then the slots' per parameter.
  // A parameter's slot gives its newest value inside the gesture state its edits left: an end
  // that closes a gesture comes after the value, a begin that opens one before it, and a whole
  // gesture that spilled is delivered as begin, value, end. passes bounds the passes over the
  // slots (negative: until nothing spilled during one); what spills meanwhile waits for the next
  // drain, still behind the ring.
  template <class F>
  void drain(F&& f, int passes = -1) {
    drainRing(f);
    uint64_t seen = spill.load(std::memory_order_acquire);
    if (seen == 0) return;
    // While the slots fill the ring stands still; what it holds is older than any slot.
    drainRing(f);
    for (int k = 0; passes < 0 || k < passes; ++k) {
      for (std::size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        const uint8_t g = s.gesture.exchange(0, std::memory_order_acquire);
        const bool v = s.hasValue.exchange(false, std::memory_order_acquire);
        const uint32_t p = uint32_t(i);
        if (g == Edit::BEGIN) {
          // Open already: the spilled edits closed it and opened the next one.
          if (open[i]) give(f, Edit{Edit::END, p, 0});
          give(f, Edit{Edit::BEGIN, p, 0});
        } else if (g == Edit::END && !open[i]) {
          give(f, Edit{Edit::BEGIN, p, 0});
        }
        if (v) give(f, Edit{Edit::VALUE, p, s.value.load(std::memory_order_relaxed)});
        if (g == Edit::END) give(f, Edit{Edit::END, p, 0});
      }
      // The ring is the producer's again only when nothing spilled during the pass, so that no
      // edit left in a slot can be overtaken by a newer one in the ring.
      if (spill.compare_exchange_strong(seen, 0, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return;
    }
  }
  // How many edits took the slots instead of the ring; either side may read it.
  uint64_t spilled() const { return spills.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<double> value{0};
    std::atomic<bool> hasValue{false};
    std::atomic<uint8_t> gesture{0};  // 0 none, else the Kind of the last gesture
  };
  std::unique_ptr<Edit[]> ring;
  uint32_t mask = 0;
  std::atomic<uint32_t> head{0}, tail{0};
  std::unique_ptr<Slot[]> slots;
  // The consumer's: whether its last delivered gesture of a parameter was a begin.
  std::unique_ptr<bool[]> open;
  std::size_t n = 0;
  // Spills since the consumer last gave the ring back; 0 while the ring is in use.
  std::atomic<uint64_t> spill{0};
  std::atomic<uint64_t> spills{0};
  template <class F>
  void give(F& f, const Edit& e) {
    if (e.kind != Edit::VALUE) open[e.param] = e.kind == Edit::BEGIN;
    f(e);
  }
  // Up to the producer's position at the start: a producer that keeps pushing cannot hold the
  // consumer here.
  template <class F>
  void drainRing(F& f) {
    uint32_t t = tail.load(std::memory_order_relaxed);
    const uint32_t h = head.load(std::memory_order_acquire);
    while (t != h) {
      const Edit e = ring[t & mask];
      tail.store(++t, std::memory_order_release);
      give(f, e);
    }
  }
};

}  // namespace qrt
