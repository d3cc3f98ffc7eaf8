#pragma once
// Every worker of the amp model's pool held by a task of the test's own until released: a pool
// busy with other instances' work, for as long as a test needs it to be.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "amp/worker_pool.h"

namespace testsupport {

// A task that keeps a worker until released.
struct Hold final : vkt::PoolTask {
  std::atomic<int>* started = nullptr;
  std::atomic<int>* gate = nullptr;
  std::atomic<int>* ended = nullptr;
  void run() override {
    std::atomic<int>* g = gate;
    std::atomic<int>* e = ended;
    started->fetch_add(1);
    while (g->load() == 0)
      syscall(SYS_futex, reinterpret_cast<int*>(g), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    // The last touch of anything the test owns.
    e->fetch_add(1);
  }
  void abandon() override {}
};

struct BusyPool {
  std::atomic<int> started{0};
  std::atomic<int> gate{0};
  std::atomic<int> ended{0};
  std::vector<Hold> holds;
  // Every worker taken; returns once all of them are held.
  void take() {
    holds.resize(static_cast<std::size_t>(vkt::workerCount()));
    for (Hold& h : holds) {
      h.started = &started;
      h.gate = &gate;
      h.ended = &ended;
      ASSERT_TRUE(vkt::submitTask(&h));
    }
    while (started.load() < static_cast<int>(holds.size())) usleep(100);
  }
  // The workers let go; returns once none of them touches the holds any more.
  void free() {
    gate.store(1);
    syscall(SYS_futex, reinterpret_cast<int*>(&gate), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
    while (ended.load() < started.load()) usleep(100);
  }
  ~BusyPool() { free(); }
};

}  // namespace testsupport
