// Speed of the built plug-in as a host sees it: real-time factor of the default setting at
// 48 kHz in 256-sample blocks (stereo identical, stereo different, mono) and activation time
// on a cold and a warm settled-state cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tools/clap_host.h"

namespace {

constexpr double FS = 48000;
constexpr uint32_t BLOCK = 256;

std::vector<float> pluck(std::size_t n, double f0, double amp, double phase) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / FS;
    double v = 0;
    // A note every half second, decaying partials.
    const double tn = std::fmod(t, 0.5);
    for (int k = 1; k <= 6; ++k)
      v += std::sin(2 * M_PI * f0 * k * tn + phase * k) * std::exp(-tn * (3.0 + k)) / k;
    x[i] = static_cast<float>(amp * v / 1.5);
  }
  return x;
}

enum Shape { STEREO_SAME, STEREO_DIFFERENT, MONO };

void process(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  chost::Module mod;
  chost::Instance inst;
  if (!chost::load(mod, VKT_BUILT_PLUGIN, true) || !chost::create(mod, inst)) {
    state.SkipWithError("plug-in not loaded");
    return;
  }
  inst.plugin->activate(inst.plugin, FS, 1, BLOCK);
  inst.plugin->start_processing(inst.plugin);
  // Let the warm-up job finish so it does not share the processor with the measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t n = static_cast<std::size_t>(FS) * 4;
  const std::vector<float> l = pluck(n, 82.41, 0.4, 0);
  const std::vector<float> r = shape == STEREO_DIFFERENT ? pluck(n, 110, 0.3, 1) : l;
  const uint32_t ch = shape == MONO ? 1 : 2;
  std::vector<float> ol(BLOCK), orr(BLOCK), il(BLOCK), ir(BLOCK);
  std::size_t pos = 0;
  double frames = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::copy(l.begin() + pos, l.begin() + pos + BLOCK, il.begin());
    std::copy(r.begin() + pos, r.begin() + pos + BLOCK, ir.begin());
    float* ip[2] = {il.data(), ir.data()};
    float* op[2] = {ol.data(), orr.data()};
    chost::process(inst, ip, ch, op, ch, BLOCK);
    benchmark::DoNotOptimize(ol.data());
    pos = (pos + BLOCK) % (n - BLOCK);
    frames += BLOCK;
  }
  // Processing time over the duration of the audio processed: 1 is one core fully busy.
  const double busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["RTF"] = busy / (frames / FS);
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
}

// Activation with the module freshly loaded, so its settled-state cache starts empty.
void activationCold(benchmark::State& state) {
  for (auto _ : state) {
    chost::Module mod;
    chost::Instance inst;
    if (!chost::load(mod, VKT_BUILT_PLUGIN) || !chost::create(mod, inst)) {
      state.SkipWithError("plug-in not loaded");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    inst.plugin->activate(inst.plugin, FS, 1, BLOCK);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    inst.plugin->deactivate(inst.plugin);
    chost::destroy(inst);
    chost::unload(mod);
  }
}

void activationWarm(benchmark::State& state) {
  chost::Module mod;
  chost::Instance inst;
  if (!chost::load(mod, VKT_BUILT_PLUGIN, true) || !chost::create(mod, inst)) {
    state.SkipWithError("plug-in not loaded");
    return;
  }
  inst.plugin->activate(inst.plugin, FS, 1, BLOCK);
  inst.plugin->deactivate(inst.plugin);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    inst.plugin->activate(inst.plugin, FS, 1, BLOCK);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    inst.plugin->deactivate(inst.plugin);
  }
}

}  // namespace

// Cold first: the other benchmarks keep the module loaded, and with it the filled cache.
BENCHMARK(activationCold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(process)->Arg(STEREO_SAME)->Arg(STEREO_DIFFERENT)->Arg(MONO)->ArgName("shape")
    ->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(activationWarm)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
