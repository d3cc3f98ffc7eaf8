// The reaper frees what it is given once it is ready, woken by the drop itself and by a worker
// finishing a task, never by a timer; the workers sleep until a task comes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "amp/worker_pool.h"

namespace {

// A task that holds its worker until released, as a worker holds a job it primes.
struct Holding final : vkt::PoolTask {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  void run() override {
    started.store(true);
    while (!release.load()) std::this_thread::yield();
    done.store(true);
  }
  void abandon() override { done.store(true); }
};

struct Thing {
  const Holding* by = nullptr;
  std::atomic<int>* freed = nullptr;
};

bool letGo(void* p) { return static_cast<Thing*>(p)->by->done.load(); }

void drop(void* p) {
  auto* t = static_cast<Thing*>(p);
  t->freed->fetch_add(1);
  delete t;
}

TEST(WorkerPoolThreads, AThingHeldByAWorkerIsFreedOnceTheWorkerFinishes) {
  vkt::startWorkers();
  ASSERT_GT(vkt::workerCount(), 0);
  for (int round = 0; round < 20; ++round) {
    Holding task;
    ASSERT_TRUE(vkt::submitTask(&task));
    while (!task.started.load()) std::this_thread::yield();
    std::atomic<int> freed{0};
    ASSERT_TRUE(vkt::trash(new Thing{&task, &freed}, drop, letGo));
    // Freed at once: nothing waits for it.
    std::atomic<int> plain{0};
    ASSERT_TRUE(vkt::trash(new Thing{&task, &plain}, drop));
    while (plain.load() == 0) std::this_thread::yield();
    // The reaper went back to sleep with the held thing: only the worker's finish wakes it.
    EXPECT_EQ(freed.load(), 0);
    task.release.store(true);
    while (freed.load() == 0) std::this_thread::yield();
    EXPECT_EQ(freed.load(), 1);
    while (!task.done.load()) std::this_thread::yield();
  }
}

// A held drop waits for nothing but itself: later drops pass it.
TEST(WorkerPoolThreads, DropsBehindAHeldOneAreFreedMeanwhile) {
  vkt::startWorkers();
  Holding task;
  ASSERT_TRUE(vkt::submitTask(&task));
  while (!task.started.load()) std::this_thread::yield();
  std::atomic<int> held{0}, free{0};
  ASSERT_TRUE(vkt::trash(new Thing{&task, &held}, drop, letGo));
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(vkt::trash(new Thing{&task, &free}, drop));
  while (free.load() < 100) std::this_thread::yield();
  EXPECT_EQ(held.load(), 0);
  task.release.store(true);
  while (held.load() == 0) std::this_thread::yield();
}

}  // namespace
