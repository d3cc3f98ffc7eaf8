// The lower panel's layout, read from what the painter really draws: at the smallest, the
// default and the largest width, and in the settings that lengthen or move its texts, every
// caption keeps at least a space and a third of its height from its neighbours in the row and
// from every dot, switch plate and knob, and the input-reference line stands under INPUT.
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

// Gap between two boxes: horizontal, vertical or diagonal, 0 when they meet.
double gap(const Ink& a, const Ink& b) {
  const double dx = std::max({0.0, b.x0 - a.x1, a.x0 - b.x1});
  const double dy = std::max({0.0, b.y0 - a.y1, a.y0 - b.y1});
  return std::hypot(dx, dy);
}

bool sideBySide(const Ink& a, const Ink& b) { return a.y0 < b.y1 && b.y0 < a.y1; }
bool stacked(const Ink& a, const Ink& b) { return a.x0 < b.x1 && b.x0 < a.x1; }

// The room a text needs around it to read apart from what stands beside it.
double room(const Ink& t) { return t.space + t.size / 3; }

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

TEST_P(Layout, CaptionsKeepTheirRoomFromNeighboursAndControls) {
  const int w = GetParam();
  for (const Setting& st : SETTINGS) {
    SCOPED_TRACE(st.name);
    const Frame fr = paint(w, st);
    std::vector<Ink> strip;
    for (const Ink& k : fr.inks)
      if (k.y0 >= fr.top && k.y1 <= fr.bottom + 2 * fr.u) strip.push_back(k);
    ASSERT_GT(strip.size(), 40u);
    for (std::size_t i = 0; i < strip.size(); ++i) {
      const Ink& a = strip[i];
      if (a.kind != qmw::TEXT) continue;
      for (std::size_t j = 0; j < strip.size(); ++j) {
        const Ink& b = strip[j];
        if (j == i || (b.kind == qmw::TEXT && j < i)) continue;
        const double d = gap(a, b);
        if (b.kind == qmw::TEXT && stacked(a, b) && !sideBySide(a, b)) {
          // Lines of one column: a title over its value. They may stand close, never meet.
          EXPECT_GE(d, 0.5 * fr.u) << show(a) << " over " << show(b);
          continue;
        }
        // A dot, plate or knob is kept a space away, the caption beside its own switch too.
        const double need = b.kind == qmw::TEXT ? std::max(room(a), room(b)) : a.space;
        EXPECT_GE(d, need) << show(a) << " beside " << show(b) << " at " << w;
      }
    }
  }
}

TEST_P(Layout, InputReferenceStandsUnderInput) {
  const int w = GetParam();
  for (const Setting& st : SETTINGS) {
    SCOPED_TRACE(st.name);
    const Frame fr = paint(w, st);
    const Ink* input = nullptr;
    const Ink* output = nullptr;
    const Ink* ref = nullptr;
    for (const Ink& k : fr.inks) {
      if (k.kind == qmw::TEXT && k.text == "INPUT") input = &k;
      if (k.kind == qmw::TEXT && k.text == "OUTPUT") output = &k;
      if (k.kind == qmw::TEXT && k.text.rfind("at ", 0) == 0) ref = &k;
    }
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_GT(ref->y0, input->y1);
    // It starts under INPUT, not under its neighbour: from less than the title's width left
    // of it, across the whole title.
    const double width = input->x1 - input->x0;
    EXPECT_LE(ref->x0, input->x0) << show(*ref);
    EXPECT_GT(ref->x0, input->x0 - width) << show(*ref);
    EXPECT_GE(ref->x1, input->x1) << show(*ref);
    EXPECT_LT(ref->x0, output->x0 - width) << show(*ref);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, Layout, ::testing::Values(600, 1200, 2600));

}  // namespace
