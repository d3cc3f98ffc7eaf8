#pragma once
// The face's hand-offs between the host's main thread and its audio thread.
//
// Rules, for all three:
// - The audio thread never waits in any of them: no lock, no spin on the other side, no sleep.
//   Every operation it calls finishes in a bounded number of its own steps, whatever the main
//   thread does or wherever the main thread was preempted.
// - HostValues: the main thread writes the newest plain value of a parameter, the audio thread
//   takes it with its next block. One slot per parameter, so nothing is ever full; a value
//   written twice before a block arrives once, as its newest.
// - EditQueue (rt/edit_queue.h): edits coming out of the CLAP side (values and gestures),
//   with one producer (whoever holds the Turn) and one consumer (the main thread); when its
//   ring is full the newest value and the gesture state per parameter still arrive.
// - Turn: who may call the CLAP instance's processing side (process, flush, start and stop
//   processing, deactivate). The audio thread only tries; when the main thread holds it, the
//   block goes out as silence instead of waiting. The main thread may wait for the block in
//   flight to end, or only try.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/edit_queue.h"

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

// Edits coming out of the CLAP side travel to the main thread through the shared edit queue,
// whose producer is whoever holds the Turn.
using Edit = qrt::Edit;
using EditQueue = qrt::EditQueue;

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
