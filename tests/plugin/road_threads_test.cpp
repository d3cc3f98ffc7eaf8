// The audio road sharing the process with other threads: two instances processing at once,
// and a state loaded on the main thread while blocks run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin/params.h"
#include "tools/clap_host.h"

namespace {

// Checks that the plugin's audio path is unaffected by other threads. tone makes a sine at 48 kHz
// and render runs a stereo signal through a fresh instance. The first test compares two instances
// rendering at once on separate threads against the same renders done one after another. The
// second test keeps an audio thread processing constant input while the main thread repeatedly
// loads and saves state, counting the rounds where the loaded entry 999 is gone from the next
// save.
std::vector<float> tone(std::size_t n, double f, double amp) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * double(i) / 48000));
  return x;
}

// Renders a stereo signal through a fresh instance of the module in blocks of 256.
std::vector<float> render(const chost::Module& mod, const std::vector<float>& l,
                          const std::vector<float>& r) {
  chost::Instance inst;
  if (!chost::create(mod, inst)) return {};
  chost::InEvents ev;
  // Both parameters are flushed to 0 before activate, with no output event list.
  ev.param(paramId(Param::Oversampling), 0);
  ev.param(paramId(Param::Mismatch), 0);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  inst.plugin->activate(inst.plugin, 48000, 1, 256);
  inst.plugin->start_processing(inst.plugin);
  // Left channel fills the first half of out and right the second; samples past the last full 256
  // block stay zero.
  std::vector<float> out(l.size() * 2);
  std::vector<float> ol(256), orr(256);
  for (std::size_t s = 0; s + 256 <= l.size(); s += 256) {
    float* ip[2] = {const_cast<float*>(l.data() + s), const_cast<float*>(r.data() + s)};
    float* op[2] = {ol.data(), orr.data()};
    chost::process(inst, ip, 2, op, 2, 256);
    std::memcpy(out.data() + s, ol.data(), 256 * sizeof(float));
    std::memcpy(out.data() + l.size() + s, orr.data(), 256 * sizeof(float));
  }
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
  return out;
}

TEST(RoadThreadsTest, TwoInstancesInTwoThreadsMatchTheirLoneRuns) {
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
  const std::vector<float> a = tone(256 * 40, 110, 0.4), b = tone(256 * 40, 330, 0.2);
  // The lone renders run one after another as the reference; exact float equality means any state
  // shared between instances would show up as a mismatch.
  const std::vector<float> loneA = render(mod, a, b), loneB = render(mod, b, b);
  std::vector<float> outA, outB;
  // Each thread writes only its own output vector, which is read only after both joins.
  std::thread ta([&] { outA = render(mod, a, b); });
  std::thread tb([&] { outB = render(mod, b, b); });
  ta.join();
  tb.join();
  EXPECT_EQ(outA, loneA);
  EXPECT_EQ(outB, loneB);
  chost::unload(mod);
}

TEST(RoadThreadsTest, PeakLoadedWhileBlocksRunIsNotLost) {
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
  chost::Instance inst;
  ASSERT_TRUE(chost::create(mod, inst));
  chost::InEvents ev;
  ev.param(paramId(Param::Distortion), 0);
  ev.param(paramId(Param::Oversampling), 0);
  ev.param(paramId(Param::Mismatch), 0);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 1024));
  inst.plugin->start_processing(inst.plugin);
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  // The audio thread learns a peak of 0.2 from its input all the time.
  std::thread audio([&] {
    std::vector<float> x(1024, 0.2f), y(1024);
    float* ip[1] = {x.data()};
    float* op[1] = {y.data()};
    while (!stop.load()) {
      chost::process(inst, ip, 1, op, 1, 1024);
      blocks.fetch_add(1);
    }
  });
  std::string base;
  ASSERT_TRUE(chost::saveState(inst, base));
  // Cuts the saved text at the first "999=", dropping that entry and all that follows; if it is
  // absent, find gives npos and the whole string is kept.
  base = base.substr(0, base.find("999="));
  // Confirms the kept prefix still holds entry 18 set to 0.
  ASSERT_NE(base.find("\n18=0\n"), std::string::npos);
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(chost::loadState(inst, base + "999=0.5\n"));
    const long seen = blocks.load();
    while (blocks.load() < seen + 3) std::this_thread::yield();
    std::string s;
    ASSERT_TRUE(chost::saveState(inst, s));
    // A round counts as lost when the saved state no longer holds the loaded value 0.5.
    lost += s.find("\n999=0.5\n") == std::string::npos;
    // Back to a low peak that the running input raises to 0.2 again.
    ASSERT_TRUE(chost::loadState(inst, base + "999=0.01\n"));
    // Waits again so the next round's load comes after blocks have run on the low value.
    const long seen2 = blocks.load();
    while (blocks.load() < seen2 + 3) std::this_thread::yield();
  }
  // The audio thread is stopped and joined before stop_processing, so no process call overlaps it.
  stop.store(true);
  audio.join();
  EXPECT_EQ(lost, 0);
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
  chost::destroy(inst);
  chost::unload(mod);
}

}  // namespace
