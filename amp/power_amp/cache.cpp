// The process-wide cache of settled power amps (key, insertion with eviction, cancellable
// settling runs) and the holder that adopts, re-asks for and applies settled states.
#include "amp/power_amp/cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "amp/smoothing.h"
#include "circuit/lasting.h"

namespace vkt {

namespace {

const std::size_t CACHE_MAX = 64;

// Both are read on every block of an audio thread. Initial-exec: the loaded library's copies
// live in the static block each thread is given when it is made, whereas by default the C
// library allocates a thread's copies at their first touch, an audio thread's first block.
// The generation this thread's open cache view stands at; none while no view is open.
thread_local std::uint64_t viewGen __attribute__((tls_model("initial-exec"))) = UINT64_MAX;
thread_local bool settleHere __attribute__((tls_model("initial-exec"))) = false;

std::map<std::string, std::uint64_t>& born() {
  static auto& m = lasting::make<std::map<std::string, std::uint64_t>>();
  return m;
}

// The caller holds the mutex. An entry put after the open view's generation is not there yet.
std::map<std::string, vpa::Core>::iterator findVisible(const std::string& key) {
  auto& m = PaDk::cache();
  auto it = m.find(key);
  if (it == m.end() || viewGen == UINT64_MAX) return it;
  const auto b = born().find(key);
  return b != born().end() && b->second > viewGen ? m.end() : it;
}

bool sameBytes(const vpa::Vals& a, const vpa::Vals& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool allFinite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// A state worth sharing for the life of the process: every number the next sample reads is
// finite, and no port sits beyond a megavolt (a run that diverged but has not overflowed yet).
bool finiteCore(const vpa::Core& c) {
  const dk::Runner& r = c.runner;
  if (!allFinite(r.x) || !allFinite(r.v) || !allFinite(r.i)) return false;
  for (double v : r.v)
    if (std::fabs(v) > 1e6) return false;
  for (const dk::Dev& d : r.devs) {
    if (!std::isfinite(d.integral) || !std::isfinite(d.vprev)) return false;
    for (int k = 0; k < d.nacc; ++k)
      if (!std::isfinite(d.acc[k])) return false;
  }
  for (double y : c.railOut)
    if (!(std::fabs(y) <= 1e6)) return false;
  return std::fabs(c.outLast) <= 1e6;
}

// The caller holds the mutex.
bool lookUp(double rate, const vpa::Vals& vals, vpa::Core& out) {
  auto& m = PaDk::cache();
  auto it = findVisible(PaDk::keyOf(rate, vals));
  if (it == m.end()) {
    vpa::Vals v0 = vals;
    v0.mismatch = 0;
    it = findVisible(PaDk::keyOf(rate, v0));
    if (it == m.end()) return false;
  }
  out = it->second;
  return true;
}

void adoptRefs(PaDk& h) {
  vpa::Core& c = h.core;
  if (c.railOut[0] == 0 && c.railOut[1] == 0 && c.railOut[2] == 0) {
    c.railOut[0] = 255;
    c.railOut[1] = 265;
    c.railOut[2] = 280;
  }
  const std::vector<double>& v = c.runner.v;
  const bool ports = v.size() > static_cast<std::size_t>(c.built.valve6Port);
  h.refs[0] = ports ? v[c.built.valve5Port] : 0;
  h.refs[1] = ports ? v[c.built.valve6Port] : 0;
  h.refs[2] = ports ? v[0] : 0;
  h.refs[3] = c.railOut[0];
  h.refs[4] = c.railOut[1];
  h.refs[5] = c.railOut[2];
}

}  // namespace

std::map<std::string, vpa::Core>& PaDk::cache() {
  // The insertion record outlives the cache it describes.
  born();
  static auto& m = lasting::make<std::map<std::string, vpa::Core>>();
  return m;
}

std::map<std::string, int>& PaDk::busy() {
  static auto& m = lasting::make<std::map<std::string, int>>();
  return m;
}

std::mutex& PaDk::mtx() {
  static auto& m = lasting::make<std::mutex>();
  return m;
}

std::atomic<std::uint64_t>& PaDk::generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

std::uint64_t PaDk::visibleGeneration() {
  return std::min(generation().load(std::memory_order_acquire), viewGen);
}

PaDk::CacheView::CacheView(std::uint64_t gen) : saved(viewGen) { viewGen = std::min(gen, saved); }

PaDk::CacheView::~CacheView() { viewGen = saved; }

PaDk::SettleHere::SettleHere(bool on) : saved(settleHere) { settleHere = saved || on; }

PaDk::SettleHere::~SettleHere() { settleHere = saved; }

bool PaDk::settlingHere() { return settleHere; }

std::atomic<std::uint64_t>& PaDk::stopPolls() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::atomic<PaDk::PollHook>& PaDk::pollHook() {
  static std::atomic<PollHook> h{nullptr};
  return h;
}

std::string PaDk::keyOf(double rate, vpa::Vals vals) {
  vals.presence = 0.5;
  std::string k(reinterpret_cast<const char*>(&vals), sizeof vals);
  k += std::to_string(rate);
  return k;
}

bool PaDk::has(double rate, const vpa::Vals& vals) {
  const std::string k = keyOf(rate, vals);
  std::lock_guard<std::mutex> lk(mtx());
  return cache().count(k) != 0;
}

void PaDk::put(const std::string& key, const vpa::Core& core) {
  auto& m = cache();
  if (m.size() >= CACHE_MAX) {
    // Zero-mismatch states are the fall-backs of unsimulated look-ups, so they go last.
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.vals.mismatch == 0)
        ++it;
      else
        it = m.erase(it);
    }
    if (m.size() >= CACHE_MAX) m.clear();
  }
  m[key] = core;
  born()[key] = generation().fetch_add(1, std::memory_order_release) + 1;
}

