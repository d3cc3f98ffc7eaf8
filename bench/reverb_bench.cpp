// Cost of the spring reverb: one sample of circuit and tank at the base and the 4x rate, the
// tank alone, and one rebuild (netlist, compile, runner set) as the level moves.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "amp/reverb/rev.h"

namespace {

const double PI = 3.14159265358979323846;

std::vector<double> signal(double fs) {
  // A second of a 220 Hz tone with a slow amplitude swell keeps the rails and the tank busy.
  std::vector<double> x(static_cast<size_t>(fs));
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = n / fs;
    x[n] = 0.6 * (0.5 + 0.5 * std::sin(2 * PI * 2 * t)) * std::sin(2 * PI * 220 * t);
  }
  return x;
}

// Args: sample rate, linear tank (0/1).
void BM_ReverbStep(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  const bool linear = state.range(1) != 0;
  vrev::Rev r;
  r.init(fs, 0.5, linear, 5);
  const std::vector<double> x = signal(fs);
  size_t n = 0;
  for (int k = 0; k < 4096; ++k) r.step(x[k]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.step(x[n]));
    if (++n == x.size()) n = 0;
  }
  state.counters["newton_failures"] = static_cast<double>(r.runner.failures);
}
BENCHMARK(BM_ReverbStep)->Args({48000, 0})->Args({48000, 1})->Args({192000, 0})->Args({192000, 1});

void BM_TankProcess(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  springrev::Tank t;
  t.setup(fs, springrev::Params(), true);
  t.setStrength(5);
  const std::vector<double> x = signal(fs);
  size_t n = 0;
  for (auto _ : state) {
    t.process(0.05 * x[n]);
    benchmark::DoNotOptimize(t.out);
    if (++n == x.size()) n = 0;
  }
}
BENCHMARK(BM_TankProcess)->Arg(48000)->Arg(192000);

void BM_ReverbRebuild(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  vrev::Rev r;
  r.init(fs, 0.5, false, 5);
  double lv = 0.1;
  for (auto _ : state) {
    lv = lv > 0.9 ? 0.1 : lv + 0.013;
    r.level = lv;
    r.build();
  }
  benchmark::DoNotOptimize(r.runner.sys.ok);
}
BENCHMARK(BM_ReverbRebuild)->Arg(48000)->Arg(192000)->Unit(benchmark::kMicrosecond);

// The audio-thread view of a level move: 256 samples, one of which rebuilds.
void BM_ReverbBlockWhileLevelMoves(benchmark::State& state) {
  const double fs = 48000;
  vrev::Rev r;
  r.init(fs, 0.5, false, 5);
  const std::vector<double> x = signal(fs);
  size_t n = 0;
  bool up = true;
  for (auto _ : state) {
    // The target keeps alternating so the level never settles and every block rebuilds.
    r.levelTarget = up ? 0.9 : 0.1;
    up = !up;
    for (int k = 0; k < 256; ++k) {
      benchmark::DoNotOptimize(r.step(x[n]));
      if (++n == x.size()) n = 0;
    }
  }
  state.counters["builds_per_block"] =
      benchmark::Counter(static_cast<double>(r.builds), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReverbBlockWhileLevelMoves)->Unit(benchmark::kMicrosecond);

}  // namespace
