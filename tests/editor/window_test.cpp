// The gui extension against a real X server: size model, window creation under the host's
// parent or the root, show and hide, resizing, teardown with an open drag, and reuse of the
// private display connection.
#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "editor/editor.h"
#include "editor/gui.h"
#include "editor/photo.h"
#include "editor/window.h"
#include "editor/x11_guard.h"
#include "plugin/plugin.h"
#include "tests/editor/font_cleanup.h"
#include "tests/editor/fake_host.h"
#include "tests/editor/fake_params.h"
#include "tests/editor/pixels.h"
#include "tests/editor/shown.h"
#include "tests/editor/x_display.h"

namespace {

// A round trip on the editor's own display, inside a guard as every reader of it must be: its
// errors (a paint that reached a window destroyed meanwhile) arrive there.
void syncEditor(Display* d) {
  qmx::Guard guard;
  XSync(d, False);
}

const clap_plugin_gui& G = EXT_GUI;

// The repaint sequence onto an image surface standing in for the window's: while the size
// moves the window shows the last full frame unscaled over the background, without painting
// anew; once the size has rested a full repaint is due and the window then shows exactly a
// whole frame at the new size.
TEST(Repaint, MovingSizeShowsTheLastFrameUntilItRests) {
  vktgui::Gui g;
  xtest::FakeParams f;
  f.attach(g);
  g.photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  auto sized = [&](int w) {
    g.w = w;
    g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
    if (g.surface != nullptr) cairo_surface_destroy(g.surface);
    g.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  };
  sized(1200);
  vktgui::repaint(g);
  ASSERT_NE(g.lastFrame, nullptr);
  EXPECT_EQ(g.lastW, 1200);
  const int w0 = g.w, h0 = g.h;
  cairo_surface_t* first = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w0, h0);
  {
    cairo_t* cr = cairo_create(first);
    cairo_set_source_surface(cr, g.surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_t* cache = g.panelCache;
  const unsigned wholes = g.wholePaints;

  for (int w : {1500, 900}) {
    vktgui::sizeMoved(g);
    // Dated ahead, so that however slowly this runs the size still counts as moving.
    g.sizeTime += 10;
    sized(w);
    vktgui::repaint(g);
    EXPECT_EQ(g.lastW, 1200);
    EXPECT_EQ(g.panelCache, cache);
    EXPECT_EQ(g.wholePaints, wholes);
    EXPECT_FALSE(vktgui::frameDue(g));
    int differing = 0, ground = 0;
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const auto v = xtest::pixel(g.surface, x, y);
        if (x < w0 && y < h0)
          differing += xtest::diff(v, xtest::pixel(first, x, y)) != 0;
        else
          ground += !xtest::near(v, 0x0A0A0A, 0);
      }
    EXPECT_EQ(differing, 0) << w;
    EXPECT_EQ(ground, 0) << w;
  }

  g.sizeTime = vktgui::monoNow() - vktgui::SIZE_REST;
  EXPECT_TRUE(vktgui::frameDue(g));
  sized(1500);
  // The picture for the new width is built on the editor's panel thread meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    vktgui::repaint(g);
    if (g.lastW == 1500 && !vktgui::frameDue(g)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(g.lastW, 1500);
  EXPECT_DOUBLE_EQ(g.cacheScale, 1500 / 2430.0);
  EXPECT_FALSE(vktgui::frameDue(g));
  cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  cairo_t* cr = cairo_create(whole);
  g.drawTo(cr);
  cairo_destroy(cr);
  int differing = 0;
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      differing += xtest::diff(xtest::pixel(g.surface, x, y), xtest::pixel(whole, x, y)) != 0;
  EXPECT_EQ(differing, 0);
  cairo_surface_destroy(whole);
  cairo_surface_destroy(first);
  cairo_surface_destroy(g.surface);
  g.surface = nullptr;
}

// What the window shows after repaints that send only what changed is the whole frame.
TEST(Repaint, WindowReceivesEveryChangedPart) {
  vktgui::Gui g;
  xtest::FakeParams f;
  f.attach(g);
  g.w = 1200;
  g.h = 673;
  g.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  vktgui::repaint(g);
  cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  for (int step = 0; step < 3; ++step) {
    g.meter[step] = 0.9;
    f.p[vktgui::idOf(vktgui::KPARAM[step])] = 2.5 + step;
    g.inputDb = -20 + step;
    vktgui::repaint(g);
    cairo_t* cr = cairo_create(whole);
    g.drawTo(cr);
    cairo_destroy(cr);
    int differing = 0;
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x)
        if (xtest::diff(xtest::pixel(g.surface, x, y), xtest::pixel(whole, x, y)) != 0) ++differing;
    EXPECT_EQ(differing, 0) << step;
  }
  cairo_surface_destroy(whole);
  cairo_surface_destroy(g.surface);
  g.surface = nullptr;
}

struct WindowTest : ::testing::Test {
  Plugin* p = nullptr;
  const clap_plugin* cp = nullptr;
  Display* x = nullptr;  // the test's own connection, to look at the editor from outside
  vktgui::Editor& ed() const { return vktgui::editorOf(p); }
  void SetUp() override {
    xtest::resetHost();
    p = new Plugin(xtest::fakeHost());
    cp = &p->clapPlugin;
    // Curves of the preamp alone with stock valves: cheap, and no background settling job.
    p->params[13].store(0);
    for (int id : {20, 21, 22}) p->params[id].store(0);
  }
  void TearDown() override {
    if (p != nullptr) {
      vktgui::teardown(p);
      delete p;
    }
    if (x != nullptr) XCloseDisplay(x);
  }
  bool needX() {
    if (!xtest::ensureDisplay()) return false;
    x = XOpenDisplay(nullptr);
    return x != nullptr;
  }
  Window window() const { return ed().gui == nullptr ? 0 : ed().gui->window; }
  // The editor's events queued so far (taken out of the queue as a flush would).
  std::vector<Plugin::GuiEv> got;
  const std::vector<Plugin::GuiEv>& events() {
    p->guiEvents.drain([&](const Plugin::GuiEv& e) { got.push_back(e); });
    return got;
  }
  // The editor window's server-side attributes; false when the window does not exist.
  bool attrs(XWindowAttributes& a) {
    syncEditor(ed().display);
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool ok = XGetWindowAttributes(x, window(), &a) != 0;
    XSync(x, False);
    XSetErrorHandler(old);
    return ok;
  }
};

#define NEED_X()                                        \
  do {                                                  \
    if (!needX()) GTEST_SKIP() << "no X display here"; \
  } while (0)

TEST_F(WindowTest, ApiAndSizeModel) {
  const char* api = nullptr;
  bool floating = true;
  EXPECT_TRUE(G.get_preferred_api(cp, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_TRUE(G.is_api_supported(cp, "x11", false));
  EXPECT_FALSE(G.is_api_supported(cp, "x11", true));
  EXPECT_FALSE(G.is_api_supported(cp, "wayland", false));
  EXPECT_FALSE(G.set_scale(cp, 2.0));
  EXPECT_TRUE(G.can_resize(cp));
  EXPECT_FALSE(G.set_transient(cp, nullptr));
  clap_gui_resize_hints_t h{};
  EXPECT_TRUE(G.get_resize_hints(cp, &h));
  EXPECT_TRUE(h.can_resize_horizontally && h.can_resize_vertically && h.preserve_aspect_ratio);
  EXPECT_EQ(h.aspect_ratio_width, 2430u);
  EXPECT_EQ(h.aspect_ratio_height, 1362u);

  struct Case {
    uint32_t in, w, h;
  };
  static const Case CASES[] = {{2600, 2600, 1458}, {5000, 2600, 1458}, {600, 600, 336},
                               {10, 600, 336},     {1500, 1500, 841},  {1200, 1200, 673},
                               {2430, 2430, 1362}};
  for (const Case& c : CASES) {
    uint32_t w = c.in, hh = 1;
    EXPECT_TRUE(G.adjust_size(cp, &w, &hh));
    EXPECT_EQ(w, c.w) << c.in;
    EXPECT_EQ(hh, c.h) << c.in;
  }
}

TEST_F(WindowTest, UnsupportedRequestsChangeNothing) {
  EXPECT_FALSE(G.create(cp, "cocoa", false));
  EXPECT_FALSE(G.create(cp, "x11", true));
  EXPECT_EQ(ed().gui, nullptr);
  EXPECT_EQ(ed().display, nullptr);
  EXPECT_EQ(xtest::hostLog().registered, 0);
  EXPECT_FALSE(G.show(cp));
  EXPECT_FALSE(G.hide(cp));
  clap_window_t w{};
  w.api = "x11";
  EXPECT_FALSE(G.set_parent(cp, &w));
}

TEST_F(WindowTest, EditorStateIsMadeOnFirstUseWithItsDefaults) {
  // The timer never makes the editor's state; the first gui call does.
  EXT_TIMER.on_timer(cp, 0);
  EXPECT_EQ(p->editor, nullptr);
  uint32_t w = 0, h = 1;
  EXPECT_TRUE(G.get_size(cp, &w, &h));
  EXPECT_EQ(w, 1200u);
  EXPECT_EQ(h, 0u);
  ASSERT_NE(p->editor, nullptr);
  EXPECT_EQ(ed().gui, nullptr);
  EXPECT_EQ(ed().display, nullptr);
  EXPECT_EQ(ed().timerId, -1);
  EXPECT_EQ(ed().gestureParam, -1);
  EXPECT_TRUE(ed().statusText.empty());
}

TEST_F(WindowTest, ShellDestroyUnregistersTheTimerThenClosesTheDisplay) {
  NEED_X();
  // As the module's entry does: the shell then ends the editor in its destroy.
  setEditorFace(&vktgui::FACE);
  EXPECT_EQ(cp->get_extension(cp, CLAP_EXT_GUI), &EXT_GUI);
  EXPECT_EQ(cp->get_extension(cp, CLAP_EXT_TIMER_SUPPORT), &EXT_TIMER);
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_TRUE(G.show(cp));
  Display* d = ed().display;
  ASSERT_TRUE(qmx::isRegistered(d));
  cp->destroy(cp);
  p = nullptr;
  EXPECT_EQ(xtest::hostLog().unregistered, 1);
  EXPECT_FALSE(qmx::isRegistered(d));
  EXPECT_EQ(qmx::guardDepth(), 0);
}

TEST_F(WindowTest, CreateGivesTheDefaultSizeAndOneTimer) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(G.get_size(cp, &w, &h));
  EXPECT_EQ(w, 1200u);
  EXPECT_EQ(h, 673u);
  EXPECT_EQ(xtest::hostLog().registered, 1);
  EXPECT_EQ(ed().timerId, 100);
  ASSERT_NE(ed().gui, nullptr);
  EXPECT_EQ(ed().gui->inputDb, -999);
  EXPECT_EQ(ed().gui->dragKnob, -1);
  EXPECT_EQ(ed().gui->hoverKnob, -1);
  EXPECT_EQ(ed().gui->clickKnob, -2);
  EXPECT_EQ(window(), 0u);
  EXPECT_TRUE(qmx::isRegistered(ed().display));

  vktgui::Gui* first = ed().gui;
  Display* d = ed().display;
  ASSERT_TRUE(G.create(cp, "x11", false));
  EXPECT_EQ(ed().gui, first);
  EXPECT_EQ(ed().display, d);
  EXPECT_EQ(xtest::hostLog().registered, 1);
  // Without a window, show and hide succeed and do nothing.
  EXPECT_TRUE(G.show(cp));
  EXPECT_TRUE(G.hide(cp));
}

TEST_F(WindowTest, HostWithoutTimersGetsNoRegistration) {
  NEED_X();
  xtest::hostLog().offerTimer = false;
  ASSERT_TRUE(G.create(cp, "x11", false));
  EXPECT_EQ(ed().timerId, -1);
  G.destroy(cp);
  EXPECT_EQ(xtest::hostLog().unregistered, 0);
}

TEST_F(WindowTest, ZeroParentPutsTheWindowUnderTheRootAndShowPaints) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  w.x11 = 0;
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_NE(window(), 0u);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  ASSERT_NE(XQueryTree(x, window(), &root, &parent, &kids, &n), 0);
  if (kids != nullptr) XFree(kids);
  EXPECT_EQ(parent, DefaultRootWindow(x));
  XWindowAttributes a;
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.width, 1200);
  EXPECT_EQ(a.height, 673);
  EXPECT_EQ(a.map_state, IsUnmapped);

