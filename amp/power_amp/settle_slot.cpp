// The settled-state hand-off: the worker's side (look-up or unsimulated settle under the
// holder's floating-point mode) and the shared ownership of the slot.
#include "amp/power_amp/settle_slot.h"

#include <xmmintrin.h>

#include "amp/power_amp/cache.h"

namespace vkt {

static std::atomic<long> requestsOut{0};

long SettleSlot::inFlight() { return requestsOut.load(std::memory_order_acquire); }

SettleSlot* SettleSlot::make() { return new SettleSlot(); }

void SettleSlot::release(SettleSlot* s) {
  if (s != nullptr) s->unref();
}

void SettleSlot::unref() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool SettleSlot::submit() {
  // The worker's reference, taken before the task can run.
  refs.fetch_add(1, std::memory_order_relaxed);
  state.store(BUSY, std::memory_order_relaxed);
  requestsOut.fetch_add(1, std::memory_order_relaxed);
  if (submitTask(this)) return true;
  requestsOut.fetch_sub(1, std::memory_order_relaxed);
  state.store(IDLE, std::memory_order_relaxed);
  refs.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void SettleSlot::run() {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(fpMode);
  found = false;
  failed = false;
  try {
    if (ask == LOOK_UP)
      found = PaDk::find(rate, vals, core);
    else
      core = PaDk::settled(rate, vals, false, nullptr, &found);
    // Applied here, so that the compile's scratch is sized for these values: the holder's
    // own apply after the swap then allocates nothing.
    if (ask == SETTLED || found) core.apply(vals);
    if (ask == LOOK_UP && found) spare = core;
  } catch (...) {
    found = false;
    failed = true;
  }
  _mm_setcsr(saved);
  state.store(READY, std::memory_order_release);
  requestsOut.fetch_sub(1, std::memory_order_release);
  unref();
}

void SettleSlot::abandon() {
  found = false;
  failed = true;
  state.store(READY, std::memory_order_release);
  requestsOut.fetch_sub(1, std::memory_order_release);
  unref();
}

bool SlotHold::usable() { return workerCount() > 0 && !PaDk::settlingHere(); }

bool SlotHold::ask(SettleSlot::Ask a, double rate, const vpa::Vals& vals, std::uint64_t gen) {
  if (out) return false;
  SettleSlot& s = *slot;
  s.ask = a;
  s.rate = rate;
  s.vals = vals;
  s.gen = gen;
  s.fpMode = _mm_getcsr();
  out = s.submit();
  return out;
}

}  // namespace vkt
