// The audio road's calls into the amp model's per-channel engine, and the engine reset that
// brings its current core back to the settled operating point of its target.
#include "plugin/amp_link.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "amp/engine.h"
#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "amp/worker_pool.h"

namespace qmin {

vkt::Engine* engineNew(double fs, int latency) {
  auto* e = new vkt::Engine(fs);
  e->latency = latency;
  e->prepareAside = true;
  return e;
}

void engineDelete(vkt::Engine* e) { delete e; }

void engineDiscard(vkt::Engine* e) { vkt::discard(e); }

vkt::Engine* engineCopy(const vkt::Engine& e) { return new vkt::Engine(e); }

bool engineAssign(vkt::Engine& to, const vkt::Engine& from) { return to.assignFrom(from); }

void engineSetTarget(vkt::Engine& e, const vkt::Target& t) { e.setTarget(t); }

void engineBlock(vkt::Engine& e, float* buf, int n) { e.block(buf, n); }

void engineBlockPair(vkt::Engine& l, float* bufL, vkt::Engine& r, float* bufR, int n) {
  vkt::Engine::blockPair(l, bufL, r, bufR, n);
}

void engineFeed(vkt::Engine& e, const float* buf, int n) { e.feed(buf, n); }

bool engineHasCore(const vkt::Engine& e) { return e.current != nullptr; }

bool engineHasPending(const vkt::Engine& e) { return e.switching(); }

void engineSetOffline(vkt::Engine& e, bool offline) { e.offline = offline; }

void engineReset(vkt::Engine& e) {
  if (e.current == nullptr) return;
  const vkt::PaDk::SettleHere here(e.offline);
  // A running core change ends at once: the new core is the one brought to rest.
  e.finishSwitch();
  vkt::CoreBase* c = e.current;
  if (c->isNl()) {
    auto* nl = static_cast<vkt::NlCore*>(c);
    const std::string key =
        vkt::NlCore::cacheKey(nl->parts, nl->fs, nl->os, nl->settingCur.tubeChoice);
    // The operating-point cache's mutex is held while the power amp's cache mutex is taken
    // inside settle(), the one order both caches are ever locked in.
    std::lock_guard<std::mutex> lock(vkt::NlCore::cacheMutex());
    const auto& cache = vkt::NlCore::cache();
    const auto it = cache.find(key);
    if (it != cache.end())
      nl->amp.initFrom(nl->parts, nl->settingCur, it->second);
    else
      nl->amp.init(nl->parts, nl->settingCur);
    nl->amp.blending = false;
    std::fill(nl->amp.upHistory.begin(), nl->amp.upHistory.end(), 0.0);
    std::fill(nl->amp.downHistory.begin(), nl->amp.downHistory.end(), 0.0);
    nl->paDk.settle();
  } else {
    auto* lin = static_cast<vkt::LinCore*>(c);
    std::fill(lin->runner.state.begin(), lin->runner.state.end(), 0.0);
    std::fill(lin->runner.vcap.begin(), lin->runner.vcap.end(), 0.0);
    lin->runner.blending = false;
    lin->runner.blendPos = 1;
    std::fill(lin->paLin.runner.x.begin(), lin->paLin.runner.x.end(), 0.0);
  }
  std::fill(c->delayLine.begin(), c->delayLine.end(), 0.0);
  c->delayIndex = 0;
  for (vkt::Engine::Iir& f : e.speakerFilters) std::fill(f.state, f.state + 5, 0.0);
  e.speakerMix = e.speakerOn ? 1 : 0;
  std::fill(e.inputRing.begin(), e.inputRing.end(), 0.0f);
  e.ringWrite = 0;
  e.ringFilled = 0;
}

void engineMeters(vkt::Engine& e, double m[5]) {
  vkt::CoreBase* c = e.pending != nullptr ? e.pending : e.current;
  if (c == nullptr) {
    for (int j = 0; j < 5; ++j) m[j] = 0.0;
    return;
  }
  if (c->isNl()) {
    auto* nl = static_cast<vkt::NlCore*>(c);
    for (int j = 0; j < 5; ++j) {
      m[j] = nl->amp.vgkPeak[j] / std::max(std::fabs(nl->amp.vgkRest[j]), 1e-9);
      nl->amp.vgkPeak[j] = 0;
    }
  } else {
    auto* lin = static_cast<vkt::LinCore*>(c);
    // Grid-cathode swing over the resting bias of each stage, in the linear model's scale.
    static const double BIAS[4] = {1.6, 1.7, 3.1, 1.0};
    for (int j = 0; j < 4; ++j) m[j] = lin->peakMonitors[j] * lin->level / BIAS[j];
    m[4] = lin->peakMonitors[4] * lin->level;
    for (double& v : lin->peakMonitors) v = 0;
  }
}

}  // namespace qmin
