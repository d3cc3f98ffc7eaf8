// The bridge callbacks: editor writes land in the live parameters at once and reach the host as
// value events wrapped in gestures, with one open gesture at a time and a flush request.
#include "editor/bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "editor/editor.h"
#include "editor/gui.h"
#include "plugin/plugin.h"
#include "tests/editor/fake_host.h"

namespace {

// One queued event as the host would see it: kind 0 value, 1 gesture begin, 2 gesture end.
struct Ev {
  int param;
  double value;
  int kind;
};

struct BridgeTest : ::testing::Test {
  Plugin* p = nullptr;
  vktgui::Gui g;
  void SetUp() override {
    xtest::resetHost();
    p = new Plugin(xtest::fakeHost());
    vktgui::installBridge(p, g);
  }
  void TearDown() override { delete p; }
  std::vector<Ev> drain() {
    std::vector<Ev> out;
    p->guiEvents.drain([&](const Plugin::GuiEv& e) {
      out.push_back({static_cast<int>(e.param), e.value, static_cast<int>(e.kind)});
    });
    return out;
  }
};

void expectEvents(const std::vector<Ev>& got, const std::vector<Ev>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].param, want[i].param) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
  }
}

TEST_F(BridgeTest, SetParamClampsStoresAndWrapsTheChange) {
  p->paramsDirty.exchange(false);
  g.setParam(17, 9000);
  EXPECT_EQ(p->params[17].load(), 5000);
  EXPECT_TRUE(p->paramsDirty.load());
  expectEvents(drain(), {{17, 0, 1}, {17, 5000, 0}, {17, 0, 2}});
  EXPECT_EQ(xtest::hostLog().flushes, 1);
  g.setParam(15, -100);
  EXPECT_EQ(p->params[15].load(), -36);
  expectEvents(drain(), {{15, 0, 1}, {15, -36, 0}, {15, 0, 2}});
}

TEST_F(BridgeTest, UnchangedValueQueuesNothing) {
  p->paramsDirty.exchange(false);
  g.setParam(2, p->params[2].load());
  g.setParam(17, 5000);
  drain();
  const int flushes = xtest::hostLog().flushes;
  p->paramsDirty.exchange(false);
  g.setParam(17, 7000);  // clamps to the value it already has
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(xtest::hostLog().flushes, flushes);
  EXPECT_FALSE(p->paramsDirty.load());
}

TEST_F(BridgeTest, InsideADragOnlyValuesOfThatParameter) {
  g.gesture(2, true);
  g.setParam(2, 3);
  g.setParam(2, 3.5);
  g.setParam(3, 1);
  g.gesture(2, false);
  expectEvents(drain(), {{2, 0, 1},
                         {2, 3, 0},
                         {2, 3.5, 0},
                         {3, 0, 1},
                         {3, 1, 0},
                         {3, 0, 2},
                         {2, 0, 2}});
  EXPECT_EQ(vktgui::editorOf(p).gestureParam, -1);
}

TEST_F(BridgeTest, NewGestureClosesTheOpenOne) {
  g.gesture(2, true);
  g.gesture(5, true);
  EXPECT_EQ(vktgui::editorOf(p).gestureParam, 5);
  g.gesture(5, true);
  expectEvents(drain(), {{2, 0, 1}, {2, 0, 2}, {5, 0, 1}, {5, 0, 2}, {5, 0, 1}});
}

TEST_F(BridgeTest, EndOfAGestureThatIsNotOpenDoesNothing) {
  g.gesture(5, false);
  g.gesture(2, true);
  drain();
  const int flushes = xtest::hostLog().flushes;
  g.gesture(5, false);
  g.gesture(31, true);
  g.gesture(-1, false);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(xtest::hostLog().flushes, flushes);
  EXPECT_EQ(vktgui::editorOf(p).gestureParam, 2);
}

// A single write inside another parameter's drag is its own short gesture, so per parameter
// begins and ends alternate, every value sits inside its parameter's gesture, and at most two
// gestures (the drag and the single write) are open at once.
TEST_F(BridgeTest, EveryValueSitsInsideItsParametersGesture) {
  g.gesture(4, true);
  g.setParam(4, 2);
  g.setParam(9, 0);
  g.gesture(8, true);
  g.setParam(8, 1);
  g.gesture(8, false);
  g.setParam(14, 2);
  g.gesture(4, true);
  g.setParam(4, 3);
  bool open[31] = {};
  int count = 0;
  for (const Ev& e : drain()) {
    if (e.kind == 1) {
      EXPECT_FALSE(open[e.param]) << e.param;
      open[e.param] = true;
      ++count;
      EXPECT_LE(count, 2);
    } else if (e.kind == 2) {
      EXPECT_TRUE(open[e.param]) << e.param;
      open[e.param] = false;
      --count;
    } else {
      EXPECT_TRUE(open[e.param]) << e.param;
    }
  }
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(open[4]);
}

TEST_F(BridgeTest, ReadersAndPeakReset) {
  p->params[6].store(7.25);
  EXPECT_EQ(g.getParam(6), 7.25);
  vktgui::editorOf(p).statusText = "CPU 2 %";
  EXPECT_EQ(g.status(), "CPU 2 %");
  p->inputPeak.store(0.5);
  g.resetPeak();
  EXPECT_EQ(p->inputPeak.load(), 0.0);
  EXPECT_TRUE(p->peakReset.load());
  EXPECT_TRUE(drain().empty());
}

TEST_F(BridgeTest, HostWithoutParamsExtensionIsNotAskedToFlush) {
  xtest::hostLog().offerParams = false;
  g.setParam(2, 9);
  g.gesture(2, true);
  EXPECT_EQ(xtest::hostLog().flushes, 0);
  EXPECT_EQ(drain().size(), 4u);
}

}  // namespace
