// The plug-in object's life cycle: extension lookup, activation and its checks of the host's
// numbers, what activation prepares, reset requests, and teardown from every state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "plugin/amp_link.h"
#include "plugin/params.h"
#include "plugin/plugin.h"
#include "plugin/thread_check.h"
#include "tools/clap_host.h"

namespace {

// Each test gets a freshly loaded built module and unloads it afterwards; a failed load stops the
// test and prints the module's own error text.
struct LifeTest : ::testing::Test {
  chost::Module mod;
  void SetUp() override { ASSERT_TRUE(chost::load(mod, chost::builtModule(), true)) << mod.error; }
  void TearDown() override { chost::unload(mod); }
};

TEST_F(LifeTest, ExtensionLookup) {
  chost::Instance inst;
  ASSERT_TRUE(chost::create(mod, inst));
  const clap_plugin* p = inst.plugin;
  const char* offered[] = {"clap.latency", "clap.params", "clap.audio-ports",
                           "clap.configurable-audio-ports/1", "clap.state", "clap.gui",
                           "clap.timer-support", "clap.render"};
  std::vector<const void*> tables;
  for (const char* id : offered) {
    const void* t = p->get_extension(p, id);
    EXPECT_NE(t, nullptr) << id;
    // Each table is compared with every earlier one, so two ids sharing a table fail; the eight
    // ids make 28 comparisons.
    for (const void* other : tables) EXPECT_NE(t, other) << id;
    tables.push_back(t);
  }
  // The draft id and the numbered id of configurable audio ports must give the very same table
  // pointer.
  EXPECT_EQ(p->get_extension(p, "clap.configurable-audio-ports.draft1"),
            p->get_extension(p, "clap.configurable-audio-ports/1"));
  // Lookup must match exactly: an unoffered id, a draft suffix, a truncated id, the empty string
  // and a change of case each give null.
  for (const char* id : {"clap.note-ports", "clap.params.draft", "clap.stat", "", "CLAP.PARAMS",
                         "clap.audio-ports-config", "clap.render.draft"})
    EXPECT_EQ(p->get_extension(p, id), nullptr) << id;
  // A null id is answered with null.
  EXPECT_EQ(p->get_extension(p, nullptr), nullptr);
}

// Rates cover non-finite values, zero and negatives, one just under 8000, one just over 768000 and
// a huge one; 7999.99 refused but 8000 accepted puts the lower limit at 8000 inclusive.
TEST_F(LifeTest, ActivationRefusesRatesTheModelIsNotBuiltFor) {
  chost::Instance inst;
  ASSERT_TRUE(chost::create(mod, inst));
  const clap_plugin* p = inst.plugin;
  // No oversampling and no mismatch: one power-amp state per accepted rate to settle.
  chost::InEvents ev;
  ev.param(paramId(Param::Oversampling), 0);
  ev.param(paramId(Param::Mismatch), 0);
  // The flush applies the events on the main thread while inactive, so the values are in place
  // before each activation; no output list is given.
  inst.params->flush(p, &ev.list, nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double rate;
    bool ok;
  };
  const Case CASES[] = {{nan, false},     {inf, false},     {-inf, false},   {0, false},
                        {-48000, false},  {7999.99, false}, {768000.5, false}, {1e12, false},
                        {8000, true},     {44100, true},    {192000, true}};
  for (const Case& c : CASES) {
    // Only accepted rates are deactivated afterwards, so each activation starts from an inactive
    // instance.
    EXPECT_EQ(p->activate(p, c.rate, 1, 64), c.ok) << c.rate;
    if (c.ok) {
      // An activated instance processes a block.
      std::vector<float> in(64, 0.25f), out(64, 9.0f);
      float* ip[1] = {in.data()};
      float* op[1] = {out.data()};
      EXPECT_EQ(chost::process(inst, ip, 1, op, 1, 64), CLAP_PROCESS_CONTINUE);
      // ASSERT ends the test at the first non-finite sample instead of reporting all 64.
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      p->deactivate(p);
    }
  }
}

// Six instances in turn, each taken up to one more stage than the last and then destroyed there,
// so destruction is tried after every stage of the life cycle.
TEST_F(LifeTest, TeardownFromEveryState) {
  enum Stage { CREATED, INITIALISED, ACTIVE, PROCESSING, STOPPED, DEACTIVATED };
  for (int stage = CREATED; stage <= DEACTIVATED; ++stage) {
    const clap_plugin_factory* f = mod.factory;
    chost::Instance host;
    host.host.clap_version = CLAP_VERSION;
    // The host record points back at its own Instance; the plug-in is created straight from the
    // factory so the loop alone decides whether init runs.
    host.host.host_data = &host;
    const clap_plugin* p = f->create_plugin(f, &host.host, "com.quillmere.tarvel-vkt50");
    ASSERT_NE(p, nullptr);
    host.plugin = p;
    if (stage >= INITIALISED) {
      EXPECT_TRUE(p->init(p));
      // A second init on the same instance must also succeed.
      EXPECT_TRUE(p->init(p));
    }
    if (stage >= ACTIVE) {
      const auto* params = static_cast<const clap_plugin_params*>(p->get_extension(p, CLAP_EXT_PARAMS));
      chost::InEvents ev;
      ev.param(paramId(Param::Oversampling), 0);
      ev.param(paramId(Param::Mismatch), 0);
      // As in the rate test, oversampling and mismatch are set to 0 before activation.
      params->flush(p, &ev.list, nullptr);
      EXPECT_TRUE(p->activate(p, 48000, 32, 256));
    }
    if (stage >= PROCESSING) {
      EXPECT_TRUE(p->start_processing(p));
      std::vector<float> l(256, 0.1f), r(256, -0.1f);
      float* io[2] = {l.data(), r.data()};
      // One pair of buffers serves as input and output, so the block is processed in place; 256
      // frames equals the activation's maximum.
      EXPECT_EQ(chost::process(host, io, 2, io, 2, 256), CLAP_PROCESS_CONTINUE);
    }
    if (stage >= STOPPED) p->stop_processing(p);
    if (stage >= DEACTIVATED) {
      p->deactivate(p);
      // The second deactivate is made on an already inactive instance.
      p->deactivate(p);
    }
    // The Instance destructor destroys the plug-in.
  }
}

// Without activation a block still returns CONTINUE and overwrites the output, prefilled with 3.0,
// with exact zeros.
TEST_F(LifeTest, ProcessWithoutActivationIsSilent) {
  chost::Instance inst;
  ASSERT_TRUE(chost::create(mod, inst));
  std::vector<float> in(128, 0.5f), out(128, 3.0f);
  float* ip[1] = {in.data()};
  float* op[1] = {out.data()};
  EXPECT_EQ(chost::process(inst, ip, 1, op, 1, 128), CLAP_PROCESS_CONTINUE);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Internals that no host can see, on an instance of the statically linked shell.
struct ObjectTest : ::testing::Test {
  Plugin* p = nullptr;
  void SetUp() override {
    // Created from the factory linked into the test with no host; pluginOf maps the CLAP handle
    // back to the Plugin record so its fields can be read.
    const clap_plugin* cp = FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID);
    ASSERT_NE(cp, nullptr);
    p = pluginOf(cp);
    ASSERT_TRUE(p->clapPlugin.init(&p->clapPlugin));
  }
  // p is not used after destroy.
  void TearDown() override { p->clapPlugin.destroy(&p->clapPlugin); }
};

TEST_F(ObjectTest, CreateGivesTheDocumentedDefaults) {
  EXPECT_EQ(p->sampleRate, 48000);
  EXPECT_EQ(p->mainSide.inChannels, 2);
  EXPECT_EQ(p->mainSide.outChannels, 2);
  EXPECT_EQ(p->road.outGainTarget, 1.0);
  EXPECT_EQ(p->road.outGain, -1.0);
  EXPECT_TRUE(p->paramsDirty.load());
  EXPECT_TRUE(p->road.channelsIdentical);
  EXPECT_TRUE(p->road.cloneNeeded);
  EXPECT_EQ(p->road.engineL, nullptr);
  EXPECT_EQ(p->road.engineR, nullptr);
  // The editor makes its state when first asked for it.
  EXPECT_EQ(p->editor, nullptr);
  EXPECT_EQ(p->road.lastProcessEnd, 0);
  EXPECT_EQ(p->inputPeak.load(), 0.0);
  EXPECT_FALSE(p->idle.load());
  EXPECT_TRUE(p->road.bufL.empty());
  EXPECT_EQ(p->clapPlugin.plugin_data, p);
  EXPECT_EQ(p->clapPlugin.desc, &DESC);
}

TEST_F(ObjectTest, ActivationPreparesEnginesBuffersAndSnapshot) {
  // Stored straight into the atomic, bypassing events, to show that activation copies live values
  // into the snapshot.
  p->params[Param::Pre1Volume].store(7.25);
  p->params[Param::Oversampling].store(0);
  p->params[Param::Mismatch].store(0);
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 44100, 32, 512));
  EXPECT_EQ(p->sampleRate, 44100);
  EXPECT_NE(p->road.engineL, nullptr);
  EXPECT_NE(p->road.engineR, nullptr);
  // 512 maximum frames give 528 samples, and 2048 give 2064: the maximum plus 16 in both
  // activations.
  EXPECT_EQ(p->road.bufL.size(), 528u);
  EXPECT_EQ(p->road.bufR.size(), 528u);
  // Both engines run a core for the values at activation already; the first block has no
  // change to apply.
  EXPECT_TRUE(qmin::engineHasCore(*p->road.engineL));
  EXPECT_TRUE(qmin::engineHasCore(*p->road.engineR));
  EXPECT_FALSE(p->paramsDirty.load());
  // Every index from 0 to NPARAMS-1 must match its live value.
  for (int i = 0; i < NPARAMS; ++i) EXPECT_EQ(p->road.paramSnapshot[i], p->params[i].load()) << i;
  EXPECT_FALSE(p->stopJobs.load());
  // A second activation replaces engines and buffers.
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 22050, 1, 2048));
  EXPECT_EQ(p->sampleRate, 22050);
  EXPECT_EQ(p->road.bufL.size(), 2064u);
  // A host announcing absurd blocks gets buffers of a sane size.
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 44100, 1, 0xffffffffu));
  EXPECT_LE(p->road.bufL.size(), (1u << 18) + 16u);
  p->clapPlugin.deactivate(&p->clapPlugin);
  EXPECT_EQ(p->road.engineL, nullptr);
  EXPECT_EQ(p->road.engineR, nullptr);
  // After deactivate the warm-up thread is no longer joinable.
  EXPECT_FALSE(p->mainSide.warmThread.joinable());
}

