// The editor view in a host's window on a real X server: timers wait for the frame's run loop
// and leave with it, the embedded window announces itself, drags reach the host as edits, and a
// parent destroyed before the view is survived.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vst3_host.h"
// Xlib's macros last, after everything they could collide with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/editor/font_cleanup.h"
#include "tests/editor/x_display.h"

namespace {

using namespace Steinberg;

int hostErrors = 0;
int countError(Display*, XErrorEvent*) {
  ++hostErrors;
  return 0;
}

struct ViewTest : ::testing::Test {
  vhost::Module mod;
  vhost::Instance inst;
  vhost::Frame frame;
  Display* x = nullptr;
  Window parent = 0;
  IPlugView* view = nullptr;
  XErrorHandler before = nullptr;

  void SetUp() override {
    hostErrors = 0;
    ASSERT_TRUE(vhost::load(mod, vhost::builtBundle(), true)) << mod.error;
    ASSERT_TRUE(vhost::create(mod, inst));
  }
  void TearDown() override {
    if (view != nullptr) view->release();
    vhost::destroy(inst);
    vhost::unload(mod);
    if (x != nullptr) {
      if (parent != 0) XDestroyWindow(x, parent);
      XSync(x, False);
      XSetErrorHandler(before);
      XCloseDisplay(x);
    }
  }
  // The host's side: a display of its own with an error handler that counts, and a parent.
  bool openHost() {
    if (!xtest::ensureDisplay()) return false;
    x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    before = XSetErrorHandler(countError);
    parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1400, 900, 0, 0, 0);
    XMapWindow(x, parent);
    XSync(x, False);
    return true;
  }
  std::vector<Window> children() {
    Window root = 0, up = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> r;
    XSync(x, False);
    if (XQueryTree(x, parent, &root, &up, &kids, &n) != 0) r.assign(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    return r;
  }
  bool makeView() {
    view = inst.controller->createView(Vst::ViewType::kEditor);
    return view != nullptr;
  }
};

#define HOST()                                                       \
  do {                                                               \
    if (!openHost()) GTEST_SKIP() << "no X display";                 \
    if (!makeView()) GTEST_SKIP() << "no editor on this X display";  \
  } while (0)

TEST_F(ViewTest, TimersWaitForTheRunLoopAndLeaveWithTheFrame) {
  HOST();
  // The editor asked for its timer when the view was made; there was no run loop to take it.
  EXPECT_TRUE(frame.timers.empty());
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  ASSERT_EQ(frame.timers.size(), 1u);
  EXPECT_EQ(frame.timers[0].ms, 33u);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  for (int i = 0; i < 3; ++i) frame.tick();
  ASSERT_EQ(view->setFrame(nullptr), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_EQ(frame.timerRemovals, 1);
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  EXPECT_EQ(frame.timers.size(), 1u);
  // Removing the view from its window takes the editor and its timer down.
  ASSERT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_TRUE(children().empty());
  // Attached again, the editor comes back with a timer.
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  EXPECT_EQ(frame.timers.size(), 1u);
  EXPECT_EQ(children().size(), 1u);
  view->removed();
  view->release();
  view = nullptr;
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_EQ(hostErrors, 0);
}

TEST_F(ViewTest, WindowIsEmbeddedWithXembedInfoAndTheEditorsSizes) {
  HOST();
  EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_NE(view->isPlatformTypeSupported(kPlatformTypeHWND), kResultTrue);
  EXPECT_NE(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeHWND), kResultOk);
  // One editor per instance.
  EXPECT_EQ(inst.controller->createView(Vst::ViewType::kEditor), nullptr);
  EXPECT_EQ(inst.controller->createView("other"), nullptr);
  view->setFrame(&frame);
  ViewRect r;
  ASSERT_EQ(view->getSize(&r), kResultOk);
  EXPECT_EQ(r.getWidth(), 1200);
  EXPECT_EQ(r.getHeight(), 673);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  const std::vector<Window> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  const Atom info = XInternAtom(x, "_XEMBED_INFO", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(x, kids[0], info, 0, 2, False, AnyPropertyType, &type, &format,
                               &items, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(format, 32);
  ASSERT_EQ(items, 2u);
  const long* v = reinterpret_cast<const long*>(data);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1] & 1, 1);
  XFree(data);

  EXPECT_EQ(view->canResize(), kResultTrue);
  ViewRect big(0, 0, 4000, 100);
  ASSERT_EQ(view->checkSizeConstraint(&big), kResultTrue);
  EXPECT_EQ(big.getWidth(), 2600);
  EXPECT_EQ(big.getHeight(), 1458);
  ViewRect mid(0, 0, 1500, 841);
  ASSERT_EQ(view->onSize(&mid), kResultOk);
  // The editor sends the resize on its own connection without waiting for the server, so
  // this one may see the old size for a moment.
  XWindowAttributes wa;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ASSERT_NE(XGetWindowAttributes(x, kids[0], &wa), 0);
    if (wa.width == 1500 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(wa.width, 1500);
  EXPECT_EQ(wa.height, 841);
  EXPECT_EQ(hostErrors, 0);
}

// Drags the output level knob of the lower panel (at the default width of 1200 pixels) up by
// 20 pixels in the editor's window.
void dragOutputKnob(Display* x, Window w) {
  const int kx = 1035, ky = int(std::lround(358 * 1200 / 2430.0 + 72));
  Time t = 100000;
  auto send = [&](int type, int px, int py) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.xany.window = w;
    e.xany.display = x;
    if (type == MotionNotify) {
      e.xmotion.x = px;
      e.xmotion.y = py;
      e.xmotion.same_screen = True;
    } else {
      e.xbutton.x = px;
      e.xbutton.y = py;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      e.xbutton.time = (t += 1000);
    }
    const long mask = type == ButtonPress     ? ButtonPressMask
                      : type == ButtonRelease ? ButtonReleaseMask
                                              : PointerMotionMask;
    XSendEvent(x, w, False, mask, &e);
    XSync(x, False);
  };
  send(ButtonPress, kx, ky);
  for (int dy = 5; dy <= 20; dy += 5) send(MotionNotify, kx, ky - dy);
  send(ButtonRelease, kx, ky - 20);
}

// One gesture on parameter 15 whose last value is the one the plug-in holds.
void expectOneEdit(const std::vector<vhost::Edit>& ed, Vst::IEditController* ec) {
  ASSERT_GE(ed.size(), 3u);
  EXPECT_EQ(ed.front().kind, 'b');
  EXPECT_EQ(ed.back().kind, 'e');
  int begins = 0, ends = 0;
  for (const vhost::Edit& e : ed) {
    EXPECT_EQ(e.id, 15u);
    begins += e.kind == 'b';
    ends += e.kind == 'e';
  }
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ed[ed.size() - 2].kind, 'p');
  EXPECT_EQ(ed[ed.size() - 2].value, ec->getParamNormalized(15));
  EXPECT_GT(ec->getParamNormalized(15), 0.6);
}

