// Worst 64-sample block while an engine changes core: thread CPU time of the audio thread per
// block, for each kind of change, warm and cold operating-point cache, mono and two channels.
#include <pmmintrin.h>
#include <time.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "amp/engine.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "tests/support/render.h"

namespace {

const double FS = 48000;
const int BLOCK = 64;

double threadMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

double wallMs() {
  return 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Change {
  const char* name;
  void (*apply)(vkt::Target&);
};

// Each change is its own inverse, so a run alternates between the default setting and it.
const Change CHANGES[] = {
    {"channel", [](vkt::Target& t) { t.setting.channel1 = 1 - t.setting.channel1; }},
    {"jack", [](vkt::Target& t) { t.setting.inputLow = 1 - t.setting.inputLow; }},
    {"valve", [](vkt::Target& t) { t.setting.tubeChoice[1] = t.setting.tubeChoice[1] == 3 ? 0 : 3; }},
    {"oversampling", [](vkt::Target& t) { t.oversampling = t.oversampling == 2 ? 4 : 2; }},
    {"distortion", [](vkt::Target& t) { t.distortion = !t.distortion; }},
};

// The power amps settled at every rate, as the shell's warm-up leaves the cache.
void warmCaches() {
  const vkt::Target t = testsupport::defaultTarget();
  for (double m : {0.0, t.mismatch}) {
    const vpa::Vals v = vpa::valsOf(t.parts, t.setting.presence, m);
    for (double rate : {FS, 2 * FS, 4 * FS}) vkt::PaDk::settled(rate, v, true, nullptr, nullptr);
  }
}

struct Worst {
  double cpu = 0;
  double wall = 0;
  double steady = 0;  // worst block of the same engines without a switch
  const char* where = "";  // the phase of the switch the worst block fell in
  double phase[5] = {};    // worst block per phase: request, priming, hand-over, fade, after
  long primedHere = 0;     // samples the audio thread primed because a worker lagged
};

const char* PHASES[5] = {"request", "priming", "handover", "fade", "after"};

// The phase of the change the coming block falls in: priming while a worker holds the new core,
// hand-over from the take-back to the hand-over sample.
int phaseOf(const vkt::Engine& e, bool give) {
  if (give) return 0;
  switch (e.change.state) {
    case vkt::CoreChange::WAITING:
    case vkt::CoreChange::BUILDING:
      return 1;
    case vkt::CoreChange::HANDING_OVER:
    case vkt::CoreChange::PRIMED:
      return 2;
    case vkt::CoreChange::FADING:
      return 3;
    case vkt::CoreChange::IDLE:
      break;
  }
  return 4;
}

// Worst block from the request to the end of the crossfade, over `rounds` changes there and back.
// With two channels both engines run different input and take the target in the same block.
Worst measure(const Change& c, bool cold, bool stereo, int rounds) {
  const std::vector<float> gl = testsupport::guitarLike(int(FS), FS, 0.5, 1);
  const std::vector<float> gr = testsupport::guitarLike(int(FS), FS, 0.4, 7);
  vkt::Target t = testsupport::defaultTarget();
  std::vector<vkt::Engine> engines;
  for (int k = 0; k < (stereo ? 2 : 1); ++k) {
    engines.emplace_back(FS);
    engines.back().latency = vkt::LATENCY;
    // As the shell builds them: new cores prepared on the workers.
    engines.back().prepareAside = true;
    engines.back().setTarget(t);
  }
  std::vector<float> bufs[2] = {std::vector<float>(BLOCK), std::vector<float>(BLOCK)};
  size_t at = 0;
  Worst w;
  // Blocks come at the pace of a live host, so work on other threads gets real time.
  auto due = std::chrono::steady_clock::now();
  const auto period = std::chrono::nanoseconds(std::int64_t(1e9 * BLOCK / FS));
  auto run = [&](bool give, Worst* into) {
    due += period;
    std::this_thread::sleep_until(due);
    double cpu = 0, wall = 0;
    const int where = phaseOf(engines[0], give);
    // As the shell does it: targets first, the right channel's input shown to its worker
    // before the left channel plays.
    const double c0 = threadMs(), w0 = wallMs();
    for (size_t k = 0; k < engines.size(); ++k) {
      const std::vector<float>& g = k == 0 ? gl : gr;
      for (int i = 0; i < BLOCK; ++i) bufs[k][size_t(i)] = g[(at + size_t(i)) % g.size()];
      if (give) engines[k].setTarget(t);
    }
    for (size_t k = 1; k < engines.size(); ++k) engines[k].feed(bufs[k].data(), BLOCK);
    for (size_t k = 0; k < engines.size(); ++k) engines[k].block(bufs[k].data(), BLOCK);
    cpu += threadMs() - c0;
    wall += wallMs() - w0;
    at += BLOCK;
    if (into != nullptr) {
      if (cpu > into->cpu) into->where = PHASES[where];
      into->phase[where] = std::max(into->phase[where], cpu);
      into->cpu = std::max(into->cpu, cpu);
      into->wall = std::max(into->wall, wall);
    } else {
      w.steady = std::max(w.steady, cpu);
    }
  };
  // Past the first control-rate updates and the ring filled.
  for (int b = 0; b < 200; ++b) run(false, nullptr);
  w.steady = 0;
  for (int b = 0; b < 100; ++b) run(false, nullptr);
  for (int r = 0; r < 2 * rounds; ++r) {
    if (cold) {
      std::lock_guard<std::mutex> lock(vkt::NlCore::cacheMutex());
      vkt::NlCore::cache().clear();
    }
    c.apply(t);
    run(true, &w);
    bool busy = true;
    while (busy) {
      run(false, &w);
      busy = false;
      for (const vkt::Engine& e : engines) busy = busy || e.switching();
    }
    // A few blocks after the new core took over alone.
    for (int b = 0; b < 4; ++b) run(false, &w);
  }
  for (const vkt::Engine& e : engines) w.primedHere += e.stats.primedHere;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // As on the audio thread: flush-to-zero and denormals-are-zero.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  // Runs per row (the median is printed) and changes there and back per run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  warmCaches();
  const double budget = 1e3 * BLOCK / FS;
  std::printf("worst switch block, %d samples at %.0f Hz, budget %.3f ms (thread CPU and wall),\n"
              "median of %d runs of %d change(s) there and back\n",
              BLOCK, FS, budget, runs, rounds);
  std::printf("%-13s %-5s %-8s %10s %10s %10s %9s  %-9s %s\n", "change", "cache", "channels", "cpu_ms",
              "wall_ms", "steady_ms", "budgets", "worst_in", "primed_here");
  const bool phases = std::getenv("SWITCH_PHASES") != nullptr;
  const char* only = std::getenv("SWITCH_ONLY");
  for (const Change& c : CHANGES)
    for (bool stereo : {false, true})
      for (bool cold : {false, true}) {
        if (only != nullptr && std::string(only) != c.name) continue;
        std::vector<Worst> all;
        for (int r = 0; r < runs; ++r) all.push_back(measure(c, cold, stereo, rounds));
        std::sort(all.begin(), all.end(), [](const Worst& a, const Worst& b) { return a.cpu < b.cpu; });
        const Worst w = all[all.size() / 2];
        std::printf("%-13s %-5s %-8s %10.3f %10.3f %10.3f %9.2f  %-9s %ld\n", c.name, cold ? "cold" : "warm",
                    stereo ? "stereo" : "mono", w.cpu, w.wall, w.steady, w.cpu / budget, w.where,
                    w.primedHere);
        if (phases)
          for (int p = 0; p < 5; ++p) std::printf("    %-9s %8.3f\n", PHASES[p], w.phase[p]);
        std::fflush(stdout);
      }
  return 0;
}
