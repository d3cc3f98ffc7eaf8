// States loaded on the main thread while an audio thread runs blocks in the automatic input
// reference, each with a learned peak of its own: two blocks after a load, whatever block was
// in flight as it landed, the peak a save writes is the loaded one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plugin/params.h"
#include "tools/clap_host.h"

namespace {

TEST(StateThreadsTest, TwoBlocksAfterEachLoadTheSavedPeakIsTheLoadedOne) {
  constexpr uint32_t FRAMES = 1024;
  constexpr int LOADS = 600;
  chost::Module mod;
  ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
  chost::Instance inst;
  ASSERT_TRUE(chost::create(mod, inst));
  chost::InEvents ev;
  ev.param(paramId(Param::Distortion), 0);
  ev.param(paramId(Param::Oversampling), 0);
  ev.param(paramId(Param::Mismatch), 0);
  ev.param(paramId(Param::InputReference), 0);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, FRAMES));
  inst.plugin->start_processing(inst.plugin);
  std::string base;
  ASSERT_TRUE(chost::saveState(inst, base));
  base = base.substr(0, base.find("999="));
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  // Input far below every loaded peak, so that the running input never raises one.
  std::thread audio([&] {
    std::vector<float> x(FRAMES, 0.05f), y(FRAMES);
    float* ip[1] = {x.data()};
    float* op[1] = {y.data()};
    while (!stop.load()) {
      chost::process(inst, ip, 1, op, 1, FRAMES);
      blocks.fetch_add(1);
    }
  });
  auto blocksOnFrom = [&](long from, long k) {
    while (blocks.load() < from + k) std::this_thread::yield();
  };
  int wrong = 0;
  for (int k = 0; k < LOADS; ++k) {
    char line[32];
    std::snprintf(line, sizeof line, "999=%.4f\n", 0.3 + 0.0017 * k);
    const double loaded = std::strtod(line + 4, nullptr);
    // Just after a block ends, so that the load lands early in the next one.
    blocksOnFrom(blocks.load(), 1);
    ASSERT_TRUE(chost::loadState(inst, base + line));
    blocksOnFrom(blocks.load(), 2);
    std::string saved;
    ASSERT_TRUE(chost::saveState(inst, saved));
    const std::size_t at = saved.find("\n999=");
    ASSERT_NE(at, std::string::npos);
    wrong += std::strtod(saved.c_str() + at + 5, nullptr) != loaded;
  }
  stop.store(true);
  audio.join();
  EXPECT_EQ(wrong, 0);
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
  chost::destroy(inst);
  chost::unload(mod);
}

}  // namespace
