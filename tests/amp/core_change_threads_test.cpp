// A core change offline while every worker is held by other work and every job of the engine is
// still queued for one: the render is the same bytes as one that never used a worker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "amp/engine.h"
#include "tests/support/busy_pool.h"
#include "tests/support/render.h"

namespace {

using vkt::Engine;
using vkt::Target;

enum class Run { WARM_UP, WORKERS_HELD, NO_WORKERS };

// Real time, a change requested in each of three blocks, every one still queued for a worker
// when the next comes; then offline, a fourth in the next block and the render on past its
// hand-over and fade. The warm-up renders the same offline throughout, so that the cores of
// the real-time runs find what process-wide caches hold for them already there.
std::vector<float> changesEveryBlock(Run run) {
  const int B = 64, total = 16000;
  Target t = testsupport::defaultTarget();
  t.distortion = false;
  Engine e(48000);
  e.latency = vkt::LATENCY;
  e.prepareAside = run == Run::WORKERS_HELD;
  e.offline = run == Run::WARM_UP;
  e.setTarget(t);
  testsupport::BusyPool busy;
  if (run == Run::WORKERS_HELD) busy.take();
  std::vector<float> y(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) y[size_t(i)] = float(0.1 * std::sin(0.013 * i));
  // Four configurations, each one the playing core does not fit.
  const double channel[4] = {0, 0, 1, 0}, low[4] = {0, 1, 1, 0};
  for (int at = 0, k = 0; at < total; at += B) {
    if (at >= 10 * B && k < 4) {
      if (k == 3) e.offline = true;
      t.setting.channel1 = channel[k];
      t.setting.inputLow = low[k];
      ++k;
      e.setTarget(t);
    }
    e.block(y.data() + at, B);
  }
  EXPECT_FALSE(e.switching());
  busy.free();
  return y;
}

TEST(CoreChangeThreads, OfflineChangeWithEveryJobHeldGivesTheBytesOfOneWithoutWorkers) {
  changesEveryBlock(Run::WARM_UP);
  const std::vector<float> held = changesEveryBlock(Run::WORKERS_HELD);
  const std::vector<float> none = changesEveryBlock(Run::NO_WORKERS);
  EXPECT_EQ(std::memcmp(held.data(), none.data(), held.size() * sizeof(float)), 0);
}

}  // namespace
