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

void PaLin::setTarget(const Parts& parts, double presence, double mismatch) {
  const vpa::Vals v = vpa::valsOf(parts, presence, mismatch);
  vals = v;
  if (ready && std::memcmp(&v, &applied, 10 * sizeof(double)) == 0 &&
      v.mismatch == applied.mismatch)
    return;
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

bool PaLin::recheck() {
  if (!ready || settledOk || PaDk::settlingHere()) return false;
  const std::uint64_t gen = PaDk::visibleGeneration();
  if (gen == seenGen) return false;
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
  if (++presenceTick < 256) return;
  presenceTick = 0;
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
