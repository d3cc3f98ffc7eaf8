// The editor's share of the host's main thread: a painted frame at the default and the full
// width, a tick asking for new curves, a resize step and the ticks after the size rests,
// off-screen and through an X server (a private virtual one when DISPLAY is unset).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>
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
#include "tests/editor/stereo_block.h"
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

// Through an X server, as a host drives the editor: the gui extension's calls and the timer
// callback on this thread, audio processed in real time in 128-sample blocks on another. The
// figures are this thread's CPU time and wall time per call, median and 99th percentile.
double cpuNowMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

struct Figures {
  std::vector<double> cpu, wall;
  template <typename F>
  void time(F f) {
    const double c0 = cpuNowMs();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    wall.push_back(msSince(t0));
    cpu.push_back(cpuNowMs() - c0);
  }
  static double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
  }
  void report(benchmark::State& state, const std::string& what) const {
    state.counters[what + "cpu_med_ms"] = pct(cpu, 0.5);
    state.counters[what + "cpu_p99_ms"] = pct(cpu, 0.99);
    state.counters[what + "wall_med_ms"] = pct(wall, 0.5);
    state.counters[what + "wall_p99_ms"] = pct(wall, 0.99);
    state.counters[what + "wall_max_ms"] = pct(wall, 1);
  }
};

// A plug-in instance with its editor under the root window and an audio thread that plays a
// plucked note again and again; with automate, the thread also moves three photographed
// knobs (the preamp 1 volume, treble and bass) as a host's automation would.
struct XHost {
  Plugin* p = nullptr;
  const clap_plugin* cp = nullptr;
  std::thread audio;
  std::atomic<bool> playing{false};
  std::atomic<bool> automate{false};

  XHost() {
    // As the module's entry does, so that destroy ends the editor.
    setEditorFace(&vktgui::FACE);
    p = new Plugin(xtest::fakeHost());
    cp = &p->clapPlugin;
    cp->init(cp);
  }
  ~XHost() {
    stop();
    cp->destroy(cp);
  }
  bool open(int w) {
    if (!xtest::ensureDisplay()) return false;
    EXT_GUI.set_size(cp, w, static_cast<uint32_t>(std::lround(1362.4 * w / 2430)));
    clap_window_t win{};
    win.api = "x11";
    return EXT_GUI.create(cp, "x11", false) && EXT_GUI.set_parent(cp, &win) && EXT_GUI.show(cp);
  }
  void close() { EXT_GUI.destroy(cp); }
#ifndef VKT_BENCH_BASELINE
  // The window shows a whole frame of the editor's size.
  bool shown() const {
    const vktgui::Gui* g = vktgui::editorOf(p).gui;
    return g != nullptr && g->held != nullptr && g->heldW == g->w && !vktgui::frameDue(*g);
  }
#endif
  void resize(int w) {
    EXT_GUI.set_size(cp, w, static_cast<uint32_t>(std::lround(1362.4 * w / 2430)));
  }
  void tick() { EXT_TIMER.on_timer(cp, 0); }
  void play() {
    if (!cp->activate(cp, 48000, 128, 128)) return;
    playing = true;
    audio = std::thread([this] {
      cp->start_processing(cp);
      xtest::StereoBlock block(128, 0);
      long n = 0;
      auto next = std::chrono::steady_clock::now();
      while (playing.load()) {
        for (int i = 0; i < 128; ++i, ++n) {
          const double t = (n % 96000) / 48000.0;
          const double v = 0.2 * std::exp(-3 * t) * std::sin(2 * M_PI * 110 * t);
          block.l[i] = block.r[i] = static_cast<float>(v);
        }
        if (automate.load()) {
          const double v = 5 + 4 * std::sin(2 * M_PI * 0.5 * n / 48000.0);
          for (int id : {2, 5, 7}) p->params[id].store(std::round(10 * v) / 10);
        }
        block.run(cp);
        next += std::chrono::microseconds(2667);
        std::this_thread::sleep_until(next);
      }
      cp->stop_processing(cp);
    });
  }
  void stop() {
    if (!playing.exchange(false)) return;
    audio.join();
    cp->deactivate(cp);
  }
};

void pace() { std::this_thread::sleep_for(std::chrono::milliseconds(33)); }

// Opening an editor: create, set_parent and show. The first in the process (when this runs
// first), then later ones, each after the previous one was closed.
void BM_XOpen(benchmark::State& state) {
  static bool first = true;
  if (!xtest::ensureDisplay()) {
    state.SkipWithError("no X display");
    return;
  }
  Figures once, later, onceTicks, laterTicks;
  for (auto _ : state) {
    XHost h;
    Figures& f = first ? once : later;
    bool ok = false;
    f.time([&] { ok = h.open(1200); });
    if (!ok) {
      state.SkipWithError("no X display");
      return;
    }
    first = false;
#ifndef VKT_BENCH_BASELINE
    // The ticks, at the timer's pace, until the window shows the whole frame.
    Figures& t = f.wall.size() == 1 && &f == &once ? onceTicks : laterTicks;
    const auto t0 = std::chrono::steady_clock::now();
    double cpu = 0;
    for (int i = 0; i < 100 && !h.shown(); ++i) {
      pace();
      const double c0 = cpuNowMs();
      h.tick();
      cpu += cpuNowMs() - c0;
    }
    t.cpu.push_back(cpu);
    t.wall.push_back(msSince(t0) + f.wall.back());
#else
    h.tick();
#endif
    h.close();
  }
  if (!once.wall.empty()) once.report(state, "first_");
  later.report(state, "later_");
#ifndef VKT_BENCH_BASELINE
  // Tick CPU summed until shown, and wall from the open's start until shown.
  if (!onceTicks.wall.empty()) onceTicks.report(state, "first_shown_");
  laterTicks.report(state, "later_shown_");
#endif
}
BENCHMARK(BM_XOpen)->Iterations(20)->Unit(benchmark::kMillisecond);

