// The repaint signature: it moves when a change alters the frame and stays put when it does
// not, agrees with what a repaint in parts paints, holds after a repaint, asks for a repaint
// when the curves' parameters move, and ticks while a curve request is postponed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "editor/gui.h"
#include "tests/editor/fake_params.h"
#include "tests/editor/font_cleanup.h"

namespace {

using vktgui::Gui;

// A small editor without a photograph, painted into a frame kept between repaints.
struct Editor {
  Gui g;
  xtest::FakeParams f;
  cairo_surface_t* kept = nullptr;
  cairo_t* cr = nullptr;
  Editor() {
    f.attach(g);
    g.w = 1200;
    g.h = static_cast<int>(std::lround(1362.4 * g.w / 2430));
    kept = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cr = cairo_create(kept);
  }
  ~Editor() {
    cairo_destroy(cr);
    cairo_surface_destroy(kept);
  }
  std::vector<vktgui::PixBox> repaint(bool whole) { return g.paintFrame(cr, whole); }
  // The bytes of a whole frame of the editor as it is now, painted apart from the kept one.
  std::vector<unsigned char> wholeFrame() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cairo_t* c = cairo_create(s);
    g.drawTo(c);
    cairo_destroy(c);
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    std::vector<unsigned char> out(d, d + cairo_image_surface_get_stride(s) * g.h);
    cairo_surface_destroy(s);
    return out;
  }
};

void curvesOf(std::vector<double>& cur, std::vector<double>& ref) {
  cur.assign(120, 0);
  ref.assign(120, 0);
  for (int k = 0; k < 120; ++k) {
    cur[k] = 8 * std::sin(k / 15.0);
    ref[k] = -4 * std::cos(k / 20.0);
  }
}

struct Case {
  const char* name;
  std::function<void(Editor&)> before, change;
  // Whether the change alters what the editor shows.
  bool visible;
};

void nothing(Editor&) {}
double& param(Editor& e, Param p) { return e.f.p[vktgui::idOf(p)]; }

const std::vector<Case>& cases() {
  static const std::vector<Case> C = {
      {"a knob", nothing, [](Editor& e) { param(e, Param::Treble) += 0.37; }, true},
      {"the channel", nothing,
       [](Editor& e) { param(e, Param::Channel) = 1 - param(e, Param::Channel); }, true},
      {"a meter rises", nothing, [](Editor& e) { e.g.meter[2] = 0.5; }, true},
      {"a meter into the red", [](Editor& e) { e.g.meter[1] = 0.5; },
       [](Editor& e) { e.g.meter[1] = 0.95; }, true},
      {"a negative meter stays empty", nothing, [](Editor& e) { e.g.meter[0] = -0.5; }, false},
      {"a meter that is not a number stays empty", nothing,
       [](Editor& e) { e.g.meter[4] = std::nan(""); }, false},
      {"a full meter stays full", [](Editor& e) { e.g.meter[3] = 3; },
       [](Editor& e) { e.g.meter[3] = 1e9; }, false},
      {"a hovered knob", nothing, [](Editor& e) { e.g.hoverKnob = 4; }, true},
      {"a dragged lower knob", nothing, [](Editor& e) { e.g.dragKnob = 10; }, true},
      {"the pointer's hot flag", nothing, [](Editor& e) { e.g.hot = true; }, false},
      {"the status text", [](Editor& e) { e.g.status = [] { return std::string("CPU 3 %"); }; },
       [](Editor& e) { e.g.status = [] { return std::string("CPU 4 %"); }; }, true},
      {"a peak heard", nothing, [](Editor& e) { e.g.inputDb = -12.31; }, true},
      {"a peak within its shown tenth", [](Editor& e) { e.g.inputDb = -12.31; },
       [](Editor& e) { e.g.inputDb = -12.33; }, false},
      {"curves arrive", nothing, [](Editor& e) { curvesOf(e.g.curveCur, e.g.curveRef); }, true},
      {"a curve value", [](Editor& e) { curvesOf(e.g.curveCur, e.g.curveRef); },
       [](Editor& e) { e.g.curveCur[60] += 1.5; }, true},
  };
  return C;
}

// The signature against two independent views of the frame: the table's own verdict and the
// bytes of whole frames painted before and after; and the repaint in parts paints something
// exactly when it moved, after which it holds.
TEST(Signature, MovesExactlyWhenTheFrameChanges) {
  for (const Case& c : cases()) {
    Editor e;
    c.before(e);
    e.repaint(true);
    const std::vector<unsigned char> was = e.wholeFrame();
    e.repaint(true);
    const std::string a = e.g.signature();
    EXPECT_EQ(e.g.signature(), a) << c.name;
    c.change(e);
    const std::string b = e.g.signature();
    EXPECT_EQ(a != b, c.visible) << c.name;
    const std::vector<vktgui::PixBox> dirty = e.repaint(false);
    EXPECT_EQ(!dirty.empty(), c.visible) << c.name;
    EXPECT_EQ(e.g.signature(), b) << c.name;
    EXPECT_EQ(e.wholeFrame() != was, c.visible) << c.name;
  }
}

// Only a repaint asks for curves, so a move of a parameter they depend on needs one even where
// the frame does not change yet; without anything to ask it does not.
TEST(Signature, CurveParametersNeedARepaintOnlyWhenCurvesCanBeAsked) {
  for (const bool asks : {false, true}) {
    Editor e;
    if (asks) e.g.curves = curvesOf;
    // A pull boost lights only above one half: 0.6 and 0.7 draw alike.
    param(e, Param::MidBoost) = 0.6;
    e.repaint(true);
    const std::string a = e.g.signature();
    param(e, Param::MidBoost) = 0.7;
    const std::string b = e.g.signature();
    EXPECT_EQ(a != b, asks);
  }
}

// Waits for the monotonic clock to pass the next whole tenth of a second (and fails after 20 s
// as a guard against a clock that stands still).
bool nextTenth() {
  const int now = static_cast<int>(vktgui::monoNow() * 10);
  const double end = vktgui::monoNow() + 20;
  while (static_cast<int>(vktgui::monoNow() * 10) == now)
    if (vktgui::monoNow() > end) return false;
  return true;
}

TEST(Signature, PendingCurveMakesItTickEveryTenthOfASecond) {
  Editor e;
  const std::string idle = e.g.signature();
  ASSERT_TRUE(nextTenth());
  EXPECT_EQ(e.g.signature(), idle);
  e.g.curvePending = true;
  const std::string a = e.g.signature();
  EXPECT_NE(a, idle);
  ASSERT_TRUE(nextTenth());
  EXPECT_NE(e.g.signature(), a);
}

}  // namespace
