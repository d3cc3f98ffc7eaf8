// Per-channel engine: applies targets in place or through a new core that a worker builds and
// primes, crossfades to it, aligns latency, adds the speaker response, recovers blow-ups.
#include "amp/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "amp/handover.h"
#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "amp/worker_pool.h"

namespace vkt {

namespace {

int ringSize(double fs) { return std::max(1, int(std::lround(0.15 * fs))); }

// One sample through a core's alignment delay, when it has one.
double delayed(CoreBase* c, double y) {
  std::vector<double>& d = c->delayLine;
  if (d.empty()) return y;
  const double out = d[size_t(c->delayIndex)];
  d[size_t(c->delayIndex)] = y;
  if (++c->delayIndex == int(d.size())) c->delayIndex = 0;
  return out;
}

bool sameParts(const Parts& a, const Parts& b) { return std::memcmp(&a, &b, sizeof(Parts)) == 0; }

bool sameTubes(const Setting& a, const Setting& b) {
  return a.tubeChoice[0] == b.tubeChoice[0] && a.tubeChoice[1] == b.tubeChoice[1] &&
         a.tubeChoice[2] == b.tubeChoice[2];
}

}  // namespace

namespace {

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

// Samples a new core may prime on the audio thread in a block of n.
int primeBudget(int n) { return std::max(2 * n, 128); }

// Offline, priming always keeps up with the input: a job is never late for want of time.
constexpr int OFFLINE_BUDGET = 1 << 30;

}  // namespace

CoreKind kindOfTarget(const Target& t) {
  CoreKind k;
  k.low = t.setting.inputLow > 0.5;
  if (!t.distortion) {
    k.model = CoreKind::LIN;
  } else {
    k.model = CoreKind::NL;
    k.os = static_cast<unsigned char>(oversamplingOf(t));
    k.eco = k.os == 2 && t.eco;
  }
  return k;
}

CoreKind Engine::kindOfCore(const CoreBase* core) {
  CoreKind k;
  k.low = core->lowOf();
  if (!core->isNl()) {
    k.model = CoreKind::LIN;
  } else {
    k.model = CoreKind::NL;
    k.os = static_cast<unsigned char>(core->osOf());
    k.eco = k.os == 2 && core->ecoOf();
  }
  return k;
}

Engine::Engine(double rate) : fs(rate), inputRing(size_t(ringSize(rate)), 0.0f) {
  for (int k = 0; k < 3; ++k) speakerFilters[k] = speakerSection(k, fs);
  prepareBuilds();
  startWorkers();
  makeJobs();
}

Engine::Engine(const Engine& o)
    : fs(o.fs),
      current(o.current ? o.current->clone() : nullptr),
      pending(o.pending ? o.pending->clone() : nullptr) {
  copyPlain(o);
  makeJobs();
  // The copy's job goes on from where the original's stands: with a copy of the new core
  // where the original holds it, else built afresh on the input so far.
  const PaDk::SettleHere here(offline);
  if (o.job != nullptr) {
    delete jobs[0];
    jobs[0] = job = copyJob(*o.job, prepareAside && !offline);
    job->pooled = true;
  }
}

void Engine::makeJobs() {
  const size_t capacity = size_t(3 * ringSize(fs));
  for (SwitchJob*& s : jobs) {
    s = new SwitchJob;
    s->pooled = true;
    s->input.assign(capacity, 0.0f);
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
  fedN = 0;
  fedHandAt = -1;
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
  offline = o.offline;
  retargeted = o.retargeted;
  primedHere = o.primedHere;
  lateHandOvers = o.lateHandOvers;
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
  std::swap(offline, o.offline);
  std::swap(job, o.job);
  std::swap(jobs, o.jobs);
  std::swap(held, o.held);
  std::swap(retargeted, o.retargeted);
  std::swap(retired, o.retired);
  std::swap(primedHere, o.primedHere);
  std::swap(lateHandOvers, o.lateHandOvers);
  std::swap(pairedSteps, o.pairedSteps);
  std::swap(fedJob, o.fedJob);
  std::swap(fedN, o.fedN);
  std::swap(fedHandAt, o.fedHandAt);
}

// Waits for nothing: a job a worker still holds goes to the reaper, the cores with it.
Engine::~Engine() {
  dropSwitch();
  flushRetired(retired);
  // Only where the trash stayed full; the reaper is gone or swamped, so no audio thread is.
  freeRetiredNow(retired);
  for (SwitchJob* s : jobs) deleteJob(s);
  offerHeld(held);
  freeHeld(held);
  discard(current);
}

bool Engine::switching() const { return pending != nullptr || job != nullptr; }

CoreKind Engine::pendingKind() const {
  if (pending != nullptr) return kindOfCore(pending);
  if (job != nullptr) return kindOfTarget(job->target);
  return CoreKind();
}

bool Engine::workerIdle() const { return job == nullptr || vkt::workerIdle(job); }

void Engine::startSwitch(const Target& t) {
  // The new core takes over one ring length after the request, primed on exactly that live
  // input: a worker only has to keep pace with the input, and where it does the hand-over
  // sample is the same on every machine and for every block up to a ring long. A core that is
  // not ready in time takes over at the first block it is; one not even built within three
  // ring lengths is given up and asked for again.
  const int prime = int(inputRing.size());
  SwitchJob* s = nullptr;
  for (SwitchJob* p : jobs)
    if (s == nullptr && p != nullptr && jobFree(p, held)) s = p;
  if (s == nullptr) s = new SwitchJob;
  job = requestCore(s, t, fs, latency, prime, 3 * prime, prepareAside && !offline);
  backlog = prime + fadeSamples(1 / (0.03 * fs));
  catchingUp = true;
  crossfade = 0;
  retargeted = false;
}

// At the hand-over sample the crossfade starts with the core the audio thread now holds.
void Engine::takeOver() {
  pending = takeHeld(job);
  retire(job);
  job = nullptr;
  catchingUp = false;
  crossfade = 0;
  if (retargeted) pending->setTarget(target);
  retargeted = false;
}

void Engine::keepHere() {
  if (!offline || job == nullptr || ownCore(job)) return;
  SwitchJob* here = copyJob(*job, false);
  retire(job);
  job = here;
}

void Engine::retire(SwitchJob* s) {
  if (fedJob == s) fedJob = nullptr;
  retireJob(retired, s);
}

void Engine::dropSwitch() {
  discard(pending, held);
  pending = nullptr;
  if (job != nullptr) retire(job);
  job = nullptr;
  catchingUp = false;
  backlog = 0;
  retargeted = false;
}

void Engine::finishSwitch() {
  const PaDk::SettleHere here(offline);
  keepHere();
  if (job != nullptr) {
    SwitchJob* s = job;
    if (!s->owned && workerIdle()) askBack(s);
    const int budget = offline ? OFFLINE_BUDGET : primeBudget(0);
    if (ownCore(s) && !s->broken.load(std::memory_order_acquire) && s->given - s->primed <= budget) {
      primedHere += primeHeld(s, s->given, budget);
      CoreBase* c = takeHeld(s);
      if (retargeted) c->setTarget(target);
      dropSwitch();
      discard(current, held);
      current = c;
    } else {
      dropSwitch();
      startSwitch(target);
    }
  } else if (pending != nullptr) {
    discard(current, held);
    current = pending;
    pending = nullptr;
  }
  crossfade = 0;
}

void Engine::reset() {
  if (current == nullptr) return;
  finishSwitch();
  current->reset();
  std::fill(current->delayLine.begin(), current->delayLine.end(), 0.0);
  current->delayIndex = 0;
  for (Iir& f : speakerFilters) std::fill(f.state, f.state + 5, 0.0);
  speakerMix = speakerOn ? 1 : 0;
  std::fill(inputRing.begin(), inputRing.end(), 0.0f);
  ringWrite = 0;
  ringFilled = 0;
}

CoreBase* Engine::make(const Target& t) const { return buildCore(t, fs, latency); }

void Engine::setTarget(const Target& t) {
  const PaDk::SettleHere here(offline);
  const bool rebuildParts = haveTarget && t.distortion && target.distortion &&
                            (!sameParts(t.parts, target.parts) || !sameTubes(t.setting, target.setting));
  target = t;
  haveTarget = true;
  speakerOn = t.speaker;
  const CoreKind key = kindOfTarget(t);
  if (current == nullptr) {
    current = make(t);
    speakerMix = speakerOn ? 1 : 0;
    return;
  }
  const int ch = channelOf(t.setting);
  // While a change runs the playing core hears only the knobs: its own valves, parts, channel
  // and jack stay, so it is never re-seated or reset before the crossfade has left it.
  Target knobs = t;
  current->keepOwn(knobs);
  if (job != nullptr) {
    if (kindOfTarget(job->target) == key && channelOf(job->target.setting) == ch && !rebuildParts) {
      current->setTarget(knobs);
      retargeted = true;
      return;
    }
    dropSwitch();
  } else if (pending != nullptr) {
    if (kindOfCore(pending) == key && pending->chOf() == ch && !rebuildParts) {
      current->setTarget(knobs);
      pending->setTarget(t);
      return;
    }
    // Cut the running crossfade short: the partly faded-in core is the one to leave from.
    discard(current, held);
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

// Both cores and the filter states dropped; a fresh core for the stored target, unprimed: the
// running core brought back in place where it is of the target's kind and no change runs.
void startAfresh(Engine& e) {
  const bool inPlace = e.current != nullptr && e.haveTarget && !e.switching() &&
                       Engine::kindOfCore(e.current) == kindOfTarget(e.target) &&
                       e.current->chOf() == channelOf(e.target.setting) && e.current->restart();
  if (inPlace) {
    std::fill(e.current->delayLine.begin(), e.current->delayLine.end(), 0.0);
    e.current->delayIndex = 0;
  } else {
    discard(e.current, e.held);
    e.current = nullptr;
  }
  e.dropSwitch();
  for (Engine::Iir& f : e.speakerFilters)
    for (double& s : f.state) s = 0;
  e.crossfade = 0;
  e.speakerMix = e.speakerOn ? 1 : 0;
  if (e.haveTarget && !inPlace) e.current = e.make(e.target);
}

}  // namespace

int Engine::stage(const float* buf, int n) {
  keepHere();
  SwitchJob* s = job;
  if (!storeInput(s, buf, n)) {
    // Not even built in three ring lengths (a starved worker): asked for afresh from here.
    if (s->given > 0) {
      retire(s);
      startSwitch(target);
      s = job;
    }
    // A block longer than a fresh job holds: no worker reads its input before it is published.
    if (int(s->input.size()) < n) s->input.resize(s->input.size() + size_t(n), 0.0f);
    storeInput(s, buf, n);
  }
  const int at = s->given - n;  // the block's first sample, counted from the request
  // A hand-over inside the request's own block would leave a worker no time at all: it comes
  // at the start of the next block instead, with or without a worker alike.
  if (at == 0 && s->prime < n) s->prime = n;
  const int handAt = s->prime;
  backlog = std::max(handAt - s->given, 0) + fadeSamples(1 / (0.03 * fs));
  if (s->broken.load(std::memory_order_acquire)) {
    // The worker failed: the change is asked for again, built here this time.
    const bool aside = prepareAside;
    prepareAside = false;
    retire(s);
    startSwitch(target);
    prepareAside = aside;
    s = job;
    if (int(s->input.size()) < n) s->input.resize(s->input.size() + size_t(n), 0.0f);
    storeInput(s, buf, n);
    return -1;
  }
  if (!s->owned && s->stopAt < 0) {
    // The core is taken back for the block that holds the hand-over, and earlier when the
    // worker lags so far behind the input that the audio thread's budget would not catch up
    // by then. Input for the block that holds the hand-over is never shown to the worker.
    const bool near = handAt < s->given || handAt - at <= workerLag(s) + 4 * n;
    if (near)
      askBack(s);
    else
      publish(s);
  } else if (!s->owned) {
    publish(s);
  }
  if (!ownCore(s)) return -1;
  const int budget = offline ? OFFLINE_BUDGET : primeBudget(n);
  if (handAt >= at) {
    // On schedule: primed up to the hand-over sample, which may lie in this block.
    primedHere += primeHeld(s, handAt, budget);
    return s->primed == handAt && handAt < s->given ? handAt - at : -1;
  }
  // Late: primed on everything before this block, then taken over at its first sample.
  primedHere += primeHeld(s, at, budget);
  if (s->primed == at && n > 0) {
    ++lateHandOvers;
    return 0;
  }
  return -1;
}

void Engine::feed(const float* buf, int n) {
  if (job == nullptr || fedJob == job || n <= 0) return;
  const PaDk::SettleHere here(offline);
  fedHandAt = stage(buf, n);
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
  flushRetired(retired);
  offerHeld(held);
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
  const PaDk::SettleHere here(a.offline || b.offline);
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
  const PaDk::SettleHere here(offline);
  // Decided after open: an engine that starts afresh there has dropped the job it was fed.
  if (!open(buf, n)) {
    fedJob = nullptr;
    return;
  }
  const bool fed = fedJob != nullptr && fedJob == job && fedN == n;
  fedJob = nullptr;
  const int handAt = fed ? fedHandAt : job != nullptr ? stage(buf, n) : -1;
  const double fadeStep = 1 / (0.03 * fs);
  // In chunks of the running core, ending at the hand-over; the crossfade goes sample by
  // sample.
  double old[CHUNK];
  double in[CHUNK];
  for (int i = 0; i < n;) {
    if (i == handAt) takeOver();
    int len = pending != nullptr ? 1 : std::min(CHUNK, n - i);
    if (handAt > i) len = std::min(len, handAt - i);
    runChunk(buf + i, len, in, old);
    for (int j = 0; j < len; ++j, ++i) {
      double y = old[j];
      if (pending != nullptr) {
        pending->tick();
        const double yp = delayed(pending, pending->step(in[j]));
        crossfade += fadeStep;
        // Half a step of slack: the summed steps land a rounding error short of 1.
        if (crossfade >= 1 - 0.5 * fadeStep) {
          discard(current, held);
          current = pending;
          pending = nullptr;
          crossfade = 0;
          y = yp;
        } else {
          y = (1 - crossfade) * y + crossfade * yp;
        }
      }
      if (!emit(y, buf, i, n)) return;
    }
  }
}

}  // namespace vkt
