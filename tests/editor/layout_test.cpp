// The lower panel's layout, read from what the painter really draws: at the smallest, the
// default and the largest width, and in the settings that lengthen or move its texts, no
// caption meets another or a dot, switch plate or knob, and the input-reference line lies in
// the rows of the strip that a click on it hits, centred on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "editor/draw.h"
#include "editor/gui.h"
#include "tests/editor/fake_params.h"
#include "tests/editor/font_cleanup.h"

namespace {

using qmw::Ink;
using vktgui::Gui;

// A setting of the panel: parameter writes, the learned input peak and the status line.
struct Setting {
  const char* name;
  std::vector<std::pair<Param, double>> params;
  double inputDb;
};

const Setting SETTINGS[] = {
    {"defaults", {}, -999},
    {"dial 1x, taper centre", {{Param::Oversampling, 0}, {Param::Taper, 1}}, -12.3},
    {"dial eco, taper down", {{Param::Oversampling, 1}, {Param::Eco, 1}, {Param::Taper, 2}},
     -0.4},
    {"dial 4x, preamp tap",
     {{Param::Oversampling, 2}, {Param::SignalTap, 0}, {Param::InstrumentLevel, 5000}},
     -35.5},
    {"distortion off, loud",
     {{Param::Distortion, 0}, {Param::OutputLevel, -36}, {Param::Mismatch, 10},
      {Param::InstrumentLevel, 1}},
     -999},
    {"fixed reference, switches flipped",
     {{Param::InputReference, 1}, {Param::BassMod, 0}, {Param::Soft, 0}, {Param::Late, 1},
      {Param::Speaker, 1}, {Param::InputJack, 1}},
     -999},
    {"widest readouts", {{Param::InstrumentLevel, 5000}, {Param::OutputLevel, -35.5}}, -120.5},
};

struct Frame {
  std::vector<Ink> inks;
  double u = 0;  // window pixels per lower-panel unit
  double top = 0, bottom = 0;  // the control strip's rows in window pixels
};

Frame paint(int w, const Setting& st) {
  Gui g;
  xtest::FakeParams f;
  f.attach(g);
  for (const auto& [p, v] : st.params) f.p[vktgui::idOf(p)] = v;
  g.inputDb = st.inputDb;
  g.status = [] { return std::string("CPU 12 % of one core \xC2\xB7 4x oversampling \xC2\xB7 "
                                     "192000 Hz \xC2\xB7 stereo"); };
  g.w = w;
  g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
  cairo_t* cr = cairo_create(s);
  Frame fr;
  qmw::recordInk(&fr.inks);
  g.drawTo(cr);
  qmw::recordInk(nullptr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  fr.u = w / 1200.0;
  fr.top = 358 * w / 2430.0;
  fr.bottom = fr.top + 150 * fr.u;
  return fr;
}

// Overlap of two boxes: the width and height they share, either negative when they are apart.
double shareX(const Ink& a, const Ink& b) { return std::min(a.x1, b.x1) - std::max(a.x0, b.x0); }
double shareY(const Ink& a, const Ink& b) { return std::min(a.y1, b.y1) - std::max(a.y0, b.y0); }
bool meet(const Ink& a, const Ink& b) { return shareX(a, b) >= 0 && shareY(a, b) >= 0; }

std::string show(const Ink& k) {
  char b[160];
  std::snprintf(b, sizeof b, "'%s' [%.1f %.1f %.1f %.1f]",
                k.kind == qmw::TEXT ? k.text.c_str()
                                    : (k.kind == qmw::DOT ? "dot"
                                                          : (k.kind == qmw::PLATE ? "plate"
                                                                                  : "knob")),
                k.x0, k.y0, k.x1, k.y1);
  return b;
}

class Layout : public ::testing::TestWithParam<int> {};

TEST_P(Layout, CaptionsMeetNeitherEachOtherNorTheControls) {
  const int w = GetParam();
  for (const Setting& st : SETTINGS) {
    SCOPED_TRACE(st.name);
    const Frame fr = paint(w, st);
    std::vector<Ink> strip;
    // With the descenders of the lowest lines.
    for (const Ink& k : fr.inks)
      if (k.y0 >= fr.top && k.y1 <= fr.bottom + 6 * fr.u) strip.push_back(k);
    ASSERT_GT(strip.size(), 40u);
    for (std::size_t i = 0; i < strip.size(); ++i) {
      const Ink& a = strip[i];
      if (a.kind != qmw::TEXT) continue;
      for (std::size_t j = 0; j < strip.size(); ++j) {
        const Ink& b = strip[j];
        if (j == i || (b.kind == qmw::TEXT && j < i)) continue;
        EXPECT_FALSE(meet(a, b)) << show(a) << " meets " << show(b) << " at " << w;
      }
    }
  }
}

TEST_P(Layout, InputReferenceLiesInItsClickStrip) {
  const int w = GetParam();
  for (const Setting& st : SETTINGS) {
    SCOPED_TRACE(st.name);
    const Frame fr = paint(w, st);
    const Ink* ref = nullptr;
    for (const Ink& k : fr.inks)
      if (k.kind == qmw::TEXT && k.text.rfind("at ", 0) == 0) ref = &k;
    ASSERT_NE(ref, nullptr);
    const double x0 = ref->x0 / fr.u, x1 = ref->x1 / fr.u;
    const double y0 = (ref->y0 - fr.top) / fr.u, y1 = (ref->y1 - fr.top) / fr.u;
    // Centred on the strip, which its longest texts overrun by a few units at either end.
    EXPECT_NEAR((x0 + x1) / 2, 985, 0.5) << show(*ref);
    EXPECT_LT(x0, 985 - 60) << show(*ref);
    EXPECT_GT(x1, 985 + 60) << show(*ref);
    EXPECT_GT(y0, 136) << show(*ref);
    EXPECT_LT(y1, 154) << show(*ref);
  }
}

// The dial's and the taper's sub-labels stand off their centre lines because centred under
// their switches the longer dial text runs into the taper's by several units.
TEST(LayoutMoves, CentredDialAndTaperSubLabelsWouldMeet) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1200, 200);
  cairo_t* cr = cairo_create(s);
  std::vector<Ink> inks;
  qmw::recordInk(&inks);
  qmw::text(cr, "eco: 2x, amp 1x", 506, 144, 12, false, 1);
  qmw::text(cr, "volumes, treble, bass", 614, 144, 12, false, 1);
  qmw::recordInk(nullptr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  ASSERT_EQ(inks.size(), 2u);
  EXPECT_GT(shareX(inks[0], inks[1]), 3);
  EXPECT_GT(shareY(inks[0], inks[1]), 3);
}

INSTANTIATE_TEST_SUITE_P(Widths, Layout, ::testing::Values(600, 1200, 2600));

}  // namespace
