// The audio road's calls into the amp model's per-channel engine.
#include "plugin/amp_link.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "amp/engine.h"
#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "amp/worker_pool.h"

namespace qmin {

vkt::Engine* engineNew(double fs, int latency, int maxBlock) {
  auto* e = new vkt::Engine(fs, maxBlock);
  e->latency = latency;
  e->prepareAside = true;
  return e;
}

void engineDelete(vkt::Engine* e) { delete e; }

void engineDiscard(vkt::Engine* e) { vkt::discard(e); }

vkt::Engine* engineCopy(const vkt::Engine& e) { return new vkt::Engine(e); }

bool engineAssign(vkt::Engine& to, const vkt::Engine& from) { return to.assignFrom(from); }

bool engineFits(const vkt::Engine& to, const vkt::Engine& from) { return to.fits(from); }

vkt::Target engineCoreTarget(const vkt::Engine& e) { return e.coreTarget(); }

// True when the pool has at least one worker.
bool workersRun() { return vkt::workerCount() > 0; }

void engineSetTarget(vkt::Engine& e, const vkt::Target& t) { e.setTarget(t); }

void engineBlock(vkt::Engine& e, float* buf, int n) { e.block(buf, n); }

void engineBlockPair(vkt::Engine& l, float* bufL, vkt::Engine& r, float* bufR, int n) {
  vkt::Engine::blockPair(l, bufL, r, bufR, n);
}

void engineFeed(vkt::Engine& e, const float* buf, int n) { e.feed(buf, n); }

void engineSetPrimeDeadline(vkt::Engine& e, int64_t ns) { e.primeDeadline = ns; }

int64_t enginePlayCostNs(const vkt::Engine& e, int n) { return e.playCostNs(n); }

// Only the current core counts here; an engine with just a pending core reports false.
bool engineHasCore(const vkt::Engine& e) { return e.current != nullptr; }

bool engineHasPending(const vkt::Engine& e) { return e.switching(); }

void engineSetOffline(vkt::Engine& e, bool offline) { e.offline = offline; }

void engineReset(vkt::Engine& e) { e.reset(); }

void engineMeters(vkt::Engine& e, double m[5]) {
  // The pending core is read before the current one, so during a core change the meters follow the
  // core being switched to.
  vkt::CoreBase* c = e.change.pending != nullptr ? e.change.pending : e.current;
  if (c == nullptr) {
    // Without any core all five figures are zero and nothing is cleared.
    for (int j = 0; j < 5; ++j) m[j] = 0.0;
    return;
  }
  if (c->isNl()) {
    auto* nl = static_cast<vkt::NlCore*>(c);
    for (int j = 0; j < 5; ++j) {
      // Peak over the resting bias's magnitude, floored at 1e-9 so a zero rest gives no division
      // by zero; peak 3.2 over rest -1.6 gives 2.0. Each peak is cleared once read, so the next
      // call measures afresh.
      m[j] = nl->amp.vgkPeak[j] / std::max(std::fabs(nl->amp.vgkRest[j]), 1e-9);
      nl->amp.vgkPeak[j] = 0;
    }
  } else {
    auto* lin = static_cast<vkt::LinCore*>(c);
    // Grid-cathode swing over the resting bias of each stage, in the linear model's scale.
    static const double BIAS[4] = {1.6, 1.7, 3.1, 1.0};
    // The first four stages are scaled by level and divided by their fixed bias; monitor 0.8 at
    // level 2 over bias 1.6 gives 1.0. The fifth figure takes level alone.
    for (int j = 0; j < 4; ++j) m[j] = lin->peakMonitors[j] * lin->level / BIAS[j];
    m[4] = lin->peakMonitors[4] * lin->level;
    for (double& v : lin->peakMonitors) v = 0;
  }
}

}  // namespace qmin
