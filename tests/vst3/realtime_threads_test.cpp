// What the audio thread does after activation through the VST3 face, counted by the C library
// calls it makes (tests/support/rt_probe.h): blocks with parameter changes, host values set and
// states saved on the main thread between blocks, knob moves, a valve change, suspend and
// resume, while another instance keeps the workers busy on cold core builds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/rt_probe.h"
#include "tests/support/vst3_host.h"
#include "tests/support/watchdog.h"

namespace {

using namespace Steinberg;

using Row = rtc::Path;

// Indexes into the rows that session() builds, so the order here must match the order of that
// list; ROWS is their count, which the test checks.
enum RowId { FIRST, STEADY, CHANGES, HOST_VALUES, SAVES, KNOB, VALVE, SUSPEND, ROWS };

// One instance driven block by block. Each block's C library calls are counted under whatever row
// points to, so row must be set before the first block. The sample clock t carries the sine's
// phase from one block to the next.
struct Session {
  vhost::Instance inst;
  double fs = 48000;
  int32 frames = 64;
  long t = 0;
  std::vector<float> l, r, ol, orr;
  Row* row = nullptr;

  // Only the process call is counted; filling the input is left outside the count.
  void block(vhost::Changes* changes = nullptr) {
    for (int32 i = 0; i < frames; ++i) {
      const double x = 0.25 * std::sin(2 * M_PI * 220 * double(t + i) / fs);
      l[std::size_t(i)] = float(x);
      r[std::size_t(i)] = float(0.8 * x);
    }
    float* ip[2] = {l.data(), r.data()};
    float* op[2] = {ol.data(), orr.data()};
    rtc::counted(row->t, row->name, [&] { vhost::process(inst, ip, 2, op, 2, frames, changes); });
    t += frames;
  }
  void blocks(double seconds) {
    // Rounds a duration to whole blocks, at least one. For example, 0.3 s at 48000 Hz in 64-frame
    // blocks gives 225 blocks, and 0.05 s at 96000 Hz gives 75.
    const long n = std::max(1L, std::lround(seconds * fs / frames));
    for (long k = 0; k < n; ++k) block();
  }
  double norm(Vst::ParamID id, double plain) {
    return inst.controller->plainParamToNormalized(id, plain);
  }
};

// Another instance at another rate changing valves and factor every few blocks.
struct Busy {
  std::atomic<bool> stop{false};
  std::thread th;
  // Runs its own instance at 44100 Hz with 256-frame blocks, which is a different rate and block
  // size from the session's. This keeps the workers building cores while the session is being
  // counted.
  void start(const vhost::Module& mod) {
    th = std::thread([this, &mod] {
      vhost::Instance inst;
      if (!vhost::create(mod, inst) || !vhost::setup(inst, 44100, 256)) return;
      if (inst.component->setActive(true) != kResultOk) return;
      inst.processor->setProcessing(true);
      std::vector<float> a(256), b(256);
      float* ip[2] = {a.data(), a.data()};
      float* op[2] = {b.data(), b.data()};
      for (long k = 0; !stop.load(); ++k) {
        vhost::Changes ch;
        if (k % 8 == 0) {
          // Every eighth block, c steps through the mixed-radix digits for parameters 20, 21 and
          // 18. For example, c = 27 sets 20 to 2, 21 to 0 and 18 to 1, so the 75 combinations
          // repeat in a cycle.
          const long c = k / 8;
          ch.add(20, 0, inst.controller->plainParamToNormalized(20, double(c % 5)));
          ch.add(21, 0, inst.controller->plainParamToNormalized(21, double((c / 5) % 5)));
          ch.add(18, 0, inst.controller->plainParamToNormalized(18, double((c / 25) % 3)));
        }
        for (int i = 0; i < 256; ++i) a[std::size_t(i)] = float(0.2 * std::sin(0.03 * double(k * 256 + i)));
        vhost::process(inst, ip, 2, op, 2, 256, &ch);
      }
      inst.processor->setProcessing(false);
      inst.component->setActive(false);
    });
  }
  // Stops the loop and joins the thread, so the busy instance has finished before the caller goes
  // on to unload the module.
  ~Busy() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// Returns an empty list if the instance cannot be made, set up or activated; the test's size
// assertion turns that into a failure.
std::vector<Row> session(const vhost::Module& mod, double fs) {
  std::vector<Row> rows = {
      {"first block after activation (a reset)", false},
      {"blocks without events", false},
      {"parameter changes (output level)", false},
      {"host values set between blocks", false},
      {"states saved between blocks", false},
      {"knob moves (treble, bass)", false},
      {"core change: valve", false},
      {"suspend and resume", false},
  };
  Session s;
  s.fs = fs;
  s.l.assign(std::size_t(s.frames), 0);
  // The other three buffers take copies of the zeroed left buffer, so all four hold frames samples
  // before block() writes to them by index.
  s.r = s.ol = s.orr = s.l;
  if (!vhost::create(mod, s.inst) || !vhost::setup(s.inst, fs, s.frames)) return {};
  Vst::IEditController* ec = s.inst.controller;
  if (s.inst.component->setActive(true) != kResultOk) return {};
  s.inst.processor->setProcessing(true);
  auto at = [&](RowId id) { s.row = &rows[id]; };

  at(FIRST);
  s.block();
  at(STEADY);
  s.blocks(0.3);

  at(CHANGES);
  for (int k = 0; k < 40; ++k) {
    vhost::Changes ch;
    ch.add(15, 0, s.norm(15, -6.0 + 0.1 * k));
    // The second change lands at sample 32, in the middle of the block, 0.05 dB above the first.
    ch.add(15, 32, s.norm(15, -5.95 + 0.1 * k));
    s.block(&ch);
  }

  at(HOST_VALUES);
  for (int k = 0; k < 40; ++k) {
    // Sets the value on the main thread between blocks, so the audio thread picks it up as a host
    // value rather than as an event.
    ec->setParamNormalized(15, s.norm(15, -3.0 - 0.1 * k));
    s.block();
  }

  at(SAVES);
  for (int k = 0; k < 20; ++k) {
    ec->setParamNormalized(15, s.norm(15, -1.0 - 0.1 * k));
    vhost::Stream out;
    // Saves the state on the main thread while the instance is processing; the stream is then
    // discarded.
    s.inst.component->getState(&out);
    s.block();
  }

  at(KNOB);
  for (int k = 0; k < 20; ++k) {
    vhost::Changes ch;
    ch.add(5, 0, s.norm(5, 3.0 + 0.2 * k));
    ch.add(7, 0, s.norm(7, 6.0 - 0.1 * k));
    s.block(&ch);
  }
  // The pots glide to the last values over the blocks that follow; those are the knob's too.
  s.blocks(0.5);

  at(VALVE);
  {
    vhost::Changes ch;
    ch.add(20, 0, s.norm(20, 1));
    s.block(&ch);
    s.blocks(0.5);
  }

  at(SUSPEND);
  // Suspend and resume without deactivating, followed by a few blocks so the resumed path gets
  // counted.
  s.inst.processor->setProcessing(false);
  s.inst.processor->setProcessing(true);
  s.blocks(0.05);

  s.inst.processor->setProcessing(false);
  s.inst.component->setActive(false);
  return rows;
}

class Vst3RealtimeThreadsTest : public ::testing::TestWithParam<double> {};

TEST_P(Vst3RealtimeThreadsTest, AudioThreadAllocatesLocksAndWaitsForNothingAfterActivation) {
  // Under a sanitizer nothing is counted; the session still runs every path for it.
  Watchdog dog(500, "the real-time session did not finish");
  const double fs = GetParam();
  vhost::Module mod;
  ASSERT_TRUE(vhost::load(mod, vhost::builtBundle(), true)) << mod.error;
  std::vector<Row> rows;
  {
    // The scope ends before the rows are checked, which means Busy's destructor has joined its
    // thread first.
    Busy busy;
    busy.start(mod);
    rows = session(mod, fs);
  }
  ASSERT_EQ(rows.size(), std::size_t(ROWS));
  // Holds even when counting is unavailable, so it shows that every path ran.
  for (const Row& r : rows) EXPECT_GT(r.t.calls, 0) << r.name;
  if (!rtc::available()) return;
  char title[64];
  // 64000 / fs gives the block length in milliseconds: at 48000 Hz that is 1.333 ms.
  std::snprintf(title, sizeof title, "%.0f Hz, VST3, 64-sample blocks (%.3f ms)", fs, 64000 / fs);
  rtc::print(title, rows);
  rtc::judge(rows);
  vhost::unload(mod);
}

INSTANTIATE_TEST_SUITE_P(Rates, Vst3RealtimeThreadsTest, ::testing::Values(48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                           // Names the instances "48000Hz" and "96000Hz".
                           return std::to_string(long(i.param)) + "Hz";
                         });

}  // namespace
