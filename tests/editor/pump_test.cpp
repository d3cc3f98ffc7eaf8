// The timer-driven event pump against a real X server: pointer events sent to the editor's
// window become parameter changes and gestures, status and meters follow the audio side, and
// a window destroyed behind the editor's back is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "editor/editor.h"
#include "editor/gui.h"
#include "editor/x11_guard.h"
#include "plugin/plugin.h"
#include "tests/editor/font_cleanup.h"
#include "tests/editor/fake_host.h"
#include "tests/editor/x_display.h"
#include "tests/editor/shown.h"
#include "tests/support/x_waits.h"

namespace {

// A round trip on the editor's own display, inside a guard as every reader of it must be: its
// errors (a paint that reached a window destroyed meanwhile) arrive there.
void syncEditor(Display* d) {
  qmx::Guard guard;
  XSync(d, False);
}

const clap_plugin_gui& G = EXT_GUI;

struct PumpTest : ::testing::Test {
  Plugin* p = nullptr;
  const clap_plugin* cp = nullptr;
  Display* x = nullptr;
  Time now = 100000;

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
  // An editor window of the given width, shown under the root window, without curves.
  bool open(int width) {
    if (!xtest::ensureDisplay()) return false;
    x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    G.set_size(cp, width, static_cast<uint32_t>(std::lround(1362.4 * width / 2430)));
    if (!G.create(cp, "x11", false)) return false;
    clap_window_t w{};
    w.api = "x11";
    if (!G.set_parent(cp, &w) || !G.show(cp)) return false;
    ed().gui->curves = nullptr;
    ed().gui->curveTask = nullptr;
    if (!xtest::tickUntilShown(p)) return false;
    clearEvents();
    return true;
  }
  void tick() { EXT_TIMER.on_timer(cp, 0); }
  Window win() const { return ed().gui->window; }
  double s() const { return ed().gui->w / 2430.0; }
  double u() const { return ed().gui->w / 1200.0; }
  // Window pixels of photograph pixels and of lower-panel units.
  int px(double v) const { return static_cast<int>(std::lround(v * s())); }
  int ux(double v) const { return static_cast<int>(std::lround(v * u())); }
  int uy(double v) const { return static_cast<int>(std::lround(358 * s() + v * u())); }

  void send(XEvent& e, long mask) {
    e.xany.window = win();
    e.xany.display = x;
    XSendEvent(x, win(), False, mask, &e);
    XSync(x, False);
    syncEditor(ed().display);
  }
  void button(int type, int bx, int by, unsigned b, Time t = 0) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.xbutton.x = bx;
    e.xbutton.y = by;
    e.xbutton.button = b;
    e.xbutton.same_screen = True;
    e.xbutton.time = t != 0 ? t : (now += 1000);
    send(e, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask);
  }
  void click(int bx, int by, unsigned b = Button1) {
    button(ButtonPress, bx, by, b);
    if (b == Button1) button(ButtonRelease, bx, by, b);
    tick();
  }
  void motion(int mx, int my) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.type = MotionNotify;
    e.xmotion.x = mx;
    e.xmotion.y = my;
    e.xmotion.same_screen = True;
    send(e, PointerMotionMask);
  }
  double param(int id) const { return p->params[id].load(); }
  void set(int id, double v) { p->params[id].store(v); }
  // The editor's events queued so far (taken out of the queue as a flush would).
  std::vector<Plugin::GuiEv> got;
  const std::vector<Plugin::GuiEv>& events() {
    p->guiEvents.drain([&](const Plugin::GuiEv& e) { got.push_back(e); });
    return got;
  }
  void clearEvents() {
    events();
    got.clear();
  }
  int count(int kind, int id) {
    int n = 0;
    for (const Plugin::GuiEv& e : events())
      if (e.kind == kind && static_cast<int>(e.param) == id) ++n;
    return n;
  }
};

#define OPEN(width)                                                \
  do {                                                             \
    if (!open(width)) GTEST_SKIP() << "no X display or no editor"; \
  } while (0)

