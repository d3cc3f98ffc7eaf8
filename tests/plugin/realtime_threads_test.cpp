// What the audio thread does after activation, counted by the C library calls it makes: a
// scripted session runs every audio-thread path (blocks with host and editor events, flushes,
// reset, start and stop, a gap, core changes, changes of mind faster than the workers, a
// settled power amp arriving after its core, knob moves, mismatch moves on the linear core, a
// state load taking effect, channels parting, bad input, runaway state, also during a core
// change) while another instance keeps the workers busy on cold core builds. The test
// binary interposes the allocator, the mutex, wait, sleep and wake calls and the raw syscall
// entry (tests/support/rt_probe.h); they count only on the audio thread and only inside its
// calls into the plug-in.
//
// With VKT_RT_MODULE naming another build of the module, the session runs on that one and
// prints its table instead of judging it (the editor row, which reaches into the instance
// record, is left out there).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "amp/engine.h"
#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "amp/worker_pool.h"
#include "plugin/params.h"
#include "plugin/plugin.h"
#include "tools/clap_host.h"
#include "tests/support/busy_pool.h"
#include "tests/support/one_cpu.h"
#include "tests/support/rt_probe.h"
#include "tests/support/watchdog.h"

namespace {

// The path a row of the session exercises, and what was counted on it.
using Row = rtc::Path;

// Host events of one block, held in fixed storage so that the host side allocates nothing.
struct InList {
  clap_input_events list{};
  clap_event_param_value ev[64];
  uint32_t count = 0;
  InList() {
    list.ctx = this;
    list.size = [](const clap_input_events* l) { return static_cast<const InList*>(l->ctx)->count; };
    list.get = [](const clap_input_events* l, uint32_t i) -> const clap_event_header* {
      const auto* s = static_cast<const InList*>(l->ctx);
      return i < s->count ? &s->ev[i].header : nullptr;
    };
  }
  void param(clap_id id, double v) {
    if (count >= 64) return;
    clap_event_param_value& e = ev[count++];
    e = clap_event_param_value{};
    e.header.size = sizeof e;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.param_id = id;
    e.note_id = e.port_index = e.channel = e.key = -1;
    e.value = v;
  }
};

// Events the plug-in pushes, counted and dropped.
struct OutList {
  clap_output_events list{};
  long pushed = 0;
  OutList() {
    list.ctx = this;
    list.try_push = [](const clap_output_events* l, const clap_event_header*) {
      ++static_cast<OutList*>(l->ctx)->pushed;
      return true;
    };
  }
};

struct Session {
  chost::Instance inst;
  double fs = 48000;
  uint32_t frames = 64;
  int64_t steady = 0;
  long t = 0;  // samples played
  std::vector<float> l, r, ol, orr;
  InList in;
  OutList out;
  Row* row = nullptr;

  template <class F>
  void audio(F&& f) {
    rtc::counted(row->t, row->name, f);
  }

  // One block of a 220 Hz tone at amp in both channels (the right one scaled by rightGain and
  // given spike at its sample `spikeAt`, when one is given; the left one too with bothSides).
  void block(double amp = 0.25, double rightGain = 1.0, int spikeAt = -1, float spike = 0,
             bool bothSides = false) {
    for (uint32_t i = 0; i < frames; ++i) {
      const double x = amp * std::sin(2 * M_PI * 220 * double(t + i) / fs);
      l[i] = float(x);
      r[i] = float(x * rightGain);
    }
    if (spikeAt >= 0 && uint32_t(spikeAt) < frames) {
      r[uint32_t(spikeAt)] = spike;
      if (bothSides) l[uint32_t(spikeAt)] = spike;
    }
    run();
  }

  // The block in l and r, with the host events in `in`.
  void run() {
    clap_audio_buffer ib{}, ob{};
    float* ip[2] = {l.data(), r.data()};
    float* op[2] = {ol.data(), orr.data()};
    ib.data32 = ip;
    ob.data32 = op;
    ib.channel_count = ob.channel_count = 2;
    clap_process pr{};
    pr.steady_time = steady;
    pr.frames_count = frames;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    pr.in_events = &in.list;
    pr.out_events = &out.list;
    audio([&] { inst.plugin->process(inst.plugin, &pr); });
    in.count = 0;
    steady += frames;
    t += frames;
  }

