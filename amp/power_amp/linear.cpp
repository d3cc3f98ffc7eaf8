// Linearised power amp: valves become controlled sources taken from their Jacobians at the
// held operating point, re-evaluated so the applied mismatch is always in them.
#include "amp/power_amp/linear.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/laws.h"
#include "circuit/compile.h"

namespace vkt {

namespace {

// Two values settle alike: all but presence agree.
bool settleAlike(const vpa::Vals& a, const vpa::Vals& b) {
  return std::memcmp(&a, &b, 10 * sizeof(double)) == 0 && a.mismatch == b.mismatch;
}

}  // namespace

void PaLin::setTarget(const Parts& parts, double presence, double mismatch) {
  const vpa::Vals v = vpa::valsOf(parts, presence, mismatch);
  vals = v;
  if (ready && settleAlike(v, moving ? want : applied)) return;
  if (ready && SlotHold::usable()) {
    // Back to the values the circuit runs: what is still out is dropped when it comes back.
    if (settleAlike(v, applied)) {
      moving = false;
      return;
    }
    moving = true;
    want = v;
    hand.ask(SettleSlot::SETTLED, rate, want, PaDk::visibleGeneration());
    return;
  }
  moving = false;
  const std::uint64_t gen = PaDk::visibleGeneration();
  bool ok = false;
  core = PaDk::settled(rate, v, PaDk::settlingHere(), nullptr, &ok);
  ready = true;
  applied = v;
  settledOk = ok;
  seenGen = gen;
  build();
}

bool PaLin::build() {
  core.apply(applied);
  dk::Runner& cr = core.runner;
  // A core that never compiled has no circuit to linearise; the runner keeps what it has.
  if (!cr.sys.ok) {
    ++compileFailures;
    return false;
  }
  dk::Net& n = net;
  n = core.net;
  for (const dk::Dev& d : cr.devs) {
    if (d.kind != vpa::KIND_TRIODE && d.kind != vpa::KIND_PENTODE) continue;
    if (static_cast<std::size_t>(d.first + d.nports) > cr.v.size()) continue;
    // The runner's rows may predate the last apply (a zero-mismatch fall-back carries the
    // unscaled pentodes), so the slopes are taken afresh at the held port voltages.
    double cur[4], J[16];
    vpa::devFn(d, &cr.v[d.first], cur, J);
    for (int r = 0; r < d.nports; ++r)
      for (int c = 0; c < d.nports; ++c) cr.J[(d.first + r) * 16 + c] = J[r * d.nports + c];
    for (int r = 0; r < d.nports; ++r) {
      const dk::Net::Port& pr = core.net.ports[d.first + r];
      for (int c = 0; c < d.nports; ++c) {
        const double g = J[r * d.nports + c];
        if (g == 0) continue;
        const dk::Net::Port& pc = core.net.ports[d.first + c];
        n.vcs.push_back({pr.a, pr.b, pc.a, pc.b, g});
      }
    }
  }
  // Without ports the rectifiers and the core device vanish and their branches are open.
  n.ports.clear();

  dk::Sys& s = sys;
  std::vector<std::pair<int, int>>& br = work.br;
  dk::Mat& M = work.M;
  dk::compileHead(n, rate, s, br, M, &work.acc);
  if (!dk::invert(M, work.acc)) {
    ++compileFailures;
    return false;
  }
  dk::compileTail(n, s, br, M, work);
  if (!s.ok) {
    ++compileFailures;
    return false;
  }
  runner.devs.clear();
  runner.set(s);
  return true;
}

bool PaLin::takeBack() {
  SettleSlot& s = *hand.slot;
  bool took = false;
  if (!PaDk::settlingHere() && !s.failed && s.rate == rate) {
    if (s.ask == SettleSlot::SETTLED && moving && settleAlike(s.vals, want)) {
      // The move ends where a move made in place ends: that core, these values, rebuilt.
      std::swap(core, s.core);
      applied = s.vals;
      settledOk = s.found;
      seenGen = s.gen;
      moving = false;
      took = true;
    } else if (s.ask == SettleSlot::LOOK_UP && !moving && settleAlike(s.vals, applied)) {
      seenGen = s.gen;
      if (s.found && !settledOk) {
        std::swap(core, s.core);
        settledOk = true;
        took = true;
      }
    }
  }
  hand.give();
  if (took) build();
  // A move asked for while another result was out is asked now.
  if (moving && SlotHold::usable()) hand.ask(SettleSlot::SETTLED, rate, want, PaDk::visibleGeneration());
  return took;
}

bool PaLin::recheck() {
  if (!ready || settledOk || PaDk::settlingHere()) return false;
  const std::uint64_t gen = PaDk::visibleGeneration();
  if (gen == seenGen) return false;
  if (SlotHold::usable()) {
    // The generation counts as seen once the answer is back (a copy made meanwhile asks anew).
    if (!moving) hand.ask(SettleSlot::LOOK_UP, rate, applied, gen);
    return false;
  }
  vpa::Core s;
  bool wasBusy = false;
  const bool found = PaDk::peek(rate, applied, s, &wasBusy);
  if (!wasBusy) seenGen = gen;
  if (!found) return false;
  core = std::move(s);
  settledOk = true;
  build();
  return true;
}

void PaLin::tick() {
  if (hand.back()) takeBack();
  if (++presenceTick < 256) return;
  presenceTick = 0;
  // A move the pool could not take at once (or a copy's, whose request stayed with the
  // original) is asked again.
  if (moving && !hand.out && SlotHold::usable())
    hand.ask(SettleSlot::SETTLED, rate, want, PaDk::visibleGeneration());
  recheck();
  if (std::memcmp(&vals.presence, &applied.presence, sizeof(double)) == 0) return;
  const double d = vals.presence - applied.presence;
  if (d == 0) return;
  if (std::fabs(d) > 1e-5)
    applied.presence += (1 - std::exp(-256 / (0.015 * rate))) * d;
  else
    applied.presence = vals.presence;
  build();
}

}  // namespace vkt
