// The thread checks of the CLAP entry points: the test host's own answers, every entry point
// caught when the host calls it on the wrong thread and left alone on the right one, the count
// kept where the host has no log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/params.h"
#include "plugin/plugin.h"
#include "plugin/thread_check.h"
#include "tools/clap_host.h"

namespace {

// Runs f on a thread that is neither the host's main thread nor its audio thread.
void onStranger(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

const clap_host_thread_check* threadCheckOf(chost::Instance& inst) {
  return static_cast<const clap_host_thread_check*>(
      inst.host.get_extension(&inst.host, CLAP_EXT_THREAD_CHECK));
}

struct ThreadCheckTest : ::testing::Test {
  chost::Module mod;
  chost::Instance inst;
  void SetUp() override {
    if (!threadChecksBuilt()) GTEST_SKIP() << "this build carries no thread checks";
    ASSERT_TRUE(chost::load(mod, chost::builtModule(), true)) << mod.error;
    ASSERT_TRUE(chost::create(mod, inst));
  }
  void TearDown() override {
    chost::destroy(inst);
    chost::unload(mod);
  }
};

TEST_F(ThreadCheckTest, TestHostSaysWhichThreadAsks) {
  const clap_host_thread_check* tc = threadCheckOf(inst);
  ASSERT_NE(tc, nullptr);
  const clap_host* h = &inst.host;
  // Until a block is handed elsewhere, the main thread runs the blocks as well.
  EXPECT_TRUE(tc->is_main_thread(h));
  EXPECT_TRUE(tc->is_audio_thread(h));
  onStranger([&] {
    EXPECT_FALSE(tc->is_main_thread(h));
    EXPECT_FALSE(tc->is_audio_thread(h));
    {
      chost::AudioThread audio(inst);
      EXPECT_FALSE(tc->is_main_thread(h));
      EXPECT_TRUE(tc->is_audio_thread(h));
      // One audio thread at a time: the main thread has given the role up meanwhile.
      EXPECT_NE(inst.audioThread.load(), inst.mainThread.load());
    }
    EXPECT_FALSE(tc->is_audio_thread(h));
  });
  EXPECT_TRUE(tc->is_audio_thread(h));
  EXPECT_NE(inst.host.get_extension(h, CLAP_EXT_LOG), nullptr);
}

// One entry point, called once; `active` says whether it needs the plug-in active first.
struct Call {
  const char* name;
  CallThread thread;
  bool active;
  std::function<void(chost::Instance&)> run;
};

std::vector<Call> calls() {
  auto P = [](chost::Instance& i) { return i.plugin; };
  // The editor's entry points that need no display: the editor library checks them itself.
  auto G = [](chost::Instance& i) {
    return static_cast<const clap_plugin_gui*>(i.plugin->get_extension(i.plugin, CLAP_EXT_GUI));
  };
  auto T = [](chost::Instance& i) {
    return static_cast<const clap_plugin_timer_support*>(
        i.plugin->get_extension(i.plugin, CLAP_EXT_TIMER_SUPPORT));
  };
  return {
      {"gui.is_api_supported", CallThread::Main, false,
       [=](chost::Instance& i) { G(i)->is_api_supported(P(i), CLAP_WINDOW_API_X11, false); }},
      {"gui.get_size", CallThread::Main, false,
       [=](chost::Instance& i) {
         uint32_t w = 0, h = 0;
         G(i)->get_size(P(i), &w, &h);
       }},
      {"gui.adjust_size", CallThread::Main, false,
       [=](chost::Instance& i) {
         uint32_t w = 800, h = 0;
         G(i)->adjust_size(P(i), &w, &h);
       }},
      {"gui.get_resize_hints", CallThread::Main, false,
       [=](chost::Instance& i) {
         clap_gui_resize_hints_t hints{};
         G(i)->get_resize_hints(P(i), &hints);
       }},
      {"timer-support.on_timer", CallThread::Main, false,
       [=](chost::Instance& i) { T(i)->on_timer(P(i), 0); }},
      {"params.count", CallThread::Main, false,
       [=](chost::Instance& i) { i.params->count(P(i)); }},
      {"params.get_info", CallThread::Main, false,
       [=](chost::Instance& i) {
         clap_param_info info{};
         i.params->get_info(P(i), 0, &info);
       }},
      {"params.get_value", CallThread::Main, false,
       [=](chost::Instance& i) { chost::paramValue(i, 0); }},
      {"params.value_to_text", CallThread::Main, false,
       [=](chost::Instance& i) { chost::paramText(i, 0, 0.0); }},
      {"params.text_to_value", CallThread::Main, false,
       [=](chost::Instance& i) {
         double v = 0;
         i.params->text_to_value(P(i), 0, "1", &v);
       }},
      {"params.flush", CallThread::Main, false,
       [=](chost::Instance& i) { i.params->flush(P(i), nullptr, nullptr); }},
      {"params.flush", CallThread::Audio, true,
       [=](chost::Instance& i) { i.params->flush(P(i), nullptr, nullptr); }},
      {"state.save", CallThread::Main, false,
       [=](chost::Instance& i) {
         std::string bytes;
         chost::saveState(i, bytes);
       }},
      {"state.load", CallThread::Main, false,
       [=](chost::Instance& i) { chost::loadState(i, "0=1\n"); }},
      {"audio_ports.count", CallThread::Main, false,
       [=](chost::Instance& i) { i.ports->count(P(i), true); }},
      {"audio_ports.get", CallThread::Main, false,
       [=](chost::Instance& i) {
         clap_audio_port_info info{};
         i.ports->get(P(i), 0, false, &info);
       }},
      {"configurable_audio_ports.can_apply_configuration", CallThread::Main, false,
       [=](chost::Instance& i) { i.configPorts->can_apply_configuration(P(i), nullptr, 0); }},
      {"configurable_audio_ports.apply_configuration", CallThread::Main, false,
       [=](chost::Instance& i) { i.configPorts->apply_configuration(P(i), nullptr, 0); }},
      {"latency.get", CallThread::Main, true,
       [=](chost::Instance& i) { i.latency->get(P(i)); }},
      {"render.has_hard_realtime_requirement", CallThread::Main, false,
       [=](chost::Instance& i) { i.render->has_hard_realtime_requirement(P(i)); }},
      {"render.set", CallThread::Main, false,
       [=](chost::Instance& i) { i.render->set(P(i), CLAP_RENDER_REALTIME); }},
      {"on_main_thread", CallThread::Main, false,
       [=](chost::Instance& i) { P(i)->on_main_thread(P(i)); }},
      {"start_processing", CallThread::Audio, true,
       [=](chost::Instance& i) { P(i)->start_processing(P(i)); }},
      {"stop_processing", CallThread::Audio, true,
       [=](chost::Instance& i) { P(i)->stop_processing(P(i)); }},
      {"reset", CallThread::Audio, true, [=](chost::Instance& i) { P(i)->reset(P(i)); }},
      {"process", CallThread::Audio, true,
       [=](chost::Instance& i) {
         float a[64] = {}, b[64] = {};
         float* in[1] = {a};
         float* out[1] = {b};
         clap_audio_buffer ib{}, ob{};
         ib.data32 = in;
         ob.data32 = out;
         ib.channel_count = ob.channel_count = 1;
         clap_process pr{};
         pr.steady_time = -1;
         pr.frames_count = 64;
         pr.audio_inputs = &ib;
         pr.audio_outputs = &ob;
         pr.audio_inputs_count = pr.audio_outputs_count = 1;
         P(i)->process(P(i), &pr);
       }},
  };
}

TEST_F(ThreadCheckTest, EveryEntryPointIsCaughtOffItsThreadAndOnlyThere) {
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 64));
  bool active = true;
  auto be = [&](bool want) {
    if (want == active) return;
    if (want)
      ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 64));
    else
      inst.plugin->deactivate(inst.plugin);
    active = want;
  };
  for (const Call& c : calls()) {
    SCOPED_TRACE(std::string(c.name) + (c.active ? " (active)" : " (inactive)"));
    be(c.active);
    // On its own thread: the main thread, or a thread the host hands blocks to.
    if (c.thread == CallThread::Main) {
      c.run(inst);
    } else {
      onStranger([&] {
        chost::AudioThread audio(inst);
        c.run(inst);
      });
    }
    EXPECT_TRUE(chost::takeMisbehaviour(inst).empty());

    // On the wrong one: the audio thread for a main-thread call, a thread with no part in the
    // host's blocks for an audio-thread call.
    if (c.thread == CallThread::Main) {
      onStranger([&] {
        chost::AudioThread audio(inst);
        c.run(inst);
      });
    } else {
      onStranger([&] { c.run(inst); });
    }
    const std::vector<std::string> got = chost::takeMisbehaviour(inst);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(c.name), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(c.thread == CallThread::Main ? "main" : "audio"), std::string::npos)
        << got[0];
  }
  be(false);
  // The life cycle itself, off the main thread: activation and its end, and the teardown.
  onStranger([&] { ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 64)); });
  onStranger([&] { inst.plugin->deactivate(inst.plugin); });
  const clap_plugin* p = inst.plugin;
  inst.plugin = nullptr;
  onStranger([&] { p->destroy(p); });
  const std::vector<std::string> got = chost::takeMisbehaviour(inst);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("activate"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("deactivate"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("destroy"), std::string::npos) << got[2];
}