  // Under a sanitizer, whose runs are many times slower, every stretch of play is shorter.
  double span = rtc::available() ? 1.0 : 0.25;
  long blocksOf(double seconds) const { return std::max(1L, std::lround(span * seconds * fs / frames)); }

  void blocks(double seconds, double amp = 0.25, double rightGain = 1.0) {
    const long n = blocksOf(seconds);
    for (long k = 0; k < n; ++k) block(amp, rightGain);
  }
};

// The other instance: a different rate and a new valve or factor every few blocks, so that the
// workers build cores nobody has built before while the session plays.
struct Busy {
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::thread th;
  void start(const chost::Module& mod) {
    th = std::thread([this, &mod] {
      chost::Instance inst;
      if (!chost::create(mod, inst)) return;
      if (!inst.plugin->activate(inst.plugin, 44100, 1, 256)) return;
      inst.plugin->start_processing(inst.plugin);
      std::vector<float> a(256), b(256);
      float* ip[2] = {a.data(), a.data()};
      float* op[2] = {b.data(), b.data()};
      long k = 0;
      while (!stop.load()) {
        chost::InEvents ev;
        if (k % 8 == 0) {
          const long c = changes.fetch_add(1);
          ev.param(paramId(Param::TubeV101), double(c % 5));
          ev.param(paramId(Param::TubeV102), double((c / 5) % 5));
          ev.param(paramId(Param::Oversampling), double((c / 25) % 3));
        }
        for (int i = 0; i < 256; ++i) a[std::size_t(i)] = float(0.2 * std::sin(0.03 * double(k * 256 + i)));
        chost::process(inst, ip, 2, op, 2, 256, &ev);
        ++k;
      }
      inst.plugin->stop_processing(inst.plugin);
      inst.plugin->deactivate(inst.plugin);
    });
  }
  ~Busy() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// The rows, in the order the session plays them.
enum RowId {
  FIRST,
  LATE_SETTLED,
  STEADY,
  HOST_EVENTS,
  EDITOR_EVENTS,
  FLUSH,
  KNOB,
  RESET,
  START_STOP,
  GAP,
  OVERSAMPLING,
  VALVE,
  CHANNEL,
  JACK,
  DISTORTION,
  TAP,
  CHANGES_OF_MIND,
  LIN_MISMATCH,
  STATE_LOAD,
  STEREO,
  PART_AFTER_CHANGE,
  PART_DURING_CHANGE,
  NONFINITE,
  RUNAWAY,
  RUNAWAY_DURING_CHANGE,
  SLEEP,
  ROWS
};

std::vector<Row> session(const chost::Module& mod, double fs, bool ownBuild) {
  // clang-format off
  std::vector<Row> rows = {
    {"first block after activate", false},
    {"settled power amp arriving after a core change", false},
    {"blocks without events", false},
    {"host parameter events (output level)", false},
    {"editor events, ring overflowing", false},
    {"parameter flush while processing", false},
    {"knob moves (treble, bass)", false},
    {"reset", false},
    {"stop and start processing", false},
    {"steady-time gap", false},
    {"core change: oversampling", false},
    {"core change: valve", false},
    {"core change: channel", false},
    {"core change: input jack", false},
    {"core change: distortion off and on", false},
    {"signal tap switch", false},
    {"changes of mind faster than the workers", false},
    {"power-valve mismatch moves, linear core", false},
    {"state load taking effect", false},
    {"channels part and merge", false},
    {"channels part after a change of core kind", false},
    {"channels part during a core change", false},
    {"non-finite input", false},
    {"runaway state on the right channel", false},
    {"runaway state during a core change", false},
    {"sleep on silence and wake", false},
  };
  // clang-format on
  Session s;
  s.fs = fs;
  s.l.assign(s.frames, 0);
  s.r.assign(s.frames, 0);
  s.ol.assign(s.frames, 0);
  s.orr.assign(s.frames, 0);
  if (!chost::create(mod, s.inst)) return {};
  chost::Instance& inst = s.inst;
  const clap_plugin* pl = inst.plugin;
  auto at = [&](RowId id) { s.row = &rows[id]; };

  // Main thread: the default setting (2x, power amp, mismatch), activated.
  if (!pl->activate(pl, fs, 1, s.frames)) return {};
  at(FIRST);
  s.block();
  at(START_STOP);
  s.audio([&] { pl->start_processing(pl); });
  s.block();

  // A core change runs until its crossfade ends; half a second covers it with room to spare.
  // In the own build the host keeps up with the workers between blocks, as a machine that is
  // not starved does, so that each row's change is over within its half second: a worker that
  // falls three ring lengths behind has its change asked for anew, and one asked for while every
  // job is still held waits for one, both of them later. The changes of mind, the parting after
  // a change of core kind and the runaway during a change are played without waiting.
  Plugin* rec = ownBuild ? static_cast<Plugin*>(pl->plugin_data) : nullptr;
  auto keepUp = [&] {
    if (rec == nullptr) return;
    // Every job is in the pool's queue (far larger than the session ever fills) or held by a
    // worker that lets go once done, so each wait ends; the watchdog ends a run where one would
    // not.
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR})
      while (e != nullptr && !e->workerIdle()) std::this_thread::yield();
    // Likewise the right engine a worker builds for the left one's configuration.
    while (rec->spare.state.load() == SpareEngine::QUEUED) std::this_thread::yield();
  };
  // A power amp's look-up or move out with a worker is answered before the next block, as on a
  // machine that keeps up: that block adopts it.
  auto answered = [&](const vkt::SlotHold& h) {
    while (h.out && !h.slot->ready()) std::this_thread::yield();
  };
  // The nonlinear core running now, when it is one.
  auto nlCore = [&]() -> vkt::NlCore* {
    vkt::CoreBase* c = rec != nullptr && rec->road.engineL != nullptr ? rec->road.engineL->current : nullptr;
    return c != nullptr && c->isNl() ? static_cast<vkt::NlCore*>(c) : nullptr;
  };

