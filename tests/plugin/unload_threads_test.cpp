// A host that unloads the library (deinit, then dlclose) while it still holds an instance and
// its editor, with the library's own threads at work: the unload waits for every one of them,
// so that none is left to run the library's code once it is unmapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/unload_gate.h"
#include "tools/clap_host.h"

namespace {

// Never freed: what the host still holds when it unloads the library.
chost::Module* gMod = nullptr;
chost::Instance* gInst = nullptr;

const clap_plugin* loadAndCreate() {
  gMod = new chost::Module;
  gInst = new chost::Instance;
  if (!chost::load(*gMod, chost::builtModule()) || !chost::create(*gMod, *gInst)) std::_Exit(10);
  return gInst->plugin;
}

const clap_plugin_gui* guiOf(const clap_plugin* p) {
  const auto* gui = static_cast<const clap_plugin_gui*>(p->get_extension(p, CLAP_EXT_GUI));
  if (gui == nullptr) std::_Exit(11);
  return gui;
}

// The editor is made but its window never is (a host that fails to make its own window and
// quits keeping the view): the photograph's decoder is held in the middle of its work when
// the library goes.
void editorMadeWhileThePhotoDecodes() {
  ugate::countThreads();
  const clap_plugin* p = loadAndCreate();
  const clap_plugin_gui* gui = guiOf(p);
  ugate::holdNextPicture();
  if (!gui->create(p, CLAP_WINDOW_API_X11, false)) std::_Exit(12);
  ugate::waitHeld();
  chost::unload(*gMod);
}

// An active instance with a core change in flight and its editor shown and drawing: the
// warm-up and curve jobs, the editor's workers and the worker pool all started.
void activeWithTheEditorShown() {
  ugate::countThreads();
  const clap_plugin* p = loadAndCreate();
  // A rate no earlier run settled: the warm-up job has work to do.
  if (!p->activate(p, 44100, 1, 256) || !p->start_processing(p)) std::_Exit(13);
  std::vector<float> l(256, 0.1f), r(256, -0.1f), ol(256), orr(256);
  float* ip[2] = {l.data(), r.data()};
  float* op[2] = {ol.data(), orr.data()};
  for (int k = 0; k < 8; ++k) chost::process(*gInst, ip, 2, op, 2, 256);
  const clap_plugin_gui* gui = guiOf(p);
  const int beforeEditor = ugate::threadsStarted();
  const auto* timer =
      static_cast<const clap_plugin_timer_support*>(p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
  if (timer == nullptr || !gui->create(p, CLAP_WINDOW_API_X11, false)) std::_Exit(14);
  clap_window_t w{};
  w.api = CLAP_WINDOW_API_X11;
  if (!gui->set_parent(p, &w) || !gui->show(p)) std::_Exit(15);
  for (int k = 0; k < 4; ++k) timer->on_timer(p, 1);
  chost::InEvents ev;
  ev.param(18, 2);
  chost::process(*gInst, ip, 2, op, 2, 256, &ev);
  for (int k = 0; k < 4; ++k) chost::process(*gInst, ip, 2, op, 2, 256);
  // The editor's first frames started the photograph's decoder and a worker at least.
  if (ugate::threadsStarted() - beforeEditor < 2) std::_Exit(16);
  chost::unload(*gMod);
}

}  // namespace

TEST(HostUnload, WithAnInstanceAndItsEditorHeldWaitsForEveryThreadOfTheLibrary) {
  ASSERT_TRUE(xtest::ensureDisplay());
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case CASES[] = {
      {"editor made while the photograph decodes", editorMadeWhileThePhotoDecodes},
      {"active instance with its editor shown", activeWithTheEditorShown},
  };
  for (const Case& c : CASES) {
    const testsupport::ChildResult r = testsupport::inChild([&](int fd) {
      c.run();
      const int code = ugate::judgeUnload(fd);
      std::_Exit(code);
    });
    ASSERT_TRUE(r.ran) << c.what;
    EXPECT_TRUE(WIFEXITED(r.status)) << c.what << ": ended by signal " << WTERMSIG(r.status)
                                     << "; " << r.text;
    if (WIFEXITED(r.status)) {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.what << ": " << r.text;
    }
  }
}
