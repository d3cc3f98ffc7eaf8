#pragma once
// The face's hand-offs between the host's main thread and its audio thread.
//
// Rules, for all three types:
// - The audio thread never waits in any of them: no lock, no spin on the other side, no sleep.
//   Every operation it calls finishes in a bounded number of its own steps, whatever the main
//   thread does or wherever the main thread was preempted.
// - HostValues: the main thread writes the newest plain value of a parameter, the audio thread
//   takes it with its next block. One slot per parameter, so nothing is ever full; a value
//   written twice before a block arrives once, as its newest.
// - EditQueue: edits coming out of the CLAP side (values and gestures) travel in order through
//   a ring with one producer (whoever holds the Turn) and one consumer (the main thread). When
//   the ring is full, later edits go to one slot per parameter that keeps the newest value and
//   the last gesture, and keep going there until the consumer has emptied the slots in a pass
//   during which nothing spilled; they are delivered after the ring's edits, so that per
//   parameter nothing older overtakes anything newer and the last value always arrives. The
//   producer never waits; the consumer may pass over the slots again while edits spill.
// - Turn: who may call the CLAP instance's processing side (process, flush, start and stop
//   processing, deactivate). The audio thread only tries; when the main thread holds it, the
//   block goes out as silence instead of waiting. The main thread may wait for the block in
//   flight to end, or only try.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace v3f {

class HostValues {
 public:
  // Main thread, while no audio thread runs.
  void resize(std::size_t params);
  std::size_t size() const { return n; }
  // Main thread.
  void set(std::size_t i, double plain);
  void clearAll();
  // Main thread: the value waiting for the audio side, if one does.
  bool peek(std::size_t i, double& plain) const;
  bool anyWaiting() const;
  // Audio thread (or the Turn's holder): takes the waiting value.
  bool take(std::size_t i, double& plain);

 private:
  struct Slot {
    std::atomic<bool> set{false};
    std::atomic<double> plain{0};
  };
  std::unique_ptr<Slot[]> slots;
  std::size_t n = 0;
};

struct Edit {
  enum Kind : uint8_t { VALUE, BEGIN, END };
  Kind kind = VALUE;
  uint32_t param = 0;  // index in the parameter list
  double value = 0;
};

class EditQueue {
 public:
  // Main thread, while no producer runs.
  void resize(std::size_t params, uint32_t ring = 1024);
  // Producer. Edits of a parameter index beyond the list are dropped.
  void push(const Edit& e);
  // Consumer: hands every waiting edit to f, the ring's in order, then the slots' per parameter
  // (begin, then value, for a parameter whose last gesture was a begin; value, then end, for
  // one whose last gesture was an end).
  template <class F>
  void drain(F&& f) {
    drainRing(f);
    uint64_t seen = spill.load(std::memory_order_acquire);
    if (seen == 0) return;
    // While the slots fill the ring stands still; what it holds is older than any slot.
    drainRing(f);
    for (;;) {
      for (std::size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        const uint8_t g = s.gesture.exchange(0, std::memory_order_acquire);
        const bool v = s.hasValue.exchange(false, std::memory_order_acquire);
        const uint32_t p = uint32_t(i);
        if (g == Edit::BEGIN) f(Edit{Edit::BEGIN, p, 0});
        if (v) f(Edit{Edit::VALUE, p, s.value.load(std::memory_order_relaxed)});
        if (g == Edit::END) f(Edit{Edit::END, p, 0});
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
  std::size_t n = 0;
  // Spills since the consumer last gave the ring back; 0 while the ring is in use.
  std::atomic<uint64_t> spill{0};
  std::atomic<uint64_t> spills{0};
  template <class F>
  void drainRing(F& f) {
    uint32_t t = tail.load(std::memory_order_relaxed);
    while (t != head.load(std::memory_order_acquire)) {
      const Edit e = ring[t & mask];
      tail.store(++t, std::memory_order_release);
      f(e);
    }
  }
};

class Turn {
 public:
  // Audio thread: true when the turn is its own for this block; never waits.
  bool audioTry() { return tryAs(AUDIO); }
  void audioDone() { owner.store(FREE, std::memory_order_release); }
  // Main thread: tryMain never waits; takeMain waits for the audio block in flight to end.
  bool tryMain() { return tryAs(MAIN); }
  void takeMain();
  void giveMain() { owner.store(FREE, std::memory_order_release); }

 private:
  enum : int { FREE, AUDIO, MAIN };
  bool tryAs(int who) {
    int free = FREE;
    return owner.compare_exchange_strong(free, who, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  std::atomic<int> owner{FREE};
};

// Holds the main side of a Turn for a scope.
struct MainTurn {
  Turn& t;
  bool held;
  // wait: wait for the block in flight; otherwise only try.
  MainTurn(Turn& turn, bool wait) : t(turn), held(true) {
    if (wait)
      t.takeMain();
    else
      held = t.tryMain();
  }
  ~MainTurn() {
    if (held) t.giveMain();
  }
  MainTurn(const MainTurn&) = delete;
  MainTurn& operator=(const MainTurn&) = delete;
};

}  // namespace v3f
