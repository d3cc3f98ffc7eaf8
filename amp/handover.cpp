// The worker's side of a core change (build, then prime as input is published, parking when
// it catches up) and the audio thread's calls that publish input and take the core back.
#include "amp/handover.h"

#include <pthread.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "amp/preamp/op_cache.h"
#include "circuit/valve.h"

namespace vkt {

namespace {

// One priming sample: the core runs on past input and its alignment delay is written, not read.
void primeOne(CoreBase* c, float x) {
  c->tick();
  const double v = c->step(double(x));
  std::vector<double>& d = c->delayLine;
  if (!d.empty()) {
    d[size_t(c->delayIndex)] = v;
    if (++c->delayIndex == int(d.size())) c->delayIndex = 0;
  }
}

// The requester's floating-point mode for the scope.
struct FpMode {
  unsigned saved;
  explicit FpMode(unsigned mode) : saved(_mm_getcsr()) { _mm_setcsr(mode); }
  ~FpMode() { _mm_setcsr(saved); }
};

// The worker runs a job one step below the requesting thread's real-time priority, so that
// it is never put behind ordinary threads, yet never in the way of the audio thread on a
// shared core. Without the right to do so it keeps its own.
struct JobScheduling {
  int policy = SCHED_OTHER;
  sched_param param{};
  bool changed = false;

  JobScheduling(int jobPolicy, int jobPriority) {
    if (jobPolicy != SCHED_FIFO && jobPolicy != SCHED_RR) return;
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    sched_param want{};
    want.sched_priority = std::max(sched_get_priority_min(jobPolicy), jobPriority - 1);
    changed = pthread_setschedparam(pthread_self(), jobPolicy, &want) == 0;
  }
  ~JobScheduling() {
    if (changed) pthread_setschedparam(pthread_self(), policy, &param);
  }
};

// The worker lets go of the job; from here on it never touches it. The exchange only fails
// when the audio thread published meanwhile, which it does at most once a block.
void park(SwitchJob* s) {
  unsigned w = s->word.load(std::memory_order_acquire);
  while ((w & SwitchJob::PARKED) == 0 &&
         !s->word.compare_exchange_weak(w, w | SwitchJob::PARKED, std::memory_order_acq_rel)) {
  }
}

// The audio thread builds the core itself: the job is its own from the start.
void buildHere(SwitchJob* s) {
  const FpMode fp(s->mxcsr);
  const PaDk::CacheView view(s->cacheGen);
  s->core = buildCore(s->target, s->fs, s->latency);
  s->built.store(true, std::memory_order_relaxed);
  s->stopAt = 0;
  s->owned = true;
  s->primed = 0;
}

void give(SwitchJob* s, bool aside) {
  if (aside && workerCount() > 0) {
    s->word.store(unsigned(s->given) << 1, std::memory_order_relaxed);
    s->unqueued = !submitTask(s);
  } else {
    buildHere(s);
  }
}

bool parked(void* p) {
  return (static_cast<SwitchJob*>(p)->word.load(std::memory_order_acquire) & SwitchJob::PARKED) != 0;
}

void dropJob(void* p) { delete static_cast<SwitchJob*>(p); }

// Where no reaper takes a job (it is gone, or its trash stayed full), on a thread that may
// wait: the worker holding the job lets go within the sample in hand.
void waitAndDrop(SwitchJob* s) {
  while (!parked(s)) {
    timespec ts{0, 200000};
    nanosleep(&ts, nullptr);
  }
  delete s;
}

}  // namespace

void prepareBuilds() {
  b15::tabGrid();
  b15::detail::tabPhi126();
  opCache();
  opCacheMutex();
  PaDk::cache();
  PaDk::busy();
  PaDk::mtx();
}

int oversamplingOf(const Target& t) { return t.oversampling >= 4 ? 4 : t.oversampling >= 2 ? 2 : 1; }

CoreBase* buildCore(const Target& t, double fs, int latency, const std::atomic<bool>* cancel) {
  CoreBase* c;
  if (t.distortion) {
    const int os = oversamplingOf(t);
    c = new NlCore(fs, os, os == 2 && t.eco);
  } else {
    c = new LinCore(fs);
  }
  // The operating point comes next, the costly part: a given-up job skips it.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
    delete c;
    return nullptr;
  }
  try {
    c->setTarget(t);
  } catch (...) {
    delete c;
    throw;
  }
  // An oversampled core's resampling filters already delay it by the full latency.
  if (!(c->isNl() && c->osOf() > 1)) c->delayLine.assign(size_t(std::max(latency, 0)), 0.0);
  c->delayIndex = 0;
  return c;
}

