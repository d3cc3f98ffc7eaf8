// The editor's curve thread: only the latest of the requests made while it is busy is computed,
// teardown waits for a running computation, and the plot of an editor opened before the
// plug-in ever ran is the amp's measured small-signal response from its first curves on.
#include "editor/curve_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "amp/power_amp/cache.h"
#include "editor/curve.h"
#include "editor/editor.h"
#include "editor/gui.h"
#include "plugin/plugin.h"
#include "tests/editor/fake_host.h"
#include "tests/editor/font_cleanup.h"
#include "tests/editor/stereo_block.h"
#include "tests/editor/x_display.h"
#include "tests/support/render.h"

namespace {

using vktgui::CurvePair;
using vktgui::CurveWorker;

// A task that blocks until released, so a test decides when the worker becomes free.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    cv.notify_all();
  }
  void pass() {
    ++entered;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [this] { return open; });
  }
};

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(CurveWorker, RequestsMadeWhileBusyCollapseIntoTheLatest) {
  Gate gate;
  std::vector<int> ran;
  std::mutex ranM;
  auto task = [&](int id, bool block) {
    return [&, id, block](CurvePair& out) {
      if (block) gate.pass();
      std::lock_guard<std::mutex> lk(ranM);
      ran.push_back(id);
      out.cur.assign(3, id);
    };
  };
  CurveWorker w;
  w.post("a", task(1, true));
  ASSERT_TRUE(waitFor([&] { return gate.entered.load() == 1; }, 10));
  EXPECT_TRUE(w.busy());
  w.post("b", task(2, false));
  w.post("c", task(3, false));
  std::string key;
  CurvePair pair;
  EXPECT_FALSE(w.take(key, pair));
  gate.release();
  ASSERT_TRUE(waitFor([&] { return !w.busy(); }, 10));
  ASSERT_TRUE(w.take(key, pair));
  EXPECT_EQ(key, "c");
  EXPECT_EQ(pair.cur, std::vector<double>(3, 3.0));
  EXPECT_FALSE(w.take(key, pair));
  std::lock_guard<std::mutex> lk(ranM);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(CurveWorker, TeardownWaitsForTheRunningTask) {
  std::atomic<bool> finished{false};
  Gate gate;
  std::thread opener;
  {
    CurveWorker w;
    w.post("k", [&](CurvePair&) {
      gate.pass();
      finished.store(true);
    });
    ASSERT_TRUE(waitFor([&] { return gate.entered.load() == 1; }, 20));
    // Let go from another thread, while this one may be in the destructor already.
    opener = std::thread([&] { gate.release(); });
  }
  EXPECT_TRUE(finished.load());
  opener.join();
}

// Level of the component at f of a signal, by correlation over whole seconds.
double levelAt(const std::vector<float>& y, int from, int n, double fs, double f) {
  double c = 0, s = 0;
  for (int i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * f * i / fs;
    c += y[from + i] * std::cos(ph);
    s += y[from + i] * std::sin(ph);
  }
  return std::hypot(c, s) * 2 / n;
}

// A curve's value at f between its logarithmically spaced points.
double curveAt(const std::vector<double>& c, double f) {
  const double k = 119 * std::log(f / 20) / std::log(1000.0);
  const int k0 = std::min(118, static_cast<int>(std::floor(k)));
  const double t = k - k0;
  return c[k0] * (1 - t) + c[k0 + 1] * t;
}

struct FirstFrame : ::testing::Test {
  Plugin* p = nullptr;
  const clap_plugin* cp = nullptr;
  void SetUp() override {
    xtest::resetHost();
    // As the module's entry does, so that destroy ends the editor.
    setEditorFace(&vktgui::FACE);
    p = new Plugin(xtest::fakeHost());
    cp = &p->clapPlugin;
    cp->init(cp);
    // A mismatch no other test settles, so the editor opens on a cold settled-state cache.
    p->params[26].store(3.7);
  }
  void TearDown() override {
    cp->destroy(cp);
  }
  // Opens the editor and ticks its timer until a pair of curves is in view and none is due;
  // returns the first curves that were ever in view.
  bool openAndWait(std::vector<double>& cur, std::vector<double>& ref) {
    if (!xtest::ensureDisplay()) return false;
    EXT_GUI.set_size(cp, 1200, 673);
    if (!EXT_GUI.create(cp, "x11", false)) return false;
    clap_window_t w{};
    w.api = "x11";
    if (!EXT_GUI.set_parent(cp, &w) || !EXT_GUI.show(cp)) return false;
    cur.clear();
    const bool ok = waitFor(
        [&] {
          EXT_TIMER.on_timer(cp, 0);
          std::lock_guard<std::recursive_mutex> lk(vktgui::editorOf(p).guiMutex);
          vktgui::Gui& g = *vktgui::editorOf(p).gui;
          if (cur.empty() && !g.curveCur.empty()) {
            cur = g.curveCur;
            ref = g.curveRef;
          }
          return !cur.empty() && !vktgui::curvesOutstanding(g) && !p->curveBusy.load() &&
                 !p->curveReady.load();
        },
        120);
    EXT_GUI.destroy(cp);
    return ok;
  }
  void processBlock() {
    xtest::StereoBlock block(256, 0.001f);
    ASSERT_EQ(block.run(cp), CLAP_PROCESS_CONTINUE);
  }
};

TEST_F(FirstFrame, PlotBeforeActivationIsTheMeasuredResponseAndStaysSoAfterAudio) {
  const vkt::Target t = p->target();
  ASSERT_FALSE(vkt::PaDk::has(p->sampleRate, vpa::valsOf(t.parts, t.setting.presence, t.mismatch)));
  std::vector<double> cur0, ref0, cur1, ref1;
  ASSERT_TRUE(openAndWait(cur0, ref0));
  ASSERT_EQ(cur0.size(), 120u);
  ASSERT_EQ(ref0.size(), 120u);

  ASSERT_TRUE(cp->activate(cp, 48000, 1, 512));
  ASSERT_TRUE(cp->start_processing(cp));
  processBlock();
  ASSERT_TRUE(openAndWait(cur1, ref1));
  cp->stop_processing(cp);
  cp->deactivate(cp);
  for (int k = 0; k < 120; ++k) {
    EXPECT_NEAR(cur0[k], cur1[k], 0.1) << k;
    EXPECT_NEAR(ref0[k], ref1[k], 0.1) << k;
  }

  // The engine measured independently: a few quiet tones at once through the amp model of
  // the same setting, each one's level against the 1 kHz tone's. Whole seconds of tones at
  // whole hertz make the correlations exact after the transients of the first half second.
  const double fs = 48000;
  const double tones[] = {50, 95, 200, 500, 1000, 2000, 4000};
  const int settle = 24000, n = 48000;
  std::vector<float> x(settle + n);
  for (int i = 0; i < settle + n; ++i) {
    double v = 0;
    for (double f : tones) v += 2e-4 * std::sin(2 * M_PI * f * i / fs);
    x[i] = static_cast<float>(v);
  }
  const std::vector<float> y = testsupport::render(p->target(), x, fs);
  const double at1k = levelAt(y, settle, n, fs, 1000);
  ASSERT_GT(at1k, 0);
  for (double f : tones) {
    const double measured = 20 * std::log10(levelAt(y, settle, n, fs, f) / at1k);
    EXPECT_NEAR(curveAt(cur0, f), measured, 0.5) << f;
  }
}

}  // namespace