// A host of its own for the shell linked into this test: it has the thread-check extension,
// which says no to every thread, and a log only when asked to.
struct BareHost {
  clap_host host{};
  bool withLog = false;
  bool withThreadCheck = true;
  std::vector<std::string> logged;
  static const BareHost& of(const clap_host* h) {
    return *static_cast<const BareHost*>(h->host_data);
  }
  BareHost() {
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = host.vendor = host.url = host.version = "";
    host.request_restart = host.request_process = host.request_callback = [](const clap_host*) {};
    host.get_extension = [](const clap_host* h, const char* id) -> const void* {
      static const clap_host_thread_check NO = {[](const clap_host*) { return false; },
                                                [](const clap_host*) { return false; }};
      static const clap_host_log LOG = {[](const clap_host* hh, clap_log_severity, const char* m) {
        const_cast<BareHost&>(of(hh)).logged.emplace_back(m);
      }};
      if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0 && of(h).withThreadCheck) return &NO;
      if (std::strcmp(id, CLAP_EXT_LOG) == 0 && of(h).withLog) return &LOG;
      return nullptr;
    };
  }
};

TEST(ThreadCheckCount, EveryInstanceCountsInOneProcessWideFigure) {
  if (!threadChecksBuilt()) GTEST_SKIP() << "this build carries no thread checks";
  struct Case {
    bool threadCheck, log;
    uint64_t counted;
  };
  // A host that cannot tell the threads apart is trusted; one with no log is still counted.
  const Case CASES[] = {{true, false, 2}, {true, true, 2}, {false, true, 0}, {false, false, 0}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::to_string(c.threadCheck) + std::to_string(c.log));
    BareHost h1, h2;
    for (BareHost* h : {&h1, &h2}) {
      h->withThreadCheck = c.threadCheck;
      h->withLog = c.log;
    }
    const clap_plugin* a = FACTORY.create_plugin(&FACTORY, &h1.host, PLUGIN_ID);
    const clap_plugin* b = FACTORY.create_plugin(&FACTORY, &h2.host, PLUGIN_ID);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->init(a);
    b->init(b);
    const auto* pa = static_cast<const clap_plugin_params*>(a->get_extension(a, CLAP_EXT_PARAMS));
    const auto* pb = static_cast<const clap_plugin_params*>(b->get_extension(b, CLAP_EXT_PARAMS));
    const uint64_t before = wrongThreadCalls();
    pa->count(a);
    pb->count(b);
    EXPECT_EQ(wrongThreadCalls() - before, c.counted);
    // Each host hears of its own instance's calls: init, then count.
    EXPECT_EQ(h1.logged.size(), c.log && c.threadCheck ? 2u : 0u);
    EXPECT_EQ(h2.logged.size(), h1.logged.size());
    a->destroy(a);
    b->destroy(b);
  }
}

}  // namespace