  // A change to 4x while activation's warm-up job is still settling that rate: the new core
  // starts from an unsettled stand-in and takes the settled state over once the job has made it.
  // Under a sanitizer, where this extra pair of 4x builds would not fit the session's time, the
  // hand-off's threads are seen by the mismatch moves below and the power-amp tests.
  at(LATE_SETTLED);
  if (rtc::available()) {
    s.in.param(paramId(Param::Oversampling), 2);
    for (long k = s.blocksOf(0.5); k > 0; --k) {
      s.block();
      keepUp();
    }
    // Another build's warm-up is waited for by playing on.
    if (rec == nullptr) s.blocks(2.0);
    if (rec != nullptr && rec->mainSide.warmThread.joinable()) rec->mainSide.warmThread.join();
    for (int k = 0; k < 4000 && nlCore() != nullptr && !nlCore()->paDk.settledOk; ++k) {
      answered(nlCore()->paDk.hand);
      s.block();
    }
    if (rec != nullptr) {
      EXPECT_TRUE(nlCore() != nullptr && nlCore()->paDk.settledOk) << "the settled state was taken over";
    }
    s.in.param(paramId(Param::Oversampling), 1);
    for (long k = s.blocksOf(0.5); k > 0; --k) {
      s.block();
      keepUp();
    }
  }

  at(STEADY);
  s.blocks(0.3);

  at(HOST_EVENTS);
  for (int k = 0; k < 40; ++k) {
    s.in.param(paramId(Param::OutputLevel), -6.0 + 0.1 * k);
    s.block();
  }

  if (ownBuild) {
    // The editor on the main thread: a drag of more edits than the ring holds, then a click on
    // another knob; the blocks hand them all to the host.
    Plugin* p = static_cast<Plugin*>(pl->plugin_data);
    using Ev = Plugin::GuiEv;
    at(EDITOR_EVENTS);
    const long before = s.out.pushed;
    p->guiEvents.push({Ev::BEGIN, paramId(Param::OutputLevel), 0});
    for (int k = 0; k < 1500; ++k) p->guiEvents.push({Ev::VALUE, paramId(Param::OutputLevel), -0.001 * k});
    p->guiEvents.push({Ev::END, paramId(Param::OutputLevel), 0});
    s.block();
    s.block();
    EXPECT_GE(s.out.pushed - before, 1024) << "the editor's events reach the host";
    at(FLUSH);
    p->guiEvents.push({Ev::BEGIN, paramId(Param::OutputLevel), 0});
    p->guiEvents.push({Ev::VALUE, paramId(Param::OutputLevel), -1.5});
    p->guiEvents.push({Ev::END, paramId(Param::OutputLevel), 0});
    s.in.param(paramId(Param::OutputLevel), -2.0);
    s.audio([&] { inst.params->flush(pl, &s.in.list, &s.out.list); });
    s.in.count = 0;
    s.block();
  }

