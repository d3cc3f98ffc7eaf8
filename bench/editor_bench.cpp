// The editor's share of the host's main thread: a painted frame at the default and the full
// width, a tick asking for new curves, a resize step and the ticks after the size rests,
// off-screen and through an X server (a private virtual one when DISPLAY is unset).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "amp/power_amp/cache.h"
#include "editor/bridge.h"
#include "editor/gui.h"
#include "editor/photo.h"
#include "editor/window.h"
#include "editor/editor.h"
#include "plugin/plugin.h"
#include "tests/editor/fake_host.h"
#include "tests/editor/x_display.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The ticks after a size came to rest, at a short pace outside the timing, until the frame at
// width w is in view: their longest and their sum are added to the figures.
struct RestTicks {
  int ticks = 0;
  double worst = 0, sum = 0;

  template <typename Tick, typename Width>
  void run(benchmark::State& state, int w, Tick tick, Width shownWidth) {
    for (int i = 0; i < 500 && shownWidth() != w; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      tick();
      const double ms = msSince(t0);
      worst = std::max(worst, ms);
      sum += ms;
      ++ticks;
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
  }

  void report(benchmark::State& state) const {
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = ticks > 0 ? sum / ticks : 0;
  }
};

// An editor on a plug-in with its default setting, the power amp settled as activation leaves
// it, painted by the window's repaint onto an image surface standing in for the window's.
struct Bench {
  Plugin p;
  vktgui::Gui g;
  cairo_surface_t* surface = nullptr;
  explicit Bench(int w) {
    const vkt::Target t = p.target();
    vkt::PaDk::settled(p.sampleRate, vpa::valsOf(t.parts, t.setting.presence, t.mismatch), true,
                       nullptr);
    vktgui::installBridge(&p, g);
    g.photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
    size(w);
    frame();
    settle();
  }
  ~Bench() {
    g.surface = nullptr;
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  // The window surface keeps its memory across sizes, as a window's does: one surface as large
  // as the editor can be, of which the editor's size is used.
  void size(int w) {
    g.w = w;
    g.h = static_cast<int>(std::lround(1362.4 * w / 2430));
    if (surface == nullptr) surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2600, 1458);
    g.surface = surface;
  }
  void frame() { vktgui::repaint(g); }
  // What a timer tick does once nothing else happens: compare the signature, paint on change.
  void tick() {
#ifndef VKT_BENCH_BASELINE
    const bool fresh = vktgui::collectCurves(g) || vktgui::frameDue(g);
#else
    const bool fresh = false;
#endif
    std::string sig = g.signature();
    if (fresh || sig != g.lastSig) {
      g.lastSig = std::move(sig);
      frame();
    }
  }
  // Ticks until the curves in view are those of the current parameters.
  void settle() {
    for (int i = 0; i < 400; ++i) {
      tick();
#ifndef VKT_BENCH_BASELINE
      if (!vktgui::curvesOutstanding(g)) return;
#else
      if (!g.curvePending) return;
#endif
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

void BM_Frame(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  for (auto _ : state) b.frame();
}
BENCHMARK(BM_Frame)->Arg(1200)->Arg(2430)->Unit(benchmark::kMillisecond);

// Each tick follows a bass knob step, as a drag or automation gives it, at the timer's pace;
// the worst tick is the figure that matters to the host.
void BM_TickWithCurves(benchmark::State& state) {
  Bench b(1200);
  double worst = 0, v = 5;
  for (auto _ : state) {
    v = v == 5 ? 6 : 5;
    b.p.params[7].store(v);
    b.g.curveTime = vktgui::monoNow() - 1;
    const auto t0 = std::chrono::steady_clock::now();
    b.tick();
    const double ms = msSince(t0);
    worst = std::max(worst, ms);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_TickWithCurves)->Iterations(60)->Unit(benchmark::kMillisecond);

// A window edge dragged by the host: every step is a new width. The one full repaint once the
// size rests is BM_RestedResize.
void BM_ResizeStep(benchmark::State& state) {
  Bench b(1200);
  int w = 1200;
  double worst = 0;
  for (auto _ : state) {
    w = w >= 1400 ? 1200 : w + 7;
    const auto t0 = std::chrono::steady_clock::now();
#ifndef VKT_BENCH_BASELINE
    vktgui::sizeMoved(b.g);
#endif
    b.size(w);
    b.frame();
    worst = std::max(worst, msSince(t0));
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_ResizeStep)->Iterations(60)->Unit(benchmark::kMillisecond);

// The first frame at a size not painted before once a resize has rested: it asks for the new
// width's panel picture and shows the last frame scaled until the picture is ready (the whole
// sequence up to the frame painted anew is BM_RestSequence).
void BM_RestedResize(benchmark::State& state) {
  Bench b(1200);
  int w = 1200;
  for (auto _ : state) {
    w = w >= 1400 ? 1200 : w + 7;
    b.size(w);
    b.frame();
  }
}
BENCHMARK(BM_RestedResize)->Iterations(20)->Unit(benchmark::kMillisecond);

#ifndef VKT_BENCH_BASELINE
// A size step and then its rest: the ticks, at a short pace, from the moment the size rests
// until the frame at the new size is in view: the longest tick of them all and their mean.
void BM_RestSequence(benchmark::State& state) {
  Bench b(1200);
  int w = 1200;
  RestTicks rest;
  for (auto _ : state) {
    w = w >= 1400 ? 1200 : w + 7;
    vktgui::sizeMoved(b.g);
    b.size(w);
    b.frame();
    b.g.sizeTime = vktgui::monoNow() - vktgui::SIZE_REST;
    rest.run(state, w, [&] { b.tick(); }, [&] { return b.g.lastW; });
  }
  rest.report(state);
}
BENCHMARK(BM_RestSequence)->Iterations(20)->Unit(benchmark::kMillisecond);
#endif

// The same through an X server: the editor embedded under the root window, driven by its own
// timer callback and the host's set_size, each step waited for by a round trip to the server.
struct XBench {
  Plugin* p = nullptr;
  const clap_plugin* cp = nullptr;
  bool ok = false;
  XBench() {
    if (!xtest::ensureDisplay()) return;
    p = new Plugin(xtest::fakeHost());
    cp = &p->clapPlugin;
    const vkt::Target t = p->target();
    vkt::PaDk::settled(p->sampleRate, vpa::valsOf(t.parts, t.setting.presence, t.mismatch), true,
                       nullptr);
    EXT_GUI.set_size(cp, 1200, 673);
    clap_window_t w{};
    w.api = "x11";
    ok = EXT_GUI.create(cp, "x11", false) && EXT_GUI.set_parent(cp, &w) && EXT_GUI.show(cp);
    for (int i = 0; ok && i < 100; ++i) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~XBench() {
    if (cp != nullptr) cp->destroy(cp);
  }
  void tick() {
    EXT_TIMER.on_timer(cp, 0);
    XSync(p->display, False);
  }
};

void BM_XTickWithCurves(benchmark::State& state) {
  XBench b;
  if (!b.ok) {
    state.SkipWithError("no X display");
    return;
  }
  double worst = 0, v = 5;
  for (auto _ : state) {
    v = v == 5 ? 6 : 5;
    b.p->params[7].store(v);
    b.p->gui->curveTime = vktgui::monoNow() - 1;
    const auto t0 = std::chrono::steady_clock::now();
    b.tick();
    worst = std::max(worst, msSince(t0));
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_XTickWithCurves)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_XResizeStep(benchmark::State& state) {
  XBench b;
  if (!b.ok) {
    state.SkipWithError("no X display");
    return;
  }
  int w = 1200;
  double worst = 0;
  for (auto _ : state) {
    w = w >= 1400 ? 1200 : w + 7;
    const auto t0 = std::chrono::steady_clock::now();
    EXT_GUI.set_size(b.cp, w, static_cast<uint32_t>(std::lround(1362.4 * w / 2430)));
    XSync(b.p->display, False);
    worst = std::max(worst, msSince(t0));
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_XResizeStep)->Iterations(60)->Unit(benchmark::kMillisecond);

#ifndef VKT_BENCH_BASELINE
// The host's size step, the rest, and the timer ticks until the frame at the new size is in
// view, each tick waited for by a round trip: the longest tick and their mean.
void BM_XRestSequence(benchmark::State& state) {
  XBench b;
  if (!b.ok) {
    state.SkipWithError("no X display");
    return;
  }
  int w = 1200;
  RestTicks rest;
  for (auto _ : state) {
    w = w >= 1400 ? 1200 : w + 7;
    EXT_GUI.set_size(b.cp, w, static_cast<uint32_t>(std::lround(1362.4 * w / 2430)));
    XSync(b.p->display, False);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::duration<double>(vktgui::SIZE_REST));
    state.ResumeTiming();
    rest.run(state, w, [&] { b.tick(); }, [&] { return b.p->gui->lastW; });
  }
  rest.report(state);
}
BENCHMARK(BM_XRestSequence)->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