void SwitchJob::run() {
  const JobScheduling scheduling(policy, priority);
  const FpMode fp(mxcsr);
  const PaDk::CacheView view(cacheGen);
  try {
    // Only workers write built, and each run follows the last one's park through the queue.
    if (!built.load(std::memory_order_relaxed) && !cancel.load(std::memory_order_acquire)) {
      CoreBase* c = buildCore(target, fs, latency, &cancel);
      if (c != nullptr) {
        core = c;
        built.store(true, std::memory_order_release);
      }
    }
    while (built.load(std::memory_order_relaxed) && !cancel.load(std::memory_order_acquire)) {
      unsigned w = word.load(std::memory_order_acquire);
      const int k = ready.load(std::memory_order_relaxed);
      if (k >= int(w >> 1)) {
        // Caught up with the input: let go, unless more came meanwhile.
        if (word.compare_exchange_strong(w, w | PARKED, std::memory_order_acq_rel)) return;
        continue;
      }
      int expect = k;
      if (!claim.compare_exchange_strong(expect, k + 1, std::memory_order_acq_rel)) break;
      primeOne(core, input[size_t(k)]);
      ready.store(k + 1, std::memory_order_release);
    }
  } catch (...) {
    broken.store(true, std::memory_order_release);
  }
  park(this);
}

void SwitchJob::abandon() { park(this); }

namespace {

// A free job made ready for a new request: nothing built, given or taken yet.
void clearJob(SwitchJob* s) {
  s->word.store(SwitchJob::PARKED, std::memory_order_relaxed);
  s->claim.store(0, std::memory_order_relaxed);
  s->ready.store(0, std::memory_order_relaxed);
  s->built.store(false, std::memory_order_relaxed);
  s->broken.store(false, std::memory_order_relaxed);
  s->cancel.store(false, std::memory_order_relaxed);
  s->given = 0;
  s->stopAt = -1;
  s->owned = false;
  s->primed = 0;
  s->unqueued = false;
  s->nextRetired = nullptr;
  s->inUse = true;
}

}  // namespace

SwitchJob* requestCore(SwitchJob* s, const Target& t, double fs, int latency, int handOverAt,
                       int capacity, bool aside) {
  clearJob(s);
  s->target = t;
  s->fs = fs;
  s->latency = latency;
  s->mxcsr = _mm_getcsr();
  // Asked of the kernel for the calling thread directly: the threads library's query takes a
  // lock on the thread's descriptor.
  s->policy = SCHED_OTHER;
  s->priority = 0;
  sched_param param{};
  const int policy = sched_getscheduler(0);
  if (policy >= 0 && sched_getparam(0, &param) == 0) {
    s->policy = policy & ~SCHED_RESET_ON_FORK;
    s->priority = param.sched_priority;
  }
  s->cacheGen = PaDk::visibleGeneration();
  s->handOverAt = handOverAt;
  const size_t size = size_t(std::max(capacity, handOverAt));
  if (s->input.size() != size) s->input.assign(size, 0.0f);
  give(s, aside);
  return s;
}

bool jobLetGo(const SwitchJob* s) {
  if (!s->inUse) return true;
  return s->cancel.load(std::memory_order_relaxed) &&
         (s->word.load(std::memory_order_acquire) & SwitchJob::PARKED) != 0;
}

bool jobFree(SwitchJob* s, Held& held) {
  if (!s->inUse) return true;
  if (!jobLetGo(s)) return false;
  discard(s->core, held);
  s->core = nullptr;
  s->inUse = false;
  return true;
}

void deleteJob(SwitchJob* s) {
  if (s == nullptr) return;
  s->cancel.store(true, std::memory_order_release);
  if (s->unqueued || !s->inUse) s->word.fetch_or(SwitchJob::PARKED, std::memory_order_acq_rel);
  if (parked(s)) {
    delete s;
    return;
  }
  if (!trash(s, dropJob, parked)) waitAndDrop(s);
}