vpa::Core PaDk::settled(double rate, const vpa::Vals& vals, bool simulate,
                        const std::atomic<bool>* stop, bool* isSettled) {
  bool dummy;
  bool& ok = isSettled ? *isSettled : dummy;
  ok = false;
  const std::string key = keyOf(rate, vals);
  vpa::Vals v = vals;
  v.presence = 0.5;

  std::unique_lock<std::mutex> lk(mtx());
  auto it = findVisible(key);
  if (it != cache().end()) {
    vpa::Core c = it->second;
    lk.unlock();
    ok = true;
    return c;
  }
  if (!simulate) {
    vpa::Core c;
    if (lookUp(rate, vals, c)) {
      lk.unlock();
      ok = true;
      return c;
    }
    lk.unlock();
    c.init(rate, v);
    return c;
  }
  const bool tracked = stop != nullptr;
  if (tracked) {
    int& n = busy()[key];
    if (n++ > 0) {
      // Somebody is settling these values already: hand back a stand-in at once, never wait.
      --n;
      vpa::Core c;
      c.init(rate, v);
      return c;
    }
  }
  lk.unlock();

  vpa::Core c;
  const bool compiled = c.init(rate, v);
  const double samples = rate * 0.6;
  const int count = samples >= 1 && samples < 2147483647.0 ? static_cast<int>(samples) : 0;
  bool cancelled = false;
  if (compiled) {
    for (int i = 0; i < count; ++i) {
      if (tracked && i % STOP_POLL == 0) {
        // Counted before the flag is read: a caller that raised the flag and then read the
        // count knows that the next counted poll sees it.
        stopPolls().fetch_add(1);
        if (const PollHook h = pollHook().load(std::memory_order_acquire)) h(stop);
        if (stop->load()) {
          cancelled = true;
          break;
        }
      }
      vpa::drive(c, 0, 0, 0, 0);
    }
  }
  c.outPeak = 0;
  const bool good = compiled && !cancelled && finiteCore(c);

  lk.lock();
  if (tracked) {
    auto b = busy().find(key);
    if (b != busy().end() && --b->second <= 0) busy().erase(b);
  }
  if (good) put(key, c);
  lk.unlock();
  ok = good;
  return c;
}

bool PaDk::peek(double rate, const vpa::Vals& vals, vpa::Core& out, bool* wasBusy) {
  std::unique_lock<std::mutex> lk(mtx(), std::try_to_lock);
  if (wasBusy) *wasBusy = !lk.owns_lock();
  if (!lk.owns_lock()) return false;
  return lookUp(rate, vals, out);
}