// Timer ticks while audio plays, at the default and at the full photograph width, at rest or
// while three knobs are automated.
void BM_XTickPlaying(benchmark::State& state) {
  XHost h;
  if (!h.open(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no X display");
    return;
  }
  h.automate = state.range(1) != 0;
  h.play();
  for (int i = 0; i < 60; ++i) {
    h.tick();
    pace();
  }
  Figures f;
  for (auto _ : state) {
    f.time([&] { h.tick(); });
    state.PauseTiming();
    pace();
    state.ResumeTiming();
  }
  f.report(state, "");
  h.stop();
  h.close();
}
BENCHMARK(BM_XTickPlaying)->Args({1200, 0})->Args({2430, 0})->Args({1200, 1})->Args({2430, 1})
    ->ArgNames({"width", "automate"})->Iterations(300)->Unit(benchmark::kMillisecond);

// An editor of the default width open with audio playing, after a second of ticks.
bool openPlaying(XHost& h, benchmark::State& state) {
  if (!h.open(1200)) {
    state.SkipWithError("no X display");
    return false;
  }
  h.play();
  for (int i = 0; i < 30; ++i) {
    h.tick();
    pace();
  }
  return true;
}

// A rested set_size: ten steps from 1200 to 2430 pixels and back, 300 ms apart with the timer
// ticking in between; the set_size calls, and the ticks that follow them.
void BM_XRestedResize(benchmark::State& state) {
  XHost h;
  if (!openPlaying(h, state)) return;
  Figures sizes, ticks;
  for (auto _ : state) {
    for (int k = 1; k <= 20; ++k) {
      const int step = k <= 10 ? k : 20 - k;
      const int w = 1200 + (2430 - 1200) * step / 10;
      sizes.time([&] {
        EXT_GUI.set_size(h.cp, w, static_cast<uint32_t>(std::lround(1362.4 * w / 2430)));
      });
      for (int i = 0; i < 9; ++i) {
        pace();
        ticks.time([&] { h.tick(); });
      }
    }
  }
  sizes.report(state, "size_");
  ticks.report(state, "tick_");
  h.stop();
  h.close();
}
BENCHMARK(BM_XRestedResize)->Iterations(1)->Unit(benchmark::kMillisecond);

// A host's resize drag from 1200 pixels to the given width, a rest there, and the drag back to
// 1200 and a rest: a set_size every 16 ms in steps of about 30 pixels, the timer ticking every
// other step, and at each rest the timer ticking for 1.5 s; the set_size calls, the ticks
// during the drags, the first tick after each drag, and all ticks of the rests.
void BM_XDrag(benchmark::State& state) {
  XHost h;
  const int top = static_cast<int>(state.range(0));
  if (!openPlaying(h, state)) return;
  Figures sizes, during, first, after;
  for (auto _ : state) {
    const int n = (top - 1200) / 30;
    for (int k = 1; k <= 2 * n; ++k) {
      const int step = k <= n ? k : 2 * n - k;
      const int w = 1200 + (top - 1200) * step / n;
      sizes.time([&] { h.resize(w); });
      if (k % 2 == 0) during.time([&] { h.tick(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      if (k == n || k == 2 * n)
        for (int i = 0; i < 45; ++i) {
          pace();
          (i == 0 ? first : after).time([&] { h.tick(); });
        }
    }
  }
  sizes.report(state, "size_");
  during.report(state, "drag_tick_");
  first.report(state, "rest_first_");
  after.report(state, "rest_tick_");
  h.stop();
  h.close();
}
BENCHMARK(BM_XDrag)->Arg(2430)->Arg(2600)->ArgName("top")->Iterations(3)
    ->Unit(benchmark::kMillisecond);

long residentKb() {
  long pages = 0, rss = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the process's heap holds in use (arena and mapped blocks): unlike resident memory it
// does not jump when the allocator keeps or returns a large freed block.
double heapKb() {
  const struct mallinfo2 m = mallinfo2();
  return (static_cast<double>(m.uordblks) + static_cast<double>(m.hblkhd)) / 1024;
}

// 200 open and close cycles of one instance's editor, each with a few ticks or none (a host
// that closes the editor before its timer ever fires), after 20 cycles to settle: resident
// memory and heap in use per cycle.
void BM_XOpenCloseMemory(benchmark::State& state) {
  XHost h;
  long before = 0, after = 0;
  double heapBefore = 0, heapAfter = 0;
  for (auto _ : state) {
    for (int c = 0; c < 220; ++c) {
      if (c == 20) {
        before = residentKb();
        heapBefore = heapKb();
      }
      if (!h.open(1200)) {
        state.SkipWithError("no X display");
        return;
      }
      for (int i = 0; i < state.range(0); ++i) h.tick();
      h.close();
    }
    after = residentKb();
    heapAfter = heapKb();
  }
  state.counters["rss_kB_per_cycle"] = (after - before) / 200.0;
  state.counters["heap_kB_per_cycle"] = (heapAfter - heapBefore) / 200.0;
}
BENCHMARK(BM_XOpenCloseMemory)->Arg(3)->Arg(0)->ArgName("ticks")->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