namespace {

// o's request, as its requester made it: what the core is built for and how it is primed.
void takeRequest(SwitchJob* s, const SwitchJob& o) {
  s->target = o.target;
  s->fs = o.fs;
  s->latency = o.latency;
  s->mxcsr = o.mxcsr;
  s->policy = o.policy;
  s->priority = o.priority;
  s->cacheGen = o.cacheGen;
  s->handOverAt = o.handOverAt;
}

}  // namespace

SwitchJob* followJob(SwitchJob* s, const SwitchJob& o, bool aside) {
  clearJob(s);
  takeRequest(s, o);
  std::copy(o.input.begin(), o.input.begin() + o.given, s->input.begin());
  s->given = o.given;
  give(s, aside);
  return s;
}

SwitchJob* copyJob(const SwitchJob& o, bool aside) {
  auto* s = new SwitchJob;
  takeRequest(s, o);
  s->input = o.input;
  s->given = o.given;
  s->inUse = true;
  if (o.owned) {
    s->core = o.core->clone();
    s->built.store(true, std::memory_order_relaxed);
    s->stopAt = o.stopAt;
    s->owned = true;
    s->primed = o.primed;
  } else {
    give(s, aside);
  }
  return s;
}

bool storeInput(SwitchJob* s, const float* buf, int n) {
  if (n > int(s->input.size()) - s->given) return false;
  float* to = s->input.data() + s->given;
  for (int i = 0; i < n; ++i) to[i] = std::isfinite(buf[i]) ? buf[i] : 0.0f;
  s->given += n;
  return true;
}

void publish(SwitchJob* s) {
  if (!s->owned && s->stopAt < 0) {
    const unsigned old = s->word.exchange(unsigned(s->given) << 1, std::memory_order_acq_rel);
    if ((old & SwitchJob::PARKED) != 0) s->unqueued = true;
  }
  if (s->unqueued) s->unqueued = !submitTask(s);
}

bool takeBack(SwitchJob* s) {
  if (s->owned) return true;
  if (s->stopAt < 0) {
    s->stopAt = s->claim.exchange(SwitchJob::TAKEN, std::memory_order_acq_rel);
    if (s->unqueued) s->unqueued = !submitTask(s);
  }
  if (!s->built.load(std::memory_order_acquire) || s->ready.load(std::memory_order_acquire) < s->stopAt)
    return false;
  s->owned = true;
  s->primed = s->stopAt;
  return true;
}

int primeHeld(SwitchJob* s, int upTo, int budget) {
  const int end = std::min({upTo, s->given, s->primed + budget});
  if (!s->owned || end <= s->primed) return 0;
  const FpMode fp(s->mxcsr);
  const PaDk::CacheView view(s->cacheGen);
  for (int k = s->primed; k < end; ++k) primeOne(s->core, s->input[size_t(k)]);
  const int ran = end - s->primed;
  s->primed = end;
  return ran;
}

int workerLag(const SwitchJob* s) {
  if (s->owned || !s->built.load(std::memory_order_acquire)) return 0;
  return int(s->word.load(std::memory_order_relaxed) >> 1) - s->ready.load(std::memory_order_acquire);
}

bool workerIdle(const SwitchJob* s) {
  if (s->owned) return true;
  if (s->unqueued) return false;
  return (s->word.load(std::memory_order_acquire) & SwitchJob::PARKED) != 0;
}

void retireJob(SwitchJob*& list, SwitchJob* s) {
  s->cancel.store(true, std::memory_order_release);
  // Never queued: no worker holds it.
  if (s->unqueued) s->word.fetch_or(SwitchJob::PARKED, std::memory_order_acq_rel);
  if (s->pooled) return;
  if (trash(s, dropJob, parked)) return;
  s->nextRetired = list;
  list = s;
}

void flushRetired(SwitchJob*& list) {
  SwitchJob** at = &list;
  while (*at != nullptr) {
    SwitchJob* s = *at;
    SwitchJob* next = s->nextRetired;
    if (trash(s, dropJob, parked)) {
      *at = next;
    } else if ((s->word.load(std::memory_order_acquire) & SwitchJob::PARKED) != 0) {
      // No reaper takes it, but no worker holds it either: freeing it waits for nobody.
      delete s;
      *at = next;
    } else {
      at = &s->nextRetired;
    }
  }
}

void freeRetiredNow(SwitchJob*& list) {
  while (list != nullptr) {
    SwitchJob* s = list;
    list = s->nextRetired;
    waitAndDrop(s);
  }
}

}  // namespace vkt
