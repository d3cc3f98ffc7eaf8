// The panel painter, checked on the frame it paints: the panel cache and its size, lit and
// dimmed labels, pointer angles, meter bars, value texts, the plot range and curve refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "editor/draw.h"
#include "editor/gui.h"
#include "editor/photo.h"
#include "tests/editor/font_cleanup.h"
#include "tests/editor/fake_params.h"
#include "tests/editor/pixels.h"

namespace {

using vktgui::Gui;
using xtest::near;
using xtest::pixel;

const double PI = 3.14159265358979323846;

struct PainterTest : ::testing::Test {
  Gui g;
  xtest::FakeParams f;
  cairo_surface_t* frame = nullptr;
  void SetUp() override { f.attach(g); }
  void TearDown() override {
    if (frame != nullptr) cairo_surface_destroy(frame);
  }
  // Paints one frame at width w into a fresh image surface.
  void paint(int w) {
    g.w = w;
    g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
    if (frame != nullptr) cairo_surface_destroy(frame);
    frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cairo_t* cr = cairo_create(frame);
    g.drawTo(cr);
    cairo_destroy(cr);
  }
  xtest::Rgb at(double x, double y) {
    return pixel(frame, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  }
  // Pixels near colour c inside a box given in photograph pixels, at width 2430.
  int photoCount(double x0, double y0, double x1, double y1, unsigned c, int tol = 6) {
    return xtest::countNear(frame, static_cast<int>(x0), static_cast<int>(y0),
                            static_cast<int>(x1), static_cast<int>(y1), c, tol);
  }
  // Same, in lower-panel units at width 1200 (u = 1).
  int panelCount(double x0, double y0, double x1, double y1, unsigned c, int tol = 6) {
    const double top = 358 * 1200 / 2430.0;
    return xtest::countNear(frame, static_cast<int>(x0), static_cast<int>(top + y0),
                            static_cast<int>(x1), static_cast<int>(top + y1), c, tol);
  }
};

TEST_F(PainterTest, PanelCacheFollowsTheWidth) {
  paint(2430);
  ASSERT_NE(g.panelCache, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(g.panelCache), 2430);
  EXPECT_EQ(cairo_image_surface_get_height(g.panelCache), 358);
  cairo_surface_t* first = g.panelCache;
  paint(2430);
  EXPECT_EQ(g.panelCache, first);
  paint(1200);
  EXPECT_EQ(cairo_image_surface_get_width(g.panelCache), 1200);
  EXPECT_EQ(cairo_image_surface_get_height(g.panelCache), 177);
  EXPECT_DOUBLE_EQ(g.cacheScale, 1200 / 2430.0);
}

TEST_F(PainterTest, FullWidthShowsThePhotographOneToOne) {
  g.photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  ASSERT_NE(g.photo, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(g.photo), 2430);
  EXPECT_EQ(cairo_image_surface_get_height(g.photo), 358);
  paint(2430);
  // Places where nothing live is drawn over the picture.
  static const int SPOTS[][2] = {{5, 5}, {2425, 352}, {700, 320}, {1250, 40}, {2300, 300}};
  for (const auto& p : SPOTS) {
    const xtest::Rgb a = pixel(g.photo, p[0], p[1]);
    const xtest::Rgb b = pixel(frame, p[0], p[1]);
    EXPECT_EQ(xtest::diff(a, b), 0) << p[0] << "," << p[1];
  }
}

TEST_F(PainterTest, PullSwitchLabelsLightWithTheirParameters) {
  f.p[9] = f.p[10] = f.p[11] = 1;
  f.p[1] = 0;
  paint(2430);
  for (const vktgui::Label& l : vktgui::LG) {
    const bool pull = std::string(l.text).rfind("PULL", 0) == 0;
    // The lit box's margin, left of the text.
    EXPECT_EQ(near(at(l.x - 5, l.y + l.h / 2), 0x8C1A10, 4), pull) << l.text << " " << l.id;
  }
  f.p[9] = f.p[10] = f.p[11] = 0;
  f.p[1] = 1;
  paint(2430);
  for (const vktgui::Label& l : vktgui::LG)
    EXPECT_FALSE(near(at(l.x - 5, l.y + l.h / 2), 0x8C1A10, 4)) << l.text;
}

TEST_F(PainterTest, LabelsFillTheirBoxesInTheirColour) {
  f.p[1] = 1;  // Preamp 2: the Preamp 1 level is out of circuit
  f.p[13] = 0;  // tap at the preamp: presence and reverb unused
  f.p[9] = f.p[10] = f.p[11] = 0;  // no lit boxes around the tone labels
  paint(2430);
  for (const vktgui::Label& l : vktgui::LG) {
    const std::string id = l.id;
    const bool dim = id == "pl" || id == "pres" || id == "rev";
    // Antialiased edges of the bright text pass through the dim grey, never the reverse.
    EXPECT_GT(photoCount(l.x, l.y, l.x + l.w, l.y + l.h, dim ? 0x6A6A68 : 0xD3D2CC), 5) << l.text;
    if (dim) {
      EXPECT_EQ(photoCount(l.x, l.y, l.x + l.w, l.y + l.h, 0xD3D2CC, 20), 0) << l.text;
    }
    // Stretched to the box: grey ink reaches both ends of it (the jack ring beside HIGH is red
    // and does not count). Hinting may move an outline by a pixel or two.
    int left = 1 << 30, right = -1;
    for (int y = static_cast<int>(l.y); y < static_cast<int>(l.y + l.h); ++y)
      for (int x = static_cast<int>(l.x) - 6; x < static_cast<int>(l.x + l.w) + 6; ++x) {
        const xtest::Rgb p = pixel(frame, x, y);
        if (std::abs(p.r - p.b) > 20 || p.g < 0x14 + 40) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    if (std::string(l.text).rfind("PULL", 0) != 0) {
      EXPECT_NEAR(left, l.x, 2.5) << l.text;
      EXPECT_NEAR(right + 1, l.x + l.w, 2.5) << l.text;
    }
  }
}

TEST_F(PainterTest, PointersPointAtTheKnobValue) {
  struct Case {
    int knob;
    double v;
  };
  static const Case CASES[] = {{0, 0}, {0, 10}, {4, 5}, {3, 2.5}, {7, 7.5}, {8, 10}};
  for (const Case& c : CASES) {
    f.p[vktgui::idOf(vktgui::KPARAM[c.knob])] = c.v;
    f.p[13] = 1;
    paint(2430);
    const vktgui::KnobGeo& k = vktgui::KG[c.knob];
    const double th = (30 * c.v - 150) * PI / 180;
    const double r = k.kind == 0 ? 15 : (k.r1 + k.r2) / 2;
    const unsigned colour = k.kind == 0 ? 0xCFC5AE : 0xF2F2EE;
    EXPECT_TRUE(near(at(k.px + r * std::sin(th), k.py - r * std::cos(th)), colour, 10))
        << c.knob << " at " << c.v;
    // Opposite the pointer there is no pointer colour.
    EXPECT_FALSE(near(at(k.px - r * std::sin(th), k.py + r * std::cos(th)), colour, 30))
        << c.knob << " at " << c.v;
  }
}

TEST_F(PainterTest, UnusedKnobsAreDarkened) {
  auto ring = [&](int j) {
    const vktgui::KnobGeo& k = vktgui::KG[j];
    return at(k.cx, k.cy - 0.9935 * k.R);  // the middle of the top scale arc
  };
  f.p[0] = 0;
  f.p[1] = 0;
  f.p[13] = 1;
  paint(2430);
  xtest::Rgb bright[9];
  for (int j = 0; j < 9; ++j) {
    bright[j] = ring(j);
    EXPECT_TRUE(near(bright[j], 0xD3D2CC, 4)) << j;
  }
  f.p[0] = 1;
  f.p[1] = 1;
  f.p[13] = 0;
  paint(2430);
  for (int j = 0; j < 9; ++j) {
    const bool dark = j == 0 || j == 2 || j == 7 || j == 8;
    const xtest::Rgb want = dark ? xtest::Rgb{static_cast<int>(bright[j].r * 0.48 + 0.5),
                                              static_cast<int>(bright[j].g * 0.48 + 0.5),
                                              static_cast<int>(bright[j].b * 0.48 + 0.5)}
                                 : bright[j];
    EXPECT_LE(xtest::diff(ring(j), want), 2) << j;
  }
}

TEST_F(PainterTest, HoveredKnobGetsItsRing) {
  g.hoverKnob = 5;
  paint(2430);
  const vktgui::KnobGeo& k = vktgui::KG[5];
  EXPECT_TRUE(near(at(k.cx + 0.8 * k.R, k.cy), 0xFFD34D, 10));
  const vktgui::KnobGeo& n = vktgui::KG[4];
  EXPECT_FALSE(near(at(n.cx + 0.8 * n.R, n.cy), 0xFFD34D, 30));
}

TEST_F(PainterTest, MeterBarsLengthAndColour) {
  struct Case {
    double m;
    unsigned colour;
    double length;
  };
  static const Case CASES[] = {
      {1, 0xFF3B2A, 54.787}, {0.7, 0xE8B23C, 74 * std::log10(4.15)},
      {0.69, 0x3EC25A, 74 * std::log10(4.105)}, {3, 0xFF3B2A, 74}, {0.2, 0x3EC25A, 74 * std::log10(1.9)},
  };
  for (const Case& c : CASES) {
    for (double& m : g.meter) m = c.m;
    paint(1200);
    for (int j = 0; j < 5; ++j) {
      const double x = 772 + 82 * j + 1;
      const double y = 358 * 1200 / 2430.0 + 150 + 15;
      EXPECT_TRUE(near(at(x + 1, y), c.colour, 3)) << c.m;
      EXPECT_TRUE(near(at(x + c.length - 1.5, y), c.colour, 3)) << c.m;
      if (c.length < 70) {
        EXPECT_FALSE(near(at(x + c.length + 2, y), c.colour, 40)) << c.m;
      }
    }
  }
}

// Paints the expected text exactly as the painter places it (lower-panel units at width 1200)
// and compares the frame with it over the text's ink box and one pixel around it, down to the
// end of the control strip (the valve band is painted over anything below it).
int textMismatch(cairo_surface_t* frame, const char* s, double x, double y, double size, bool bold,
                 unsigned fg, unsigned bg, int maxX = 1200, int align = 1) {
  cairo_surface_t* ref = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1200, 700);
  cairo_t* cr = cairo_create(ref);
  qmw::rgb(cr, bg);
  cairo_paint(cr);
  cairo_translate(cr, 0, 358 * 1200 / 2430.0);
  qmw::rgb(cr, fg);
  qmw::text(cr, s, x, y, size, bold, align);
  cairo_destroy(cr);
  int l, t, r, b;
  int worst = 999;
  if (xtest::inkBox(ref, 0, 0, 1200, 700, bg, 0, l, t, r, b)) {
    worst = 0;
    const int last = static_cast<int>(std::floor(358 * 1200 / 2430.0 + 150)) - 1;
    for (int py = t - 1; py <= std::min(b + 1, last); ++py)
      for (int px = l - 1; px <= std::min(r + 1, maxX - 1); ++px)
        worst = std::max(worst, xtest::diff(pixel(frame, px, py), pixel(ref, px, py)));
  }
  cairo_surface_destroy(ref);
  return worst;
}

TEST_F(PainterTest, ValueTextsReadAsFormatted) {
  struct Case {
    double p17, p15, p26, inputDb, p30;
    const char* input;
    const char* output;
    const char* mismatch;
    const char* ref;
  };
  static const Case CASES[] = {
      {100, 0, 8, -999, 0, "100 mV \xC2\xB7 -20.8 dBu", "+0.0 dB", "8.0 %",
       "at your peak (not heard yet)"},
      {5000, -36, 0, -12.34, 0, "5000 mV \xC2\xB7 +13.2 dBu", "-36.0 dB", "0.0 %",
       "at your peak (-12.3 dBFS) \xC2\xB7 reset"},
      {1, 24, 10, -3, 1, "1 mV \xC2\xB7 -60.8 dBu", "+24.0 dB", "10.0 %",
       "at 0 dBFS (old) \xC2\xB7 click: auto"},
  };
  for (const Case& c : CASES) {
    f.p[16] = 1;
    f.p[13] = 1;
    f.p[17] = c.p17;
    f.p[15] = c.p15;
    f.p[26] = c.p26;
    f.p[30] = c.p30;
    g.inputDb = c.inputDb;
    paint(1200);
    // The input readout on one line under its knob, like the others.
    EXPECT_EQ(textMismatch(frame, c.input, 935, 131, 12, false, 0xCFD1D6, 0x191B1F), 0)
        << c.input;
    EXPECT_EQ(textMismatch(frame, c.output, 1035, 131, 12, false, 0xCFD1D6, 0x191B1F), 0)
        << c.output;
    EXPECT_EQ(textMismatch(frame, c.mismatch, 1135, 131, 12, false, 0xCFD1D6, 0x191B1F), 0)
        << c.mismatch;
    EXPECT_EQ(textMismatch(frame, c.ref, 985, 148, 11, false, 0x9A9EA6, 0x191B1F), 0) << c.ref;
  }
}

TEST_F(PainterTest, DialSubLabelOnlyAtEco) {
  struct Case {
    double os, eco;
    const char* sub;
  };
  static const Case CASES[] = {{1, 1, "eco: 2x, amp 1x"}, {1, 0, "distortion only"},
                               {0, 1, "distortion only"}, {2, 0, "distortion only"}};
  for (const Case& c : CASES) {
    f.p[16] = 1;
    f.p[18] = c.os;
    f.p[27] = c.eco;
    paint(1200);
    // Compared up to where the taper switch's sub-label may begin.
    EXPECT_EQ(textMismatch(frame, c.sub, 500, 144, 12, false, 0x9A9EA6, 0x191B1F, 556),
              0)
        << c.os << "," << c.eco;
  }
}

TEST_F(PainterTest, DistortionOffDimsWhatItFeeds) {
  f.p[13] = 1;
  for (int on = 0; on < 2; ++on) {
    f.p[16] = on;
    paint(1200);
    const unsigned title = on ? 0xDCDEE2 : 0x6A6A68;
    const unsigned not_title = on ? 0x6A6A68 : 0xDCDEE2;
    EXPECT_GT(panelCount(440, 32, 572, 48, title), 10) << "dial " << on;           // OVERSAMPLING
    EXPECT_GT(panelCount(714, 164, 760, 180, title), 10) << "drive " << on;        // DRIVE
    EXPECT_GT(panelCount(900, 94, 970, 108, title), 10) << "input " << on;        // INPUT
    EXPECT_GT(panelCount(1080, 94, 1190, 108, title), 10) << "mismatch " << on;   // MISMATCH
    EXPECT_EQ(panelCount(900, 94, 970, 108, not_title, 2), 0) << "input " << on;
    EXPECT_GT(panelCount(1000, 94, 1070, 108, 0xDCDEE2), 10) << "output " << on;  // OUTPUT
  }
}

TEST_F(PainterTest, LowInputDimsTheLateToggleButKeepsItsPosition) {
  f.p[25] = 1;
  f.p[0] = 1;
  paint(1200);
  EXPECT_GT(panelCount(790, 26, 890, 42, 0x6A6A68), 10);
  EXPECT_EQ(panelCount(790, 26, 890, 42, 0xDCDEE2, 2), 0);
  // Position 0 (on): the upper dot is lit, the labels are not.
  EXPECT_TRUE(near(at(838 + 13, 358 * 1200 / 2430.0 + 61), 0xFFD98A, 8));
  EXPECT_EQ(panelCount(862, 54, 900, 68, 0xFFD98A, 8), 0);
}

TEST_F(PainterTest, InputKnobPointerAngle) {
  f.p[17] = 100;
  paint(1200);
  const double th = (300 * std::log(100.0) / std::log(5000.0) - 150) * PI / 180;
  EXPECT_NEAR(th * 180 / PI, 12.2, 0.05);
  const double top = 358 * 1200 / 2430.0;
  const double x = vktgui::KN_X[0];
  EXPECT_TRUE(near(at(x + 14 * std::sin(th), top + vktgui::KN_Y - 14 * std::cos(th)), 0xF2F2EE, 12));
  EXPECT_TRUE(near(at(x - 14 * std::sin(th), top + vktgui::KN_Y + 14 * std::cos(th)), 0x0C0C0C, 12));
}

TEST(PlotRange, FollowsTheCurvesInFiveDecibelSteps) {
  struct Case {
    double mn, mx;
    bool empty;
    double lo, hi, step;
  };
  static const Case CASES[] = {
      {0, 0, true, -25, 15, 5},       {-40.2, 12, false, -45, 15, 5},
      {-30, 30.5, false, -35, 35, 10}, {-3, 2, false, -25, 15, 5},
      {-22, 12, false, -25, 15, 5},    {-22.1, 12.1, false, -30, 20, 5},
  };
  for (const Case& c : CASES) {
    std::vector<double> cur, ref;
    if (!c.empty) {
      cur = {c.mn, 0, 1};
      ref = {-1, c.mx};
    }
    double lo, hi, step;
    vktgui::plotRange(cur, ref, lo, hi, step);
    EXPECT_EQ(lo, c.lo) << c.mn;
    EXPECT_EQ(hi, c.hi) << c.mx;
    EXPECT_EQ(step, c.step) << c.mn;
  }
}

TEST_F(PainterTest, CurvesAreRecomputedOnlyWhenTheirKeyChanges) {
  int calls = 0;
  g.curves = [&](std::vector<double>& cur, std::vector<double>& ref) {
    ++calls;
    cur.assign(120, 1.0);
    ref.assign(120, -1.0);
  };
  paint(1200);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(g.curvePending);
  f.p[15] = 6;  // output level is not part of the curves
  paint(1200);
  EXPECT_EQ(calls, 1);
  f.p[2] = 7;
  // The last computation is dated ahead, so that however slowly this paint runs it still
  // falls within 0.1 s of it: postponed.
  g.curveTime = vktgui::monoNow() + 10;
  paint(1200);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(g.curvePending);
  g.curveTime = vktgui::monoNow() - 0.12;
  paint(1200);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(g.curvePending);
  g.curveTime = vktgui::monoNow() - 0.12;
  g.curveKey.clear();  // a finished background job asks for a fresh pass
  paint(1200);
  EXPECT_EQ(calls, 3);
}

TEST_F(PainterTest, WithoutCurvesThePlotIsEmptyAndNothingIsPending) {
  g.curvePending = true;
  paint(1200);
  EXPECT_FALSE(g.curvePending);
  const double top = 358 * 1200 / 2430.0 + 196;
  EXPECT_EQ(xtest::countNear(frame, 58, static_cast<int>(top + 36), 1182,
                             static_cast<int>(top + 260), 0x4DA3FF, 20),
            0);
}

// First (from the left) or last column in [x0, x1) with ink in rows [y0, y1); frame
// coordinates, -1 when there is none.
int inkColumn(cairo_surface_t* frame, int x0, int x1, int y0, int y1, bool first) {
  int found = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (xtest::diff(pixel(frame, x, y), xtest::hex(0x191B1F)) > 8) {
        if (first) return x;
        found = x;
        break;
      }
  return found;
}

// Lettering that stands close to its neighbour: two centred texts, each found by its outer
// edge and mirrored about its centre, keep a clean column of panel between them at both ends
// of the size range.
TEST_F(PainterTest, NeighbouringTextsKeepApart) {
  struct Case {
    const char* what;
    double left, right;     // centres of the two texts
    double outerL, outerR;  // from outerL to outerR nothing else is printed in their rows
    double y0, y1;          // their rows
  };
  static const Case CASES[] = {
      {"BASS MOD and TAP sub-labels", 56, 168, 0, 240, 134, 148},
      {"TAP and DISTORTION sub-labels", 168, 280, 104, 336, 134, 148},
      {"dial and POT TAPER sub-labels", 500, 622, 445, 690, 134, 148},
      {"POT TAPER and SOFT sub-labels", 622, 726, 550, 785, 134, 148},
      {"LATE sub-label and the input-reference line", 838, 985, 780, 1100, 141, 147},
      {"OVERSAMPLING and POT TAPER titles", 506, 614, 432, 690, 28, 47},
      {"OUTPUT and TUBE MISMATCH titles", 1035, 1135, 980, 1200, 102, 116},
  };
  f.p[13] = 1;  // the longer TAP sub-label
  f.p[16] = 1;
  f.p[18] = 1;  // the longer dial sub-label
  f.p[27] = 1;
  g.inputDb = -12.3;  // the longer reference line
  for (int w : {1200, 2430}) {
    paint(w);
    const double u = w / 1200.0, top = 358 * w / 2430.0;
    for (const Case& c : CASES) {
      const int r0 = static_cast<int>(top + c.y0 * u), r1 = static_cast<int>(top + c.y1 * u);
      const double lx = c.left * u, rx = c.right * u;
      const int l =
          inkColumn(frame, static_cast<int>(c.outerL * u), static_cast<int>(lx), r0, r1, true);
      const int r =
          inkColumn(frame, static_cast<int>(rx), static_cast<int>(c.outerR * u), r0, r1, false);
      ASSERT_GE(l, 0) << c.what;
      ASSERT_GE(r, 0) << c.what;
      const double leftEnd = 2 * lx - l, rightStart = 2 * rx - r;
      EXPECT_GE(rightStart - leftEnd, 1 * u) << c.what << " at " << w;
    }
  }
}

// The dial's title in the face of the section titles, centred over the dial, and bright or
// dimmed with the tube model.
TEST_F(PainterTest, OversamplingTitleOverTheDial) {
  for (int on = 0; on < 2; ++on) {
    f.p[16] = on;
    paint(1200);
    EXPECT_EQ(textMismatch(frame, "OVERSAMPLING", 506, 46, 14, true, on ? 0xDCDEE2 : 0x6A6A68,
                           0x191B1F),
              0)
        << on;
  }
}

// The long sub-labels are set in the face of the others, their spaces kept at the smallest
// size too: the TAP sub-label's ink has its four word gaps.
TEST_F(PainterTest, LongSubLabelsAreNotCondensed) {
  f.p[13] = 1;
  paint(1200);
  EXPECT_EQ(textMismatch(frame, "fx loop + power amp", 168, 144, 12, false, 0x9A9EA6, 0x191B1F),
            0);
  EXPECT_EQ(textMismatch(frame, "volumes, treble, bass", 622, 144, 12, false, 0x9A9EA6,
                         0x191B1F),
            0);
  paint(600);
  const double top = 358 * 600 / 2430.0;
  const int y0 = static_cast<int>(top + 134 * 0.5), y1 = static_cast<int>(top + 148 * 0.5);
  // Between BASS MOD's sub-label, which ends before 52, and DISTORTION's, from 120 on.
  const int x0 = inkColumn(frame, 52, 84, y0, y1, true);
  const int x1 = inkColumn(frame, 84, 118, y0, y1, false);
  ASSERT_GE(x0, 0);
  int gaps = 0;
  bool inGap = false;
  for (int x = x0; x <= x1; ++x) {
    const bool empty = inkColumn(frame, x, x + 1, y0, y1, true) < 0;
    if (empty && !inGap) ++gaps;
    inGap = empty;
  }
  EXPECT_GE(gaps, 4);
}

// The dial's sub-label has room for its descenders above the valve band.
TEST_F(PainterTest, DialSubLabelDescendersClearTheValveBand) {
  f.p[16] = 1;
  for (int w : {1200, 2430}) {
    paint(w);
    const double u = w / 1200.0, top = 358 * w / 2430.0;
    const int x0 = static_cast<int>(463 * u), x1 = static_cast<int>(549 * u);
    const int band = static_cast<int>(std::floor(top + 150 * u));
    int l, t, r, b;
    ASSERT_TRUE(xtest::inkBox(frame, x0, static_cast<int>(top + 130 * u), x1, band, 0x191B1F, 8, l,
                              t, r, b));
    // "y" reaches below the other letters, and a clean row is left above the band.
    EXPECT_GT(b, static_cast<int>(top + 144 * u) + 1) << w;
    EXPECT_LT(b, band - 1) << w;
  }
}

// A lit pull-switch box spans its label with 8 pixels to spare at the sides and 7 above and
// below, outlined; it may reach over the top of the knob's label below it. Photograph pixels
// at full width.
TEST_F(PainterTest, LitPullBoxesSpanTheirLabels) {
  struct Case {
    int param;
    double on;
    double x, y, w, h;
  };
  static const Case CASES[] = {{10, 1, 1101, 48, 87, 13},
                               {9, 1, 1278, 47, 88, 14},
                               {11, 1, 1455, 48, 86, 13},
                               {1, 0, 401, 46, 57, 12}};
  for (const Case& c : CASES) {
    f.p[9] = f.p[10] = f.p[11] = 0;
    f.p[1] = 1;
    f.p[c.param] = c.on;
    paint(2430);
    const double l = c.x - 8, t = c.y - 7, r = c.x + c.w + 8, b = c.y + c.h + 7;
    // Fill just inside the corners, beside the text.
    for (double y : {t + 1.5, b - 1.5}) {
      EXPECT_TRUE(near(at(l + 1.5, y), 0x8C1A10, 4)) << c.x << "," << y;
      EXPECT_TRUE(near(at(r - 1.5, y), 0x8C1A10, 4)) << c.x << "," << y;
    }
    // The outline, 1.5 wide and centred on the edges, covers three quarters of the pixel just
    // inside each edge, the fill the rest.
    const unsigned edge = 0xE38D82;
    EXPECT_TRUE(near(at(l, t + 3), edge, 6)) << c.x;
    EXPECT_TRUE(near(at(r - 0.5, t + 3), edge, 6)) << c.x;
    EXPECT_TRUE(near(at(c.x + 2, t), edge, 6)) << c.x;
    EXPECT_TRUE(near(at(c.x + 2, b - 0.5), edge, 6)) << c.x;
    // Nothing of it two pixels further out.
    for (unsigned colour : {0x8C1A10u, 0xFFB3A8u}) {
      EXPECT_FALSE(near(at(l - 2, c.y + c.h / 2), colour, 12)) << c.x;
      EXPECT_FALSE(near(at(r + 2, c.y + c.h / 2), colour, 12)) << c.x;
      EXPECT_FALSE(near(at(c.x + 2, t - 2), colour, 12)) << c.x;
      EXPECT_FALSE(near(at(c.x + 2, b + 2), colour, 12)) << c.x;
    }
  }
}

// The bar from the channel lamp meets the PULL ON label at its middle.
TEST_F(PainterTest, LeaderBarRunsToThePullOnLabel) {
  f.p[1] = 1;  // Preamp 2: no lamp glowing over the bar's left end, no box at its right end
  paint(2430);
  for (double x : {336.0, 364.0, 392.0}) EXPECT_TRUE(near(at(x, 52), 0xD3D2CC, 4)) << x;
}

// The level grid of the plot, relative to 1 kHz, always has its 0 dB line, also with 10 dB
// steps from a range that starts at an odd multiple of 5.
TEST_F(PainterTest, LevelGridHasItsZeroLine) {
  g.curves = [](std::vector<double>& cur, std::vector<double>& ref) {
    cur.assign(120, 28.0);
    cur[0] = -30;
    ref.assign(120, 28.0);
  };
  paint(1200);
  // lo -35, hi 35, 10 dB steps: y = 260 - (v + 35) * 224 / 70 in the plot. A one-unit line
  // off the pixel grid spreads over two rows, so its ink is summed over the rows around it:
  // the red excess over the plot background of one full row of the line's colour.
  const double top = 358 * 1200 / 2430.0 + 196;
  auto inkAt = [&](double v) {
    const int y = static_cast<int>(std::floor(top + 260 - (v + 35) * 224 / 70));
    int sum = 0;
    for (int r = y - 1; r <= y + 1; ++r) sum += pixel(frame, 700, r).r - 0x14;
    return sum;
  };
  EXPECT_NEAR(inkAt(0), 0x5A - 0x14, 12);
  for (double v : {-30.0, -20.0, -10.0, 10.0, 20.0, 30.0})
    EXPECT_NEAR(inkAt(v), 0x2A - 0x14, 6) << v;
  for (double v : {-25.0, -15.0, -5.0, 5.0, 15.0, 25.0}) EXPECT_LT(inkAt(v), 3) << v;
}

// With VKT_EDITOR_SNAPSHOT=dir the painted panel is written there as PNG for a visual check.
TEST_F(PainterTest, Snapshot) {
  const char* dir = std::getenv("VKT_EDITOR_SNAPSHOT");
  if (dir == nullptr) GTEST_SKIP() << "set VKT_EDITOR_SNAPSHOT to a folder to write PNGs";
  g.photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  g.curves = [](std::vector<double>& cur, std::vector<double>& ref) {
    cur.resize(120);
    ref.resize(120);
    for (int k = 0; k < 120; ++k) {
      const double x = k / 119.0;
      cur[k] = -18 * std::exp(-x * 9) + 6 * std::sin(x * 7) - 4 * x;
      ref[k] = -14 * std::exp(-x * 7) + 3 * std::sin(x * 6) - 2 * x;
    }
  };
  g.status = [] { return std::string("CPU 4 % of one core \xC2\xB7 2x oversampling"); };
  // Every pull switch lit, to show their boxes beside the labels.
  f.p[9] = f.p[10] = f.p[11] = 1;
  f.p[1] = 0;
  f.p[16] = 1;
  f.p[13] = 1;
  f.p[25] = 1;
  g.inputDb = -12.3;
  g.hoverKnob = 3;
  const double meters[5] = {0.2, 0.5, 0.8, 1.1, 2.5};
  for (int j = 0; j < 5; ++j) g.meter[j] = meters[j];
  for (int w : {600, 1200, 2600}) {
    paint(w);
    const std::string path = std::string(dir) + "/editor_" + std::to_string(w) + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(frame, path.c_str()), CAIRO_STATUS_SUCCESS);
    // Close-ups of the lettering: the label row of the photograph and the control strip, each
    // in two halves, doubled below 1200 pixels.
    const double sc = w / 2430.0, u = w / 1200.0, k = w < 1200 ? 2 : 1, W = w;
    const struct {
      const char* name;
      double x0, y0, x1, y1;
    } CLOSE[] = {{"labels_left", 0, 30 * sc, W / 2, 100 * sc},
                 {"labels_right", W / 2, 30 * sc, W, 100 * sc},
                 {"strip_left", 0, 358 * sc, W / 2, 358 * sc + 200 * u},
                 {"strip_right", W / 2, 358 * sc, W, 358 * sc + 200 * u}};
    for (const auto& c : CLOSE) {
      const int cw = static_cast<int>(k * (c.x1 - c.x0)), ch = static_cast<int>(k * (c.y1 - c.y0));
      cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cw, ch);
      cairo_t* cr = cairo_create(crop);
      cairo_scale(cr, k, k);
      cairo_set_source_surface(cr, frame, -c.x0, -c.y0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_paint(cr);
      cairo_destroy(cr);
      const std::string cp = std::string(dir) + "/" + c.name + "_" + std::to_string(w) + ".png";
      EXPECT_EQ(cairo_surface_write_to_png(crop, cp.c_str()), CAIRO_STATUS_SUCCESS);
      cairo_surface_destroy(crop);
    }
  }
}

}  // namespace

