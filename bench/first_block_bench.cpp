// The first block after activation, as a host that starts the audio at once sees it: thread CPU
// time and wall time of the first process call of 64 samples, and of the next one, against the
// block's period, at 48 and 96 kHz with the stock setting (2x, power amp, mismatch).
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "plugin/plugin.h"
#include "plugin/road.h"

namespace {

double threadMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

constexpr uint32_t BLOCK = 64;

// Wall time of one process call over a tone, in milliseconds; cpu receives its thread time.
double blockMs(Plugin& p, int64_t& steady, double fs, double& cpu) {
  std::vector<float> l(BLOCK), r(BLOCK), ol(BLOCK), orr(BLOCK);
  for (uint32_t i = 0; i < BLOCK; ++i)
    l[i] = r[i] = float(0.25 * std::sin(2 * M_PI * 220 * double(int64_t(i) + steady) / fs));
  float* ip[2] = {l.data(), r.data()};
  float* op[2] = {ol.data(), orr.data()};
  clap_audio_buffer ib{}, ob{};
  ib.data32 = ip;
  ob.data32 = op;
  ib.channel_count = ob.channel_count = 2;
  clap_process pr{};
  pr.steady_time = steady;
  pr.frames_count = BLOCK;
  pr.audio_inputs = &ib;
  pr.audio_outputs = &ob;
  pr.audio_inputs_count = pr.audio_outputs_count = 1;
  const double c0 = threadMs();
  const auto t0 = std::chrono::steady_clock::now();
  p.clapPlugin.process(&p.clapPlugin, &pr);
  const auto t1 = std::chrono::steady_clock::now();
  cpu = threadMs() - c0;
  steady += BLOCK;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Per iteration: activate and start (not timed), then the first block (timed); the counters
// give the worst first and second blocks and the block's period.
void BM_FirstBlockAfterActivate(benchmark::State& state) {
  const double fs = double(state.range(0));
  Plugin p;
  double worstFirst = 0, worstFirstCpu = 0, worstSecond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.clapPlugin.activate(&p.clapPlugin, fs, 1, BLOCK);
    p.clapPlugin.start_processing(&p.clapPlugin);
    int64_t steady = 0;
    double cpu = 0;
    state.ResumeTiming();
    const double first = blockMs(p, steady, fs, cpu);
    state.PauseTiming();
    worstFirst = std::max(worstFirst, first);
    worstFirstCpu = std::max(worstFirstCpu, cpu);
    worstSecond = std::max(worstSecond, blockMs(p, steady, fs, cpu));
    p.clapPlugin.stop_processing(&p.clapPlugin);
    p.clapPlugin.deactivate(&p.clapPlugin);
    state.ResumeTiming();
  }
  state.counters["first_worst_ms"] = worstFirst;
  state.counters["first_worst_cpu_ms"] = worstFirstCpu;
  state.counters["second_worst_ms"] = worstSecond;
  state.counters["period_ms"] = 1e3 * BLOCK / fs;
}
BENCHMARK(BM_FirstBlockAfterActivate)->Arg(48000)->Arg(96000)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
