#pragma once
// One power-amp holder's hand-off with a worker for settled states: the holder asks, a worker
// looks the state up in the shared cache (waiting for its mutex if need be) and hands it back.
//
// The side that never waits is the holder (on the audio thread). Its rules:
// - the holder writes a request only while the slot is IDLE, then queues it (submit);
// - while BUSY the request and the result belong to the worker, which ends with READY (release);
// - the holder reads the result after it has seen READY (acquire), takes the core by a swap
//   (the worker frees or overwrites what the holder gave up), and gives the slot back (done);
// - the slot is freed by whichever of holder and worker lets go of it last, never by the audio
//   thread while a worker still holds it.
#include <atomic>
#include <cstdint>

#include "amp/power_amp/core.h"
#include "amp/worker_pool.h"

namespace vkt {

struct SettleSlot final : PoolTask {
  enum : int { IDLE, BUSY, READY };
  // LOOK_UP: a cached settled state or nothing; SETTLED: what PaDk::settled gives unsimulated
  // (cached, the zero-mismatch fall-back, or an unsettled init).
  enum Ask : int { LOOK_UP, SETTLED };

  std::atomic<int> state{IDLE};
  // The request, the holder's while IDLE.
  Ask ask = LOOK_UP;
  double rate = 48000;
  vpa::Vals vals;
  // The cache generation the holder saw when it asked.
  std::uint64_t gen = 0;
  // The holder's floating-point mode, which the worker's numbers are made under.
  unsigned fpMode = 0;
  // The result, the worker's while BUSY: a core with the requested values applied, worth
  // adopting when `found` (LOOK_UP) or not `failed` (SETTLED, where `found` tells whether it
  // is settled).
  vpa::Core core;
  // LOOK_UP: a copy of core, for the holder's rest state to be copied into without growing.
  vpa::Core spare;
  bool found = false;
  bool failed = true;

  // A slot owned by the caller alone; allocates, so never on the audio thread.
  static SettleSlot* make();
  // The owner lets go: freed now, or by the worker that still holds it when that one is done.
  static void release(SettleSlot* s);

  // Holder, slot IDLE: queues the request. False when the pool did not take it (the slot is
  // IDLE again and may be asked later). Never waits.
  bool submit();
  bool ready() const { return state.load(std::memory_order_acquire) == READY; }
  // Holder, after taking what it wants of a READY result.
  void done() { state.store(IDLE, std::memory_order_release); }

  void run() override;
  void abandon() override;

  // Requests of every slot queued or running, process-wide: benchmarks that hash real-time
  // output wait for none before the next block, as a machine that keeps up would.
  static long inFlight();

 private:
  SettleSlot() = default;
  ~SettleSlot() = default;
  void unref();
  std::atomic<int> refs{1};
};

// A holder's own slot: a copy gets a slot of its own, and an assignment keeps the one it has
// (with whatever it has out), so that copying a holder on the audio thread allocates nothing.
struct SlotHold {
  SettleSlot* slot;
  // A request of this holder is out: queued, running or READY and not yet taken.
  bool out = false;

  SlotHold() : slot(SettleSlot::make()) {}
  SlotHold(const SlotHold&) : SlotHold() {}
  SlotHold& operator=(const SlotHold&) { return *this; }
  ~SlotHold() { SettleSlot::release(slot); }

  // The hand-off is used where workers run and the thread does not settle on demand.
  static bool usable();
  // Asks when nothing is out; false when something is out or the pool did not take it.
  bool ask(SettleSlot::Ask a, double rate, const vpa::Vals& vals, std::uint64_t gen);
  // A result came back: true once, then the slot is the caller's until give().
  bool back() const { return out && slot->ready(); }
  void give() {
    out = false;
    slot->done();
  }
};

}  // namespace vkt