  at(KNOB);
  for (int k = 0; k < 20; ++k) {
    s.in.param(paramId(Param::Treble), 3.0 + 0.2 * k);
    s.in.param(paramId(Param::Bass), 6.0 - 0.1 * k);
    s.block();
  }
  // The pots glide to the last values over the blocks that follow; those are the knob's too.
  s.blocks(0.5);

  at(RESET);
  s.audio([&] { pl->reset(pl); });
  s.blocks(0.05);

  at(START_STOP);
  s.audio([&] { pl->stop_processing(pl); });
  s.audio([&] { pl->start_processing(pl); });
  s.blocks(0.05);

  at(GAP);
  s.steady += std::lround(2.0 * fs);
  s.blocks(0.05);

  // The power amp settled at every factor's rate before the changes, as activation's warm-up
  // job leaves it: a change that comes before the warm-up ends finds the power amp's settled
  // state missing, and the core looks for it on the audio thread (a path of the model's own).
  if (rec != nullptr && rec->mainSide.warmThread.joinable()) rec->mainSide.warmThread.join();
  auto change = [&](RowId id, Param param, double v) {
    at(id);
    s.in.param(paramId(param), v);
    const long n = s.blocksOf(0.5);
    for (long k = 0; k < n; ++k) {
      s.block();
      keepUp();
    }
  };
  struct Change {
    RowId row;
    Param param;
    double there, back;
  };
  const Change CHANGES[] = {{OVERSAMPLING, Param::Oversampling, 2, 1},
                            {VALVE, Param::TubeV101, 1, 3},
                            {VALVE, Param::TubeV103, 4, 3},
                            {CHANNEL, Param::Channel, 1, 0},
                            {JACK, Param::InputJack, 1, 0},
                            {DISTORTION, Param::Distortion, 0, 1},
                            {TAP, Param::SignalTap, 0, 1}};
  // Mismatch moves on the linear core: each needs the power amp settled for other values.
  auto linMismatch = [&] {
    at(LIN_MISMATCH);
    for (double m : {3.0, 0.0, 5.5, 8.0}) {
      s.in.param(paramId(Param::Mismatch), m);
      for (long k = s.blocksOf(0.1); k > 0; --k) s.block();
    }
    auto linCore = [&]() -> vkt::LinCore* {
      vkt::CoreBase* c = rec != nullptr && rec->road.engineL != nullptr ? rec->road.engineL->current : nullptr;
      return c != nullptr && !c->isNl() ? static_cast<vkt::LinCore*>(c) : nullptr;
    };
    auto moved = [&] {
      const vkt::LinCore* c = linCore();
      return c != nullptr && !c->paLin.moving && c->paLin.applied.mismatch == 0.08;
    };
    for (int k = 0; k < 4000 && linCore() != nullptr && !moved(); ++k) {
      answered(linCore()->paLin.hand);
      s.block();
    }
    if (rec != nullptr) {
      EXPECT_TRUE(moved()) << "the last mismatch move ended";
    }
  };
  for (const Change& c : CHANGES) {
    change(c.row, c.param, c.there);
    if (c.row == DISTORTION) linMismatch();
    change(c.row, c.param, c.back);
  }

  // A new valve every block of four samples, each given up before a worker could take it: the
  // requests that find every job still held wait for one. The burst has the CPU to itself, so
  // that no worker takes a job meanwhile, on a busy machine too (each taken after being given
  // up would be let go at once). The last one is played out.
  at(CHANGES_OF_MIND);
  const long waitedBefore = rec != nullptr ? rec->road.engineL->stats.waitedForJob : 0;
  {
    testsupport::OneCpu alone;
    s.frames = 4;
    for (int k = 0; k < 24; ++k) {
      s.in.param(paramId(Param::TubeV102), double(k % 5));
      s.block();
    }
    if (rec != nullptr && alone.ok) {
      EXPECT_GT(rec->road.engineL->stats.waitedForJob, waitedBefore) << "a request waited for a job";
    } else if (rec != nullptr) {
      std::printf("changes of mind: whether a request waited is not judged (%s)\n", alone.why.c_str());
    }
  }
  s.frames = 64;
  s.in.param(paramId(Param::TubeV102), 2);
  s.blocks(1.0);


