// A VST3 host that unloads the bundle (ModuleExit, then dlclose) while it still holds the
// editor's view, before the view was ever attached to a window: the unload waits for the
// photograph's decoder, held in the middle of its work, and every other thread the library
// started.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child.h"
#include "tests/support/unload_gate.h"
#include "tests/support/vst3_host.h"

namespace {

using namespace Steinberg;

// Never freed: what the host still holds when it unloads the bundle.
vhost::Module* gMod = nullptr;
vhost::Instance* gInst = nullptr;

void makeViewAndHoldTheDecoder() {
  ugate::countThreads();
  gMod = new vhost::Module;
  gInst = new vhost::Instance;
  if (!vhost::load(*gMod, vhost::builtBundle()) || !vhost::create(*gMod, *gInst) ||
      gInst->controller == nullptr)
    std::_Exit(10);
  ugate::holdNextPicture();
  if (gInst->controller->createView(Vst::ViewType::kEditor) == nullptr) std::_Exit(11);
  ugate::waitHeld();
}

// The host quits as it is, keeping the instance and the view.
void everythingHeld() {
  makeViewAndHoldTheDecoder();
  vhost::unload(*gMod);
}

// The host ends the instance first, as a host does when its window could not be made, and
// keeps only the view it was given.
void onlyTheViewHeld() {
  makeViewAndHoldTheDecoder();
  vhost::destroy(*gInst);
  vhost::unload(*gMod);
}

}  // namespace

TEST(BundleUnload, WithTheViewHeldWaitsForThePhotographsDecoder) {
  ASSERT_TRUE(xtest::ensureDisplay());
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case CASES[] = {
      {"instance and view held", everythingHeld},
      {"only the view held", onlyTheViewHeld},
  };
  for (const Case& c : CASES) {
    const testsupport::ChildResult r = testsupport::inChild([&](int fd) {
      c.run();
      std::_Exit(ugate::judgeUnload(fd));
    });
    ASSERT_TRUE(r.ran) << c.what;
    EXPECT_TRUE(WIFEXITED(r.status)) << c.what << ": ended by signal " << WTERMSIG(r.status)
                                     << "; " << r.text;
    if (WIFEXITED(r.status)) {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.what << ": " << r.text;
    }
  }
}