TEST_F(ViewTest, ADragInTheEditorReachesTheHostAsOneEdit) {
  HOST();
  view->setFrame(&frame);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  const std::vector<Window> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  frame.tick();
  inst.handler.edits.clear();
  dragOutputKnob(x, kids[0]);
  for (int i = 0; i < 3; ++i) frame.tick();
  expectOneEdit(inst.handler.edits, inst.controller);
  view->removed();
  EXPECT_EQ(hostErrors, 0);
}

TEST_F(ViewTest, WhileProcessingEditsLeaveWithTheNextBlockAndReachTheMainThread) {
  inst.controller->setParamNormalized(18, 0);
  inst.controller->setParamNormalized(26, 0);
  ASSERT_TRUE(vhost::setup(inst, 48000, 256));
  ASSERT_EQ(inst.component->setActive(true), kResultOk);
  ASSERT_EQ(inst.processor->setProcessing(true), kResultOk);
  HOST();
  view->setFrame(&frame);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  const std::vector<Window> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  std::vector<float> a(256, 0.0f), b(256, 0.0f);
  float* pi[] = {a.data(), a.data()};
  float* po[] = {b.data(), b.data()};
  ASSERT_EQ(vhost::process(inst, pi, 2, po, 2, 256), kResultOk);
  frame.tick();
  inst.handler.edits.clear();
  dragOutputKnob(x, kids[0]);
  frame.tick();
  // The audio side is running: the edits wait for its next block, not for the main thread.
  EXPECT_TRUE(inst.handler.edits.empty());
  ASSERT_EQ(vhost::process(inst, pi, 2, po, 2, 256), kResultOk);
  EXPECT_TRUE(inst.handler.edits.empty());
  frame.tick();
  expectOneEdit(inst.handler.edits, inst.controller);
  view->removed();
  EXPECT_EQ(hostErrors, 0);
}

TEST_F(ViewTest, AParentDestroyedBeforeTheViewIsSurvived) {
  HOST();
  view->setFrame(&frame);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  frame.tick();
  XDestroyWindow(x, parent);
  parent = 0;
  XSync(x, False);
  for (int i = 0; i < 3; ++i) frame.tick();
  EXPECT_EQ(view->removed(), kResultOk);
  view->setFrame(nullptr);
  view->release();
  view = nullptr;
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_EQ(hostErrors, 0);
  // The instance goes on working without its editor.
  EXPECT_EQ(inst.controller->getParameterCount(), 31);
}


// Host call orders a host may get wrong, each on a fresh instance: every call has a defined
// answer, and the instance (where the host kept it) still opens a working editor afterwards.
enum Call { FRAME, ATTACH, REMOVE, SIZE, TICK, COMPONENT_GONE, TERMINATE, RELEASE };
struct Step {
  Call call;
  tresult want;
};
struct Order {
  const char* name;
  std::vector<Step> steps;
  std::size_t windowsAfter;  // editor windows in the parent after the last step
};