TEST_F(PumpTest, DraggingAPhotographKnobIsOneGesture) {
  OPEN(2430);
  set(2, 5.5);
  const vktgui::KnobGeo& k = vktgui::KG[0];
  button(ButtonPress, px(k.cx), px(k.cy), Button1);
  for (int dy = 10; dy <= 100; dy += 10) motion(px(k.cx), px(k.cy) - dy);
  button(ButtonRelease, px(k.cx), px(k.cy) - 100, Button1);
  tick();
  EXPECT_DOUBLE_EQ(param(2), 9.5);
  EXPECT_EQ(count(1, 2), 1);
  EXPECT_EQ(count(2, 2), 1);
  EXPECT_EQ(count(0, 2), 10);
  EXPECT_EQ(events().front().kind, 1);
  EXPECT_EQ(events().back().kind, 2);
  EXPECT_EQ(ed().gui->dragKnob, -1);
  EXPECT_EQ(ed().gestureParam, -1);
}

TEST_F(PumpTest, DraggingTheOutputKnobTwentyUnitsIsSixDecibels) {
  OPEN(1200);
  set(15, 0);
  button(ButtonPress, ux(vktgui::KN_X[1]), uy(vktgui::KN_Y), Button1);
  motion(ux(vktgui::KN_X[1]), uy(vktgui::KN_Y) - 20);
  tick();
  EXPECT_DOUBLE_EQ(param(15), 6);
  EXPECT_EQ(ed().gui->dragKnob, 10);
  EXPECT_EQ(ed().gestureParam, 15);
  button(ButtonRelease, ux(vktgui::KN_X[1]), uy(52), Button1);
  tick();
  EXPECT_EQ(ed().gestureParam, -1);
}

TEST_F(PumpTest, DoubleClickSetsTheKnobsHomeValue) {
  OPEN(1200);
  struct Case {
    int knob;
    int param;
    double before, home;
  };
  static const Case CASES[] = {
      {10, 15, 7.5, 0}, {9, 17, 900, 100}, {8, 28, 6, 0}, {7, 19, 1.5, 5}, {12, 29, 1, 5},
      {11, 26, 2, 8},   {3, 8, 2, 5},
  };
  for (const Case& c : CASES) {
    set(c.param, c.before);
    int bx, by;
    if (c.knob <= 8) {
      bx = px(vktgui::KG[c.knob].cx);
      by = px(vktgui::KG[c.knob].cy);
    } else if (c.knob <= 11) {
      bx = ux(vktgui::KN_X[c.knob - 9]);
      by = uy(vktgui::KN_Y);
    } else {
      bx = ux(669);
      by = uy(173);
    }
    now += 5000;
    button(ButtonPress, bx, by, Button1, now);
    button(ButtonRelease, bx, by, Button1, now + 50);
    button(ButtonPress, bx, by, Button1, now + 200);
    button(ButtonRelease, bx, by, Button1, now + 250);
    tick();
    EXPECT_DOUBLE_EQ(param(c.param), c.home) << c.knob;
    EXPECT_EQ(ed().gestureParam, -1) << c.knob;
    // The second press opened no drag: one begin for the first press, one for the write.
    EXPECT_EQ(count(1, c.param), 2) << c.knob;
    EXPECT_EQ(count(2, c.param), 2) << c.knob;
    clearEvents();
  }
}

TEST_F(PumpTest, SlowSecondClickStartsAnotherDrag) {
  OPEN(1200);
  set(15, 7.5);
  button(ButtonPress, ux(vktgui::KN_X[1]), uy(vktgui::KN_Y), Button1, 10000);
  button(ButtonRelease, ux(vktgui::KN_X[1]), uy(vktgui::KN_Y), Button1, 10050);
  button(ButtonPress, ux(vktgui::KN_X[1]), uy(vktgui::KN_Y), Button1, 10400);
  tick();
  EXPECT_DOUBLE_EQ(param(15), 7.5);
  EXPECT_EQ(ed().gui->dragKnob, 10);
}

