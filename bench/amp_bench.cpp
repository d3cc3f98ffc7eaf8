// Real-time factor of the whole amp on one channel for every core kind, and the worst single
// 64-sample block while the engine switches channel, a valve, the oversampling or distortion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "amp/engine.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "tests/support/render.h"

namespace {

const double FS = 48000;
const int BLOCK = 64;

struct Kind {
  const char* name;
  bool distortion;
  int os;
  bool eco;
};

const Kind KINDS[] = {
    {"lin", false, 1, false}, {"nl1", true, 1, false}, {"nl2", true, 2, false},
    {"nl2e", true, 2, true},  {"nl4", true, 4, false},
};

// The power amps settled at every rate, as the shell's warm-up leaves the cache.
void warmCaches() {
  // Runs once for all benchmarks: both mismatch values at 48, 96 and 192 kHz, so six settled power
  // amps are cached before any timing starts.
  static std::once_flag once;
  std::call_once(once, [] {
    const vkt::Target t = testsupport::defaultTarget();
    for (double m : {0.0, t.mismatch}) {
      const vpa::Vals v = vpa::valsOf(t.parts, t.setting.presence, m);
      for (double rate : {FS, 2 * FS, 4 * FS}) vkt::PaDk::settled(rate, v, true, nullptr, nullptr);
    }
  });
}

const std::vector<float>& guitar() {
  // One second of input (FS samples), built on first use and shared by every benchmark.
  static const std::vector<float> g = testsupport::guitarLike(int(FS), FS, 0.5);
  return g;
}

// Starts from the default target and sets only the core kind, the power-amp tap and the reverb
// level.
vkt::Target kindTarget(const Kind& k, bool tap, double reverb) {
  vkt::Target t = testsupport::defaultTarget();
  t.distortion = k.distortion;
  t.oversampling = k.os;
  t.eco = k.eco;
  t.tapAmp = tap;
  t.reverbLevel = reverb;
  return t;
}

// One second of guitar per iteration; RTF = processing time / audio time.
void realTime(benchmark::State& state, Kind k, bool tap, double reverb) {
  warmCaches();
  vkt::Engine e(FS);
  e.latency = vkt::LATENCY;
  e.setTarget(kindTarget(k, tap, reverb));
  std::vector<float> buf = guitar();
  // One untimed second first, so the timed loop starts from an engine that has already run past
  // its first setTarget.
  testsupport::renderInto(e, buf.data(), int(buf.size()), BLOCK);
  double seconds = 0;
  for (auto _ : state) {
    // The render works on buf in place, so the input is copied back before each pass, outside the
    // timed span.
    buf = guitar();
    const auto t0 = std::chrono::steady_clock::now();
    testsupport::renderInto(e, buf.data(), int(buf.size()), BLOCK);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(buf.data());
  }
  // Each iteration is one second of audio, so the mean seconds per iteration is the RTF: 0.25 s
  // per pass gives 0.25.
  state.counters["RTF"] = seconds / double(state.iterations());
}

struct Change {
  const char* name;
  void (*apply)(vkt::Target&);
};

// Each apply toggles, so a second apply returns to the default; the four iterations run change,
// back, change, back.
const Change CHANGES[] = {
    {"channel", [](vkt::Target& t) { t.setting.channel1 = 1 - t.setting.channel1; }},
    {"valve", [](vkt::Target& t) { t.setting.tubeChoice[1] = t.setting.tubeChoice[1] == 3 ? 0 : 3; }},
    {"oversampling", [](vkt::Target& t) { t.oversampling = t.oversampling == 2 ? 4 : 2; }},
    {"distortion", [](vkt::Target& t) { t.distortion = !t.distortion; }},
};

// Worst block (setTarget in the block that applies it, priming, crossfade) from the default
// setting to the change and back. cold empties the operating-point cache first, so the new
// core pays its DC solve inside the block.
void switchBlock(benchmark::State& state, Change c, bool cold) {
  warmCaches();
  vkt::Engine e(FS);
  e.latency = vkt::LATENCY;
  vkt::Target t = testsupport::defaultTarget();
  e.setTarget(t);
  const std::vector<float>& g = guitar();
  std::vector<float> buf(BLOCK);
  size_t at = 0;
  // Wraps modulo the clip length, so the block stream can run past the one-second clip.
  auto next = [&]() {
    for (int i = 0; i < BLOCK; ++i) buf[size_t(i)] = g[(at + size_t(i)) % g.size()];
    at += BLOCK;
  };
  // 200 blocks of 64 samples, about 0.27 s, before the first switch is measured.
  for (int b = 0; b < 200; ++b) {
    next();
    e.block(buf.data(), BLOCK);
  }
  double worst = 0, make = 0, prime = 0, fade = 0;
  auto ms = [](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return 1e3 * std::chrono::duration<double>(b - a).count();
  };
  for (auto _ : state) {
    if (cold) {
      // The cache is cleared under its mutex, so the new core has no stored operating point.
      std::lock_guard<std::mutex> lock(vkt::NlCore::cacheMutex());
      vkt::NlCore::cache().clear();
    }
    c.apply(t);
    bool firstBlock = true;
    // Blocks continue until the engine stops switching; only the first block calls setTarget, and
    // that call is timed on its own.
    do {
      next();
      // Read before the block, so a block that finishes priming still counts as a priming block.
      const bool priming = e.change.preparing();
      const auto t0 = std::chrono::steady_clock::now();
      if (firstBlock) e.setTarget(t);
      const auto t1 = std::chrono::steady_clock::now();
      e.block(buf.data(), BLOCK);
      const auto t2 = std::chrono::steady_clock::now();
      // Every counter keeps the maximum over all iterations and blocks, not an average.
      worst = std::max(worst, ms(t0, t2));
      if (firstBlock) make = std::max(make, ms(t0, t1));
      if (firstBlock || priming)
        prime = std::max(prime, ms(t1, t2));
      else
        fade = std::max(fade, ms(t1, t2));
      firstBlock = false;
    } while (e.switching());
  }
  state.counters["worst_ms"] = worst;
  state.counters["setTarget_ms"] = make;
  state.counters["prime_block_ms"] = prime;
  state.counters["fade_block_ms"] = fade;
  // The real-time budget of one block: 64 / 48000 s, about 1.33 ms.
  state.counters["budget_ms"] = 1e3 * BLOCK / FS;
}

// Registers 5 kinds × 2 taps × 2 reverb levels = 20 RTF benchmarks, then 4 changes × 2 cache
// states = 8 switch benchmarks.
int registerAll() {
  for (const Kind& k : KINDS)
    for (bool tap : {false, true})
      for (double rev : {0.0, 0.5}) {
        const std::string name = std::string("RTF/") + k.name + (tap ? "/pa_on" : "/pa_off") +
                                 (rev > 0 ? "/reverb_5" : "/reverb_0");
        benchmark::RegisterBenchmark(name.c_str(), realTime, k, tap, rev)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
      }
  for (const Change& c : CHANGES)
    for (bool cold : {false, true}) {
      const std::string name = std::string("Switch/") + c.name + (cold ? "/cold_cache" : "/warm_cache");
      benchmark::RegisterBenchmark(name.c_str(), switchBlock, c, cold)->Unit(benchmark::kMillisecond)->Iterations(4);
    }
  return 0;
}

// Registration runs during static initialization, through this constant's initializer.
const int REGISTERED = registerAll();

}  // namespace