bool PaDk::find(double rate, const vpa::Vals& vals, vpa::Core& out) {
  std::lock_guard<std::mutex> lk(mtx());
  return lookUp(rate, vals, out);
}

void PaDk::setTarget(const Parts& parts, double presence, double mismatch) {
  const vpa::Vals v = vpa::valsOf(parts, presence, mismatch);
  if (ready) {
    vpa::Vals t = v;
    t.presence = core.vals.presence;
    t.mismatch = core.vals.mismatch;
    vals = v;
    if (!sameBytes(t, core.vals)) core.apply(t);
    return;
  }
  const std::uint64_t gen = visibleGeneration();
  bool ok = false;
  core = settled(rate, v, settleHere, nullptr, &ok);
  // A settled core carries presence 0.5 and may be the zero-mismatch fall-back.
  if (!sameBytes(core.vals, v)) core.apply(v);
  ready = true;
  vals = v;
  settledOk = ok;
  seenGen = gen;
  adoptRefs(*this);
  keepRest();
}

void PaDk::settle() {
  const vpa::Vals v = core.vals;
  const std::uint64_t gen = visibleGeneration();
  bool ok = false;
  core = settled(rate, v, settleHere, nullptr, &ok);
  core.apply(v);
  settledOk = ok;
  seenGen = gen;
  adoptRefs(*this);
  keepRest();
}

bool PaDk::takeBack() {
  SettleSlot& s = *hand.slot;
  // What was asked for may have been settled meanwhile (a reset, a copy), or the thread may
  // have turned to settling on demand, whose output must not hang on a worker's timing.
  // The parts' values must agree; mismatch and presence glide and are applied afresh.
  const bool same = s.rate == rate && std::memcmp(&s.vals, &core.vals, 10 * sizeof(double)) == 0;
  if (same) seenGen = s.gen;
  const bool take = ready && !settledOk && !settleHere && s.found && !s.failed && same;
  if (take) {
    const vpa::Vals v = core.vals;
    // A swap: the worker frees or overwrites the stand-in given up here.
    std::swap(core, s.core);
    std::swap(rest, s.spare);
    if (!sameBytes(core.vals, v)) core.apply(v);
    settledOk = true;
    adoptRefs(*this);
    keepRest();
  }
  hand.give();
  return take;
}

bool PaDk::recheck() {
  if (hand.back()) return takeBack();
  if (!ready || settledOk || settleHere) return false;
  const std::uint64_t gen = visibleGeneration();
  if (gen == seenGen) return false;
  if (SlotHold::usable()) {
    // A look-up still out is answered first. The generation counts as seen once the answer
    // is back, so that a copy made meanwhile asks anew.
    hand.ask(SettleSlot::LOOK_UP, rate, core.vals, gen);
    return false;
  }
  vpa::Core s;
  bool wasBusy = false;
  const bool found = peek(rate, core.vals, s, &wasBusy);
  // A busy mutex says nothing about the cache: look again at the next control tick.
  if (!wasBusy) seenGen = gen;
  if (!found) return false;
  const vpa::Vals v = core.vals;
  core = std::move(s);
  core.apply(v);
  settledOk = true;
  adoptRefs(*this);
  keepRest();
  return true;
}

void PaDk::keepRest() {
  rest = core;
  restOk = settledOk;
  restGen = seenGen;
}

void PaDk::reset() {
  if (!ready) return;
  const vpa::Vals v = core.vals;
  core = rest;
  if (!sameBytes(core.vals, v)) core.apply(v);
  settledOk = restOk;
  seenGen = restGen;
  adoptRefs(*this);
}

void PaDk::tick() {
  if (++presenceTick < 256) return;
  presenceTick = 0;
  recheck();
  vpa::Vals w = core.vals;
  const bool p = approach(w.presence, vals.presence, smoothCoef(baseRate, 0.015));
  const bool m = approach(w.mismatch, vals.mismatch, smoothCoef(baseRate, 0.3));
  if (p || m) core.apply(w);
}

}  // namespace vkt
