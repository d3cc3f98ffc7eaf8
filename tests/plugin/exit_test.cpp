// A host that quits with instances alive: exit() with an instance activated, processing, a core
// change in flight and its editor open ends cleanly, whether the instance is left alone or
// destroyed from an exit handler the host registered before loading the library (the order in
// which the library's own statics are gone by then).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child.h"
#include "tools/clap_host.h"

namespace {

// Never freed: what a host still holds when it calls exit().
chost::Module* gMod = nullptr;
chost::Instance* gInst = nullptr;

// A host that quits with instances alive keeps what they hold by its own choice, and threads
// still run while the process ends; a leak check then reports the first and stumbles over the
// second, so it is off in the children that quit. Every other sanitizer check stays on.
bool gQuitting = false;

void destroyInstance() {
  if (gInst != nullptr) chost::destroy(*gInst);
}

void destroyInstanceAndLibrary() {
  destroyInstance();
  if (gMod != nullptr) chost::unload(*gMod);
}

// Runs the instance up to the point of quitting, then quits; never returns.
void runThenExit(void (*atExit)()) {
  gQuitting = true;
  if (atExit != nullptr) std::atexit(atExit);
  gMod = new chost::Module;
  gInst = new chost::Instance;
  if (!chost::load(*gMod, chost::builtModule()) || !chost::create(*gMod, *gInst)) std::_Exit(10);
  const clap_plugin* p = gInst->plugin;
  // A rate no earlier run settled: the warm-up job is still busy at the exit.
  if (!p->activate(p, 44100, 1, 256) || !p->start_processing(p)) std::_Exit(11);
  std::vector<float> l(256, 0.1f), r(256, -0.1f), ol(256), orr(256);
  float* ip[2] = {l.data(), r.data()};
  float* op[2] = {ol.data(), orr.data()};
  for (int k = 0; k < 8; ++k) chost::process(*gInst, ip, 2, op, 2, 256);
  const auto* gui = static_cast<const clap_plugin_gui*>(p->get_extension(p, CLAP_EXT_GUI));
  const auto* timer =
      static_cast<const clap_plugin_timer_support*>(p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
  if (gui == nullptr || timer == nullptr || !gui->create(p, CLAP_WINDOW_API_X11, false))
    std::_Exit(12);
  clap_window_t w{};
  w.api = CLAP_WINDOW_API_X11;
  if (!gui->set_parent(p, &w) || !gui->show(p)) std::_Exit(13);
  // The editor's curve job starts with its first frames.
  for (int k = 0; k < 4; ++k) timer->on_timer(p, 1);
  // A core change a worker is still building when the host goes.
  chost::InEvents ev;
  ev.param(18, 2);
  chost::process(*gInst, ip, 2, op, 2, 256, &ev);
  for (int k = 0; k < 4; ++k) chost::process(*gInst, ip, 2, op, 2, 256);
  std::exit(0);
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return gQuitting ? 1 : 0; }

TEST(HostExit, WithInstancesAliveEndsCleanly) {
  ASSERT_TRUE(xtest::ensureDisplay());
  struct Case {
    const char* what;
    void (*atExit)();
  };
  const Case CASES[] = {
      {"instance left alive", nullptr},
      {"instance destroyed from an exit handler", destroyInstance},
      {"instance and library released from an exit handler", destroyInstanceAndLibrary},
  };
  for (const Case& c : CASES) {
    const testsupport::ChildResult r =
        testsupport::inChild([&](int) { runThenExit(c.atExit); });
    ASSERT_TRUE(r.ran) << c.what;
    EXPECT_TRUE(WIFEXITED(r.status)) << c.what << ": ended by signal " << WTERMSIG(r.status);
    if (WIFEXITED(r.status)) {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.what;
    }
  }
}
