// Blocks over the period after a change of core, as a live host sees them: the shell's process
// call paced one period apart (from a SCHED_FIFO thread where allowed), 48 kHz, mono or two
// different channels, the wall time of each call against its period. For each kind of change,
// there and back a few times, the blocks from the change until the new core plays alone are
// sorted by what the audio thread did in them: priming a new core itself, crossfading, or
// neither (plain).
// Run it under taskset to choose the CPUs the process and its workers share.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amp/engine.h"
#include "plugin/params.h"
#include "plugin/plugin.h"
#include "tests/support/render.h"

namespace {

struct Kind {
  const char* name;
  Param param;
  double a, b;
};

// The stock setting is A; B the changed one.
const Kind KINDS[] = {
    {"oversampling", Param::Oversampling, 1, 2},
    {"valves", Param::TubeV101, 3, 0},
    {"channel", Param::Channel, 0, 1},
    {"input jack", Param::InputJack, 0, 1},
    {"distortion", Param::Distortion, 1, 0},
};

struct Tally {
  long blocks = 0, over = 0;
  double worst = 0;
  void add(double ms, double period) {
    ++blocks;
    if (ms > period) ++over;
    worst = std::max(worst, ms);
  }
};

struct Row {
  Tally priming, fade, plain;
  long changes = 0, unfinished = 0, stalls = 0;
  std::vector<double> lengths;  // ms from the change to the new core alone
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Host {
  Plugin p;
  double fs;
  uint32_t block;
  std::vector<float> in, inR;
  bool stereo = false;
  std::size_t pos = 0;
  int64_t steady = 0;
  int64_t due = 0;
  int64_t periodNs;
  std::vector<float> l, r, ol, orr;

  Host(double rate, uint32_t n) : fs(rate), block(n), periodNs(int64_t(1e9 * n / rate)) {
    // Notes that never pause long enough to put the road to sleep.
    const std::vector<float> a = testsupport::guitarLike(int(4 * fs), fs, 0.5, 1);
    in.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      in[i] = a[i] + float(0.1 * std::sin(2 * M_PI * 110 * double(i) / fs));
    const std::vector<float> b = testsupport::guitarLike(int(4 * fs), fs, 0.4, 7);
    inR.resize(b.size());
    for (std::size_t i = 0; i < b.size(); ++i)
      inR[i] = b[i] + float(0.1 * std::sin(2 * M_PI * 165 * double(i) / fs));
    l.resize(n);
    r.resize(n);
    ol.resize(n);
    orr.resize(n);
  }
  // One paced call; its wall time in ms.
  double call() {
    for (uint32_t i = 0; i < block; ++i) {
      l[i] = in[(pos + i) % in.size()];
      r[i] = inR[(pos + i) % inR.size()];
    }
    pos += block;
    const int64_t now = nowNs();
    if (now < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    due = std::max(now, due) + periodNs;
    float* ip[2] = {l.data(), r.data()};
    float* op[2] = {ol.data(), orr.data()};
    clap_audio_buffer ib{}, ob{};
    ib.data32 = ip;
    ob.data32 = op;
    ib.channel_count = ob.channel_count = stereo ? 2 : 1;
    clap_process pr{};
    pr.steady_time = steady;
    pr.frames_count = block;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    const int64_t t0 = nowNs();
    p.clapPlugin.process(&p.clapPlugin, &pr);
    const int64_t t1 = nowNs();
    steady += block;
    return 1e-6 * double(t1 - t0);
  }
  void set(Param id, double v) {
    p.params[id].store(v);
    p.paramsDirty.store(true);
  }
  // The engines that run: the right one only while the channels differ.
  bool switching() {
    return p.road.engineL->switching() || (stereo && p.road.engineR != nullptr && p.road.engineR->switching());
  }
  bool fading() {
    return p.road.engineL->change.pending != nullptr ||
           (stereo && p.road.engineR != nullptr && p.road.engineR->change.pending != nullptr);
  }
  long primed() {
    return p.road.engineL->stats.primedHere + (p.road.engineR != nullptr ? p.road.engineR->stats.primedHere : 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  double os = 1;
  int rt = 0, rounds = 2;
  uint32_t block = 64;
  bool stereo = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--os") os = std::atof(argv[i + 1]);
    else if (a == "--rt") rt = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--block") block = uint32_t(std::max(1, std::atoi(argv[i + 1])));
    else if (a == "--stereo") stereo = std::atoi(argv[i + 1]) != 0;
    else {
      std::fprintf(stderr,
                   "usage: change_blocks [--os 0|1|2 (1x, 2x, 4x)] [--rt PRIORITY] [--rounds N] "
                   "[--block N] [--stereo 0|1 (two different channels)]\n");
      return 2;
    }
  }
  const double fs = 48000;
  Host h(fs, block);
  h.stereo = stereo;
  h.p.params[Param::Oversampling].store(os);
  if (!h.p.clapPlugin.activate(&h.p.clapPlugin, fs, 1, block)) return 1;
  if (h.p.mainSide.warmThread.joinable()) h.p.mainSide.warmThread.join();
  if (rt > 0) {
    sched_param sp{};
    sp.sched_priority = rt;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
      std::fprintf(stderr, "change_blocks: no SCHED_FIFO %d\n", rt);
      return 1;
    }
  }
  h.p.clapPlugin.start_processing(&h.p.clapPlugin);
  const double period = 1e3 * block / fs;
  const long settle = long(0.5 * fs / block), maxBlocks = long(3.0 * fs / block);
  for (long k = 0; k < settle; ++k) h.call();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("os_param=%g block=%u period_ms=%.4f rt=%d cpus=%d stereo=%d\n", os, block, period,
              rt, CPU_COUNT(&cpus), int(stereo));
  for (const Kind& kind : KINDS) {
    Row row;
    for (int r = 0; r < 2 * rounds; ++r) {
      // Oversampling at this factor changes to the next one up (4x: down to 2x) and back.
      double to = r % 2 == 0 ? kind.b : kind.a;
      if (kind.param == Param::Oversampling) to = r % 2 == 0 ? (os < 2 ? os + 1 : 1) : os;
      h.set(kind.param, to);
      bool started = false;
      long k = 0;
      const int64_t t0 = nowNs();
      for (; k < maxBlocks; ++k) {
        const long primed = h.primed();
        const bool fadingBefore = h.fading();
        const double ms = h.call();
        const bool fading = fadingBefore || h.fading();
        if (ms > 3 * period) ++row.stalls;
        if (h.primed() != primed)
          row.priming.add(ms, period);
        else if (fading)
          row.fade.add(ms, period);
        else
          row.plain.add(ms, period);
        started = started || h.switching();
        if (started && !h.switching()) break;
      }
      ++row.changes;
      if (k >= maxBlocks) ++row.unfinished;
      row.lengths.push_back(1e-6 * double(nowNs() - t0));
      for (long g = 0; g < long(0.2 * fs / block); ++g) h.call();
    }
    std::sort(row.lengths.begin(), row.lengths.end());
    const long all = row.priming.over + row.fade.over + row.plain.over;
    std::printf("kind=%s changes=%ld over=%ld priming=%ld/%ld worst_priming_ms=%.3f fade=%ld/%ld "
                "worst_fade_ms=%.3f plain=%ld/%ld worst_plain_ms=%.3f median_change_ms=%.1f "
                "unfinished=%ld stalls=%ld\n",
                kind.name, row.changes, all, row.priming.over, row.priming.blocks, row.priming.worst,
                row.fade.over, row.fade.blocks, row.fade.worst, row.plain.over, row.plain.blocks,
                row.plain.worst, row.lengths[row.lengths.size() / 2], row.unfinished, row.stalls);
    std::fflush(stdout);
  }
  const sched_param ordinary{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
  h.p.clapPlugin.stop_processing(&h.p.clapPlugin);
  h.p.clapPlugin.deactivate(&h.p.clapPlugin);
  return 0;
}