// start_processing and reset only raise resetRequest; the next process call consumes it.
TEST_F(ObjectTest, StartAndResetOnlyRaiseTheRequest) {
  p->params[Param::Oversampling].store(0);
  p->params[Param::Mismatch].store(0);
  ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 64));
  EXPECT_FALSE(p->resetRequest.load());
  EXPECT_TRUE(p->clapPlugin.start_processing(&p->clapPlugin));
  EXPECT_TRUE(p->resetRequest.load());
  // Cleared by hand so the check that follows shows that reset itself raises the flag; two resets
  // still leave a single boolean set.
  p->resetRequest.store(false);
  p->clapPlugin.reset(&p->clapPlugin);
  p->clapPlugin.reset(&p->clapPlugin);
  EXPECT_TRUE(p->resetRequest.load());
  std::vector<float> buf(64, 0.0f);
  float* io[1] = {buf.data()};
  clap_audio_buffer b{};
  b.data32 = io;
  b.channel_count = 1;
  // Value-initialised, so the event lists are null and steady_time is 0; the block is still
  // expected to continue.
  clap_process pr{};
  pr.frames_count = 64;
  pr.audio_inputs = &b;
  pr.audio_outputs = &b;
  pr.audio_inputs_count = pr.audio_outputs_count = 1;
  EXPECT_EQ(p->clapPlugin.process(&p->clapPlugin, &pr), CLAP_PROCESS_CONTINUE);
  EXPECT_FALSE(p->resetRequest.load());
  // lastProcessEnd starts at 0 and must be set by one processed block.
  EXPECT_NE(p->road.lastProcessEnd, 0);
}

// The test host's teardown fails the test in which the plug-in said the host misbehaved and
// no one took the report: every test through it then checks its own calls' threads.
TEST(HostTeardown, AReportNoTestTookFailsTheTest) {
  // Without thread checks built in there is no report to die on.
  if (!threadChecksBuilt()) GTEST_SKIP() << "this build carries no thread checks";
  // Threadsafe style re-runs the test binary for the child, which suits a child that starts its
  // own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child calls params.count from a new thread and then destroys the instance; load or create
  // failures exit early without the message, so the death test fails on them.
  EXPECT_DEATH(
      {
        chost::Module mod;
        if (!chost::load(mod, chost::builtModule(), true)) std::_Exit(3);
        chost::Instance inst;
        if (!chost::create(mod, inst)) std::_Exit(4);
        std::thread([&] { inst.params->count(inst.plugin); }).join();
        chost::destroy(inst);
      },
      "host misbehaved: params.count called off the main thread");
}

}  // namespace
