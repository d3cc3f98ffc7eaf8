#pragma once
// A new core built and primed on a worker while the audio thread plays the old one, and its
// hand-over to the audio thread.
//
// Who may touch a job when, and what never waits:
// - The fields from `target` to `input` are set by the requesting thread before the job is
//   first queued and never written again, except that the engine may still grow `input` (a
//   block longer than it holds) while no input is published yet: a worker reads `input` only
//   below a published count, so it never sees the storage move.
// - The audio thread writes input[k] once, before `word` publishes a count above k (release);
//   a worker reads only below the count it loaded (acquire).
// - A worker touches the job only between taking it from the queue and parking it: setting
//   PARKED in `word` with a compare-exchange, which fails whenever more input was published.
//   After a park it never touches the job again; the audio thread, publishing more input,
//   clears PARKED and queues the job again. So an idle or sleeping engine holds no worker.
// - The worker primes sample k only after claiming it (claim k -> k + 1); `ready` counts the
//   samples it has finished. The core is the worker's from `built` on.
// - The audio thread takes the core back (takeBack) by exchanging `claim` for TAKEN: the
//   worker finishes at most the sample in hand and never touches the core again. The core is
//   the audio thread's once `built` is set and `ready` reached what the exchange returned;
//   until then the audio thread plays on and looks again at its next block. It never waits.
// - A given-up job (`cancel`) goes to the reaper, which frees it once it is PARKED.
// - The fields after `core` are the audio thread's alone.
// - Building and priming, on either side, run in the requester's floating-point mode and see
//   the power-amp cache as it stood at the request (`cacheGen`): whoever runs a sample, and
//   whenever, it gives the same bits.
#include <atomic>
#include <cstdint>
#include <vector>

#include "amp/core.h"
#include "amp/records.h"
#include "amp/worker_pool.h"

namespace vkt {

struct SwitchJob final : PoolTask {
  static constexpr unsigned PARKED = 1;
  static constexpr int TAKEN = -1;

  Target target;
  double fs = 48000;
  int latency = 0;
  unsigned mxcsr = 0;
  // The requesting thread's scheduling, which the worker takes one step below for the job.
  int policy = 0;
  int priority = 0;
  std::uint64_t cacheGen = 0;
  // Live input after the request; its size is how long the job may take before it is given
  // up and asked for afresh.
  std::vector<float> input;

  // Published input count << 1, with PARKED while no worker holds the job.
  std::atomic<unsigned> word{PARKED};
  std::atomic<int> claim{0};
  std::atomic<int> ready{0};
  std::atomic<bool> built{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> cancel{false};
  CoreBase* core = nullptr;

  // The hand-over sample when the core is ready in time: samples after the request.
  int handOverAt = 0;
  int given = 0;        // input samples stored
  int stopAt = -1;      // what the take-back's exchange returned; -1 before it
  bool owned = false;   // the audio thread holds the core
  int primed = 0;       // samples the core is primed on, counted once owned
  bool unqueued = false;  // a queue push failed and is retried with the next publication
  // One of an engine's own jobs, reused for its later requests; otherwise made for one request
  // and freed by the reaper once given up.
  bool pooled = false;
  bool inUse = false;     // requested and not yet free for another request
  SwitchJob* nextRetired = nullptr;

  SwitchJob() = default;
  SwitchJob(const SwitchJob&) = delete;
  SwitchJob& operator=(const SwitchJob&) = delete;
  ~SwitchJob() { delete core; }

  void run() override;
  void abandon() override;
};

// What a core build reaches for and the process frees at exit is made here, before the workers
// start, so that it is freed only after they have stopped.
void prepareBuilds();

// The factor a target's oversampling asks for, read as the nearest supported one below it.
int oversamplingOf(const Target& t);

// A new core for the target: built, targeted and given its alignment delay; caller owns it.
// Null when cancel was raised during the build.
CoreBase* buildCore(const Target& t, double fs, int latency,
                    const std::atomic<bool>* cancel = nullptr);

// A job for the target, handing over `handOverAt` samples after now and given up after
// `capacity`.
// With aside (and workers running) it is queued for a worker; otherwise the core is built
// here, at once, and the job is the caller's from the start.
// s is the job to use: a fresh one or one that is free again (jobFree); its input keeps the
// storage it has when that holds the capacity, so a reused job allocates nothing.
SwitchJob* requestCore(SwitchJob* s, const Target& t, double fs, int latency, int handOverAt,
                       int capacity, bool aside);
// A job no worker, queue or core change holds any more: its core, when one is left, goes to the
// reaper and the job may be requested again.
bool jobFree(SwitchJob* s, Held& held);
// Whether jobFree would find the job free, asked without freeing anything.
bool jobLetGo(const SwitchJob* s);
// s (a free job whose input holds o's) takes o's request and o's input so far, and its core is
// built and primed afresh on that input: queued for a worker with aside (and workers running),
// built here otherwise. Primed on the same input from the same request, it gives the same bits
// as o's core. Allocates nothing where a worker builds it.
SwitchJob* followJob(SwitchJob* s, const SwitchJob& o, bool aside);
// A job that goes on where o stands: with o's core copied when o holds it, else a fresh build
// from o's request on o's input so far.
SwitchJob* copyJob(const SwitchJob& o, bool aside);
// The next n input samples stored (non-finite ones as 0); false when the job is full.
bool storeInput(SwitchJob* s, const float* buf, int n);
// The stored input shown to the worker, queueing the job again where it had parked.
void publish(SwitchJob* s);
// Takes the core back: the first call asks the worker to let go after the sample in hand (and
// queues a job no worker has taken yet, which still needs one to build its core); true once the
// audio thread holds the core, at that call or a later one. Never waits.
bool takeBack(SwitchJob* s);
// Primes the held core on stored input up to sample upTo, at most budget samples; returns how
// many it ran.
int primeHeld(SwitchJob* s, int upTo, int budget);
// Samples published that the worker has not primed yet (0 before it built the core).
int workerLag(const SwitchJob* s);
// The worker has nothing in hand: it parked, or the audio thread holds the core.
bool workerIdle(const SwitchJob* s);
// Gives the job up: a pooled one stays with its engine until jobFree; any other goes to the
// reaper, or onto list while the trash is full.
void retireJob(SwitchJob*& list, SwitchJob* s);
// A job as its engine frees it (never on an audio thread): at once when no worker holds it,
// otherwise through the reaper.
void deleteJob(SwitchJob* s);
// Offers the jobs on list to the reaper again.
void flushRetired(SwitchJob*& list);
// Frees the jobs on list, waiting for their workers to park (never on an audio thread).
void freeRetiredNow(SwitchJob*& list);

}  // namespace vkt