  ASSERT_TRUE(G.show(cp));
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.map_state, IsViewable);
  // The plot background, well inside the plot and away from every line and text. Other test
  // programs may share the server and cover the window for a moment, so it is raised and
  // painted again until the screen shows it.
  unsigned long seen = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int attempt = 0; seen != 0x14161Au && std::chrono::steady_clock::now() < end; ++attempt) {
    if (attempt > 0) {
      XRaiseWindow(x, window());
      XSync(x, False);
      G.show(cp);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XImage* img =
        XGetImage(x, window(), 300, 358 * 1200 / 2430 + 196 + 8, 4, 4, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    seen = XGetPixel(img, 1, 1) & 0xFFFFFF;
    XDestroyImage(img);
  }
  EXPECT_EQ(seen, 0x14161Au);
  EXPECT_NE(ed().gui->photo, nullptr);

  ASSERT_TRUE(G.hide(cp));
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.map_state, IsUnmapped);
}

TEST_F(WindowTest, WindowGoesUnderTheHostsParent) {
  NEED_X();
  const Window host = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1400, 900, 0, 0, 0);
  XMapWindow(x, host);
  XSync(x, False);
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  w.x11 = host;
  ASSERT_TRUE(G.set_parent(cp, &w));
  EXPECT_EQ(ed().gui->parent, host);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  syncEditor(ed().display);
  ASSERT_NE(XQueryTree(x, window(), &root, &parent, &kids, &n), 0);
  if (kids != nullptr) XFree(kids);
  EXPECT_EQ(parent, host);
  // A second parent call replaces the window.
  const Window old = window();
  cairo_surface_t* photo = ed().gui->photo;
  ASSERT_TRUE(G.set_parent(cp, &w));
  EXPECT_NE(window(), old);
  EXPECT_EQ(ed().gui->photo, photo);
  XDestroyWindow(x, host);
  XSync(x, False);
}