TEST_F(PumpTest, WheelSteps) {
  OPEN(1200);
  struct Case {
    int bx, by;
    unsigned button;
    int param;
    double before, after;
  };
  const int input = ux(vktgui::KN_X[0]);
  const Case cases[] = {
      {input, uy(vktgui::KN_Y), Button4, 17, 100, 119},    {input, uy(vktgui::KN_Y), Button4, 17, 5000, 5000},
      {input, uy(vktgui::KN_Y), Button5, 17, 119, 100},    {ux(vktgui::SW_X[4]), uy(60), Button4, 24, 0, 1},
      {ux(vktgui::SW_X[4]), uy(60), Button5, 24, 1, 0},        {ux(614), uy(60), Button4, 14, 2, 1},
      {ux(614), uy(60), Button5, 14, 2, 2},        {ux(506), uy(60), Button5, 18, 0, 0},
      {ux(506), uy(60), Button4, 18, 1, 2},        {px(1145.3), px(168.6), Button4, 5, 8, 8.2},
  };
  for (const Case& c : cases) {
    set(c.param, c.before);
    if (c.param == 18) set(27, 0);
    click(c.bx, c.by, c.button);
    EXPECT_DOUBLE_EQ(param(c.param), c.after) << c.param << " from " << c.before;
  }
}

TEST_F(PumpTest, ClicksOnSwitchesLabelsJacksAndValves) {
  OPEN(2430);
  struct Case {
    int bx, by;
    int param;
    double before, after;
  };
  const vktgui::Label& treble = vktgui::LG[0];
  const vktgui::Label& pullOn = vktgui::LG[19];
  const Case cases[] = {
      {ux(506), uy(94), 18, 2, 0},  // dial centre at 4x: round to 1x
      {ux(506), uy(94), 18, 0, 1},  // 1x to eco
      {ux(614), uy(60), 14, 0, 0},  // upper half of the taper at LOG 15 %: stays
      {ux(614), uy(120), 14, 2, 2},  // lower half at LINEAR: stays
      {ux(614), uy(120), 14, 0, 1},
      {ux(56), uy(60), 12, 1, 0},
      {ux(392), uy(120), 23, 0, 1},
      {ux(420), uy(173), 22, 4, 0},  // V103 at 12AY7 goes round to the stock valve
      {ux(150), uy(173), 20, 1, 2},
      {px(treble.x - 7), px(treble.y - 9), 10, 1, 0},
      {px(treble.x + treble.w + 7), px(treble.y + treble.h + 9), 10, 0, 1},
      {px(pullOn.x + 10), px(pullOn.y + 5), 1, 0, 1},
      {px(116 + 57), px(218), 0, 1, 0},
      {px(272), px(218 - 55), 0, 0, 1},
  };
  for (const Case& c : cases) {
    set(c.param, c.before);
    if (c.param == 18) set(27, 0);
    click(c.bx, c.by);
    EXPECT_DOUBLE_EQ(param(c.param), c.after) << c.param << " from " << c.before;
  }
  // The dial's eco position writes both of its parameters.
  EXPECT_EQ(param(27), 1);
  // Reset to stock clears all three valves.
  set(20, 2);
  set(21, 3);
  set(22, 4);
  click(ux(558), uy(173));
  EXPECT_EQ(param(20) + param(21) + param(22), 0);
}

TEST_F(PumpTest, ClickBetweenTogglesDoesNothing) {
  OPEN(1200);
  click(ux(124), uy(60));
  click(ux(124), uy(120));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ed().gui->dragKnob, -1);
}

TEST_F(PumpTest, InputReferenceLine) {
  OPEN(1200);
  set(30, 1);
  p->inputPeak.store(0.25);
  // Just outside the line's strip, on either side, nothing happens.
  click(ux(985 - 86), uy(145));
  click(ux(985 + 86), uy(145));
  click(ux(985), uy(135.5));
  EXPECT_EQ(param(30), 1);
  EXPECT_FALSE(p->peakReset.load());
  click(ux(985 - 84), uy(145));
  EXPECT_EQ(param(30), 0);
  EXPECT_EQ(p->inputPeak.load(), 0.25);
  EXPECT_FALSE(p->peakReset.load());
  click(ux(985 + 84), uy(153.5));
  EXPECT_EQ(p->inputPeak.load(), 0.0);
  EXPECT_TRUE(p->peakReset.load());
  tick();
  EXPECT_EQ(ed().gui->inputDb, -999);
}