namespace {

// Every byte of the two image surfaces' pixels, the unused byte of RGB24 aside.
int pixelsDiffering(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return -1;
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t va = reinterpret_cast<const std::uint32_t*>(da + y * sa)[x];
      const std::uint32_t vb = reinterpret_cast<const std::uint32_t*>(db + y * sb)[x];
      if ((va & 0xFFFFFF) != (vb & 0xFFFFFF)) ++n;
    }
  return n;
}

// A change of what the editor shows, made to the editor and its parameters.
struct Change {
  const char* what;
  std::function<void(Gui&, xtest::FakeParams&)> apply;
};

std::vector<Change> changes() {
  std::vector<Change> c;
  auto param = [&](const char* what, int id, double v) {
    c.push_back({what, [id, v](Gui&, xtest::FakeParams& f) { f.p[id] = v; }});
  };
  // A switch to its other position.
  auto flip = [&](const char* what, int id) {
    c.push_back({what, [id](Gui&, xtest::FakeParams& f) { f.p[id] = f.p[id] > 0.5 ? 0 : 1; }});
  };
  c.push_back({"meters", [](Gui& g, xtest::FakeParams&) {
                 const double m[5] = {0.3, 0.8, 1.2, 2.5, 0.1};
                 for (int j = 0; j < 5; ++j) g.meter[j] = m[j];
               }});
  c.push_back({"one meter a little", [](Gui& g, xtest::FakeParams&) { g.meter[2] = 1.19; }});
  c.push_back({"status text", [](Gui& g, xtest::FakeParams&) {
                 g.status = [] { return std::string("CPU 17 % of one core \xC2\xB7 4x"); };
               }});
  c.push_back({"shorter status text", [](Gui& g, xtest::FakeParams&) {
                 g.status = [] { return std::string("CPU 3 %"); };
               }});
  c.push_back({"input peak", [](Gui& g, xtest::FakeParams&) { g.inputDb = -12.34; }});
  param("fixed input reference", 30, 1);
  param("input level", 17, 5000);
  param("output level", 15, -12.5);
  param("tube mismatch", 26, 3.3);
  param("distortion off", 16, 0);
  param("signal tap at the preamp", 13, 0);
  param("channel 2", 1, 1);
  param("low input", 0, 1);
  flip("treble boost", 10);
  flip("middle boost", 9);
  flip("bass boost", 11);
  for (int j = 0; j < 9; ++j)
    param("photographed knob", vktgui::idOf(vktgui::KPARAM[j]), 1.3 + 0.9 * j);
  c.push_back({"hover on a photographed knob", [](Gui& g, xtest::FakeParams&) {
                 g.hoverKnob = 4;
                 g.hot = true;
               }});
  c.push_back({"drag of a lower knob", [](Gui& g, xtest::FakeParams&) {
                 g.hoverKnob = -1;
                 g.dragKnob = 10;
               }});
  c.push_back({"hover on the tank bar", [](Gui& g, xtest::FakeParams&) {
                 g.dragKnob = -1;
                 g.hoverKnob = 12;
               }});
  flip("bass mod", 12);
  flip("speaker off", 23);
  flip("soft", 24);
  flip("late", 25);
  param("oversampling 1x", 18, 0);
  param("oversampling 2x", 18, 1);
  flip("eco", 27);
  param("taper log 10", 14, 1);
  param("taper linear", 14, 2);
  param("valve V101", 20, 2);
  param("valve V102", 21, 4);
  param("reverb tank", 29, 6.5);
  param("tap back at the amp", 13, 1);
  param("distortion back on", 16, 1);
  c.push_back({"curves", [](Gui& g, xtest::FakeParams&) {
                 g.curveCur.assign(120, 0);
                 g.curveRef.assign(120, 0);
                 for (int k = 0; k < 120; ++k) {
                   g.curveCur[k] = 8 * std::sin(k / 15.0) - 3;
                   g.curveRef[k] = -6 * std::cos(k / 20.0);
                 }
               }});
  c.push_back({"curves moved at one frequency", [](Gui& g, xtest::FakeParams&) {
                 g.curveCur[60] += 1.5;
               }});
  c.push_back({"curves in a wider range", [](Gui& g, xtest::FakeParams&) {
                 g.curveCur[40] = 31;
                 g.curveRef[100] = -37;
               }});
  flip("speaker back on", 23);
  c.push_back({"no status", [](Gui& g, xtest::FakeParams&) { g.status = nullptr; }});
  return c;
}

