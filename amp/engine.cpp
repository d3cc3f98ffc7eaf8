// Per-channel engine: applies targets in place or through a new core that a worker builds and
// primes, crossfades to it, aligns latency, adds the speaker response, recovers blow-ups.
#include "amp/engine.h"

#include <algorithm>
#include <chrono>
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

// One sample through a core's alignment delay, when it has one.
double delayed(CoreBase* c, double y) {
  std::vector<double>& d = c->delayLine;
  if (d.empty()) return y;
  const double out = d[size_t(c->delayIndex)];
  d[size_t(c->delayIndex)] = y;
  if (++c->delayIndex == int(d.size())) c->delayIndex = 0;
  return out;
}

// An input sample as the cores take it: non-finite ones as 0.
double finite(float in) {
  const double x = in;
  return std::isfinite(x) ? x : 0;
}

int64_t clockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A sample of a core of this kind against one of the nonlinear core at 1x, as a first guess at
// a new core's priming before any of its kind was measured on this engine.
double weightOf(const CoreKind& k) {
  if (k.model == CoreKind::LIN) return 0.15;
  if (k.model == CoreKind::NONE) return 1;
  return k.os >= 4 ? 3.0 : k.os == 2 ? (k.eco ? 1.3 : 2.1) : 1.0;
}

// The share of a block's period its work may fill: the rest is for the host's own work around
// the call and for a block that costs more than the last ones did.
constexpr double PERIOD_SHARE = 0.75;

// A measured figure moved towards a new one; a figure far off (a spike of the machine) moves
// it no more than a bounded step.
void follow(double& v, double x, double weight) {
  if (!(x > 0)) return;
  if (v <= 0) {
    v = x;
    return;
  }
  v += (std::min(std::max(x, 0.25 * v), 4 * v) - v) * weight;
}

bool sameParts(const Parts& a, const Parts& b) { return std::memcmp(&a, &b, sizeof(Parts)) == 0; }

bool sameTubes(const Setting& a, const Setting& b) {
  return a.tubeChoice[0] == b.tubeChoice[0] && a.tubeChoice[1] == b.tubeChoice[1] &&
         a.tubeChoice[2] == b.tubeChoice[2];
}

// The linear core builds its network from the small-signal figures of the valves fitted, and
// for any but the stock ones those come from a full operating-point search of the preamp.
bool needsFigures(const Setting& s) {
  return s.tubeChoice[0] != 0 || s.tubeChoice[1] != 0 || s.tubeChoice[2] != 0;
}

// A change of parts or valves that the running core cannot follow in place without work that
// belongs on a worker: a new operating point for the circuit-level core, new small-signal
// figures for the linear core. With the stock valves the linear core follows it in place.
bool needsNewCore(const Target& from, const Target& to) {
  if (from.distortion != to.distortion) return false;
  if (sameParts(from.parts, to.parts) && sameTubes(from.setting, to.setting)) return false;
  return to.distortion || needsFigures(to.setting);
}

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

Engine::Engine(double rate, int maxBlock) : change(rate, maxBlock) {
  fs = rate;
  for (int k = 0; k < 3; ++k) speakerFilters[k] = speakerSection(k, fs);
  prepareBuilds();
  startWorkers();
}

Engine::Engine(const Engine& o)
    : EnginePlain(o),
      current(o.current ? o.current->clone() : nullptr),
      change(o.change, o.fs, o.prepareAside && !o.offline, o.offline) {}

namespace {

// A core that can take the state of one built for the target in place: kind, channel and, at
// circuit level, parts and valves (a linear core's storage is the same whatever they are).
bool takesStateOf(const CoreBase* c, const Target& t) {
  if (c == nullptr || Engine::kindOfCore(c) != kindOfTarget(t) || c->chOf() != channelOf(t.setting))
    return false;
  if (!c->isNl()) return true;
  Target own = t;
  c->keepOwn(own);
  return sameParts(own.parts, t.parts) && sameTubes(own.setting, t.setting);
}

// A core of the target's configuration: kind, channel, parts and valves; only the knobs may
// differ.
bool builtFor(const CoreBase* c, const Target& t) {
  if (!takesStateOf(c, t)) return false;
  Target own = t;
  c->keepOwn(own);
  return sameParts(own.parts, t.parts) && sameTubes(own.setting, t.setting);
}

}  // namespace