TEST_F(PumpTest, HoverFollowsThePointerAndLeaving) {
  OPEN(2430);
  const vktgui::KnobGeo& k = vktgui::KG[5];
  motion(px(k.cx), px(k.cy));
  tick();
  EXPECT_EQ(ed().gui->hoverKnob, 5);
  EXPECT_TRUE(ed().gui->hot);
  motion(px(k.cx), px(300));
  tick();
  EXPECT_EQ(ed().gui->hoverKnob, -1);
  EXPECT_FALSE(ed().gui->hot);
  motion(ux(vktgui::KN_X[2]), uy(vktgui::KN_Y));
  tick();
  EXPECT_EQ(ed().gui->hoverKnob, 11);
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.type = LeaveNotify;
  send(e, LeaveWindowMask);
  tick();
  EXPECT_EQ(ed().gui->hoverKnob, -1);
  EXPECT_FALSE(ed().gui->hot);
  EXPECT_TRUE(events().empty());
}

TEST_F(PumpTest, StatusTextAndMeters) {
  OPEN(1200);
  p->sampleRate = 44100;
  set(18, 1);
  set(27, 1);
  p->cpuLoad.store(0.123);
  tick();
  EXPECT_EQ(ed().statusText,
            "CPU 12 % of one core \xC2\xB7 2x oversampling eco \xC2\xB7 44100 Hz \xC2\xB7 stereo");
  p->cpuLoad.store(0.5);
  for (int i = 0; i < 14; ++i) tick();
  EXPECT_EQ(ed().statusText.substr(0, 7), "CPU 12 ");
  tick();
  EXPECT_EQ(ed().statusText.substr(0, 7), "CPU 50 ");
  p->idle.store(true);
  set(18, 2);
  tick();
  EXPECT_EQ(ed().statusText, "CPU 50 % of one core \xC2\xB7 4x oversampling \xC2\xB7 44100 Hz "
                           "\xC2\xB7 stereo \xC2\xB7 idle (silent input)");
  EXPECT_EQ(ed().gui->status(), ed().statusText);

  p->meters[2].store(0.5);
  tick();
  EXPECT_DOUBLE_EQ(ed().gui->meter[2], 0.5);
  p->meters[2].store(0.0);
  tick();
  EXPECT_DOUBLE_EQ(ed().gui->meter[2], 0.425);
  p->meters[2].store(0.9);
  tick();
  EXPECT_DOUBLE_EQ(ed().gui->meter[2], 0.9);

  p->inputPeak.store(0.5);
  tick();
  EXPECT_NEAR(ed().gui->inputDb, -6.0206, 1e-4);
}

TEST_F(PumpTest, FinishedCurveJobForcesARecomputation) {
  OPEN(1200);
  ed().gui->curveKey = "stale";
  p->curveReady.store(true);
  tick();
  EXPECT_FALSE(p->curveReady.load());
  EXPECT_TRUE(ed().gui->curveKey.empty());
}

TEST_F(PumpTest, ResizedEditorIsPaintedAnewOnceTheSizeRests) {
  OPEN(1200);
  ASSERT_EQ(ed().gui->lastW, 1200);
  G.set_size(cp, 1400, 785);
  // Dated ahead, so that however slowly this runs the size still counts as moving.
  ed().gui->sizeTime = vktgui::monoNow() + 10;
  tick();
  EXPECT_EQ(ed().gui->lastW, 1200);
  EXPECT_DOUBLE_EQ(ed().gui->cacheScale, 1200 / 2430.0);
  const unsigned built = ed().gui->panelBuilds;
  ed().gui->sizeTime = vktgui::monoNow() - vktgui::SIZE_REST;
  // The first tick after the rest asks the panel thread for the new width's picture and keeps
  // the scaled frame; a later one paints anew with it.
  tick();
  EXPECT_EQ(ed().gui->lastW, 1200);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ed().gui->lastW != 1400 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    tick();
  }
  EXPECT_EQ(ed().gui->lastW, 1400);
  EXPECT_DOUBLE_EQ(ed().gui->cacheScale, 1400 / 2430.0);
  EXPECT_EQ(ed().gui->panelBuilds, built);
  // Back at a width whose picture is still kept but whose frame is not: the whole frame comes
  // from the panel thread all the same, and is never painted whole on this thread.
  const unsigned wholes = ed().gui->wholePaints;
  G.set_size(cp, 1200, 673);
  ed().gui->sizeTime = vktgui::monoNow() - vktgui::SIZE_REST;
  ASSERT_TRUE(xtest::tickUntilShown(p));
  EXPECT_EQ(ed().gui->lastW, 1200);
  EXPECT_DOUBLE_EQ(ed().gui->cacheScale, 1200 / 2430.0);
  EXPECT_EQ(ed().gui->wholePaints, wholes);
}

