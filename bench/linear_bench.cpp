// Costs of the linear preamp: one sample of the state-space recursion, one response point,
// a network build with its state-space compile, and the small-signal operating point.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "amp/linear/lin_net.h"
#include "amp/linear/small_signal.h"

namespace {

constexpr int BLOCK = 256;

// The recursion as the linear core runs it: capacitor voltages, output, five monitor peaks,
// then the state update; per sample.
void BM_LinSysSample(benchmark::State& state) {
  const vkt::LinNet net = vkt::netLin(vkt::stockParts(), vkt::Setting(), 48000, nullptr);
  const vkt::LinSys sys = net.compile("W3", vkt::MON);
  const int n = sys.nStates;
  std::vector<double> s(n, 0.0), v(n, 0.0), in(BLOCK);
  for (int t = 0; t < BLOCK; ++t) in[t] = 1e-3 * std::sin(0.05 * t);
  double peaks[5] = {};
  double sink = 0;
  for (auto _ : state) {
    for (int t = 0; t < BLOCK; ++t) {
      const double x = in[t];
      double y = sys.D * x;
      for (int k = 0; k < n; ++k) {
        const double* row = sys.A.data() + size_t(k) * n;
        double acc = sys.B[k] * x;
        for (int j = 0; j < n; ++j) acc += row[j] * s[j];
        v[k] = acc;
        y += sys.Cout[k] * s[k];
      }
      for (size_t m = 0; m < sys.mon.size(); ++m) {
        double acc = sys.monD[m] * x;
        for (int j = 0; j < n; ++j) acc += sys.mon[m][j] * s[j];
        peaks[m] = std::fmax(peaks[m], std::fabs(acc));
      }
      for (int k = 0; k < n; ++k) s[k] = sys.twoG[k] * v[k] - s[k];
      sink += y;
    }
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(peaks);
  }
  state.counters["states"] = n;
  // Shown in seconds per sample.
  state.counters["per_sample"] = benchmark::Counter(
      double(BLOCK), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinSysSample);

void BM_ResponseAt(benchmark::State& state) {
  const vkt::LinNet net = vkt::netLin(vkt::stockParts(), vkt::Setting(), 48000, nullptr);
  double hz = 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vkt::responseAt(net, hz, "W3"));
    hz = hz < 20000 ? hz * 1.06 : 20;
  }
}
BENCHMARK(BM_ResponseAt)->Unit(benchmark::kMicrosecond);

// What the linear core does on the audio thread at most every 256 samples while a knob moves.
void BM_NetLinAndCompile(benchmark::State& state) {
  const vkt::Parts p = vkt::stockParts();
  vkt::Setting s;
  for (auto _ : state) {
    s.treble = s.treble > 0.9 ? 0.1 : s.treble + 0.01;
    const vkt::LinNet net = vkt::netLin(p, s, 48000, nullptr);
    benchmark::DoNotOptimize(net.compile("W3", vkt::MON));
  }
}
BENCHMARK(BM_NetLinAndCompile)->Unit(benchmark::kMicrosecond);

// arg 0: stock valves (four DC passes); arg 1: other valves (homotopy, up to 28 passes).
void BM_SmallSignal(benchmark::State& state) {
  const vkt::Parts p = vkt::stockParts();
  vkt::Setting s;
  if (state.range(0) != 0) {
    s.tubeChoice[0] = 1;
    s.tubeChoice[1] = 2;
    s.tubeChoice[2] = 4;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vkt::smallSignal(p, s, 48000));
}
BENCHMARK(BM_SmallSignal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