TEST_F(WindowTest, VanishedParentIsSurvived) {
  NEED_X();
  const Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
  XSync(x, False);
  XDestroyWindow(x, gone);
  XSync(x, False);
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  w.x11 = gone;
  EXPECT_TRUE(G.set_parent(cp, &w));
  EXPECT_TRUE(G.show(cp));
  EXPECT_TRUE(G.set_size(cp, 900, 505));
  EXPECT_TRUE(G.hide(cp));
  G.destroy(cp);
  EXPECT_EQ(ed().gui, nullptr);
}

TEST_F(WindowTest, SetSizeStoresAndResizesExactly) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_TRUE(G.show(cp));
  EXPECT_TRUE(G.set_size(cp, 1000, 900));
  uint32_t gw = 0, gh = 0;
  G.get_size(cp, &gw, &gh);
  EXPECT_EQ(gw, 1000u);
  EXPECT_EQ(gh, 900u);
  XWindowAttributes a;
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.width, 1000);
  EXPECT_EQ(a.height, 900);
  EXPECT_EQ(ed().gui->w, 1000);
  EXPECT_EQ(ed().gui->h, 900);
  G.destroy(cp);
  ASSERT_TRUE(G.create(cp, "x11", false));
  G.get_size(cp, &gw, &gh);
  EXPECT_EQ(gw, 1000u);
  EXPECT_EQ(gh, 561u);
}

