// The background power-amp jobs: what the warm-up job leaves in the settled-state cache, how
// quickly a new activation stops it, and the curve job's one-at-a-time rule.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/circuit.h"
#include "plugin/jobs.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

namespace {

using clk = std::chrono::steady_clock;
double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// The settled-state cache is process-wide: a test that depends on a state being absent takes
// it out first instead of relying on what earlier tests left behind.
void forget(double rate, const vpa::Vals& vals) {
  std::lock_guard<std::mutex> lock(vkt::PaDk::mtx());
  vkt::PaDk::cache().erase(vkt::PaDk::keyOf(rate, vals));
}

struct JobsTest : ::testing::Test {
  Plugin* p = nullptr;
  void SetUp() override {
    p = pluginOf(FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->clapPlugin.init(&p->clapPlugin));
  }
  void TearDown() override {
    if (p != nullptr) p->clapPlugin.destroy(&p->clapPlugin);
  }
};

TEST_F(JobsTest, WarmUpFillsTheCacheForEveryRateAndBothMismatches) {
  // Activation itself settles the base rate and the 2x rate of the default oversampling.
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 256));
  for (double m : {0.0, 0.08}) {
    EXPECT_TRUE(vkt::PaDk::has(48000, vpa::stockVals(m))) << m;
    EXPECT_TRUE(vkt::PaDk::has(96000, vpa::stockVals(m))) << m;
  }
  ASSERT_TRUE(p->warmThread.joinable());
  p->warmThread.join();
  for (double m : {0.0, 0.08})
    for (double r : {48000.0, 96000.0, 192000.0})
      EXPECT_TRUE(vkt::PaDk::has(r, vpa::stockVals(m))) << r << " " << m;
  // Presence is not part of a settled state's key; other mismatches are.
  EXPECT_FALSE(vkt::PaDk::has(192000, vpa::stockVals(0.05)));
  EXPECT_FALSE(vkt::PaDk::has(384000, vpa::stockVals(0)));
}

TEST_F(JobsTest, NewActivationStopsTheRunningWarmUpAtOnce) {
  // 3 % mismatch and no oversampling: activation settles the two 48 kHz states; the job then
  // goes on at 96 and 192 kHz.
  p->params[Param::Oversampling].store(0);
  p->params[Param::Mismatch].store(3);
  for (double m : {0.0, 0.03})
    for (double r : {96000.0, 192000.0}) forget(r, vpa::stockVals(m));
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 256));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = clk::now();
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 256));
  // The activation's states are cached and the stop is seen within one polling step, well
  // before the 96 kHz settling run would end.
  EXPECT_LT(since(t0), 0.1);
  EXPECT_FALSE(p->stopJobs.load());
  // The stopped run stored nothing; the new job starts over and is stopped by the teardown.
  EXPECT_FALSE(vkt::PaDk::has(96000, vpa::stockVals(0)));
}

TEST_F(JobsTest, OneCurveJobAtATime) {
  for (double m : {0.011, 0.012}) forget(48000, vpa::stockVals(m));
  vpa::Vals vals = vpa::stockVals(0.011);
  startCurveJob(p, 48000, vals);
  ASSERT_TRUE(p->curveBusy.load());
  const std::thread::id first = p->curveThread.get_id();
  // A second request while the first runs is dropped: no new thread, no join.
  vals.mismatch = 0.012;
  startCurveJob(p, 48000, vals);
  EXPECT_EQ(p->curveThread.get_id(), first);
  while (p->curveBusy.load()) std::this_thread::yield();
  EXPECT_TRUE(p->curveReady.exchange(false));
  EXPECT_TRUE(vkt::PaDk::has(48000, vpa::stockVals(0.011)));
  EXPECT_FALSE(vkt::PaDk::has(48000, vpa::stockVals(0.012)));
  // Once it has finished, the next request starts a new job.
  startCurveJob(p, 48000, vals);
  while (p->curveBusy.load()) std::this_thread::yield();
  EXPECT_TRUE(p->curveReady.load());
  EXPECT_TRUE(vkt::PaDk::has(48000, vpa::stockVals(0.012)));
}

TEST_F(JobsTest, DestroyDuringACurveJobWaitsForItsEnd) {
  forget(192000, vpa::stockVals(0.013));
  startCurveJob(p, 192000, vpa::stockVals(0.013));
  ASSERT_TRUE(p->curveBusy.load());
  const auto t0 = clk::now();
  p->clapPlugin.destroy(&p->clapPlugin);
  p = nullptr;
  // Stopped, not run to its end (a 192 kHz settling run takes far longer), and not cached.
  EXPECT_LT(since(t0), 0.15);
  EXPECT_FALSE(vkt::PaDk::has(192000, vpa::stockVals(0.013)));
}

}  // namespace