bool Engine::fits(const Engine& o) const {
  return current != nullptr && o.current != nullptr && takesStateOf(current, o.coreTarget());
}

Target Engine::coreTarget() const {
  Target t = target;
  if (current == nullptr) return t;
  current->keepOwn(t);
  t.setting.inputLow = current->lowOf() ? 1 : 0;
  t.setting.channel1 = current->chOf() == 1 ? 1 : 0;
  t.distortion = current->isNl();
  if (t.distortion) {
    t.oversampling = current->osOf();
    t.eco = current->ecoOf();
  }
  return t;
}

bool Engine::assignFrom(const Engine& o) {
  if (&o == this) return true;
  if (current == nullptr || o.current == nullptr) return false;
  const bool follows = o.switching();
  if (follows && (offline || o.offline || !change.canFollow(o.change, held))) return false;
  if (!current->assignFrom(*o.current)) return false;
  dropSwitch();
  static_cast<EnginePlain&>(*this) = o;
  change.fedJob = nullptr;
  change.fedN = 0;
  change.fedHandAt = -1;
  if (follows) {
    const PaDk::SettleHere here(offline);
    change.follow(o.change, context());
  }
  return true;
}

// The moved-from engine is left with this one's defaults: no cores, no jobs.
Engine::Engine(Engine&& o) noexcept {
  fs = o.fs;
  swapWith(o);
}

// Copy and swap: the argument already holds its own cores, and the old ones go with it.
Engine& Engine::operator=(Engine o) noexcept {
  swapWith(o);
  return *this;
}

void Engine::swapWith(Engine& o) noexcept {
  std::swap(static_cast<EnginePlain&>(*this), static_cast<EnginePlain&>(o));
  std::swap(current, o.current);
  change.swapWith(o.change);
  std::swap(held, o.held);
}

// Waits for nothing: the change's jobs a worker still holds go to the reaper, the cores with it.
Engine::~Engine() {
  change.drop(held);
  offerHeld(held);
  freeHeld(held);
  discard(current);
}

ChangeContext Engine::context(int budget) {
  return ChangeContext{target, fs, latency, prepareAside && !offline, offline, held, stats, budget};
}

int Engine::primeBudget(int n, int64_t start) const {
  if (offline) return 0;
  const int fixed = fixedPrimeBudget();
  if (fixed >= 0) return fixed;
  if (change.job == nullptr || current == nullptr || !(cost.playNs > 0)) return 0;
  const int64_t end =
      primeDeadline != 0 ? primeDeadline : start + int64_t(PERIOD_SHARE * 1e9 * double(n) / fs);
  // The block's own core is still to run.
  const double left = double(end - clockNs()) - double(n) * cost.playNs;
  const CoreKind want = kindOfTarget(change.job->target);
  const double per = cost.primeNs > 0 && cost.primeKind == want
                         ? cost.primeNs
                         : cost.playNs * weightOf(want) / weightOf(cost.kind);
  if (!(left > 0) || !(per > 0)) return 0;
  return int(std::min(left / per, 1e6));
}

int64_t Engine::playCostNs(int n) const {
  return int64_t(double(n) * cost.playNs * (change.pending != nullptr ? 2 : 1));
}

void Engine::measurePlay(int n, int64_t from, bool fading) {
  if (n < 16 || fading || current == nullptr) return;
  if (kindOfCore(current) != cost.kind) {
    cost.kind = kindOfCore(current);
    cost.playNs = 0;
  }
  follow(cost.playNs, double(clockNs() - from) / double(n), 0.125);
}

void Engine::measurePrime(const CoreKind& k, int64_t from, long primedBefore) {
  const long primed = stats.primedHere - primedBefore;
  if (primed < 16) return;
  if (k != cost.primeKind) {
    cost.primeKind = k;
    cost.primeNs = 0;
  }
  follow(cost.primeNs, double(clockNs() - from) / double(primed), 0.25);
}
bool Engine::switching() const { return change.state != CoreChange::IDLE; }