  // Main thread: a state with other valves and knobs, loaded while the host processes.
  at(STATE_LOAD);
  std::string bytes;
  {
    std::string saved;
    chost::saveState(inst, saved);
    const std::string edits[] = {"\n21=1\n", "\n5=2.5\n", "\n8=6\n"};
    for (const std::string& e : edits) {
      const std::string key = e.substr(0, e.find('=') + 1);
      const std::size_t a = saved.find(key);
      if (a == std::string::npos) continue;
      const std::size_t b = saved.find('\n', a + 1);
      saved.replace(a, b - a + 1, e);
    }
    bytes = saved;
  }
  chost::loadState(inst, bytes);
  s.blocks(0.5);

  at(STEREO);
  s.blocks(0.1, 0.25, 0.5);
  s.blocks(0.1);

  // The channels were one (from a reset on) while the left engine changed to another kind of
  // core; the right engine still holds the old kind when they part, and they stay one until a
  // worker has built one that fits.
  at(PART_AFTER_CHANGE);
  for (double distortion : {0.0, 1.0}) {
    s.audio([&] { pl->reset(pl); });
    s.blocks(0.05);
    s.in.param(paramId(Param::Distortion), distortion);
    s.blocks(0.5);
    s.blocks(0.1, 0.25, 0.5);
  }

  // The channels part while the left engine is changing core.
  // The right engine fits the left one's playing core (a worker had time to build one that
  // does), and the left one's worker builds the new core when they part: the right engine asks
  // for the same change on the same input.
  at(PART_DURING_CHANGE);
  s.audio([&] { pl->reset(pl); });
  s.blocks(0.05);
  keepUp();
  s.in.param(paramId(Param::TubeV101), 2);
  s.block();
  keepUp();
  s.block(0.25, 0.5);
  if (rec != nullptr) {
    EXPECT_FALSE(rec->road.channelsIdentical) << "the channels parted during the change";
    EXPECT_TRUE(rec->road.engineR->switching()) << "the right engine took the change over";
  }
  s.blocks(0.5, 0.25, 0.5);
  s.audio([&] { pl->reset(pl); });
  s.blocks(0.1);

  at(NONFINITE);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), 1e30f}) {
    s.block(0.25, 1.0);
    s.l[5] = bad;
    s.r[5] = bad;
    s.run();
  }
  s.blocks(0.05);

  // Different channels, and one right-channel sample far beyond anything a circuit gives, at
  // the fixed input reference that passes it on unscaled.
  at(RUNAWAY);
  s.in.param(paramId(Param::InputReference), 1);
  s.blocks(0.05, 0.25, 0.7);
  s.block(0.25, 0.7, 10, 1e30f);
  s.blocks(0.1, 0.25, 0.7);
  if (ownBuild) {
    // A state that has left the circuit, put there directly: the right engine starts afresh.
    vkt::Engine* e = static_cast<Plugin*>(pl->plugin_data)->road.engineR;
    if (e != nullptr && e->current != nullptr && e->current->isNl()) {
      auto* nl = static_cast<vkt::NlCore*>(e->current);
      if (!nl->amp.states.empty() && !nl->amp.states[0].hist.empty())
        nl->amp.states[0].hist[0] = 1e12;
    }
    s.blocks(0.1, 0.25, 0.7);
  }
  // One huge sample on both sides while a new channel is being prepared: each engine brings its
  // playing core back from rest and asks for the change again.
  // In the own build the states are also put beyond the circuit directly, on both sides.
  at(RUNAWAY_DURING_CHANGE);
  s.in.param(paramId(Param::Channel), 1);
  s.blocks(0.05, 0.25, 0.7);
  if (rec != nullptr) {
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR}) {
      // Under a sanitizer's shorter stretches an earlier change back to distortion may still be
      // under way: the playing core is then the linear one.
      const bool changing = e != nullptr && e->switching() && e->current != nullptr;
      EXPECT_TRUE(changing) << "a core change is under way";
      if (!changing) continue;
      if (e->current->isNl()) {
        auto* nl = static_cast<vkt::NlCore*>(e->current);
        if (!nl->amp.states.empty() && !nl->amp.states[0].hist.empty()) nl->amp.states[0].hist[0] = 1e12;
      } else {
        auto* lin = static_cast<vkt::LinCore*>(e->current);
        if (!lin->runner.state.empty()) lin->runner.state[0] = 1e12;
      }
    }
  }
  s.block(0.25, 0.7, 10, 1e30f, true);
  if (rec != nullptr) {
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR})
      EXPECT_TRUE(e->switching() && e->current->chOf() == 1) << "the change is asked for again";
  }
  s.blocks(0.5, 0.25, 0.7);
  if (rec != nullptr) {
    // Played on, with the workers kept up with from here, until the change is over.
    auto changing = [&] { return rec->road.engineL->switching() || rec->road.engineR->switching(); };
    for (int k = 0; k < 4000 && changing(); ++k) {
      keepUp();
      s.block(0.25, 0.7);
    }
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR})
      EXPECT_TRUE(!e->switching() && e->current->chOf() == 2) << "the change was made";
  }
  s.in.param(paramId(Param::Channel), 0);
  s.blocks(0.5, 0.25, 0.7);

  s.in.param(paramId(Param::InputReference), 0);
  s.blocks(0.05);

  at(SLEEP);
  s.blocks(2.2, 0.0);
  s.blocks(0.1);

  pl->stop_processing(pl);
  pl->deactivate(pl);
  return rows;
}

