// The response-curve worker with the power amp: a power amp that is not cached yet starts one
// background settling job (and only one), the curve is drawn from the stand-in meanwhile, and
// the next pass finds the settled state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "amp/power_amp/cache.h"
#include "editor/curve.h"
#include "plugin/jobs.h"
#include "plugin/plugin.h"

namespace {

TEST(CurveJob, ColdCacheStartsOneJobAndTheNextPassFindsItsResult) {
  Plugin p(nullptr);
  vktgui::CurveEnv env;
  env.plugin = &p;
  // A rate and mismatch no other test settles, so the cache starts cold.
  env.rate = 41000;
  env.mismatch = 0.0371;
  vkt::Target t;
  t.setting.channel1 = 1;
  const vkt::Setting s = vktgui::referenceSetting(t);
  const vpa::Vals vals = vpa::valsOf(vkt::stockParts(), s.presence, env.mismatch);
  ASSERT_FALSE(vkt::PaDk::has(env.rate, vals));

  std::vector<double> first, second, settled;
  vktgui::responseCurve(env, vkt::stockParts(), s, true, first);
  ASSERT_EQ(first.size(), 120u);
  ASSERT_TRUE(p.mainSide.curveThread.joinable());
  const std::thread::id job = p.mainSide.curveThread.get_id();
  // A second pass while the job runs starts no second job.
  vktgui::responseCurve(env, vkt::stockParts(), s, true, second);
  if (p.curveBusy.load()) {
    EXPECT_EQ(p.mainSide.curveThread.get_id(), job);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!p.curveReady.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(p.curveReady.exchange(false));
  EXPECT_TRUE(vkt::PaDk::has(env.rate, vals));
  vktgui::responseCurve(env, vkt::stockParts(), s, true, settled);
  EXPECT_FALSE(p.curveBusy.load());
  EXPECT_FALSE(p.curveReady.load());
  for (int k = 0; k < 120; ++k) {
    EXPECT_TRUE(std::isfinite(settled[k])) << k;
    EXPECT_NE(settled[k], 0.0) << k;
  }
  EXPECT_LT(std::fabs(settled[67]), 0.5);
  haltJobs(&p);
}

TEST(CurveJob, PowerAmpShapesTheCurve) {
  Plugin p(nullptr);
  vktgui::CurveEnv env;
  env.plugin = &p;
  env.rate = 48000;
  vkt::Target t;
  t.setting.channel1 = 1;
  const vkt::Setting s = vktgui::referenceSetting(t);
  // The stock power amp settled in the foreground, as activation does it.
  vkt::PaDk::settled(env.rate, vpa::valsOf(vkt::stockParts(), s.presence, 0), true, nullptr);
  std::vector<double> pre, full;
  vktgui::responseCurve(env, vkt::stockParts(), s, false, pre);
  vktgui::responseCurve(env, vkt::stockParts(), s, true, full);
  EXPECT_FALSE(p.mainSide.curveThread.joinable());
  // The power amp's coupling, feedback and speaker load reshape the curve but not its level
  // at 1 kHz, the reference of both.
  double most = 0;
  for (int k = 0; k < 120; ++k) most = std::max(most, std::fabs(full[k] - pre[k]));
  EXPECT_GT(most, 0.5);
  EXPECT_LT(std::fabs(full[67] - pre[67]), 0.2);
}

}  // namespace