CoreKind Engine::pendingKind() const {
  if (change.pending != nullptr) return kindOfCore(change.pending);
  if (change.job != nullptr) return kindOfTarget(change.job->target);
  if (change.state == CoreChange::WAITING) return kindOfTarget(target);
  return CoreKind();
}

bool Engine::workerIdle() const { return change.workerIdle(); }

void Engine::dropSwitch() { change.drop(held); }

void Engine::finishSwitch() {
  const PaDk::SettleHere here(offline);
  // As much as a block of 128 samples would leave room for.
  const int budget = !offline && change.job != nullptr ? primeBudget(128, clockNs()) : 0;
  if (CoreBase* c = change.finish(context(budget))) {
    discard(current, held);
    current = c;
  }
}

void Engine::reset() {
  if (current == nullptr) return;
  finishSwitch();
  current->reset();
  std::fill(current->delayLine.begin(), current->delayLine.end(), 0.0);
  current->delayIndex = 0;
  for (Iir& f : speakerFilters) std::fill(f.state, f.state + 5, 0.0);
  speakerMix = speakerOn ? 1 : 0;
}

CoreBase* Engine::make(const Target& t) const { return buildCore(t, fs, latency); }

void Engine::setTarget(const Target& t) {
  const PaDk::SettleHere here(offline);
  const bool rebuildParts = haveTarget && needsNewCore(target, t);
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
  if (change.state == CoreChange::WAITING) {
    // The request is made once a job is free, for the target stored by then; one that the
    // playing core fits again is no longer needed.
    if (builtFor(current, t)) {
      dropSwitch();
      current->setTarget(t);
    } else {
      current->setTarget(knobs);
    }
    return;
  }
  if (change.preparing()) {
    const Target& asked = change.job->target;
    if (kindOfTarget(asked) == key && channelOf(asked.setting) == ch && !rebuildParts) {
      current->setTarget(knobs);
      change.retargeted = true;
      return;
    }
    dropSwitch();
  } else if (change.state == CoreChange::FADING) {
    if (kindOfCore(change.pending) == key && change.pending->chOf() == ch && !rebuildParts) {
      current->setTarget(knobs);
      change.pending->setTarget(t);
      return;
    }
    // Cut the running crossfade short: the partly faded-in core is the one to leave from.
    discard(current, held);
    current = change.takeFaded();
  }
  if (kindOfCore(current) != key || current->chOf() != ch || rebuildParts) {
    const ChangeContext c = context();
    change.start(c, c.aside);
  } else {
    current->setTarget(t);
  }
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

}  // namespace

// The states dropped, the core change under way with them, and the running core brought back
// in place from rest, filters silenced. Where the core is not of the stored target's
// configuration (a change was under way) the change is asked for afresh, for a worker to build
// like any other. Only a core that cannot vouch for its restart is replaced by one built here.
void Engine::startAfresh() {
  const bool inPlace = current != nullptr && haveTarget && current->restart();
  if (inPlace) {
    std::fill(current->delayLine.begin(), current->delayLine.end(), 0.0);
    current->delayIndex = 0;
  } else {
    discard(current, held);
    current = nullptr;
  }
  dropSwitch();
  for (Iir& f : speakerFilters)
    for (double& s : f.state) s = 0;
  speakerMix = speakerOn ? 1 : 0;
  if (!haveTarget) return;
  if (!inPlace) {
    current = make(target);
  } else if (!builtFor(current, target)) {
    const ChangeContext c = context();
    change.start(c, c.aside);
  }
}

void Engine::feed(const float* buf, int n) {
  const PaDk::SettleHere here(offline);
  if (offline || change.job == nullptr) {
    change.feed(buf, n, context());
    return;
  }
  const int64_t t0 = clockNs();
  const long before = stats.primedHere;
  const CoreKind k = kindOfTarget(change.job->target);
  change.feed(buf, n, context(primeBudget(n, t0)));
  measurePrime(k, t0, before);
}

bool Engine::open(float* buf, int n) {
  // A state that left the circuit at the end of the last block starts this one afresh.
  if (!statesWithin(current) || !statesWithin(change.pending)) startAfresh();
  if (current == nullptr) {
    for (int i = 0; i < n; ++i) buf[i] = 0;
    return false;
  }
  flushRetired(change.retired);
  offerHeld(held);
  return true;
}

