// An engine's change of core: requests a job, stages the live input for it block by block,
// takes the core back for the hand-over and fades it in.
#include "amp/core_change.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "amp/handover.h"
#include "amp/power_amp/cache.h"

namespace vkt {

namespace {

// Samples from a request to its hand-over: the new core is primed on exactly that much live
// input.
int handOverDelay(double fs) { return std::max(1, int(std::lround(0.15 * fs))); }

// Samples a new core primes in a block of n where the audio thread holds it and no worker can
// help any more (none runs, or it fell behind for good): whatever the period leaves, but at
// least the block's input and as much again of what is behind, so that the change completes.
int ownBudget(int n, int budget) { return std::max(budget, 2 * n); }

// Blocks in a row in which a worker more than a block behind gains nothing on the input before
// the audio thread finishes the job itself: a worker that cannot keep pace (it shares one CPU
// with an audio thread that leaves it too little) would otherwise never hand over.
constexpr int STALL_BLOCKS = 8;

std::atomic<int> fixedBudget{-1};

// Offline, priming always keeps up with the input: a job is never late for want of time.
constexpr int OFFLINE_BUDGET = 1 << 30;

// Input a job holds: three hand-over delays (how long a worker may take before the job is given
// up and asked for afresh), and two of the longest blocks on top: a hand-over inside the
// request's block moves to the next block's start, so that a job on schedule holds up to two
// blocks past the delay before it takes over.
int jobCapacity(double fs, int maxBlock) {
  return 3 * handOverDelay(fs) + 2 * std::max(maxBlock, 0);
}

}  // namespace

void fixPrimeBudget(int samples) { fixedBudget.store(std::max(samples, -1), std::memory_order_relaxed); }

int fixedPrimeBudget() { return fixedBudget.load(std::memory_order_relaxed); }

CoreChange::CoreChange(double fs, int maxBlock) { makeJobs(jobCapacity(fs, maxBlock)); }

CoreChange::CoreChange(const CoreChange& o, double fs, bool aside, bool offline)
    : pending(o.pending ? o.pending->clone() : nullptr),
      crossfade(o.crossfade),
      retargeted(o.retargeted) {
  makeJobs(o.capacity > 0 ? o.capacity : jobCapacity(fs, 0));
  state = pending != nullptr ? FADING : o.state == WAITING ? WAITING : IDLE;
  if (o.job != nullptr) {
    const PaDk::SettleHere here(offline);
    delete jobs[0];
    jobs[0] = job = copyJob(*o.job, aside);
    job->pooled = true;
    state = job->owned ? PRIMED : BUILDING;
  }
}

void CoreChange::makeJobs(int size) {
  capacity = size;
  for (SwitchJob*& s : jobs) {
    s = new SwitchJob;
    s->pooled = true;
    s->input.assign(size_t(size), 0.0f);
  }
}

SwitchJob* CoreChange::freeJob(Held& held) {
  for (SwitchJob* p : jobs)
    if (p != nullptr && jobFree(p, held)) return p;
  return nullptr;
}

CoreChange::~CoreChange() {
  discard(pending);
  if (job != nullptr) retire(job);
  flushRetired(retired);
  // Only where the trash stayed full; the reaper is gone or swamped, so no audio thread is.
  freeRetiredNow(retired);
  for (SwitchJob* s : jobs) deleteJob(s);
}

void CoreChange::swapWith(CoreChange& o) noexcept {
  std::swap(state, o.state);
  std::swap(pending, o.pending);
  std::swap(crossfade, o.crossfade);
  std::swap(retargeted, o.retargeted);
  std::swap(job, o.job);
  std::swap(jobs, o.jobs);
  std::swap(capacity, o.capacity);
  std::swap(retired, o.retired);
  std::swap(fedJob, o.fedJob);
  std::swap(fedN, o.fedN);
  std::swap(fedHandAt, o.fedHandAt);
  std::swap(lastLag, o.lastLag);
  std::swap(stalled, o.stalled);
}

int CoreChange::handOverAt() const { return job != nullptr ? job->handOverAt : -1; }

bool CoreChange::workerIdle() const {
  if (state != WAITING) return job == nullptr || vkt::workerIdle(job);
  // A waiting request needs a job that no worker holds any more.
  for (const SwitchJob* p : jobs)
    if (p != nullptr && jobLetGo(p)) return true;
  return false;
}

void CoreChange::start(const ChangeContext& c, bool aside) {
  // The new core takes over a fixed delay after the request, primed on exactly that live input:
  // a worker only has to keep pace with the input, and where it does the hand-over sample is
  // the same on every machine and for every block up to that long. A core that is not ready in
  // time takes over at the first block it is; one not even built within three such delays is
  // given up and asked for again.
  // A job is free again once the worker that held it has let go, which it does within a sample
  // of seeing it given up, or at once after a build it could not cut short: a request that
  // finds none free waits for that instead of making one more here. Offline, where the output
  // must not depend on when a worker lets go, it makes one.
  const int delay = handOverDelay(c.fs);
  crossfade = 0;
  retargeted = false;
  job = nullptr;
  lastLag = -1;
  stalled = 0;
  // A moved-from change has no jobs of its own; it makes them once, off the real-time paths.
  if (jobs[0] == nullptr) makeJobs(jobCapacity(c.fs, 0));
  SwitchJob* s = freeJob(c.held);
  if (s == nullptr && c.offline) s = new SwitchJob;
  if (s == nullptr) {
    if (state != WAITING) ++c.stats.waitedForJob;
    state = WAITING;
    return;
  }
  job = requestCore(s, c.target, c.fs, c.latency, delay, capacity, aside);
  state = job->owned ? PRIMED : BUILDING;
}

bool CoreChange::canFollow(const CoreChange& o, Held& held) {
  if (o.state == FADING) return false;
  if (o.job == nullptr) return true;
  const SwitchJob* s = freeJob(held);
  return s != nullptr && int(s->input.size()) >= o.job->given;
}

void CoreChange::follow(const CoreChange& o, const ChangeContext& c) {
  if (o.state == WAITING) state = WAITING;
  SwitchJob* s = o.job != nullptr ? freeJob(c.held) : nullptr;
  if (s == nullptr) return;
  job = followJob(s, *o.job, c.aside);
  state = job->owned ? PRIMED : BUILDING;
  retargeted = o.retargeted;
  lastLag = -1;
  stalled = 0;
}

bool CoreChange::takeBack() {
  const bool mine = vkt::takeBack(job);
  state = mine ? PRIMED : HANDING_OVER;
  return mine;
}

CoreBase* CoreChange::coreOfJob() {
  CoreBase* core = job->core;
  job->core = nullptr;
  return core;
}

void CoreChange::handOver(const Target& t) {
  pending = coreOfJob();
  retire(job);
  job = nullptr;
  crossfade = 0;
  if (retargeted) pending->setTarget(t);
  retargeted = false;
  state = FADING;
}

CoreBase* CoreChange::takeFaded() {
  CoreBase* core = pending;
  pending = nullptr;
  crossfade = 0;
  state = IDLE;
  return core;
}

void CoreChange::keepHere() {
  // A take-back asked for earlier may have completed; one not yet asked for is not asked now.
  if (job == nullptr || (state != BUILDING && takeBack())) return;
  SwitchJob* here = copyJob(*job, false);
  retire(job);
  job = here;
  state = PRIMED;
}

void CoreChange::retire(SwitchJob* s) {
  if (fedJob == s) fedJob = nullptr;
  retireJob(retired, s);
}

void CoreChange::drop(Held& held) {
  discard(pending, held);
  pending = nullptr;
  if (job != nullptr) retire(job);
  job = nullptr;
  crossfade = 0;
  retargeted = false;
  state = IDLE;
}

CoreBase* CoreChange::finish(const ChangeContext& c) {
  // A request still waiting for a job has nothing to end: it is made at the next block.
  if (state == WAITING) return nullptr;
  if (c.offline) keepHere();
  CoreBase* done = nullptr;
  if (job != nullptr) {
    SwitchJob* s = job;
    const int budget = c.offline ? OFFLINE_BUDGET : s->owned ? std::max(c.budget, 128) : c.budget;
    // A worker is asked to let go only where it has nothing in hand.
    const bool mine = (state != BUILDING || vkt::workerIdle(s)) && takeBack();
    if (mine && !s->broken.load(std::memory_order_acquire) && s->given - s->primed <= budget) {
      c.stats.primedHere += primeHeld(s, s->given, budget);
      done = coreOfJob();
      if (retargeted) done->setTarget(c.target);
      drop(c.held);
    } else {
      drop(c.held);
      start(c, c.aside);
    }
  } else if (pending != nullptr) {
    done = takeFaded();
  }
  crossfade = 0;
  return done;
}

int CoreChange::stage(const float* buf, int n, const ChangeContext& c) {
  if (c.offline) keepHere();
  SwitchJob* s = job;
  if (!storeInput(s, buf, n)) {
    // Not even built in three hand-over delays (a starved worker): asked for afresh from here.
    if (s->given > 0) {
      retire(s);
      start(c, c.aside);
      if (job == nullptr) return -1;
      s = job;
    }
    // A block longer than a fresh job holds: no worker reads its input before it is published.
    if (int(s->input.size()) < n) s->input.resize(s->input.size() + size_t(n), 0.0f);
    storeInput(s, buf, n);
  }
  const int at = s->given - n;  // the block's first sample, counted from the request
  // A hand-over inside the request's own block would leave a worker no time at all: it comes
  // at the start of the next block instead, with or without a worker alike.
  if (at == 0 && s->handOverAt < n) s->handOverAt = n;
  const int handAt = s->handOverAt;
  if (s->broken.load(std::memory_order_acquire)) {
    // The worker failed: the change is asked for again, built here this time.
    retire(s);
    start(c, false);
    if (job == nullptr) return -1;
    s = job;
    if (int(s->input.size()) < n) s->input.resize(s->input.size() + size_t(n), 0.0f);
    storeInput(s, buf, n);
    return -1;
  }
  if (state == BUILDING) {
    if (!takeNow(s, at, n, c)) {
      publish(s);
      return -1;
    }
  } else if (state == HANDING_OVER) {
    publish(s);
  }
  if (!takeBack()) return -1;
  const int budget = c.offline ? OFFLINE_BUDGET : ownBudget(n, c.budget);
  if (handAt >= at) {
    // On schedule: primed up to the hand-over sample, which may lie in this block.
    c.stats.primedHere += primeHeld(s, handAt, budget);
    return s->primed == handAt && handAt < s->given ? handAt - at : -1;
  }
  // Late: primed on everything before this block, then taken over at its first sample.
  c.stats.primedHere += primeHeld(s, at, budget);
  if (s->primed == at && n > 0) {
    ++c.stats.lateHandOvers;
    return 0;
  }
  return -1;
}

bool CoreChange::takeNow(const SwitchJob* s, int at, int n, const ChangeContext& c) {
  // The worker keeps the core, the audio thread priming nothing, until the block that holds the
  // hand-over. From there it is taken back once the worker has done all it was shown and what
  // is left up to the hand-over (on schedule) or to the block's start (late) fits what is left
  // of this block's period; otherwise the worker is shown this block too and the hand-over
  // comes at the start of a later block. Taken from an idle worker, the core is the audio
  // thread's at once, so nothing is left over for a block that may have no time for it.
  if (!s->built.load(std::memory_order_acquire)) {
    lastLag = -1;
    stalled = 0;
    return false;
  }
  const int handAt = s->handOverAt;
  const int ready = s->ready.load(std::memory_order_acquire);
  if (vkt::workerIdle(s)) {
    lastLag = -1;
    stalled = 0;
    return handAt < s->given && std::max(handAt, at) - ready <= c.budget;
  }
  // Busy: the worker is left to it, unless it cannot keep pace (it stayed more than a block
  // behind without gaining on the input for a while: an audio thread on its CPU leaves it too
  // little), or the input the job holds is about to be too short for the audio thread to catch
  // up itself (it gains a block a block, storing as much input again meanwhile; where it
  // already is, the worker goes on until the job is given up and asked for afresh). A worker
  // that cannot keep pace is taken back once what it lags fits the blocks left before the
  // hand-over, so that the audio thread catches up by then, in as few blocks as it can.
  const int lag = at - ready;
  if (n > 0 && stalled < STALL_BLOCKS) {
    stalled = lastLag >= 0 && lag > n && lag >= lastLag ? stalled + 1 : 0;
    lastLag = lag;
  }
  const int room = int(s->input.size()) - s->given;
  if (room < lag + 6 * n) return false;
  const bool near = handAt < s->given || handAt - at <= lag + 4 * n;
  if (!(stalled >= STALL_BLOCKS && near) && room >= lag + 12 * n) return false;
  ++c.stats.takenFromLaggard;
  return true;
}

void CoreChange::feed(const float* buf, int n, const ChangeContext& c) {
  if (state == WAITING && n > 0) start(c, c.aside);
  if (job == nullptr || fedJob == job || n <= 0) return;
  fedHandAt = stage(buf, n, c);
  fedJob = job;
  fedN = n;
}

int CoreChange::openBlock(const float* buf, int n, const ChangeContext& c) {
  if (state == WAITING) start(c, c.aside);
  const bool fed = fedJob != nullptr && fedJob == job && fedN == n;
  fedJob = nullptr;
  return fed ? fedHandAt : job != nullptr ? stage(buf, n, c) : -1;
}

}  // namespace vkt
