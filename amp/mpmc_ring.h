#pragma once
// A bounded queue many threads push to and pop from, on one atomic sequence per cell, for the
// hand-offs between audio threads and the amp model's own threads.
//
// Rules: neither side ever waits. A push either lands or reports the queue full; a pop either
// takes the oldest value or reports none. Either loops only while other threads move the tail
// or head on (or its weak compare-exchange fails spuriously), and a push given a number of tries
// gives up after that many. A thread preempted inside its own push or pop makes no other thread
// wait, but it does hold the queue up at its cell: a pusher stopped between its compare-exchange
// on the tail and its sequence store leaves that cell not ready, and every pop reports the queue
// empty there, so no value pushed after it is taken until that pusher runs again (later pushes
// still land in the cells after it). A popper stopped likewise makes the pushes that come round
// to its cell report the queue full.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vkt {

template <class T, std::size_t N>
struct MpmcRing {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };

  MpmcRing() {
    for (std::size_t i = 0; i < N; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }
  MpmcRing(const MpmcRing&) = delete;
  MpmcRing& operator=(const MpmcRing&) = delete;

  // With tries above 0 the push gives up, reporting full, after that many looks at the tail
  // lost to other producers: an audio thread's push is then bounded however they run.
  bool push(const T& v, int tries = 0) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (int k = 1;; ++k) {
      if (tries > 0 && k > tries) return false;
      Cell& c = cells[pos & (N - 1)];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const std::intptr_t dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = v;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  bool pop(T& v) {
    std::size_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells[pos & (N - 1)];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const std::intptr_t dif =
          static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (dif == 0) {
        if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          v = c.value;
          c.seq.store(pos + N, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = head.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  Cell cells[N];
  alignas(64) std::atomic<std::size_t> head{0};
  alignas(64) std::atomic<std::size_t> tail{0};
};

}  // namespace vkt
