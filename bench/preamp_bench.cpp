// Cost of the nonlinear preamp: per base-rate sample at 1x, 2x and 4x on a plucked-string
// signal, Newton iterations per section solve, a cold operating-point solve and a cache hit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "amp/preamp/amp.h"
#include "amp/preamp/op_cache.h"

namespace {

const double BASE = 48000;

// A decaying harmonic pluck at -12 dBFS, re-plucked every second, in volts at the jack for
// the default instrument level of 0.1 V at full scale.
std::vector<double> pluckSignal(int len) {
  std::vector<double> x(len);
  const double peak = 0.1 * std::pow(10.0, -12.0 / 20);
  const double f0 = 110;
  double norm = 0;
  for (int h = 1; h <= 8; ++h) norm += 1.0 / h;
  for (int n = 0; n < len; ++n) {
    const double t = double(n % int(BASE)) / BASE;
    double s = 0;
    for (int h = 1; h <= 8; ++h)
      s += std::exp(-t * (2.0 + h)) * std::sin(2 * 3.141592653589793 * f0 * h * t) / h;
    x[n] = peak * s / norm;
  }
  return x;
}

void BM_PreampPerBaseSample(benchmark::State& state) {
  const int os = int(state.range(0));
  vkt::Amp amp(os, BASE * os);
  vkt::Setting s;
  s.tubeChoice[0] = s.tubeChoice[1] = s.tubeChoice[2] = 3;
  amp.init(vkt::stockParts(), s);
  const std::vector<double> x = pluckSignal(int(BASE) * 2);
  size_t pos = 0;
  const int block = 480;
  double sink = 0;
  long long solves0 = amp.solves, steps0 = amp.newtonSteps;
  for (auto _ : state) {
    for (int n = 0; n < block; ++n) {
      const double u = x[pos];
      pos = pos + 1 == x.size() ? 0 : pos + 1;
      // The resampling filter belongs to the core; the preamp sees os sub-samples.
      for (int p = 0; p < os; ++p) sink += amp.subSample(u);
    }
  }
  benchmark::DoNotOptimize(sink);
  // Seconds per base-rate sample, printed with an SI prefix (u = microseconds).
  state.counters["per_base_sample"] = benchmark::Counter(
      block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["newton_per_solve"] =
      double(amp.newtonSteps - steps0) / double(amp.solves - solves0);
  state.counters["fails"] = double(amp.solveFails);
}
BENCHMARK(BM_PreampPerBaseSample)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Two different channels at 2x, per base-rate sample for both: one after the other (0) or
// stepped together (1).
void BM_PreampTwoChannels(benchmark::State& state) {
  const bool pair = state.range(0) != 0;
  const int os = 2;
  vkt::Amp a(os, BASE * os), b(os, BASE * os);
  vkt::Setting sa, sb;
  sa.tubeChoice[0] = sa.tubeChoice[1] = sa.tubeChoice[2] = 3;
  sb.channel1 = 0;
  sb.pre2Volume = 0.7;
  a.init(vkt::stockParts(), sa);
  b.init(vkt::stockParts(), sb);
  const std::vector<double> x = pluckSignal(int(BASE) * 2);
  size_t pa = 0, pb = x.size() / 3;
  const int block = 480;
  double sink = 0;
  for (auto _ : state) {
    for (int n = 0; n < block; ++n) {
      const double ua = x[pa], ub = 2 * x[pb];
      pa = pa + 1 == x.size() ? 0 : pa + 1;
      pb = pb + 1 == x.size() ? 0 : pb + 1;
      for (int p = 0; p < os; ++p) {
        if (pair) {
          double y[2];
          vkt::Amp::subSamplePair(a, ua, b, ub, y);
          sink += y[0] + y[1];
        } else {
          sink += a.subSample(ua);
          sink += b.subSample(ub);
        }
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["per_base_sample"] = benchmark::Counter(
      block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreampTwoChannels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ColdOperatingPoint(benchmark::State& state) {
  vkt::Setting s;
  s.tubeChoice[0] = s.tubeChoice[1] = s.tubeChoice[2] = int(state.range(0));
  for (auto _ : state) {
    vkt::Amp amp(2, 2 * BASE);
    amp.init(vkt::stockParts(), s);
    benchmark::DoNotOptimize(amp.outRest);
  }
}
BENCHMARK(BM_ColdOperatingPoint)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  vkt::Amp amp(2, 2 * BASE);
  vkt::seat(amp, vkt::stockParts(), vkt::Setting{}, BASE, 2, true);
  for (auto _ : state) {
    const bool hit = vkt::seat(amp, vkt::stockParts(), vkt::Setting{}, BASE, 2, true);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// The section compile alone, the bulk of a hit.
void BM_CompileAll(benchmark::State& state) {
  vkt::Amp amp(2, 2 * BASE);
  for (auto _ : state) {
    amp.compileAll(vkt::stockParts(), vkt::Setting{});
    benchmark::DoNotOptimize(amp.audio.data());
  }
}
BENCHMARK(BM_CompileAll)->Unit(benchmark::kMicrosecond);

}  // namespace
