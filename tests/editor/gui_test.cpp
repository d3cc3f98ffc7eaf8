// The repaint signature: what it quantises (parameters at four digits, meters as bar lengths),
// the pending-curve tick, the status text, and the bounded length of its formatted part.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "editor/gui.h"
#include "tests/editor/fake_params.h"

namespace {

using vktgui::Gui;

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string p;
  while (std::getline(in, p, '|')) out.push_back(p);
  return out;
}

struct SignatureTest : ::testing::Test {
  Gui g;
  xtest::FakeParams f;
  void SetUp() override {
    f.attach(g);
    g.w = 1200;
  }
};

TEST_F(SignatureTest, MetersAppearAsBarLengths) {
  struct Case {
    double m;
    int bar;
  };
  // 74 log10(1 + 4.5 m): 54.79 at m = 1; capped at 74 from m = 2 on; nothing below 0.
  static const Case CASES[] = {{0, 0}, {1, 55}, {2, 74}, {3, 74}, {-0.5, 0}, {0.7, 46},
                               {1e9, 74}};
  for (const Case& c : CASES) {
    for (double& m : g.meter) m = c.m;
    const std::vector<std::string> p = fields(g.signature());
    ASSERT_GE(p.size(), 37u);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(p[32 + j], std::to_string(c.bar)) << c.m;
  }
}

TEST_F(SignatureTest, ParametersCountToFourSignificantDigits) {
  f.p[2] = 5.0001;
  const std::string a = g.signature();
  f.p[2] = 5.0002;
  EXPECT_EQ(g.signature(), a);
  f.p[2] = 5.002;
  EXPECT_NE(g.signature(), a);
  const std::vector<std::string> p = fields(g.signature());
  EXPECT_EQ(p[2], "5.002");
  EXPECT_EQ(p[31], "-999.0");
}

TEST_F(SignatureTest, PointerStateAndWidthAreInIt) {
  g.dragKnob = 3;
  g.hoverKnob = 9;
  g.hot = true;
  const std::vector<std::string> p = fields(g.signature());
  ASSERT_EQ(p.size(), 42u);
  EXPECT_EQ(p[37], "3");
  EXPECT_EQ(p[38], "9");
  EXPECT_EQ(p[39], "1");
  EXPECT_EQ(p[40], "1200");
  EXPECT_EQ(p[41], "0");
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

TEST_F(SignatureTest, PendingCurveMakesItTickEveryTenthOfASecond) {
  const std::string idle = g.signature();
  ASSERT_TRUE(nextTenth());
  EXPECT_EQ(g.signature(), idle);
  g.curvePending = true;
  const std::string a = g.signature();
  ASSERT_TRUE(nextTenth());
  const std::string b = g.signature();
  EXPECT_NE(a, b);
  EXPECT_NE(fields(a)[41], "0");
}

TEST_F(SignatureTest, StatusTextFollowsTheFormattedPart) {
  const std::string plain = g.signature();
  g.status = [] { return std::string("CPU 3 % of one core"); };
  EXPECT_EQ(g.signature(), plain + "CPU 3 % of one core");
}

TEST_F(SignatureTest, FormattedPartStopsAt511Characters) {
  // Values printed with hundreds of digits would run past the buffer.
  for (double& v : f.p) v = -1.2345e300;
  g.inputDb = 1e300;
  g.status = [] { return std::string(600, 'x'); };
  const std::string s = g.signature();
  ASSERT_EQ(s.size(), 511u + 600u);
  EXPECT_EQ(s.substr(511), std::string(600, 'x'));
  EXPECT_EQ(s.find('x'), 511u);
}

}  // namespace