class RealtimeThreadsTest : public ::testing::TestWithParam<double> {};

TEST_P(RealtimeThreadsTest, AudioThreadAllocatesLocksAndWaitsForNothingAfterActivation) {
  // Under a sanitizer nothing is counted; the session still runs every path for it.
  Watchdog dog(500, "the real-time session did not finish");
  const double fs = GetParam();
  const char* other = std::getenv("VKT_RT_MODULE");
  const bool ownBuild = other == nullptr || *other == '\0';
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, ownBuild ? chost::builtModule() : other, true)) << mod.error;
  std::vector<Row> rows;
  {
    Busy busy;
    busy.start(mod);
    rows = session(mod, fs, ownBuild);
  }
  ASSERT_EQ(rows.size(), std::size_t(ROWS));
  char title[64];
  std::snprintf(title, sizeof title, "%.0f Hz, CLAP, 64-sample blocks (%.3f ms)", fs, 64000 / fs);
  if (!rtc::available()) return;
  rtc::print(title, rows);
  if (ownBuild) rtc::judge(rows);
}

INSTANTIATE_TEST_SUITE_P(Rates, RealtimeThreadsTest, ::testing::Values(48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                           return std::to_string(long(i.param)) + "Hz";
                         });

// A session on a fresh instance of module m, activated at fs with tube distortion off and the
// given parameters already in place, so that activation builds the core they ask for. False
// when the module refuses.
bool openSession(Session& s, const chost::Module& m, double fs,
                std::initializer_list<std::pair<Param, double>> more = {}) {
  s.fs = fs;
  s.l.assign(s.frames, 0);
  s.r.assign(s.frames, 0);
  s.ol.assign(s.frames, 0);
  s.orr.assign(s.frames, 0);
  if (!chost::create(m, s.inst)) return false;
  const clap_plugin* pl = s.inst.plugin;
  // Set on the main thread before activation, as a host restoring a project does.
  s.in.param(paramId(Param::Distortion), 0);
  for (const auto& [id, v] : more) s.in.param(paramId(id), v);
  s.inst.params->flush(pl, &s.in.list, &s.out.list);
  s.in.count = 0;
  if (!pl->activate(pl, fs, 1, s.frames)) return false;
  Row warm{"warm-up", false};
  s.row = &warm;
  s.audio([&] { pl->start_processing(pl); });
  s.block();
  // Activation's warm-up job settles power amps for the model's other rates: over before the
  // rows start, so that none of them finds it still running.
  Plugin* rec = static_cast<Plugin*>(pl->plugin_data);
  if (rec->mainSide.warmThread.joinable()) rec->mainSide.warmThread.join();
  // Every block after this counts on a row of the caller's.
  s.row = nullptr;
  return true;
}

