// Worker and reaper threads of the amp model: a queue of tasks that sleeping workers take in
// turn, and a trash queue the reaper empties.
#include "amp/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "amp/mpmc_ring.h"
#include "circuit/lasting.h"

namespace vkt {

// The C++ runtime's exit handlers, each bound to the library that registers it.
extern "C" int __cxa_atexit(void (*f)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");

// Sleeps while word holds expected, until a wake-up.
void futexWait(std::atomic<int>& word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

struct Dropped {
  void* p = nullptr;
  void (*drop)(void*) = nullptr;
  bool (*ready)(void*) = nullptr;
};

// Looks an audio thread's push may take at a queue's tail before it reports the queue full.
constexpr int PUSH_TRIES = 8;

// Sized for a session of many instances: every channel of every instance may have a task
// queued at once, and a burst of changes drops a few things each.
struct Threads;
// The started pool until it is stopped for good.
std::atomic<Threads*> live{nullptr};

struct Threads {
  MpmcRing<PoolTask*, 4096> tasks;
  MpmcRing<Dropped, 16384> dropped;
  // Bumped with every queued task: the word idle workers sleep on.
  std::atomic<int> taskSignal{0};
  // Workers asleep on taskSignal; a push wakes one only when there is one.
  std::atomic<int> sleeping{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> stopReaper{false};
  // Bumped by every drop and by every task a worker finishes: the word the reaper sleeps on.
  std::atomic<int> reaperSignal{0};
  std::atomic<int> reaperSleeping{0};
  // Drops the reaper holds until they are ready; a finished task wakes it only while some are.
  std::atomic<int> reaperWaiting{0};
  std::atomic<int> running{0};
  std::atomic<long> started{0};
  std::atomic<bool> down{false};
  std::atomic<bool> reaperUp{false};
  std::vector<std::thread> workers;
  std::thread reaper;
  std::mutex startMutex;

  void start() {
    std::lock_guard<std::mutex> lock(startMutex);
    if (!workers.empty() || reaper.joinable() || down.load()) return;
    // Enough for several instances changing cores at once on every core of the machine.
    const int n = std::max(2, std::min(16, static_cast<int>(std::thread::hardware_concurrency())));
    try {
      reaper = std::thread([this] { reap(); });
      started.fetch_add(1);
      reaperUp.store(true, std::memory_order_release);
    } catch (...) {
      // Without a reaper everything dropped is freed where it is dropped.
    }
    for (int k = 0; k < n; ++k) {
      try {
        workers.emplace_back([this] { serve(); });
        started.fetch_add(1);
      } catch (...) {
        break;
      }
    }
    running.store(static_cast<int>(workers.size()), std::memory_order_release);
    // Stopped before anything made earlier (what their tasks read) is freed.
    lasting::atUnload(
        [](void* t) {
          live.store(nullptr, std::memory_order_release);
          static_cast<Threads*>(t)->shutdown();
        },
        this);
    // And before the ordinary statics made earlier go at exit (the monitor node names a core
    // build reads, for one): exit handlers run before the destructors of what was made before
    // them. A handler registered from the library also runs when the library is unloaded,
    // where the release above may already have freed the pool.
    live.store(this, std::memory_order_release);
    // Bound to this library's own handle, so that it runs when the library goes and never
    // after (a plain atexit may be kept for the process's end).
    __cxa_atexit(
        [](void*) {
          if (Threads* t = live.exchange(nullptr, std::memory_order_acq_rel)) t->shutdown();
        },
        nullptr, &__dso_handle);
  }

  void serve() {
    for (;;) {
      const int seen = taskSignal.load(std::memory_order_acquire);
      PoolTask* t = nullptr;
      if (tasks.pop(t)) {
        t->run();
        // The task may have let go of something the reaper holds back.
        reaperSignal.fetch_add(1, std::memory_order_seq_cst);
        if (reaperSleeping.load(std::memory_order_seq_cst) != 0 &&
            reaperWaiting.load(std::memory_order_seq_cst) != 0)
          futexWakeOne(reaperSignal);
        continue;
      }
      if (stop.load(std::memory_order_acquire)) return;
      sleeping.fetch_add(1, std::memory_order_seq_cst);
      // A push between the pop above and this sleep changed taskSignal: no wake-up is lost.
      futexWait(taskSignal, seen);
      sleeping.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void reap() {
    std::vector<Dropped> waiting;
    for (;;) {
      const int seen = reaperSignal.load(std::memory_order_seq_cst);
      // Once stopping, every worker has been joined: nothing is held by one any more.
      const bool last = stopReaper.load(std::memory_order_acquire);
      for (size_t k = 0; k < waiting.size();) {
        if (last || waiting[k].ready(waiting[k].p)) {
          waiting[k].drop(waiting[k].p);
          waiting[k] = waiting.back();
          waiting.pop_back();
        } else {
          ++k;
        }
      }
      bool took = false;
      Dropped d;
      while (dropped.pop(d)) {
        took = true;
        if (!last && d.ready != nullptr && !d.ready(d.p))
          waiting.push_back(d);
        else
          d.drop(d.p);
      }
      if (last) return;
      if (took) continue;
      reaperWaiting.store(int(waiting.size()), std::memory_order_seq_cst);
      reaperSleeping.store(1, std::memory_order_seq_cst);
      // A drop or finished task since `seen` changed the word: no wake-up is lost.
      futexWait(reaperSignal, seen);
      reaperSleeping.store(0, std::memory_order_seq_cst);
    }
  }

  ~Threads() { shutdown(); }

  void shutdown() {
    if (down.load(std::memory_order_acquire)) return;
    stop.store(true, std::memory_order_release);
    taskSignal.fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(taskSignal);
    for (std::thread& w : workers)
      if (w.joinable()) w.join();
    running.store(0, std::memory_order_release);
    PoolTask* t = nullptr;
    while (tasks.pop(t)) t->abandon();
    // What the reaper still holds waits for no worker now.
    stopReaper.store(true, std::memory_order_release);
    reaperSignal.fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(reaperSignal);
    down.store(true, std::memory_order_release);
    if (reaper.joinable()) reaper.join();
    Dropped d;
    while (dropped.pop(d)) d.drop(d.p);
  }
};

Threads& threads() {
  static Threads& t = lasting::make<Threads>();
  return t;
}

}  // namespace

void startWorkers() { threads().start(); }

int workerCount() { return threads().running.load(std::memory_order_acquire); }

long workerThreadsStarted() { return threads().started.load(std::memory_order_acquire); }

bool submitTask(PoolTask* t) {
  Threads& th = threads();
  if (th.running.load(std::memory_order_acquire) == 0 || !th.tasks.push(t, PUSH_TRIES)) return false;
  th.taskSignal.fetch_add(1, std::memory_order_seq_cst);
  if (th.sleeping.load(std::memory_order_seq_cst) > 0) futexWakeOne(th.taskSignal);
  return true;
}

bool trash(void* p, void (*drop)(void*), bool (*ready)(void*)) {
  Threads& th = threads();
  if (!th.reaperUp.load(std::memory_order_acquire) || th.down.load(std::memory_order_acquire))
    return false;
  Dropped d;
  d.p = p;
  d.drop = drop;
  d.ready = ready;
  if (!th.dropped.push(d, PUSH_TRIES)) return false;
  th.reaperSignal.fetch_add(1, std::memory_order_seq_cst);
  if (th.reaperSleeping.load(std::memory_order_seq_cst) != 0) futexWakeOne(th.reaperSignal);
  return true;
}

void offerHeld(Held& h) {
  int kept = 0;
  for (int k = 0; k < h.n; ++k) {
    if (trash(h.p[k], h.drop[k])) continue;
    h.p[kept] = h.p[k];
    h.drop[kept] = h.drop[k];
    ++kept;
  }
  h.n = kept;
}

void freeHeld(Held& h) {
  for (int k = 0; k < h.n; ++k) h.drop[k](h.p[k]);
  h.n = 0;
}

}  // namespace vkt