const Order ORDERS[] = {
    {"removed without attached",
     {{FRAME, kResultOk}, {REMOVE, kResultOk}, {REMOVE, kResultOk}, {ATTACH, kResultOk}, {TICK, kResultOk}},
     1},
    {"attached twice",
     {{FRAME, kResultOk}, {ATTACH, kResultOk}, {ATTACH, kResultFalse}, {TICK, kResultOk},
      {REMOVE, kResultOk}, {REMOVE, kResultOk}, {ATTACH, kResultOk}},
     1},
    {"onSize before attached",
     {{SIZE, kResultOk}, {FRAME, kResultOk}, {ATTACH, kResultOk}, {TICK, kResultOk}, {SIZE, kResultOk}},
     1},
    {"view released after its component",
     {{FRAME, kResultOk}, {ATTACH, kResultOk}, {TICK, kResultOk}, {COMPONENT_GONE, kResultOk},
      {TICK, kResultOk}, {REMOVE, kResultOk}, {RELEASE, kResultOk}},
     0},
    {"terminate with a view open",
     {{FRAME, kResultOk}, {ATTACH, kResultOk}, {TICK, kResultOk}, {TERMINATE, kResultOk},
      {ATTACH, kResultFalse}, {SIZE, kResultFalse}, {REMOVE, kResultOk}, {RELEASE, kResultOk}},
     0},
};

TEST_F(ViewTest, HostCallOrdersAreSurvivedAndAnsweredInEveryOrder) {
  if (!openHost()) GTEST_SKIP() << "no X display";
  for (const Order& o : ORDERS) {
    SCOPED_TRACE(o.name);
    vhost::destroy(inst);
    ASSERT_TRUE(vhost::create(mod, inst));
    ASSERT_TRUE(makeView()) << "no editor on this X display";
    bool componentGone = false, terminated = false;
    for (std::size_t k = 0; k < o.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const Step& s = o.steps[k];
      ViewRect r(0, 0, 1500, 841);
      switch (s.call) {
        case FRAME: EXPECT_EQ(view->setFrame(&frame), s.want); break;
        case ATTACH:
          EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
                    s.want);
          break;
        case REMOVE: EXPECT_EQ(view->removed(), s.want); break;
        case SIZE: EXPECT_EQ(view->onSize(&r), s.want); break;
        case TICK: frame.tick(); break;
        case COMPONENT_GONE:
          vhost::destroy(inst);
          componentGone = true;
          break;
        case TERMINATE:
          EXPECT_EQ(inst.component->terminate(), s.want);
          terminated = true;
          // The editor goes with the component, and its timer with it.
          EXPECT_TRUE(children().empty());
          EXPECT_TRUE(frame.timers.empty());
          break;
        case RELEASE:
          view->release();
          view = nullptr;
          break;
      }
    }
    EXPECT_EQ(children().size(), o.windowsAfter);
    // A size the host gave before the window existed is the window's size.
    if (o.steps.front().call == SIZE) {
      const std::vector<Window> kids = children();
      ASSERT_EQ(kids.size(), 1u);
      XWindowAttributes wa;
      ASSERT_NE(XGetWindowAttributes(x, kids[0], &wa), 0);
      EXPECT_EQ(wa.width, 1500);
      EXPECT_EQ(wa.height, 841);
    }
    if (view != nullptr) {
      view->removed();
      view->setFrame(nullptr);
      view->release();
      view = nullptr;
    }
    EXPECT_TRUE(frame.timers.empty());
    EXPECT_TRUE(children().empty());
    if (componentGone) continue;
    if (terminated) {
      vhost::destroy(inst);
      continue;
    }
    // The instance opens its editor again as if nothing had happened.
    ASSERT_TRUE(makeView());
    view->setFrame(&frame);
    EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID),
              kResultOk);
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(view->removed(), kResultOk);
    view->release();
    view = nullptr;
  }
  EXPECT_EQ(hostErrors, 0);
}

// A host's exit handlers call removed() on a view that was never attached, after the library's
// own static objects have gone (they were made later, so they go first); the editor may not be
// touched then. A fault shows as a crash of this process at its exit.
struct AtExit {
  vhost::Module mod;
  vhost::Instance inst;
  vhost::Frame frame;
  IPlugView* view = nullptr;
};
AtExit* atExit = nullptr;

TEST(ViewExitTest, RemovedFromAnExitHandlerOnAViewNeverAttached) {
  if (!xtest::ensureDisplay()) GTEST_SKIP() << "no X display";
  std::atexit([] {
    if (atExit != nullptr && atExit->view != nullptr) atExit->view->removed();
  });
  // Kept for the exit handler, as a host keeps its objects to the end.
  atExit = new AtExit;
  ASSERT_TRUE(vhost::load(atExit->mod, vhost::builtBundle(), true)) << atExit->mod.error;
  ASSERT_TRUE(vhost::create(atExit->mod, atExit->inst));
  atExit->view = atExit->inst.controller->createView(Vst::ViewType::kEditor);
  if (atExit->view == nullptr) GTEST_SKIP() << "no editor on this X display";
  EXPECT_EQ(atExit->view->setFrame(&atExit->frame), kResultOk);
}

}  // namespace