// No worker holds a job of either engine nor a spare engine still being built: what a machine
// that keeps up has reached before its next block.
void waitForWorkers(Plugin* rec) {
  auto busy = [&] {
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR})
      if (e != nullptr && !e->workerIdle()) return true;
    return rec->spare.state.load() == SpareEngine::QUEUED;
  };
  while (busy()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Blocks until the core change under way on either engine is over, each block coming once the
// workers have done what they were given.
void playOut(Session& s, Plugin* rec, double rightGain = 1.0) {
  auto changing = [&] {
    for (vkt::Engine* e : {rec->road.engineL, rec->road.engineR})
      if (e != nullptr && e->switching()) return true;
    return false;
  };
  do {
    waitForWorkers(rec);
    s.block(0.25, rightGain);
  } while (changing());
  for (int k = 0; k < 4; ++k) s.block(0.25, rightGain);
}

// The valves of the core the left engine plays, and whether it is the linear one.
std::array<int, 4> coreValves(Plugin* rec) {
  const vkt::Engine* e = rec->road.engineL;
  if (e == nullptr || e->current == nullptr) return {-1, -1, -1, -1};
  const vkt::Target t = e->coreTarget();
  return {t.setting.tubeChoice[0], t.setting.tubeChoice[1], t.setting.tubeChoice[2],
          e->current->isNl() ? 0 : 1};
}

// A state with the given lines (id=value) in place of its own, loaded on the main thread while
// the host processes.
void loadEdited(chost::Instance& inst, std::initializer_list<const char*> lines) {
  std::string saved;
  ASSERT_TRUE(chost::saveState(inst, saved));
  for (const char* line : lines) {
    const std::string edit = std::string("\n") + line + "\n";
    const std::string key = edit.substr(0, edit.find('=') + 1);
    const std::size_t a = saved.find(key);
    ASSERT_NE(a, std::string::npos) << key;
    saved.replace(a, saved.find('\n', a + 1) - a + 1, edit);
  }
  ASSERT_TRUE(chost::loadState(inst, saved));
}

// The linear core's changes of valve (each slot through every valve type), a state load that
// brings other valves and another channel, and blocks on a thread that never ran one before:
// the small-signal figures of new valves come from a full operating-point search, made off the
// audio thread; the first block on a new thread finds the module's per-thread storage already
// there. Each row plays on the same instance, one after the other.
TEST(RealtimeThreadsLinear, ValveChangesStateLoadsAndANewAudioThreadAllocateLockAndWaitForNothing) {
  Watchdog dog(500, "the linear session did not finish");
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, chost::builtModule(), true)) << mod.error;
  Session s;
  ASSERT_TRUE(openSession(s, mod, 48000));
  Plugin* rec = static_cast<Plugin*>(s.inst.plugin->plugin_data);
  const clap_plugin* pl = s.inst.plugin;

  struct Slot {
    const char* name;
    Param id;
    int index;
  };
  const Slot SLOTS[] = {{"linear core: V101 through every valve", Param::TubeV101, 0},
                        {"linear core: V102 through every valve", Param::TubeV102, 1},
                        {"linear core: V103 through every valve", Param::TubeV103, 2}};
  std::vector<Row> rows;
  rows.reserve(9);
  for (const Slot& slot : SLOTS) {
    rows.emplace_back(slot.name, false);
    s.row = &rows.back();
    // Every type in turn, ending on the stock one; the slots changed earlier stay as left.
    for (int type : {1, 2, 3, 4, 0}) {
      s.in.param(paramId(slot.id), type);
      playOut(s, rec);
      EXPECT_EQ(coreValves(rec)[size_t(slot.index)], type) << slot.name;
    }
  }
  EXPECT_EQ(coreValves(rec), (std::array<int, 4>{0, 0, 0, 1}));

  // The other channel and back, with the stock valves and with others.
  rows.emplace_back("linear core: channel changes", false);
  s.row = &rows.back();
  for (int type : {0, 4}) {
    s.in.param(paramId(Param::TubeV101), type);
    playOut(s, rec);
    for (int ch : {1, 0}) {
      s.in.param(paramId(Param::Channel), ch);
      playOut(s, rec);
      EXPECT_EQ(rec->road.engineL->current->chOf(), 1 + ch);
    }
  }
  EXPECT_EQ(coreValves(rec), (std::array<int, 4>{4, 0, 0, 1}));

  // States with other valves in every slot, with and without the other channel.
  struct Load {
    const char* name;
    std::initializer_list<const char*> lines;
    std::array<int, 4> valves;
    int channel;
  };
  const Load LOADS[] = {
      {"linear core: state load with other valves", {"20=2", "21=4", "22=1"}, {2, 4, 1, 1}, 1},
      {"linear core: state load, valves and channel", {"20=3", "21=1", "22=4", "1=1"}, {3, 1, 4, 1}, 2},
  };
  for (const Load& load : LOADS) {
    rows.emplace_back(load.name, false);
    s.row = &rows.back();
    loadEdited(s.inst, load.lines);
    playOut(s, rec);
    EXPECT_EQ(coreValves(rec), load.valves) << load.name;
    EXPECT_EQ(rec->road.engineL->current->chOf(), load.channel) << load.name;
  }

  // A thread the host has never run a block on takes the audio role mid-stream, as a host's
  // pool hands the next block to another of its threads, and plays a valve change there.
  rows.emplace_back("blocks on a thread new to the audio role", false);
  s.row = &rows.back();
  std::thread fresh([&] {
    const chost::AudioThread role(s.inst);
    s.block();
    s.in.param(paramId(Param::TubeV102), 2);
    playOut(s, rec);
  });
  fresh.join();
  EXPECT_EQ(coreValves(rec), (std::array<int, 4>{3, 2, 4, 1}));

  pl->stop_processing(pl);
  pl->deactivate(pl);
  // Under a sanitizer nothing is counted; the rows still run every path for it.
  if (!rtc::available()) return;
  rtc::print("linear core, 48000 Hz, CLAP, 64-sample blocks", rows);
  rtc::judge(rows);
}

