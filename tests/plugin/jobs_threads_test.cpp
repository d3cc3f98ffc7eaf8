// The background jobs against the life cycle: activations, deactivations and destruction in
// quick succession while warm-up jobs run, on a loaded module.
#include <gtest/gtest.h>

#include <vector>

#include "plugin/params.h"
#include "plugin/plugin.h"
#include "tools/clap_host.h"

namespace {

TEST(JobsThreadsTest, LifeCycleInALoopWhileWarmUpRuns) {
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
  // The stock settings: after the first round the states the activations settle are cached,
  // while every warm-up job still has the oversampled rates to do.
  for (int round = 0; round < 12; ++round) {
    chost::Instance inst;
    ASSERT_TRUE(chost::create(mod, inst));
    const clap_plugin* p = inst.plugin;
    ASSERT_TRUE(p->activate(p, 48000, 1, 256));
    // A second activation while the first one's job may still run.
    ASSERT_TRUE(p->activate(p, 48000, 1, 128));
    std::vector<float> x(256, 0.1f), y(256);
    float* ip[1] = {x.data()};
    float* op[1] = {y.data()};
    p->start_processing(p);
    chost::process(inst, ip, 1, op, 1, 256);
    p->stop_processing(p);
    if (round % 2 == 0) p->deactivate(p);
    if (round % 3 == 0) {
      ASSERT_TRUE(p->activate(p, 48000, 1, 64));
    }
    // Destroyed here, in whatever state the round left it.
  }
  chost::unload(mod);
}

TEST(JobsThreadsTest, StoppingJoinsAndClearsTheFlags) {
  Plugin* p = pluginOf(FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID));
  ASSERT_NE(p, nullptr);
  p->params[Param::Oversampling].store(0);
  p->params[Param::Mismatch].store(0);
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 128));
  p->clapPlugin.deactivate(&p->clapPlugin);
  EXPECT_FALSE(p->mainSide.warmThread.joinable());
  EXPECT_FALSE(p->mainSide.curveThread.joinable());
  EXPECT_FALSE(p->stopJobs.load());
  EXPECT_FALSE(p->curveBusy.load());
  p->clapPlugin.destroy(&p->clapPlugin);
}

}  // namespace
