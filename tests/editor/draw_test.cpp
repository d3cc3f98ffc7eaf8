// The drawing helpers, checked on the pixels they produce: colour bytes, ink-aligned text,
// rounded-rectangle corners, and the toggles' lit dots, lever and label colours.
#include "editor/draw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/editor/font_cleanup.h"
#include "tests/editor/pixels.h"

namespace {

using xtest::near;
using xtest::pixel;

struct Canvas {
  cairo_surface_t* s;
  cairo_t* cr;
  Canvas(int w, int h, unsigned bg = 0x000000) {
    s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cr = cairo_create(s);
    qmw::rgb(cr, bg);
    cairo_paint(cr);
  }
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
};

TEST(Draw, RgbTakesTheThreeBytesInOrder) {
  Canvas c(4, 4);
  qmw::rgb(c.cr, 0x12A4F0);
  cairo_paint(c.cr);
  const xtest::Rgb p = pixel(c.s, 1, 1);
  EXPECT_EQ(p.r, 0x12);
  EXPECT_EQ(p.g, 0xA4);
  EXPECT_EQ(p.b, 0xF0);
}

TEST(Draw, TextAlignmentPlacesTheInk) {
  struct Case {
    const char* text;
    int align;
    bool bold;
  };
  static const Case CASES[] = {
      {"PLUGIN VERSION 3.51", 2, false}, {"W", 2, true}, {"il", 2, false},
      {"CPU 3 % of one core", 0, false}, {"Jy", 0, true}, {"OVERSAMPLING", 1, true},
      {"1x", 1, false},
  };
  for (const Case& k : CASES) {
    Canvas c(1200, 40);
    qmw::rgb(c.cr, 0xFFFFFF);
    const double x = k.align == 2 ? 1184 : (k.align == 1 ? 600 : 16);
    qmw::text(c.cr, k.text, x, 28, 12, k.bold, k.align);
    int l, t, r, b;
    ASSERT_TRUE(xtest::inkBox(c.s, 0, 0, 1200, 40, 0x000000, 40, l, t, r, b)) << k.text;
    // Pixel columns are [i, i + 1): ink ending exactly at x lights column x - 1 last.
    const double expected = k.align == 2 ? r + 1 : (k.align == 0 ? l : (l + r + 1) / 2.0);
    EXPECT_NEAR(expected, x, 1) << k.text;
    // The baseline: no glyph without a descender reaches below it.
    if (k.text[0] != 'J') {
      EXPECT_LE(b, 28) << k.text;
    }
  }
}

TEST(Draw, RoundedRectangleCutsItsCorners) {
  Canvas c(130, 80);
  qmw::rrect(c.cr, 10, 10, 100, 50, 10);
  qmw::rgb(c.cr, 0xFFFFFF);
  cairo_fill(c.cr);
  struct Probe {
    int x, y;
    bool filled;
  };
  // Corner pixels lie outside the quarter circles, edge midpoints and the centre inside.
  static const Probe PROBES[] = {
      {10, 10, false}, {12, 12, false}, {108, 58, false}, {108, 11, false}, {11, 58, false},
      {60, 10, true},  {10, 35, true},  {109, 35, true},  {60, 59, true},   {60, 35, true},
      {16, 16, true},  {9, 35, false},  {60, 60, false},
  };
  for (const Probe& p : PROBES)
    EXPECT_EQ(near(pixel(c.s, p.x, p.y), 0xFFFFFF, 60), p.filled) << p.x << "," << p.y;
}

// Brightness 0..255 of a pixel.
int lum(xtest::Rgb p) { return (p.r + p.g + p.b) / 3; }

TEST(Draw, TwoPositionToggleShowsItsPosition) {
  static const char* const LABELS[2] = {"ON", "OFF"};
  for (int pos = 0; pos < 2; ++pos) {
    Canvas c(200, 160, 0x191B1F);
    qmw::toggle(c.cr, 80, 0, pos, 2, "SOFT", LABELS, "mod: C3 off", false);
    const int lit = pos == 0 ? 61 : 115, unlit = pos == 0 ? 115 : 61;
    EXPECT_TRUE(near(pixel(c.s, 93, lit), 0xFFD98A, 8)) << pos;
    EXPECT_TRUE(near(pixel(c.s, 93, unlit), 0x50535A, 8)) << pos;
    // The ball at the lever tip is bright metal; the other end shows the dark plate.
    const int tip = pos == 0 ? 57 : 119, away = pos == 0 ? 119 : 57;
    EXPECT_GT(lum(pixel(c.s, 80, tip)), 150) << pos;
    EXPECT_LT(lum(pixel(c.s, 80, away)), 80) << pos;
    // Current label lit, the other in the quiet colour.
    const int curTop = pos == 0 ? 52 : 106, othTop = pos == 0 ? 106 : 52;
    EXPECT_GT(xtest::countNear(c.s, 104, curTop, 160, curTop + 16, 0xFFD98A, 10), 10) << pos;
    EXPECT_EQ(xtest::countNear(c.s, 104, curTop, 160, curTop + 16, 0x8D919A, 10), 0) << pos;
    EXPECT_GT(xtest::countNear(c.s, 104, othTop, 160, othTop + 16, 0x8D919A, 10), 10) << pos;
  }
}

TEST(Draw, CurrentLabelIsBold) {
  static const char* const LABELS[2] = {"OFF", "OFF"};
  Canvas c(200, 160, 0x191B1F);
  qmw::toggle(c.cr, 80, 0, 1, 2, "X", LABELS, nullptr, false);
  int l0, t0, r0, b0, l1, t1, r1, b1;
  ASSERT_TRUE(xtest::inkBox(c.s, 104, 52, 200, 70, 0x191B1F, 30, l0, t0, r0, b0));
  ASSERT_TRUE(xtest::inkBox(c.s, 104, 106, 200, 124, 0x191B1F, 30, l1, t1, r1, b1));
  // Both start at x + 24; the bold one is wider.
  EXPECT_NEAR(l0, 104, 1);
  EXPECT_NEAR(l1, 104, 1);
  EXPECT_GT(r1 - l1, r0 - l0);
}

TEST(Draw, DimToggleGreysItsTexts) {
  static const char* const LABELS[2] = {"ON", "OFF"};
  Canvas c(200, 160, 0x191B1F);
  qmw::toggle(c.cr, 80, 0, 0, 2, "LATE", LABELS, "mod: 2.2 M pad", true);
  EXPECT_EQ(xtest::countNear(c.s, 104, 52, 160, 126, 0xFFD98A, 10), 0);
  EXPECT_GT(xtest::countNear(c.s, 104, 52, 160, 70, 0x5A5A58, 6), 10);
  EXPECT_GT(xtest::countNear(c.s, 20, 26, 140, 42, 0x6A6A68, 6), 10);
  EXPECT_GT(xtest::countNear(c.s, 20, 132, 140, 148, 0x5A5A58, 6), 10);
  // The position itself still shows.
  EXPECT_TRUE(near(pixel(c.s, 93, 61), 0xFFD98A, 8));
}

TEST(Draw, ThreePositionToggleCentreHasNoLever) {
  static const char* const LABELS[3] = {"LOG 15 %", "LOG 10 %", "LINEAR"};
  struct Case {
    int pos;
    int dotY;
  };
  static const Case CASES[] = {{0, 61}, {1, 88}, {2, 115}};
  for (const Case& k : CASES) {
    Canvas c(760, 160, 0x191B1F);
    qmw::toggle(c.cr, 0, 0, k.pos, 3, nullptr, LABELS, nullptr, true);
    for (int y : {61, 88, 115})
      EXPECT_TRUE(near(pixel(c.s, 627, y), y == k.dotY ? 0xFFD98A : 0x50535A, 8))
          << k.pos << " " << y;
    // Never dimmed: the title is bright whatever the caller says.
    EXPECT_GT(xtest::countNear(c.s, 560, 26, 670, 42, 0xDCDEE2, 6), 10);
    const bool upLever = lum(pixel(c.s, 614, 57)) > 150;
    const bool downLever = lum(pixel(c.s, 614, 119)) > 150;
    EXPECT_EQ(upLever, k.pos == 0) << k.pos;
    EXPECT_EQ(downLever, k.pos == 2) << k.pos;
    // The centre disc (position 1) covers the dark bushing beside the shaft with bright metal.
    EXPECT_EQ(lum(pixel(c.s, 609, 88)) > 100, k.pos == 1) << k.pos;
  }
}

}  // namespace