TEST_F(WindowTest, ZeroSizeIsStoredButTheWindowKeepsAPixel) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_TRUE(G.show(cp));
  EXPECT_TRUE(G.set_size(cp, 0, 0));
  EXPECT_EQ(ed().guiWidth, 0);
  XWindowAttributes a;
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.width, 1);
  EXPECT_EQ(a.height, 1);
  EXPECT_TRUE(G.set_size(cp, 800, 449));
  ASSERT_TRUE(attrs(a));
  EXPECT_EQ(a.width, 800);
}

TEST_F(WindowTest, SetSizeWithoutEditorOnlyStores) {
  EXPECT_TRUE(G.set_size(cp, 700, 400));
  EXPECT_EQ(ed().guiWidth, 700);
  EXPECT_EQ(ed().guiHeight, 400);
}

TEST_F(WindowTest, DestroyEndsAnOpenDragAndKeepsTheDisplay) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.set_parent(cp, &w));
  const Window win = window();
  ed().gui->gesture(2, true);
  events();
  got.clear();
  const int flushes = xtest::hostLog().flushes;
  Display* d = ed().display;
  G.destroy(cp);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].param, 2u);
  EXPECT_EQ(events()[0].kind, Plugin::GuiEv::END);
  EXPECT_EQ(ed().gestureParam, -1);
  EXPECT_EQ(xtest::hostLog().flushes, flushes + 1);
  EXPECT_EQ(xtest::hostLog().unregistered, 1);
  EXPECT_EQ(ed().timerId, -1);
  EXPECT_EQ(ed().gui, nullptr);
  EXPECT_EQ(ed().display, d);
  EXPECT_TRUE(qmx::isRegistered(d));
  // The window is gone on the server.
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a;
  EXPECT_EQ(XGetWindowAttributes(x, win, &a), 0);
  XSync(x, False);
  XSetErrorHandler(old);
  // A second destroy has nothing to end.
  G.destroy(cp);
  EXPECT_EQ(events().size(), 1u);

  ASSERT_TRUE(G.create(cp, "x11", false));
  EXPECT_EQ(ed().display, d);
  EXPECT_EQ(xtest::hostLog().registered, 2);
}

