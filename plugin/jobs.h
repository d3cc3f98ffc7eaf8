#pragma once
// Background threads that settle the power amp into the shared cache, so that neither the
// audio thread nor the editor waits for a settling run.
#include <atomic>

#include "amp/power_amp/circuit.h"
#include "amp/records.h"
#include "amp/worker_pool.h"

namespace vkt {
struct Engine;
}

struct Plugin;

// Raises stopJobs, joins both job threads, drops the spare engine (see below), then clears
// curveBusy and stopJobs.
void haltJobs(Plugin* p);
// Raises stopJobs and joins both job threads, and nothing else: what the library's unload does
// for an instance a host still holds (the spare engine is the worker pool's, which ends on its
// own).
void joinJobs(Plugin* p);
// Starts the warm-up job for base rate fs and mismatch fraction m; false when no thread could
// be started (activation goes on without it).
bool startWarmJob(Plugin* p, double fs, double m);
// Settles one power amp for the editor's response curve and raises curveReady when done; a
// request made while a curve job runs is dropped.
void startCurveJob(Plugin* p, double rate, const vpa::Vals& vals);

// A right engine built on a worker for the left engine's configuration while the channels are
// one, so that when they part the right engine takes the left one's state in place instead of
// being copied on the audio thread. The audio thread asks and takes; the main thread waits for
// a build in flight before the record goes.
struct SpareEngine : vkt::PoolTask {
  enum : int { IDLE, QUEUED, READY };
  std::atomic<int> state{IDLE};
  // Written by the asker before the task is queued, read by the worker.
  double fs = 48000;
  int maxBlock = 0;
  vkt::Target target{};
  // The worker's until READY, the taker's after.
  vkt::Engine* made = nullptr;
  void run() override;
  void abandon() override;
};
// Audio thread: queues a build for target at rate fs and blocks of up to maxBlock unless one is
// under way or waiting; false when the pool could not take it (asked again later).
bool requestSpare(SpareEngine& s, double fs, int maxBlock, const vkt::Target& target);
// Audio thread: the engine built, or null while none waits.
vkt::Engine* takeSpare(SpareEngine& s);
// Main thread: waits for a build in flight and frees what was built and not taken.
void dropSpare(SpareEngine& s);
