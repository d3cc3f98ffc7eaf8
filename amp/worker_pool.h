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

// Gives p to the reaper, which calls drop(p) on its own thread; drop may wait. False when the
// trash is full: the caller keeps p and offers it again later.
bool trash(void* p, void (*drop)(void*));

// A core, engine or other object freed on the reaper thread: the audio thread's delete. Where
// the trash is full it is deleted here, which frees memory but waits for no thread.
template <class T>
void discard(T* p) {
  if (p == nullptr) return;
  if (!trash(p, [](void* q) { delete static_cast<T*>(q); })) delete p;
}

}  // namespace vkt
