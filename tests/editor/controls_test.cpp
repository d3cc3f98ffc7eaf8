// The control map: hit areas of knobs and switches at two window widths, knob positions and
// their parameter values, and the switch actions of the toggles, taper switch and dial.
#include <gtest/gtest.h>

#include <cmath>

#include "editor/gui.h"
#include "tests/editor/fake_params.h"

namespace {

using vktgui::Gui;

const double PI = 3.14159265358979323846;

// Attaches the fake parameters to the Gui and sets the width to 2430, where sx is the identity. lx
// scales lower-panel units by w/1200, and ly adds 358 scaled photograph pixels before them. At w =
// 1200, ly(0) is about 176.8.
struct ControlsTest : ::testing::Test {
  Gui g;
  xtest::FakeParams f;
  void SetUp() override {
    f.attach(g);
    g.w = 2430;
  }
  // Window pixels of a point in photograph pixels and in lower-panel units.
  double sx(double px) const { return px * g.w / 2430.0; }
  double lx(double ux) const { return ux * g.w / 1200.0; }
  double ly(double uy) const { return 358 * g.w / 2430.0 + uy * g.w / 1200.0; }
};

// The hit radius is sqrt(1.1) times R. Each knob is probed at four angles just inside (0.999) and
// just outside (1.001) that edge, at three widths including the uneven 777.
TEST_F(ControlsTest, PhotographKnobsAreHitInsideTheirEnlargedRings) {
  for (int width : {2430, 1200, 777}) {
    g.w = width;
    for (int i = 0; i < 9; ++i) {
      const vktgui::KnobGeo& k = vktgui::KG[i];
      const double edge = std::sqrt(1.1) * k.R;
      EXPECT_EQ(g.hitKnob(sx(k.cx), sx(k.cy)), i) << width;
      for (double a : {0.0, 1.3, 2.9, 4.4}) {
        EXPECT_EQ(g.hitKnob(sx(k.cx + 0.999 * edge * std::cos(a)),
                            sx(k.cy + 0.999 * edge * std::sin(a))),
                  i)
            << width << " knob " << i;
        EXPECT_EQ(g.hitKnob(sx(k.cx + 1.001 * edge * std::cos(a)),
                            sx(k.cy + 1.001 * edge * std::sin(a))),
                  -1)
            << width << " knob " << i;
      }
    }
  }
}

TEST_F(ControlsTest, LowerKnobsAndTankBox) {
  struct Case {
    double ux, uy;
    int knob;
  };
  // Knobs 9 to 11 are circles of radius about 32 units: 31.9 hits and 32.1 misses. On the
  // diagonal, 22.6 per axis is 31.96 away and hits, while 22.7 is 32.10 away and misses. Knob 12
  // is a box spanning ux 630..708 and uy 155..191. ux 985 lies between knobs 9 and 10.
  static const Case CASES[] = {
      {935, 72, 9},        {935 + 31.9, 72, 9},   {935, 72 - 32.1, -1},
      {1035, 72, 10},      {1035 - 31.9, 72, 10}, {1035, 72 + 32.1, -1},
      {1135, 72 + 31.9, 11}, {1135 + 22.7, 72 + 22.7, -1}, {1135 - 22.6, 72 - 22.6, 11},
      {630, 155, 12},      {708, 191, 12},        {669, 173, 12},
      {629.9, 173, -1},    {669, 191.1, -1},      {985, 72, -1},
  };
  for (int width : {1200, 2430}) {
    g.w = width;
    for (const Case& c : CASES)
      EXPECT_EQ(g.hitKnob(lx(c.ux), ly(c.uy)), c.knob) << width << " " << c.ux << "," << c.uy;
  }
}

// Where the taper switch's box meets the SOFT toggle's (ux 694..702), the toggle, tested first,
// takes the click.
TEST_F(ControlsTest, SwitchAreas) {
  struct Case {
    double ux, uy;
    int id, sub;
  };
  // Switch 12 returns sub 0 above uy 88 and sub 1 from there down, at 87.9 against 88. Misses
  // return id -1 with sub -1, and the dial's exact centre gives sub -1.
  static const Case CASES[] = {
      {24, 26, 12, 0},   {112, 148, 12, 1}, {56, 87.9, 12, 0}, {56, 88, 12, 1},
      {168, 40, 13, 0},  {280, 140, 16, 1}, {448, 100, 23, 1}, {693, 30, 14, 0},
      {894, 120, 25, 1}, {600, 40, 14, 0},  {693.9, 100, 14, 1}, {694, 100, 24, 1},
      {702, 30, 24, 0},  {782, 148, 24, 1}, {782.1, 100, -1, -1}, {120, 60, -1, -1},
      {135, 60, -1, -1}, {56, 25.9, -1, -1}, {56, 148.1, -1, -1}, {506, 94, 18, -1},
      {1000, 60, -1, -1},
  };
  g.w = 1200;
  for (const Case& c : CASES) {
    // Seeded with 7 so every case, misses included, shows that hitSwitch writes sub.
    int sub = 7;
    EXPECT_EQ(g.hitSwitch(lx(c.ux), ly(c.uy), sub), c.id) << c.ux << "," << c.uy;
    EXPECT_EQ(sub, c.sub) << c.ux << "," << c.uy;
  }
}

TEST_F(ControlsTest, DialPositionsByAngle) {
  g.w = 1800;
  for (int j = 0; j < 4; ++j) {
    // j = 0..3 gives -60, -20, 20 and 60 degrees, measured clockwise from straight up about the
    // dial centre (506, 94). Points falling outside the box 454..558 by 32..154 are skipped. For r
    // = 50 and j = 0 the point is (462.7, 69).
    const double a = (40 * j - 60) * PI / 180;
    for (double r : {21.0, 35.0, 50.0}) {
      int sub = -5;
      const double ux = 506 + r * std::sin(a), uy = 94 - r * std::cos(a);
      if (ux < 454 || ux > 558 || uy < 32 || uy > 154) continue;
      EXPECT_EQ(g.hitSwitch(lx(ux), ly(uy), sub), 18);
      EXPECT_EQ(sub, j) << r;
    }
  }
  // Below the dial the angle runs past the end positions and is clamped to them.
  int sub = -5;
  // From the centre this point is 26 left and 46 down, about -150 degrees.
  EXPECT_EQ(g.hitSwitch(lx(480), ly(140), sub), 18);
  EXPECT_EQ(sub, 0);
  EXPECT_EQ(g.hitSwitch(lx(530), ly(140), sub), 18);
  EXPECT_EQ(sub, 3);
}

TEST_F(ControlsTest, InputKnobIsLogarithmicInWholeMillivolts) {
  struct Case {
    double mv;
    double step;
    double expect;
  };
  // The knob value is 10 ln(mv) / ln 5000, so 100 mV sits at 5.407. Adding 0.2 gives 5000^0.5607,
  // about 118.6, which becomes 119. Subtracting 0.2 gives about 84.35, which becomes 84. The ends
  // 1 and 5000 hold.
  static const Case CASES[] = {
      {100, 0.2, 119}, {5000, 0.2, 5000}, {1, -0.2, 1}, {100, -0.2, 84}, {119, -0.2, 100},
  };
  for (const Case& c : CASES) {
    f.p[17] = c.mv;
    EXPECT_NEAR(g.knobVal(9), 10 * std::log(c.mv) / std::log(5000.0), 1e-12);
    g.setKnob(9, g.knobVal(9) + c.step);
    EXPECT_EQ(f.p[17], c.expect) << c.mv;
  }
}

TEST_F(ControlsTest, KnobPositionsBecomeParameterSteps) {
  struct Case {
    int knob;
    double v;
    int param;
    double value;
  };
  // Knob 10 maps 0..10 onto -36..24 at 6 per unit, kept to half steps: 6.3 gives 1.8 and lands on
  // 2.0, while 6.04 gives 0.24 and lands on 0. Knob 0 keeps tenths, knobs 3 and 8 clamp, and knob
  // 9 at 5.4069 gives 100.
  static const Case CASES[] = {
      {0, 3.14159, 2, 3.1},  {3, 10.7, 8, 10},   {8, -2, 28, 0},     {7, 4.96, 19, 5},
      {10, 6.3, 15, 2.0},    {10, 6.04, 15, 0.0}, {10, 6.05, 15, 0.5}, {10, 0, 15, -36},
      {10, 10, 15, 24},      {11, 8.04, 26, 8},  {12, 2.25, 29, 2.3}, {9, 0, 17, 1},
      {9, 10, 17, 5000},     {9, 5.406910566064481, 17, 100},
  };
  for (const Case& c : CASES) {
    g.setKnob(c.knob, c.v);
    EXPECT_NEAR(f.p[c.param], c.value, 1e-12) << c.knob << " " << c.v;
  }
  // The reverse mapping: param 15 at 0 puts knob 10 at 6.
  f.p[15] = 0;
  EXPECT_DOUBLE_EQ(g.knobVal(10), 6);
  f.p[26] = 8;
  EXPECT_DOUBLE_EQ(g.knobVal(11), 8);
}

TEST_F(ControlsTest, SwitchActions) {
  struct Case {
    int id;
    double before;
    int a;
    double after;
  };
  // Toggles flip on action 0, with 0.4 read as off. In these cases -1 sets 1 and 1 sets 0. Switch
  // 14 takes positions 0..2: action 0 cycles 0, 1, 2, 0, and ±1 steps but stops at the ends.
  static const Case CASES[] = {
      {12, 0, 0, 1},  {12, 1, 0, 0}, {13, 0.4, 0, 1}, {16, 1, -1, 1}, {23, 0, -1, 1},
      {24, 1, 1, 0},  {25, 0, 1, 0}, {14, 0, -1, 0},  {14, 2, 1, 2},  {14, 2, 0, 0},
      {14, 0, 0, 1},  {14, 1, 1, 2}, {14, 1, -1, 0},
  };
  for (const Case& c : CASES) {
    f.p[c.id] = c.before;
    g.moveSwitch(c.id, c.a);
    EXPECT_EQ(f.p[c.id], c.after) << c.id << " " << c.before << " " << c.a;
  }
}

TEST_F(ControlsTest, OversamplingDialMovesThroughFourPositions) {
  struct Case {
    double os, eco;
    int a;
    double os2, eco2;
  };
  // The four (os, eco) positions run in the order (0,0), (1,1), (1,0), (2,0). Action 0 advances
  // and wraps, ±1 steps and clamps, and 100 + k jumps to position k, so 103 gives (2,0).
  static const Case CASES[] = {
      {2, 0, 0, 0, 0},   {0, 0, 0, 1, 1},   {0, 0, -1, 0, 0},  {1, 1, 1, 1, 0},
      {1, 0, 1, 2, 0},   {2, 0, 1, 2, 0},   {1, 0, -1, 1, 1},  {0, 1, 103, 2, 0},
      {2, 1, 100, 0, 0}, {1, 1, 0, 1, 0},   {0, 0, 102, 1, 0},
  };
  for (const Case& c : CASES) {
    f.p[18] = c.os;
    f.p[27] = c.eco;
    g.moveSwitch(18, c.a);
    EXPECT_EQ(f.p[18], c.os2) << c.os << "," << c.eco << " a " << c.a;
    EXPECT_EQ(f.p[27], c.eco2) << c.os << "," << c.eco << " a " << c.a;
  }
}

}  // namespace