// Every worker held back by a task of the test's own while core changes come due: the changes
// wait for them, asked for again as their jobs run out of input, and the channels part
// meanwhile; then the workers are let go and every change is made. The audio thread
// never waits for the held workers, nor builds or frees in their place. The shell is the one
// linked into this binary, so that the workers held are the ones its engines hand work to.
TEST(RealtimeThreadsHeld, AWorkerHeldPastTheHandOverCostsTheAudioThreadNothing) {
  Watchdog dog(500, "the held-back session did not finish");
  vkt::startWorkers();
  ASSERT_GT(vkt::workerCount(), 0);
  chost::Module linked;
  linked.factory = &FACTORY;
  Session s;
  ASSERT_TRUE(openSession(s, linked, 48000, {{Param::Oversampling, 0}}));
  Plugin* rec = static_cast<Plugin*>(s.inst.plugin->plugin_data);
  const clap_plugin* pl = s.inst.plugin;
  std::vector<Row> rows;
  rows.reserve(7);
  rows.emplace_back("held workers: blocks before", false);
  s.row = &rows.back();
  for (int k = 0; k < 20; ++k) s.block();

  struct Step {
    const char* name;
    Param id;
    double v;
  };
  // Each step plays four hand-over delays with every worker held: the first job runs out of
  // input after three and is asked for again, and the requests after it find their jobs held.
  const Step STEPS[] = {{"held workers: linear valve change due", Param::TubeV101, 2},
                        {"held workers: distortion on due", Param::Distortion, 1},
                        {"held workers: valve change due", Param::TubeV103, 4}};
  const long delays = std::lround(4 * 0.15 * s.fs / s.frames);
  {
    testsupport::BusyPool pool;
    pool.take();
    for (const Step& st : STEPS) {
      rows.emplace_back(st.name, false);
      s.row = &rows.back();
      s.in.param(paramId(st.id), st.v);
      for (long k = 0; k < delays; ++k) s.block();
      EXPECT_TRUE(rec->road.engineL->switching()) << st.name;
      EXPECT_EQ(coreValves(rec), (std::array<int, 4>{3, 3, 3, 1})) << "the first core plays on";
    }
    rows.emplace_back("held workers: channels part", false);
    s.row = &rows.back();
    for (long k = 0; k < delays; ++k) s.block(0.25, 0.5);
    // A reset ends a change at once where the audio thread holds the core; here it asks again.
    rows.emplace_back("held workers: reset", false);
    s.row = &rows.back();
    s.audio([&] { pl->reset(pl); });
    for (long k = 0; k < delays; ++k) s.block(0.25, 0.5);
    rows.emplace_back("held workers let go", false);
    s.row = &rows.back();
    pool.free();
  }
  playOut(s, rec, 0.5);
  EXPECT_EQ(coreValves(rec), (std::array<int, 4>{2, 3, 4, 0}));
  EXPECT_FALSE(rec->road.channelsIdentical) << "the channels parted";

  pl->stop_processing(pl);
  pl->deactivate(pl);
  if (!rtc::available()) return;
  rtc::print("held-back workers, 48000 Hz, CLAP, 64-sample blocks", rows);
  rtc::judge(rows);
}

}  // namespace