// An editor frame kept and repainted in parts after each change against a whole frame of the
// same state: every byte agrees, and what was painted anew is a small part of the window
// unless the change reaches across it. With the plot painted on its own thread, the frame is
// compared once the thread has finished and a repaint has taken its picture.
TEST(PartialRepaint, EqualsAWholeFrameAfterEveryChange) {
  cairo_surface_t* photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  for (int w : {1200, 2430, 600, -2430, -1200}) {
    const bool away = w < 0;
    w = std::abs(w);
    Gui g;
    xtest::FakeParams f;
    f.attach(g);
    g.plotAway = away;
    // With the plot away the whole frame comes from a second editor in the same state, which
    // paints everything in place: one of g's own would put its plot in place as well.
    Gui o;
    f.attach(o);
    o.photo = cairo_surface_reference(photo);
    o.w = w;
    g.photo = cairo_surface_reference(photo);
    g.w = w;
    g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
    o.h = g.h;
    cairo_surface_t* kept = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cairo_surface_t* before = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.w, g.h);
    cairo_t* kc = cairo_create(kept);
    g.paintFrame(kc, true);
    // Nothing changed: nothing is painted.
    EXPECT_TRUE(g.paintFrame(kc, false).empty()) << w;
    for (const Change& c : changes()) {
      cairo_t* bc = cairo_create(before);
      cairo_set_source_surface(bc, kept, 0, 0);
      cairo_set_operator(bc, CAIRO_OPERATOR_SOURCE);
      cairo_paint(bc);
      cairo_destroy(bc);
      c.apply(g, f);
      std::vector<vktgui::PixBox> boxes = g.paintFrame(kc, false);
      bool taken = false;
      while (vktgui::plotOutstanding(g)) {
        vktgui::plotIdle(g);
        const std::vector<vktgui::PixBox> more = g.paintFrame(kc, false);
        boxes.insert(boxes.end(), more.begin(), more.end());
        taken = g.plotPic != nullptr;
      }
      if (away && std::string(c.what).rfind("curves", 0) == 0) {
        EXPECT_TRUE(taken) << c.what << " at " << w;
      }
      cairo_t* wc = cairo_create(whole);
      if (away) {
        for (int j = 0; j < 5; ++j) o.meter[j] = g.meter[j];
        o.status = g.status;
        o.inputDb = g.inputDb;
        o.hoverKnob = g.hoverKnob;
        o.hot = g.hot;
        o.dragKnob = g.dragKnob;
        o.curveCur = g.curveCur;
        o.curveRef = g.curveRef;
        o.drawTo(wc);
      } else {
        g.drawTo(wc);
      }
      cairo_destroy(wc);
      EXPECT_EQ(pixelsDiffering(kept, whole), 0) << c.what << " at " << w;
      EXPECT_GT(pixelsDiffering(kept, before), 0) << c.what << " shows nothing at " << w;
      double area = 0;
      for (const vktgui::PixBox& b : boxes) area += (b.x1 - b.x0) * double(b.y1 - b.y0);
      const bool wide = std::string(c.what).find("curves") != std::string::npos ||
                        std::string(c.what).find("distortion") != std::string::npos ||
                        std::string(c.what).find("tap") != std::string::npos ||
                        std::string(c.what).find("speaker") != std::string::npos ||
                        std::string(c.what).find("channel") != std::string::npos ||
                        std::string(c.what).find("low input") != std::string::npos;
      // Where the plot thread's picture differs from the one before is all that is painted.
      if (away && std::string(c.what) == "curves moved at one frequency") {
        EXPECT_LT(area, 0.02 * g.w * g.h) << w;
      }
      // At the smallest size the lettering stands close enough to join most boxes.
      if (w >= 1200) {
        EXPECT_LT(area, (wide ? 0.6 : 0.1) * g.w * g.h) << c.what << " at " << w;
      }
    }
    cairo_destroy(kc);
    cairo_surface_destroy(kept);
    cairo_surface_destroy(before);
    cairo_surface_destroy(whole);
  }
  cairo_surface_destroy(photo);
}

}  // namespace
