// Per-channel engine: applies targets in place or through a primed, crossfaded new core,
// aligns every core to the same latency, adds the speaker response and recovers from blow-ups.
#include "amp/engine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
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

bool sameParts(const Parts& a, const Parts& b) { return std::memcmp(&a, &b, sizeof(Parts)) == 0; }

bool sameTubes(const Setting& a, const Setting& b) {
  return a.tubeChoice[0] == b.tubeChoice[0] && a.tubeChoice[1] == b.tubeChoice[1] &&
         a.tubeChoice[2] == b.tubeChoice[2];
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
}

Engine::Engine(const Engine& o)
    : fs(o.fs),
      current(o.current ? o.current->clone() : nullptr),
      pending(o.pending ? o.pending->clone() : nullptr),
      crossfade(o.crossfade),
      inputRing(o.inputRing),
      ringWrite(o.ringWrite),
      ringFilled(o.ringFilled),
      ringRead(o.ringRead),
      backlog(o.backlog),
      catchingUp(o.catchingUp),
      target(o.target),
      haveTarget(o.haveTarget),
      speakerOn(o.speakerOn),
      speakerMix(o.speakerMix),
      latency(o.latency) {
  for (int k = 0; k < 3; ++k) speakerFilters[k] = o.speakerFilters[k];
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
  std::swap(ringRead, o.ringRead);
  std::swap(backlog, o.backlog);
  std::swap(catchingUp, o.catchingUp);
  std::swap(target, o.target);
  std::swap(haveTarget, o.haveTarget);
  std::swap(speakerFilters, o.speakerFilters);
  std::swap(speakerOn, o.speakerOn);
  std::swap(speakerMix, o.speakerMix);
  std::swap(latency, o.latency);
}

Engine::~Engine() {
  delete current;
  delete pending;
}

CoreBase* Engine::make(const Target& t) const {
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
  bool chDiff = (pending ? pending : current)->chOf() != ch;
  if (pending != nullptr) {
    const bool fits = kindOfCore(pending) == key && !chDiff && !rebuildParts;
    if (fits) {
      current->setTarget(t);
      pending->setTarget(t);
      return;
    }
    if (catchingUp) {
      delete pending;
      pending = nullptr;
      catchingUp = false;
      chDiff = current->chOf() != ch;
    } else {
      // Cut the running crossfade short: the partly faded-in core is the one to leave from.
      delete current;
      current = pending;
      pending = nullptr;
    }
  }
  if (kindOfCore(current) != key || chDiff || rebuildParts) {
    const int size = int(inputRing.size());
    pending = make(t);
    catchingUp = true;
    crossfade = 0;
    backlog = std::min(ringFilled, size);
    ringRead = (ringWrite - backlog + size) % size;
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

// Both cores and the filter states dropped; a fresh core for the stored target, unprimed.
void restart(Engine& e) {
  delete e.current;
  delete e.pending;
  e.current = e.pending = nullptr;
  e.catchingUp = false;
  for (Engine::Iir& f : e.speakerFilters)
    for (double& s : f.state) s = 0;
  e.crossfade = 0;
  e.speakerMix = e.speakerOn ? 1 : 0;
  if (e.haveTarget) e.current = e.make(e.target);
}

}  // namespace

void Engine::block(float* buf, int n) {
  // A state that left the circuit at the end of the last block starts this one afresh.
  if (!statesWithin(current) || !statesWithin(pending)) restart(*this);
  if (current == nullptr) {
    for (int i = 0; i < n; ++i) buf[i] = 0;
    return;
  }
  const int size = int(inputRing.size());
  if (pending != nullptr && catchingUp && backlog + n > size) {
    const int excess = backlog + n - size;
    ringRead = (ringRead + excess) % size;
    backlog -= excess;
  }
  const double fadeStep = 1 / (0.03 * fs);
  const double mixStep = 1 / (0.02 * fs);
  for (int i = 0; i < n; ++i) {
    double x = buf[i];
    if (!std::isfinite(x)) x = 0;
    inputRing[size_t(ringWrite)] = float(x);
    ringWrite = (ringWrite + 1) % size;
    if (ringFilled < size) ++ringFilled;
    if (pending != nullptr && catchingUp) ++backlog;

    current->tick();
    double y = delayed(current, current->step(x));
    if (pending != nullptr && !catchingUp) {
      pending->tick();
      const double yp = delayed(pending, pending->step(x));
      crossfade += fadeStep;
      // Half a step of slack: the summed steps land a rounding error short of 1.
      if (crossfade >= 1 - 0.5 * fadeStep) {
        delete current;
        current = pending;
        pending = nullptr;
        crossfade = 0;
        y = yp;
      } else {
        y = (1 - crossfade) * y + crossfade * yp;
      }
    }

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
      restart(*this);
      for (int j = i; j < n; ++j) buf[j] = 0;
      return;
    }
    buf[i] = -float(out);
  }

  if (pending != nullptr && catchingUp) {
    const int count = std::min(std::max(2 * n, 128), backlog);
    for (int c = 0; c < count; ++c) {
      pending->tick();
      const double v = pending->step(double(inputRing[size_t(ringRead)]));
      std::vector<double>& d = pending->delayLine;
      if (!d.empty()) {
        d[size_t(pending->delayIndex)] = v;
        if (++pending->delayIndex == int(d.size())) pending->delayIndex = 0;
      }
      ringRead = (ringRead + 1) % size;
      --backlog;
    }
    if (backlog <= 0) {
      backlog = 0;
      catchingUp = false;
    }
  }
}

}  // namespace vkt
