// The warm-up job (the stock power amp settled for the base rate and both oversampled rates,
// without and with the configured mismatch) and the editor's curve job.
#include "plugin/jobs.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "amp/power_amp/cache.h"
#include "plugin/amp_link.h"
#include "plugin/plugin.h"

static void warmSteps(double fs, double m, const std::atomic<bool>* stop) {
  const double mismatch[2] = {0.0, m};
  const double rate[3] = {fs, 2 * fs, 4 * fs};
  for (double x : mismatch) {
    for (double r : rate) {
      if (stop->load()) return;
      const vpa::Vals vals = vpa::stockVals(x);
      if (vkt::PaDk::has(r, vals)) continue;
      vkt::PaDk::settled(r, vals, true, stop);
    }
  }
}

static void warmUp(double fs, double m, const std::atomic<bool>* stop) noexcept {
  FtzScope ftz;
  try {
    warmSteps(fs, m, stop);
  } catch (...) {
    // A failed settling leaves the cache as it was; the cores settle on demand.
  }
}

static void curveRun(Plugin* p, double rate, vpa::Vals vals) noexcept {
  FtzScope ftz;
  try {
    vkt::PaDk::settled(rate, vals, true, &p->stopJobs);
  } catch (...) {
  }
  // Raised also when stopped or failed: the editor then draws from whatever the cache holds.
  p->curveReady.exchange(true);
  p->curveBusy.exchange(false);
}

void joinJobs(Plugin* p) {
  p->stopJobs.exchange(true);
  if (p->mainSide.warmThread.joinable()) p->mainSide.warmThread.join();
  if (p->mainSide.curveThread.joinable()) p->mainSide.curveThread.join();
}

void haltJobs(Plugin* p) {
  joinJobs(p);
  dropSpare(p->spare);
  p->curveBusy.exchange(false);
  p->stopJobs.exchange(false);
}

bool startWarmJob(Plugin* p, double fs, double m) {
  try {
    p->mainSide.warmThread = std::thread(warmUp, fs, m, &p->stopJobs);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void startCurveJob(Plugin* p, double rate, const vpa::Vals& vals) {
  if (p->curveBusy.exchange(true)) return;
  if (p->mainSide.curveThread.joinable()) p->mainSide.curveThread.join();
  try {
    p->mainSide.curveThread = std::thread(curveRun, p, rate, vals);
  } catch (const std::system_error&) {
    p->curveBusy.exchange(false);
  }
}

void SpareEngine::run() {
  FtzScope ftz;
  vkt::Engine* e = nullptr;
  try {
    e = qmin::engineNew(fs, vkt::LATENCY, maxBlock);
    qmin::engineSetTarget(*e, target);
  } catch (...) {
    qmin::engineDelete(e);
    e = nullptr;
  }
  made = e;
  state.store(e != nullptr ? READY : IDLE, std::memory_order_release);
}

void SpareEngine::abandon() { state.store(IDLE, std::memory_order_release); }

bool requestSpare(SpareEngine& s, double fs, int maxBlock, const vkt::Target& target) {
  if (s.state.load(std::memory_order_acquire) != SpareEngine::IDLE) return false;
  s.fs = fs;
  s.maxBlock = maxBlock;
  s.target = target;
  s.state.store(SpareEngine::QUEUED, std::memory_order_release);
  if (vkt::submitTask(&s)) return true;
  s.state.store(SpareEngine::IDLE, std::memory_order_release);
  return false;
}

vkt::Engine* takeSpare(SpareEngine& s) {
  if (s.state.load(std::memory_order_acquire) != SpareEngine::READY) return nullptr;
  vkt::Engine* e = s.made;
  s.made = nullptr;
  s.state.store(SpareEngine::IDLE, std::memory_order_release);
  return e;
}

void dropSpare(SpareEngine& s) {
  // A queued build ends on a worker, or is abandoned when the pool stops.
  while (s.state.load(std::memory_order_acquire) == SpareEngine::QUEUED)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (s.state.load(std::memory_order_acquire) == SpareEngine::READY) {
    qmin::engineDelete(s.made);
    s.made = nullptr;
    s.state.store(SpareEngine::IDLE, std::memory_order_release);
  }
}
