// Per-channel engine: applies targets in place or through a new core that workers build, prime
// and run through the crossfade, aligns latency, adds the speaker response, recovers blow-ups.
#include "amp/engine.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "amp/lin_core.h"
#include "amp/nl_core.h"

namespace vkt {

namespace {

// Analog prototypes of the vented cabinet's response: numerator and denominator coefficients
// of s^0 .. s^order.
struct Proto {
  int order;
  double num[5];
  double den[5];
};

// clang-format off
const Proto SPEAKER[3] = {
  {4, {0, 0, 0, 0, 2.1942611091199713e-10},
      {1, 0.01414194401701212, 8.165862157705583e-05, 1.485283094480904e-07, 2.1942611091199713e-10}},
  {1, {1, 0},                   {1, 5.365853658536585e-05}},
  {2, {631654681.6697189, 0, 0}, {631654681.6697189, 35903.916041026205, 1}},
};
// clang-format on

int ringSize(double fs) { return std::max(1, int(std::lround(0.15 * fs))); }

// The factor a target's oversampling asks for, read as the nearest supported one below it.
int osOfTarget(const Target& t) { return t.oversampling >= 4 ? 4 : t.oversampling >= 2 ? 2 : 1; }

// One sample through a core's alignment delay, when it has one.
double delayed(CoreBase* c, double y) {
  std::vector<double>& d = c->delayLine;
  if (d.empty()) return y;
  const double out = d[size_t(c->delayIndex)];
  d[size_t(c->delayIndex)] = y;
  if (++c->delayIndex == int(d.size())) c->delayIndex = 0;
  return out;
}

// The audio thread and a worker meet on atomic counters, sleeping with the kernel's futex:
// neither side holds a lock the other could wait on.
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");

void futexWait(std::atomic<int>& word, int expected, long nanoseconds) {
  timespec ts{0, nanoseconds};
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futexWake(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

CoreBase* makeCore(const Target& t, double fs, int latency) {
  CoreBase* c;
  if (t.distortion) {
    const int os = osOfTarget(t);
    c = new NlCore(fs, os, os == 2 && t.eco);
  } else {
    c = new LinCore(fs);
  }
  c->setTarget(t);
  // An oversampled core's resampling filters already delay it by the full latency.
  if (!(c->isNl() && c->osOf() > 1)) c->delayLine.assign(size_t(std::max(latency, 0)), 0.0);
  c->delayIndex = 0;
  return c;
}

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

bool sameParts(const Parts& a, const Parts& b) { return std::memcmp(&a, &b, sizeof(Parts)) == 0; }

bool sameTubes(const Setting& a, const Setting& b) {
  return a.tubeChoice[0] == b.tubeChoice[0] && a.tubeChoice[1] == b.tubeChoice[1] &&
         a.tubeChoice[2] == b.tubeChoice[2];
}

}  // namespace

struct Engine::Switch {
  Target target;
  double fs = 48000;
  int latency = 0;
  // The requesting thread's floating-point mode, so the worker computes the same bits.
  unsigned mxcsr = 0;
  // The requesting thread's scheduling, which the worker takes for the job (a real-time audio
  // thread's worker must not wait behind ordinary work on a loaded machine).
  int policy = SCHED_OTHER;
  int priority = 0;
  std::vector<float> input;
  int prime = 0;  // samples primed before the hand-over, which is at sample `prime`
  int total = 0;  // prime plus the crossfade, which the worker runs on too
  std::vector<double> out;  // the core's output over the crossfade
  int start = 0;            // first sample the worker runs; later than 0 after a copy
  int next = 0;             // engine's: the next crossfade sample it mixes
  std::atomic<int> written{0};  // input samples published to the worker
  // Bumped with every publication and with a give-up: the word the worker sleeps on, so that
  // neither wake-up can be lost between its check and its sleep.
  std::atomic<int> signal{0};
  // The next sample the worker may prime, TAKEN once the engine has taken the core back: each
  // sample is primed by exactly one thread, in order.
  std::atomic<int> claim{0};
  std::atomic<int> ready{0};  // samples primed by the worker
  std::atomic<int> done{0};   // the worker has left
  std::atomic<bool> cancel{false};
  std::atomic<bool> broken{false};  // the worker failed inside a sample
  CoreBase* core = nullptr;         // given with a restart, or the worker's from its first sample
  CoreBase* given = nullptr;        // the core a restart starts from, as the worker reads it
  bool aside = false;               // a worker took the job (one of the pool, or `worker`)
  bool helped = false;              // engine's: it primed in the worker's place (helpPrime)
  std::thread worker;               // a thread of its own, when every pool worker was busy

  ~Switch() { delete core; }
};

namespace {

const int TAKEN = -1;

// Sample k of a job on its core: priming before the hand-over, output for the crossfade after.
void advance(Engine::Switch* s, CoreBase* c, int k) {
  if (k < s->prime) {
    primeOne(c, s->input[size_t(k)]);
  } else {
    c->tick();
    s->out[size_t(k - s->prime)] = delayed(c, c->step(double(s->input[size_t(k)])));
  }
}

// Wakes the worker to look at the job again.
void nudge(Engine::Switch* s) {
  s->signal.fetch_add(1, std::memory_order_acq_rel);
  futexWake(s->signal);
}

// The worker runs a job one step below the requesting thread's real-time priority, so that
// it is never put behind ordinary threads, yet never in the way of the audio thread on a
// shared core. Without the right to do so it keeps its own.
struct JobScheduling {
  int policy = SCHED_OTHER;
  sched_param param{};
  bool changed = false;

  explicit JobScheduling(const Engine::Switch* s) {
    if (s->policy != SCHED_FIFO && s->policy != SCHED_RR) return;
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    sched_param want{};
    want.sched_priority = std::max(sched_get_priority_min(s->policy), s->priority - 1);
    changed = pthread_setschedparam(pthread_self(), s->policy, &want) == 0;
  }
  ~JobScheduling() {
    if (changed) pthread_setschedparam(pthread_self(), policy, &param);
  }
};

// The worker: builds the core (unless given one) and primes it on the input as the audio
// thread publishes it, until the hand-over or until the engine takes the core back.
void prepare(Engine::Switch* s) {
  const JobScheduling scheduling(s);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(s->mxcsr);
  CoreBase* built = nullptr;
  try {
    CoreBase* c = s->given;
    if (c == nullptr) c = built = makeCore(s->target, s->fs, s->latency);
    for (int k = s->start; k < s->total;) {
      const int seen = s->signal.load(std::memory_order_acquire);
      if (s->cancel.load(std::memory_order_acquire)) break;
      if (s->written.load(std::memory_order_acquire) <= k) {
        futexWait(s->signal, seen, 100000000);
        continue;
      }
      int expect = k;
      if (!s->claim.compare_exchange_strong(expect, k + 1, std::memory_order_acq_rel)) break;
      if (built != nullptr) {
        s->core = built;
        built = nullptr;
      }
      advance(s, c, k);
      s->ready.store(++k, std::memory_order_release);
    }
  } catch (...) {
    s->broken.store(true, std::memory_order_release);
  }
  delete built;
  _mm_setcsr(saved);
  s->done.store(1, std::memory_order_release);
}

// Worker threads kept for the life of the process, started with the first engine (by the thread
// that creates engines, not the audio thread): handing a job to one takes two atomic operations
// and no thread start on the audio thread.
struct Pool {
  struct Slot {
    std::atomic<Engine::Switch*> job{nullptr};
    std::atomic<int> wake{0};
    std::thread thread;
  };
  Slot slots[4];
  std::atomic<bool> stop{false};

  Pool() {
    for (Slot& sl : slots) {
      try {
        sl.thread = std::thread(serve, &sl, &stop);
      } catch (...) {
        // Fewer workers: jobs find another, or a thread of their own.
      }
    }
  }

  ~Pool() {
    stop.store(true, std::memory_order_release);
    for (Slot& sl : slots) {
      if (Engine::Switch* s = sl.job.load(std::memory_order_acquire)) {
        s->cancel.store(true, std::memory_order_release);
        nudge(s);
      }
      sl.wake.fetch_add(1, std::memory_order_acq_rel);
      futexWake(sl.wake);
      if (sl.thread.joinable()) sl.thread.join();
    }
  }

  static void serve(Slot* sl, std::atomic<bool>* stop) {
    for (;;) {
      const int seen = sl->wake.load(std::memory_order_acquire);
      if (Engine::Switch* s = sl->job.load(std::memory_order_acquire)) {
        prepare(s);
        // The job may be gone from here on: only the slot is touched.
        sl->job.store(nullptr, std::memory_order_release);
        continue;
      }
      if (stop->load(std::memory_order_acquire)) return;
      futexWait(sl->wake, seen, 500000000);
    }
  }

  bool give(Engine::Switch* s) {
    for (Slot& sl : slots) {
      if (!sl.thread.joinable()) continue;
      Engine::Switch* idle = nullptr;
      if (sl.job.compare_exchange_strong(idle, s, std::memory_order_acq_rel)) {
        sl.wake.fetch_add(1, std::memory_order_acq_rel);
        futexWake(sl.wake);
        return true;
      }
    }
    return false;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

void startWorker(Engine::Switch* s) {
  s->aside = true;
  if (pool().give(s)) return;
  try {
    s->worker = std::thread(prepare, s);
  } catch (...) {
    // No thread: the engine runs the core itself when it takes it.
    s->aside = false;
  }
}

// Waits until no worker touches the job any more.
void release(Engine::Switch* s) {
  if (s->worker.joinable()) s->worker.join();
  while (s->aside && s->done.load(std::memory_order_acquire) == 0) futexWait(s->done, 0, 200000);
}

// Takes the core back from the worker, run on the first `upTo` input samples: what the worker
// has not run yet is run here, so the result never depends on how far it got.
CoreBase* takeCore(Engine::Switch* s, int upTo, long& primedHere) {
  int from;
  for (;;) {
    if (s->broken.load(std::memory_order_acquire)) {
      from = -1;
      break;
    }
    from = s->ready.load(std::memory_order_acquire);
    int expect = from;
    if (s->claim.compare_exchange_strong(expect, TAKEN, std::memory_order_acq_rel)) break;
    // The worker is inside one sample.
    std::this_thread::yield();
  }
  s->cancel.store(true, std::memory_order_release);
  nudge(s);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(s->mxcsr);
  CoreBase* c;
  if (from < 0 || (from == s->start && s->core == nullptr)) {
    // Nothing usable from the worker: a fresh core primed from the first sample.
    c = makeCore(s->target, s->fs, s->latency);
    from = 0;
  } else {
    c = s->core;
    s->core = nullptr;
  }
  for (int k = from; k < upTo; ++k) advance(s, c, k);
  if (upTo > from) primedHere += upTo - from;
  _mm_setcsr(saved);
  return c;
}

// Waits for the worker to have run sample `k`, as long as it keeps making progress: false when
// it stalls (descheduled, or failed), and the engine should take the core back instead. A
// control-rate sample that recompiles a circuit may take a few hundred microseconds.
bool awaitSample(Engine::Switch* s, int k) {
  int last = s->ready.load(std::memory_order_acquire);
  if (last > k) return true;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    _mm_pause();
    const int r = s->ready.load(std::memory_order_acquire);
    if (r > k) return true;
    if (s->broken.load(std::memory_order_acquire)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (r != last) {
      last = r;
      since = now;
    } else if (now - since > std::chrono::microseconds(1000)) {
      return false;
    }
  }
}

// Takes the core back at exactly sample k, which the worker has not begun: false when it is
// inside that sample (the caller waits on). A worker that failed leaves c null.
bool stealAt(Engine::Switch* s, int k, CoreBase*& c) {
  c = nullptr;
  if (!s->broken.load(std::memory_order_acquire)) {
    int expect = k;
    if (!s->claim.compare_exchange_strong(expect, TAKEN, std::memory_order_acq_rel)) return false;
    // The worker may still be finishing the sample before.
    while (s->ready.load(std::memory_order_acquire) < k && !s->broken.load(std::memory_order_acquire))
      _mm_pause();
    if (s->ready.load(std::memory_order_acquire) >= k) {
      c = s->core;
      s->core = nullptr;
    }
  }
  s->cancel.store(true, std::memory_order_release);
  nudge(s);
  return true;
}

// A worker that falls behind (descheduled on a busy machine, or a new core dearer than the
// running one while blocks come faster than real time) would leave the whole rest of the
// priming to the hand-over block. Once it lags by more than a block's budget and the hand-over
// comes too near to catch up later, the audio thread primes in its place, through the same
// claims, up to max(2n, 128) samples a block: it gains on the input by at least a block each
// time, and the worker stops at its next claim. Who runs a sample never changes its bits.
void helpPrime(Engine::Switch* s, int n, long& primedHere) {
  const int budget = std::max(2 * n, 128);
  const int upTo = std::min(s->written.load(std::memory_order_relaxed), s->prime);
  const int lag = upTo - s->ready.load(std::memory_order_acquire);
  if (lag <= 0 || (!s->helped && (lag <= budget || lag < s->prime - upTo - budget))) return;
  for (int done = 0; done < budget; ++done) {
    const int k = s->claim.load(std::memory_order_acquire);
    // Not before the worker has its core; never past the published input or a take-back.
    if (k == TAKEN || k <= s->start || k >= upTo) return;
    int expect = k;
    if (!s->claim.compare_exchange_strong(expect, k + 1, std::memory_order_acq_rel)) continue;
    // The worker may still be inside the sample before.
    while (s->ready.load(std::memory_order_acquire) < k)
      if (s->broken.load(std::memory_order_acquire)) return;
    s->helped = true;
    advance(s, s->core, k);
    s->ready.store(k + 1, std::memory_order_release);
    ++primedHere;
  }
}

// At the end of a priming block the audio thread waits, never priming, while the worker lags
// further behind the input than the blocks left before the hand-over can absorb at a quarter
// block each. A worker that keeps pace, or whose lag it will work off in time (the first
// samples of a new core cost the most), is never waited for; one running a dearer core than
// the old one comes to hold each block to about the new core's own cost instead of piling
// its lag onto the last blocks before the hand-over. The worker is asked for at most a block
// and a quarter of progress per block; one that stops making progress for 1 ms is left to
// helpPrime.
void keepPace(Engine::Switch* s, int n, int readyAtStart) {
  if (n <= 0 || s->helped || s->broken.load(std::memory_order_acquire)) return;
  const int k = s->claim.load(std::memory_order_acquire);
  if (k == TAKEN || k <= s->start) return;
  const int upTo = std::min(s->written.load(std::memory_order_relaxed), s->prime);
  const long left = (s->prime - upTo) / n;
  const long want = std::min(upTo - left * n / 4, static_cast<long>(readyAtStart) + n + n / 4);
  awaitSample(s, static_cast<int>(want) - 1);
}

// Samples the crossfade takes from its start at 0, counted as the engine steps it.
int fadeSamples(double fadeStep) {
  double c = 0;
  int k = 0;
  do {
    c += fadeStep;
    ++k;
  } while (!(c >= 1 - 0.5 * fadeStep) && k < (1 << 24));
  return k;
}

// A job that continues where another stands, with the given core primed on its first `at`
// samples.
Engine::Switch* restart(const Engine::Switch* from, CoreBase* core, int at, bool aside) {
  auto* s = new Engine::Switch;
  s->target = from->target;
  s->fs = from->fs;
  s->latency = from->latency;
  s->mxcsr = from->mxcsr;
  s->policy = from->policy;
  s->priority = from->priority;
  s->input = from->input;
  s->prime = from->prime;
  s->total = from->total;
  s->out = from->out;
  s->next = from->next;
  s->start = at;
  s->written.store(at, std::memory_order_relaxed);
  s->claim.store(at, std::memory_order_relaxed);
  s->ready.store(at, std::memory_order_relaxed);
  s->core = core;
  s->given = core;
  if (aside) startWorker(s);
  return s;
}

}  // namespace

double Engine::Iir::run(double x) {
  if (order <= 0) return x;
  const double y = b[0] * x + state[0];
  for (int k = 0; k + 1 < order; ++k) state[k] = b[k + 1] * x + state[k + 1] - a[k + 1] * y;
  state[order - 1] = b[order] * x - a[order] * y;
  return y;
}

Engine::Iir speakerSection(int k, double fs) {
  const Proto& p = SPEAKER[k];
  const int N = p.order;
  Engine::Iir f;
  f.order = N;
  const double c = 2 * fs;
  double ck = 1;
  for (int j = 0; j <= N; ++j) f.b[j] = f.a[j] = 0;
  for (int term = 0; term <= N; ++term, ck *= c) {
    // (1 - z^-1)^term (1 + z^-1)^(N - term), by repeated multiplication.
    double poly[5] = {1, 0, 0, 0, 0};
    for (int m = 0; m < N; ++m) {
      const double sgn = m < term ? -1.0 : 1.0;
      for (int j = m + 1; j >= 1; --j) poly[j] += sgn * poly[j - 1];
    }
    for (int j = 0; j <= N; ++j) {
      f.b[j] += p.num[term] * ck * poly[j];
      f.a[j] += p.den[term] * ck * poly[j];
    }
  }
  const double a0 = f.a[0];
  for (int j = 0; j <= N; ++j) {
    f.b[j] /= a0;
    f.a[j] /= a0;
  }
  return f;
}

std::string kindOfTarget(const Target& t) {
  std::string key;
  if (!t.distortion) {
    key = "lin";
  } else {
    const int os = osOfTarget(t);
    key = "nl";
    key += char('0' + os);
    if (os == 2 && t.eco) key += 'e';
  }
  key += t.setting.inputLow > 0.5 ? "|low" : "|high";
  return key;
}

std::string Engine::kindOfCore(const CoreBase* core) {
  std::string key;
  if (!core->isNl()) {
    key = "lin";
  } else {
    const int os = core->osOf();
    key = "nl";
    key += char('0' + os);
    if (os == 2 && core->ecoOf()) key += 'e';
  }
  key += core->lowOf() ? "|low" : "|high";
  return key;
}

Engine::Engine(double rate) : fs(rate), inputRing(size_t(ringSize(rate)), 0.0f) {
  for (int k = 0; k < 3; ++k) speakerFilters[k] = speakerSection(k, fs);
  pool();
}

Engine::Engine(const Engine& o)
    : fs(o.fs),
      current(o.current ? o.current->clone() : nullptr),
      pending(o.pending ? o.pending->clone() : nullptr) {
  copyPlain(o);
  if (o.job != nullptr && !o.catchingUp) {
    // A crossfade the original's worker runs becomes the original's own, then is copied.
    Engine& orig = const_cast<Engine&>(o);
    orig.ownFade();
    pending = orig.pending->clone();
    backlog = 0;
  } else if (o.job != nullptr) {
    // The original's core is taken back where the input stands, copied, and both jobs go on
    // from there: the copy needs no priming of its own and the original's bits are unchanged.
    // Only the job is replaced, never the state the original's output depends on.
    Engine& orig = const_cast<Engine&>(o);
    Switch* old = orig.job;
    const int at = old->total - o.backlog;
    CoreBase* c = takeCore(old, at, orig.primedHere);
    job = restart(old, c->clone(), at, prepareAside);
    orig.job = restart(old, c, at, o.prepareAside);
    orig.retire(old);
  }
}

bool Engine::assignFrom(const Engine& o) {
  if (&o == this) return true;
  if (o.switching() || current == nullptr || o.current == nullptr) return false;
  if (!current->assignFrom(*o.current)) return false;
  dropSwitch();
  fs = o.fs;
  copyPlain(o);
  fedJob = nullptr;
  fedAt = fedN = 0;
  return true;
}

void Engine::copyPlain(const Engine& o) {
  crossfade = o.crossfade;
  inputRing = o.inputRing;
  ringWrite = o.ringWrite;
  ringFilled = o.ringFilled;
  backlog = o.backlog;
  catchingUp = o.catchingUp;
  target = o.target;
  haveTarget = o.haveTarget;
  for (int k = 0; k < 3; ++k) speakerFilters[k] = o.speakerFilters[k];
  speakerOn = o.speakerOn;
  speakerMix = o.speakerMix;
  latency = o.latency;
  prepareAside = o.prepareAside;
  retargeted = o.retargeted;
  primedHere = o.primedHere;
}

// The moved-from engine is left with this one's defaults: no cores, an empty ring.
Engine::Engine(Engine&& o) noexcept : fs(o.fs) { swapWith(o); }

// Copy and swap: the argument already holds its own cores, and the old ones go with it.
Engine& Engine::operator=(Engine o) noexcept {
  swapWith(o);
  return *this;
}

void Engine::swapWith(Engine& o) noexcept {
  std::swap(fs, o.fs);
  std::swap(current, o.current);
  std::swap(pending, o.pending);
  std::swap(crossfade, o.crossfade);
  std::swap(inputRing, o.inputRing);
  std::swap(ringWrite, o.ringWrite);
  std::swap(ringFilled, o.ringFilled);
  std::swap(backlog, o.backlog);
  std::swap(catchingUp, o.catchingUp);
  std::swap(target, o.target);
  std::swap(haveTarget, o.haveTarget);
  std::swap(speakerFilters, o.speakerFilters);
  std::swap(speakerOn, o.speakerOn);
  std::swap(speakerMix, o.speakerMix);
  std::swap(latency, o.latency);
  std::swap(prepareAside, o.prepareAside);
  std::swap(job, o.job);
  std::swap(retargeted, o.retargeted);
  std::swap(retired, o.retired);
  std::swap(primedHere, o.primedHere);
  std::swap(fedJob, o.fedJob);
  std::swap(fedAt, o.fedAt);
  std::swap(fedN, o.fedN);
}

Engine::~Engine() {
  dropSwitch();
  for (Switch*& r : retired) {
    if (r == nullptr) continue;
    release(r);
    delete r;
    r = nullptr;
  }
  delete current;
}

bool Engine::switching() const { return pending != nullptr || job != nullptr; }

std::string Engine::pendingKind() const {
  if (pending != nullptr) return kindOfCore(pending);
  if (job != nullptr) return kindOfTarget(job->target);
  return std::string();
}

void Engine::startSwitch(const Target& t) {
  auto* s = new Switch;
  s->target = t;
  s->fs = fs;
  s->latency = latency;
  s->mxcsr = _mm_getcsr();
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &s->policy, &param) == 0) s->priority = param.sched_priority;
  // The new core takes over one ring length after the request, primed on exactly that live
  // input: a worker only has to keep pace with the input, and the hand-over sample is the same
  // on every machine and for every block size. The worker then runs it through the crossfade
  // too, while the audio thread runs the old core.
  s->prime = int(inputRing.size());
  const int fade = fadeSamples(1 / (0.03 * fs));
  s->total = s->prime + fade;
  s->input.assign(size_t(s->total), 0.0f);
  s->out.assign(size_t(fade), 0.0);
  job = s;
  backlog = s->total;
  catchingUp = true;
  crossfade = 0;
  retargeted = false;
  if (prepareAside) startWorker(s);
}

// At the hand-over sample the crossfade starts: with the worker carrying the new core on, or
// with the core taken back when there is none or a target has to be given to it first.
void Engine::takeOver() {
  catchingUp = false;
  crossfade = 0;
  job->next = job->prime;
  if (job->aside && !retargeted && !job->helped) return;
  ownFade();
  if (retargeted) pending->setTarget(target);
  retargeted = false;
}

void Engine::ownFade() {
  if (job == nullptr || catchingUp) return;
  pending = takeCore(job, job->next, primedHere);
  retire(job);
  job = nullptr;
  backlog = 0;
}

void Engine::retire(Switch* s) {
  if (fedJob == s) fedJob = nullptr;
  s->cancel.store(true, std::memory_order_release);
  nudge(s);
  reap();
  for (Switch*& r : retired)
    if (r == nullptr) {
      r = s;
      return;
    }
  // Every slot taken by a worker still finishing: wait for the oldest.
  release(retired[0]);
  delete retired[0];
  for (int k = 0; k + 1 < 4; ++k) retired[k] = retired[k + 1];
  retired[3] = s;
}

void Engine::reap() {
  for (Switch*& r : retired)
    if (r != nullptr && (!r->aside || r->done.load(std::memory_order_acquire) != 0)) {
      release(r);
      delete r;
      r = nullptr;
    }
}

void Engine::dropSwitch() {
  delete pending;
  pending = nullptr;
  if (job != nullptr) retire(job);
  job = nullptr;
  catchingUp = false;
  backlog = 0;
  retargeted = false;
}

void Engine::finishSwitch() {
  ownFade();
  if (catchingUp) {
    // The core as primed so far, on every sample published to it.
    CoreBase* c = takeCore(job, job->total - backlog, primedHere);
    if (retargeted) c->setTarget(target);
    dropSwitch();
    delete current;
    current = c;
  } else if (pending != nullptr) {
    delete current;
    current = pending;
    pending = nullptr;
  }
  crossfade = 0;
}

CoreBase* Engine::make(const Target& t) const { return makeCore(t, fs, latency); }

void Engine::setTarget(const Target& t) {
  const bool rebuildParts = haveTarget && t.distortion && target.distortion &&
                            (!sameParts(t.parts, target.parts) || !sameTubes(t.setting, target.setting));
  target = t;
  haveTarget = true;
  speakerOn = t.speaker;
  const std::string key = kindOfTarget(t);
  if (current == nullptr) {
    current = make(t);
    speakerMix = speakerOn ? 1 : 0;
    return;
  }
  const int ch = channelOf(t.setting);
  // A crossfade the worker runs becomes the engine's own, so the target reaches the new core
  // at this very sample.
  ownFade();
  if (job != nullptr) {
    if (kindOfTarget(job->target) == key && channelOf(job->target.setting) == ch && !rebuildParts) {
      current->setTarget(t);
      retargeted = true;
      return;
    }
    dropSwitch();
  } else if (pending != nullptr) {
    if (kindOfCore(pending) == key && pending->chOf() == ch && !rebuildParts) {
      current->setTarget(t);
      pending->setTarget(t);
      return;
    }
    // Cut the running crossfade short: the partly faded-in core is the one to leave from.
    delete current;
    current = pending;
    pending = nullptr;
  }
  if (kindOfCore(current) != key || current->chOf() != ch || rebuildParts)
    startSwitch(t);
  else
    current->setTarget(t);
}

namespace {

// No output of a working core and no state of the circuits comes within orders of magnitude
// of these (output full scale is 1, the highest supply is a few hundred volts); a core beyond
// them has left the circuit and is rebuilt like one that gave a NaN.
constexpr double OUT_LIMIT = 1e6;
constexpr double STATE_LIMIT = 1e9;

bool within(const std::vector<double>& v) {
  for (double x : v)
    if (!(std::fabs(x) <= STATE_LIMIT)) return false;
  return true;
}

bool statesWithin(const CoreBase* c) {
  if (const auto* nl = dynamic_cast<const NlCore*>(c)) {
    for (const AmpState& s : nl->amp.states)
      if (!within(s.hist) || !within(s.vcap)) return false;
    return within(nl->paDk.core.runner.x);
  }
  if (const auto* lin = dynamic_cast<const LinCore*>(c))
    return within(lin->runner.state) && within(lin->paLin.runner.x);
  return true;
}

// Both cores and the filter states dropped; a fresh core for the stored target, unprimed.
void startAfresh(Engine& e) {
  delete e.current;
  e.current = nullptr;
  e.dropSwitch();
  for (Engine::Iir& f : e.speakerFilters)
    for (double& s : f.state) s = 0;
  e.crossfade = 0;
  e.speakerMix = e.speakerOn ? 1 : 0;
  if (e.haveTarget) e.current = e.make(e.target);
}

}  // namespace

int Engine::publish(const float* buf, int n) {
  const int published = job->total - backlog;
  const int m = std::min(n, backlog);
  float* to = job->input.data() + published;
  for (int i = 0; i < m; ++i) to[i] = std::isfinite(buf[i]) ? buf[i] : 0.0f;
  backlog -= m;
  // A core that needs a target at the hand-over is taken back there: nothing beyond it is
  // given to the worker.
  const int give = retargeted ? std::min(job->total - backlog, job->prime) : job->total - backlog;
  if (give > job->written.load(std::memory_order_relaxed)) {
    job->written.store(give, std::memory_order_release);
    nudge(job);
  }
  return published;
}

void Engine::feed(const float* buf, int n) {
  if (job == nullptr || fedJob == job || n <= 0) return;
  fedAt = publish(buf, n);
  fedJob = job;
  fedN = n;
}

bool Engine::open(float* buf, int n) {
  // A state that left the circuit at the end of the last block starts this one afresh.
  if (!statesWithin(current) || !statesWithin(pending)) startAfresh(*this);
  if (current == nullptr) {
    for (int i = 0; i < n; ++i) buf[i] = 0;
    return false;
  }
  reap();
  return true;
}

double Engine::take(float in) {
  double x = in;
  if (!std::isfinite(x)) x = 0;
  inputRing[size_t(ringWrite)] = float(x);
  ringWrite = (ringWrite + 1) % int(inputRing.size());
  if (ringFilled < int(inputRing.size())) ++ringFilled;
  return x;
}

void Engine::runChunk(const float* buf, int len, double* in, double* out) {
  for (int j = 0; j < len; ++j) {
    const double x = take(buf[j]);
    in[j] = x;
    current->tick();
    out[j] = delayed(current, current->step(x));
  }
}

bool Engine::emit(double y, float* buf, int i, int n) {
  const double mixStep = 1 / (0.02 * fs);
  double z = y;
  for (Iir& f : speakerFilters) z = f.run(z);
  double out;
  if (speakerOn) {
    if (speakerMix < 1) speakerMix = speakerMix + mixStep >= 1 - 0.5 * mixStep ? 1.0 : speakerMix + mixStep;
    out = speakerMix >= 1 ? z : speakerMix <= 0 ? y : y + (z - y) * speakerMix;
  } else {
    if (speakerMix > 0) speakerMix -= mixStep;
    if (speakerMix <= 0.5 * mixStep) {
      speakerMix = 0;
      out = y;
    } else {
      out = y + (z - y) * speakerMix;
    }
  }
  if (!(std::fabs(out) <= OUT_LIMIT)) {
    startAfresh(*this);
    for (int k = i; k < n; ++k) buf[k] = 0;
    return false;
  }
  buf[i] = -float(out);
  return true;
}

namespace {
constexpr int CHUNK = 64;

// The running core of an engine with no core change under way, as a nonlinear core.
NlCore* steadyNl(const Engine& e) {
  if (e.job != nullptr || e.pending != nullptr || !statesWithin(e.current)) return nullptr;
  return dynamic_cast<NlCore*>(e.current);
}
}  // namespace

void Engine::blockPair(Engine& a, float* bufA, Engine& b, float* bufB, int n) {
  NlCore* ca = steadyNl(a);
  NlCore* cb = steadyNl(b);
  if (&a == &b || ca == nullptr || cb == nullptr || !NlCore::pairs(*ca, *cb)) {
    a.block(bufA, n);
    b.block(bufB, n);
    return;
  }
  a.fedJob = nullptr;
  b.fedJob = nullptr;
  a.open(bufA, n);
  b.open(bufB, n);
  // An engine whose output left the limit has started afresh and is silent to the block's end.
  bool liveA = true, liveB = true;
  for (int i = 0; i < n && (liveA || liveB); i += CHUNK) {
    const int len = std::min(CHUNK, n - i);
    double in[CHUNK], ya[CHUNK], yb[CHUNK];
    if (liveA && liveB) {
      for (int j = 0; j < len; ++j) {
        const double x[2] = {a.take(bufA[i + j]), b.take(bufB[i + j])};
        ca->tick();
        cb->tick();
        double y[2];
        NlCore::stepPair(*ca, *cb, x, y);
        ya[j] = delayed(ca, y[0]);
        yb[j] = delayed(cb, y[1]);
      }
      a.pairedSteps += len;
      b.pairedSteps += len;
    } else if (liveA) {
      a.runChunk(bufA + i, len, in, ya);
    } else {
      b.runChunk(bufB + i, len, in, yb);
    }
    for (int j = 0; j < len && liveA; ++j) liveA = a.emit(ya[j], bufA, i + j, n);
    for (int j = 0; j < len && liveB; ++j) liveB = b.emit(yb[j], bufB, i + j, n);
  }
}

void Engine::block(float* buf, int n) {
  const bool fed = fedJob != nullptr && fedJob == job && fedN == n;
  fedJob = nullptr;
  if (!open(buf, n)) return;
  // Live input for the new core is published before the running core takes its turn, so the
  // worker runs this block while the audio thread plays it.
  int handAt = -1;
  int readyAtStart = -1;
  if (job != nullptr) {
    const int published = fed ? fedAt : publish(buf, n);
    if (catchingUp && job->prime - published < n) handAt = job->prime - published;
    if (catchingUp && job->aside) {
      helpPrime(job, n, primedHere);
      readyAtStart = job->ready.load(std::memory_order_acquire);
    }
  }
  const double fadeStep = 1 / (0.03 * fs);
  // In chunks: the running core first over the chunk, then the mix, so that a worker running
  // the new core through the crossfade works alongside. Chunks end at the hand-over and at the
  // end of a crossfade; the engine's own crossfade goes sample by sample.
  double old[CHUNK];
  double in[CHUNK];
  for (int i = 0; i < n;) {
    if (i == handAt) takeOver();
    const bool aside = job != nullptr && !catchingUp;
    int len = pending != nullptr ? 1 : std::min(CHUNK, n - i);
    if (handAt > i) len = std::min(len, handAt - i);
    if (aside) len = std::min(len, job->total - job->next);
    runChunk(buf + i, len, in, old);
    for (int j = 0; j < len; ++j, ++i) {
      double y = old[j];
      if ((job != nullptr && !catchingUp) || pending != nullptr) {
        double yp = 0;
        // The worker's output, or, when it stalls before this sample, the core taken back.
        while (job != nullptr && !catchingUp) {
          if (awaitSample(job, job->next)) {
            yp = job->out[size_t(job->next++ - job->prime)];
            break;
          }
          CoreBase* c = nullptr;
          if (stealAt(job, job->next, c)) {
            primedHere += job->total - job->next;
            pending = c != nullptr ? c : takeCore(job, job->next, primedHere);
            retire(job);
            job = nullptr;
            backlog = 0;
          }
        }
        if (pending != nullptr) {
          pending->tick();
          yp = delayed(pending, pending->step(in[j]));
        }
        crossfade += fadeStep;
        // Half a step of slack: the summed steps land a rounding error short of 1.
        if (crossfade >= 1 - 0.5 * fadeStep) {
          CoreBase* next = pending;
          pending = nullptr;
          if (job != nullptr) {
            next = takeCore(job, job->total, primedHere);
            retire(job);
            job = nullptr;
            backlog = 0;
          }
          delete current;
          current = next;
          crossfade = 0;
          y = yp;
        } else {
          y = (1 - crossfade) * y + crossfade * yp;
        }
      }
      if (!emit(y, buf, i, n)) return;
    }
  }
  if (job != nullptr && catchingUp && job->aside && readyAtStart >= 0) keepPace(job, n, readyAtStart);
}

}  // namespace vkt
