#pragma once
// The amp model's threads away from the audio thread: one process-wide set of workers that run
// queued tasks (new cores being built and primed), and a reaper that frees what audio threads
// drop. Both are started once, by the thread that creates the first engine, never by an audio
// thread, and stopped when the library is unloaded.
//
// An audio thread hands either of them a pointer and goes on: a task waits in the queue until a
// worker is free, a dropped thing waits in the trash until the reaper frees it (the reaper may
// wait for a worker to let go of it; the audio thread never does).

namespace vkt {

// Work a worker runs until it has nothing more to do for now; it may be queued again later.
struct PoolTask {
  virtual void run() = 0;
  // The pool is shutting down and the task, still queued, will never run.
  virtual void abandon() = 0;

 protected:
  ~PoolTask() = default;
};

// Starts the workers and the reaper unless they run; never called from an audio thread.
void startWorkers();
// Workers that run (0 when none could be started: tasks are then never run).
int workerCount();
// Threads the pool and the reaper have started since the process began.
long workerThreadsStarted();
// Queues the task for the next free worker; false when the queue is full or there are no
// workers. The caller never waits.
bool submitTask(PoolTask* t);

// Gives p to the reaper, which calls drop(p) on its own thread once ready(p) holds (at once
// without ready; ready is asked again whenever a worker finishes a task). False when the trash
// is full or other threads kept the push from landing in a few tries: the caller keeps p and
// offers it again later. Never waits.
bool trash(void* p, void (*drop)(void*), bool (*ready)(void*) = nullptr);

// What an owner could not hand to the reaper at once, offered again at its next chance.
struct Held {
  static constexpr int N = 32;
  void* p[N] = {};
  void (*drop[N])(void*) = {};
  int n = 0;
};
// The things held, offered to the reaper again; those it takes leave h.
void offerHeld(Held& h);
// Frees what h still holds here (never on an audio thread).
void freeHeld(Held& h);

template <class T>
void deleteAs(void* q) {
  delete static_cast<T*>(q);
}

// A core, engine or other object freed on the reaper thread: the audio thread's delete. Where
// the trash cannot take it, it waits in h for a later offer; only a full h frees it here.
template <class T>
void discard(T* p, Held& h) {
  if (p == nullptr || trash(p, deleteAs<T>)) return;
  if (h.n < Held::N) {
    h.p[h.n] = p;
    h.drop[h.n] = deleteAs<T>;
    ++h.n;
    return;
  }
  delete p;
}

// discard for a thread that may free: where the trash is full, p is deleted here.
template <class T>
void discard(T* p) {
  if (p == nullptr) return;
  if (!trash(p, deleteAs<T>)) delete p;
}

}  // namespace vkt