// Ticks that paint, a resize and a show leave their last requests unanswered: none of them
// waits for the server.
TEST_F(PumpTest, TicksResizesAndShowsMakeNoRoundTrip) {
  OPEN(1200);
  // The first upload of the panel picture may set up cairo's shared-memory pool, which checks
  // itself with a round trip: it comes before the calls judged here.
  ASSERT_TRUE(xtest::tickUntilShown(p));
  Display* d = ed().display;
  // Before each call judged, the server catches up with what came before it, as a server with
  // time to spare has: cairo waits for the server where a shared-memory picture it is about to
  // draw into again is still being read from, and on a loaded machine that wait is the server's
  // lag behind the last frame, not the call's own. A round trip is a wait for the server's
  // answer, counted where Xlib and cairo make it; the last request the server is known to have
  // processed is no measure, as reading an event the server sent early moves it too.
  const auto waitsOf = [&](auto&& call) {
    XSync(d, False);
    xwaits::reset();
    call();
    return xwaits::count();
  };
  for (int i = 0; i < 4; ++i) {
    p->meters[i].store(0.3 + 0.2 * i);
    EXPECT_EQ(waitsOf([&] { tick(); }), 0) << i;
  }
  EXPECT_EQ(waitsOf([&] { G.set_size(cp, 1300, 729); }), 0);
  EXPECT_EQ(waitsOf([&] { G.hide(cp); }), 0);
  EXPECT_EQ(waitsOf([&] { G.show(cp); }), 0);
  // The count sees Xlib's own round trips.
  EXPECT_GT(waitsOf([&] { XSync(d, False); }), 0);
}

TEST_F(PumpTest, BusyEditorSkipsTheTick) {
  OPEN(1200);
  // Away from the count's wrap (the status is rebuilt every 15 ticks, the count back to 0).
  ed().statusTick = 3;
  const int before = ed().statusTick;
  std::mutex m;
  m.lock();
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lk(ed().guiMutex);
    m.lock();
    m.unlock();
  });
  // Wait until the other thread holds guiMutex.
  while (ed().guiMutex.try_lock()) {
    ed().guiMutex.unlock();
    std::this_thread::yield();
  }
  tick();
  m.unlock();
  holder.join();
  EXPECT_EQ(ed().statusTick, before);
  tick();
  EXPECT_EQ(ed().statusTick, before + 1);
}

TEST_F(PumpTest, WindowDestroyedBehindTheEditorsBack) {
  OPEN(1200);
  const Window w = win();
  XDestroyWindow(x, w);
  XSync(x, False);
  syncEditor(ed().display);
  tick();
  EXPECT_EQ(ed().gui->window, 0u);
  EXPECT_EQ(ed().gui->surface, nullptr);
  tick();
  EXPECT_TRUE(G.show(cp));
  EXPECT_TRUE(G.set_size(cp, 900, 505));
  G.destroy(cp);
  EXPECT_EQ(ed().gui, nullptr);
}

TEST_F(PumpTest, EventsForTheEditorWithoutAWindowAreDropped) {
  if (!xtest::ensureDisplay()) GTEST_SKIP() << "no X display here";
  ASSERT_TRUE(G.create(cp, "x11", false));
  // No window yet: the tick refreshes the status but reads nothing from a missing surface.
  tick();
  EXPECT_FALSE(ed().statusText.empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