// The photograph is decoded once per process and the panel for a width made once: a later
// editor of the same width, on another instance, builds neither and paints the same picture.
TEST_F(WindowTest, LaterEditorsShareThePhotographAndThePanel) {
  NEED_X();
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.create(cp, "x11", false));
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_TRUE(G.show(cp));
  ASSERT_TRUE(xtest::tickUntilShown(p));
  cairo_surface_t* photo = ed().gui->photo;
  ASSERT_NE(photo, nullptr);
  G.destroy(cp);

  Plugin* q = new Plugin(xtest::fakeHost());
  const clap_plugin* cq = &q->clapPlugin;
  q->params[13].store(0);
  ASSERT_TRUE(G.create(cq, "x11", false));
  ASSERT_TRUE(G.set_parent(cq, &w));
  ASSERT_TRUE(G.show(cq));
  ASSERT_TRUE(xtest::tickUntilShown(q));
  EXPECT_EQ(vktgui::editorOf(q).gui->photo, photo);
  EXPECT_EQ(vktgui::editorOf(q).gui->panelBuilds, 0u);
  EXPECT_DOUBLE_EQ(vktgui::editorOf(q).gui->cacheScale, 1200 / 2430.0);
  vktgui::teardown(q);
  delete q;
}

TEST_F(WindowTest, TeardownClosesAndUnregistersTheDisplay) {
  NEED_X();
  ASSERT_TRUE(G.create(cp, "x11", false));
  clap_window_t w{};
  w.api = "x11";
  ASSERT_TRUE(G.set_parent(cp, &w));
  ASSERT_TRUE(G.show(cp));
  Display* d = ed().display;
  vktgui::teardown(p);
  EXPECT_EQ(ed().gui, nullptr);
  EXPECT_EQ(ed().display, nullptr);
  EXPECT_FALSE(qmx::isRegistered(d));
  EXPECT_EQ(qmx::guardDepth(), 0);
  // Without any editor, teardown touches nothing.
  vktgui::teardown(p);
}

}  // namespace
