// The background power-amp jobs: what the warm-up job leaves in the settled-state cache, how
// a new activation or the destruction stops a running job, and the curve job's one-at-a-time
// rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/circuit.h"
#include "plugin/jobs.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

namespace {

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
  ASSERT_TRUE(p->mainSide.warmThread.joinable());
  p->mainSide.warmThread.join();
  for (double m : {0.0, 0.08})
    for (double r : {48000.0, 96000.0, 192000.0})
      EXPECT_TRUE(vkt::PaDk::has(r, vpa::stockVals(m))) << r << " " << m;
  // Presence is not part of a settled state's key; other mismatches are.
  EXPECT_FALSE(vkt::PaDk::has(192000, vpa::stockVals(0.05)));
  EXPECT_FALSE(vkt::PaDk::has(384000, vpa::stockVals(0)));
}

// The warm-up job held at a poll of its own settling runs until a stop is raised.
std::atomic<std::uint64_t> holdAtPoll{0};
std::atomic<bool> held{false};

void holdUntilStopped(const std::atomic<bool>* stop) {
  if (vkt::PaDk::stopPolls().load() != holdAtPoll.load()) return;
  held.store(true);
  while (!stop->load()) std::this_thread::yield();
}

TEST_F(JobsTest, NewActivationStopsTheRunningWarmUp) {
  // The second activation (48 kHz, no mismatch, no oversampling) finds every state it and its
  // own job need in the cache, so every poll of a stop flag counted until it returns is the
  // first job's.
  for (double r : {48000.0, 96000.0, 192000.0})
    vkt::PaDk::settled(r, vpa::stockVals(0), true, nullptr);
  p->params[Param::Oversampling].store(0);
  // The first activation (44.1 kHz, some mismatch) settles its own rate; its job then has four
  // runs to do, in this order.
  const double m = 0.031;
  struct Run {
    double rate, mismatch;
  };
  const Run RUNS[] = {{88200, 0}, {176400, 0}, {88200, m}, {176400, m}};
  for (const Run& r : RUNS) forget(r.rate, vpa::stockVals(r.mismatch));
  // How many polls each run makes when it is not stopped: one every STOP_POLL samples of 0.6 s.
  std::uint64_t whole[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint64_t n = static_cast<std::uint64_t>(RUNS[j].rate * 0.6);
    whole[j] = (n + vkt::PaDk::STOP_POLL - 1) / vkt::PaDk::STOP_POLL;
  }
  // The job is held inside its second run, one poll after that run began simulating, until the
  // second activation stops it: the first run is finished, the second under way.
  const std::uint64_t stopAt = whole[0] + 2;
  p->params[Param::Mismatch].store(m * 100);
  const std::uint64_t p0 = vkt::PaDk::stopPolls().load();
  holdAtPoll.store(p0 + stopAt);
  held.store(false);
  struct Hooked {
    Hooked() { vkt::PaDk::pollHook().store(holdUntilStopped); }
    ~Hooked() { vkt::PaDk::pollHook().store(nullptr); }
  } hooked;
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 44100, 1, 256));
  while (!held.load()) std::this_thread::yield();
  p->params[Param::Mismatch].store(0);
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 256));
  EXPECT_FALSE(p->stopJobs.load());
  // The activation joined the first job, so the count is final: the run read the raised flag
  // at the poll it was held at and made no other.
  EXPECT_EQ(vkt::PaDk::stopPolls().load() - p0, stopAt);
  // The run it finished stays cached; the one it was stopped in and those after it are not.
  for (int j = 0; j < 4; ++j)
    EXPECT_EQ(vkt::PaDk::has(RUNS[j].rate, vpa::stockVals(RUNS[j].mismatch)), j == 0)
        << RUNS[j].rate << " " << RUNS[j].mismatch;
}

TEST_F(JobsTest, OneCurveJobAtATime) {
  for (double m : {0.011, 0.012}) forget(48000, vpa::stockVals(m));
  vpa::Vals vals = vpa::stockVals(0.011);
  // The first job is held at its first look-up until the second request has been made, so
  // that it is certainly still running then.
  std::atomic<bool> held{false}, release{false};
  std::thread gate([&] {
    std::lock_guard<std::mutex> lock(vkt::PaDk::mtx());
    held.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  startCurveJob(p, 48000, vals);
  EXPECT_TRUE(p->curveBusy.load());
  const std::thread::id first = p->mainSide.curveThread.get_id();
  // A second request while the first runs is dropped: no new thread, no join.
  vals.mismatch = 0.012;
  startCurveJob(p, 48000, vals);
  EXPECT_EQ(p->mainSide.curveThread.get_id(), first);
  EXPECT_FALSE(p->curveReady.load());
  release.store(true);
  gate.join();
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

TEST_F(JobsTest, DestroyDuringACurveJobStopsItAndWaitsForItsEnd) {
  forget(192000, vpa::stockVals(0.013));
  // The job is held at its first look-up until the stop is raised, so that the destruction
  // certainly comes while it runs, however the threads are scheduled. No other run polls a
  // stop flag meanwhile: this instance was never activated.
  std::atomic<bool> held{false};
  const std::atomic<bool>* stop = &p->stopJobs;
  std::uint64_t pollsAtStop = 0;
  std::thread gate([&] {
    std::lock_guard<std::mutex> lock(vkt::PaDk::mtx());
    held.store(true);
    while (!stop->load()) std::this_thread::yield();
    pollsAtStop = vkt::PaDk::stopPolls().load();
  });
  while (!held.load()) std::this_thread::yield();
  startCurveJob(p, 192000, vpa::stockVals(0.013));
  EXPECT_TRUE(p->curveBusy.load());
  p->clapPlugin.destroy(&p->clapPlugin);
  p = nullptr;
  gate.join();
  // The run ended before the destruction returned, at its first poll of the stop flag: a
  // whole 192 kHz run polls 57 times. Stopped, it stored nothing.
  EXPECT_EQ(vkt::PaDk::stopPolls().load() - pollsAtStop, 1u);
  EXPECT_FALSE(vkt::PaDk::has(192000, vpa::stockVals(0.013)));
}

}  // namespace