void Engine::runChunk(const float* buf, int len, double* in, double* out) {
  for (int j = 0; j < len; ++j) {
    const double x = finite(buf[j]);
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
    startAfresh();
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
  if (e.switching() || !statesWithin(e.current)) return nullptr;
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
  a.change.fedJob = nullptr;
  b.change.fedJob = nullptr;
  a.primeDeadline = b.primeDeadline = 0;
  const bool timed = !a.offline && !b.offline;
  const int64_t t0 = timed ? clockNs() : 0;
  a.open(bufA, n);
  b.open(bufB, n);
  // An engine whose output left the limit has started afresh and is silent to the block's end.
  bool liveA = true, liveB = true;
  for (int i = 0; i < n && (liveA || liveB); i += CHUNK) {
    const int len = std::min(CHUNK, n - i);
    double in[CHUNK], ya[CHUNK], yb[CHUNK];
    if (liveA && liveB) {
      for (int j = 0; j < len; ++j) {
        const double x[2] = {finite(bufA[i + j]), finite(bufB[i + j])};
        ca->tick();
        cb->tick();
        double y[2];
        NlCore::stepPair(*ca, *cb, x, y);
        ya[j] = delayed(ca, y[0]);
        yb[j] = delayed(cb, y[1]);
      }
      a.stats.pairedSteps += len;
      b.stats.pairedSteps += len;
    } else if (liveA) {
      a.runChunk(bufA + i, len, in, ya);
    } else {
      b.runChunk(bufB + i, len, in, yb);
    }
    for (int j = 0; j < len && liveA; ++j) liveA = a.emit(ya[j], bufA, i + j, n);
    for (int j = 0; j < len && liveB; ++j) liveB = b.emit(yb[j], bufB, i + j, n);
  }
  // Stepped together, each engine's share is half the pair's block.
  if (timed && liveA && liveB) {
    const int64_t half = (clockNs() - t0) / 2;
    a.measurePlay(n, clockNs() - half, false);
    b.measurePlay(n, clockNs() - half, false);
  }
}

void Engine::block(float* buf, int n) {
  const PaDk::SettleHere here(offline);
  // Decided after open: an engine that starts afresh there has dropped the job it was fed.
  if (!open(buf, n)) {
    change.fedJob = nullptr;
    primeDeadline = 0;
    return;
  }
  // The clock is read only in real time, where the budget and the figures behind it count.
  const bool timed = !offline;
  const bool priming = change.job != nullptr;
  const int64_t t0 = timed ? clockNs() : 0;
  const long before = stats.primedHere;
  const CoreKind k = priming ? kindOfTarget(change.job->target) : CoreKind();
  const int handAt = change.openBlock(buf, n, context(timed && priming ? primeBudget(n, t0) : 0));
  const int64_t t1 = timed ? clockNs() : 0;
  if (timed && priming) measurePrime(k, t0, before);
  const bool fading = change.pending != nullptr || handAt >= 0;
  primeDeadline = 0;
  const double fadeStep = 1 / (0.03 * fs);
  // In chunks of the running core, ending at the hand-over; the crossfade goes sample by
  // sample.
  double old[CHUNK];
  double in[CHUNK];
  for (int i = 0; i < n;) {
    if (i == handAt) change.handOver(target);
    CoreBase*& pending = change.pending;
    int len = pending != nullptr ? 1 : std::min(CHUNK, n - i);
    if (handAt > i) len = std::min(len, handAt - i);
    runChunk(buf + i, len, in, old);
    for (int j = 0; j < len; ++j, ++i) {
      double y = old[j];
      if (pending != nullptr) {
        pending->tick();
        const double yp = delayed(pending, pending->step(in[j]));
        double& crossfade = change.crossfade;
        crossfade += fadeStep;
        // Half a step of slack: the summed steps land a rounding error short of 1.
        if (crossfade >= 1 - 0.5 * fadeStep) {
          discard(current, held);
          current = change.takeFaded();
          y = yp;
        } else {
          y = (1 - crossfade) * y + crossfade * yp;
        }
      }
      if (!emit(y, buf, i, n)) return;
    }
  }
  if (timed) measurePlay(n, t1, fading || change.pending != nullptr);
}

}  // namespace vkt
