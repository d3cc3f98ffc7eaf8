// Offline bounces through the render mode: across changes of oversampling, valve and channel
// the output is the same bytes whether process-wide caches start cold or warm, whether the
// workers are free, held up by other work, or not used at all; and the mode may go back to
// real time between any two blocks of a core change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "amp/engine.h"
#include "amp/worker_pool.h"
#include "plugin/amp_link.h"
#include "plugin/params.h"
#include "plugin/plugin.h"
#include "tests/support/busy_pool.h"
#include "tests/support/child.h"
#include "tools/clap_host.h"

namespace {

constexpr double RATE = 48000;
constexpr int BLOCK = 64;
constexpr int LENGTH = 32000;

using testsupport::BusyPool;

enum class Workers { FREE, BUSY, NONE };

// Decaying tones, different on the two sides, so that both engines run.
float inputAt(int ch, int i) {
  const double f = ch == 0 ? 110 : 164.8;
  return static_cast<float>(0.3 * std::sin(2 * M_PI * f * i / RATE) *
                            std::exp(-(i % 12000) / 4000.0));
}

uint64_t hashOf(const std::vector<float>& v, uint64_t h = 1469598103934665603ull) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

struct Shell {
  chost::Module mod;
  chost::Instance inst;
  Shell() {
    mod.factory = &FACTORY;
    chost::create(mod, inst);
  }
  Plugin* p() const { return pluginOf(inst.plugin); }
  bool start(bool offline) {
    if (inst.render == nullptr) return false;
    inst.render->set(inst.plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
    if (!inst.plugin->activate(inst.plugin, RATE, 1, BLOCK)) return false;
    inst.plugin->start_processing(inst.plugin);
    return true;
  }
  void block(int at, float* l, float* r, chost::InEvents* ev) {
    float in[2][BLOCK];
    for (int i = 0; i < BLOCK; ++i) {
      in[0][i] = inputAt(0, at + i);
      in[1][i] = inputAt(1, at + i);
    }
    float* ip[2] = {in[0], in[1]};
    float* op[2] = {l, r};
    chost::process(inst, ip, 2, op, 2, BLOCK, ev);
  }
};

// The changes a bounce automates: oversampling to 4x, the first valve, the channel.
void automate(int at, chost::InEvents& ev) {
  if (at == 3200) ev.param(paramId(Param::Oversampling), 2);
  if (at == 12800) ev.param(paramId(Param::TubeV101), 1);
  if (at == 22400) ev.param(paramId(Param::Channel), 1);
}

// One offline bounce of a fresh instance, as fast as the blocks go; the hash of both channels.
std::string bounce(Workers w) {
  Shell s;
  if (!s.start(true)) return "no render mode";
  if (w == Workers::NONE) {
    s.p()->road.engineL->prepareAside = false;
    s.p()->road.engineR->prepareAside = false;
  }
  BusyPool busy;
  if (w == Workers::BUSY) busy.take();
  std::vector<float> l(LENGTH), r(LENGTH);
  for (int at = 0; at < LENGTH; at += BLOCK) {
    chost::InEvents ev;
    automate(at, ev);
    s.block(at, l.data() + at, r.data() + at, &ev);
  }
  busy.free();
  return std::to_string(hashOf(r, hashOf(l)));
}

}  // namespace

TEST(OfflineBounce, SameBytesColdOrWarmWithWorkersFreeBusyOrUnused) {
  using testsupport::inChild;
  using testsupport::report;
  // Each child starts with process-wide caches as cold as a host's first bounce.
  const auto cold = [](Workers w) {
    return inChild([w](int fd) { report(fd, bounce(w)); });
  };
  const testsupport::ChildResult none = cold(Workers::NONE);
  const testsupport::ChildResult busy = cold(Workers::BUSY);
  const testsupport::ChildResult free = cold(Workers::FREE);
  const testsupport::ChildResult warm = inChild([](int fd) {
    const std::string first = bounce(Workers::FREE);
    report(fd, first + " " + bounce(Workers::BUSY) + " " + bounce(Workers::NONE));
  });
  for (const auto* c : {&none, &busy, &free, &warm}) ASSERT_TRUE(c->exitedCleanly());
  ASSERT_FALSE(none.text.empty());
  EXPECT_EQ(busy.text, none.text);
  EXPECT_EQ(free.text, none.text);
  EXPECT_EQ(warm.text, none.text + " " + none.text + " " + none.text);
}

// A core change requested in real time, carried on offline, then in real time again, and a
// second one requested offline and finished in real time: each completes, with finite output,
// wherever the mode changes between two blocks.
TEST(OfflineBounce, ModeMayChangeBetweenAnyTwoBlocksOfACoreChange) {
  const testsupport::ChildResult r = testsupport::inChild([](int fd) {
    Shell s;
    if (!s.start(false)) return;
    std::vector<float> l(BLOCK), rr(BLOCK);
    bool finite = true;
    int blocks = 0;
    auto run = [&](int n) {
      for (int k = 0; k < n; ++k, ++blocks) {
        s.block(blocks * BLOCK, l.data(), rr.data(), nullptr);
        for (int i = 0; i < BLOCK; ++i) finite = finite && std::isfinite(l[i]) && std::isfinite(rr[i]);
      }
    };
    auto change = [&](Param id, double v) {
      chost::InEvents ev;
      ev.param(paramId(id), v);
      s.block(blocks * BLOCK, l.data(), rr.data(), &ev);
      ++blocks;
    };
    auto mode = [&](bool offline) {
      s.inst.render->set(s.inst.plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
    };
    auto settle = [&] {
      // Real time: the worker finishes the change whenever it gets to it; the test waits on
      // the change itself, never on a clock.
      while (qmin::engineHasPending(*s.p()->road.engineL) ||
             qmin::engineHasPending(*s.p()->road.engineR)) {
        run(1);
        usleep(200);
      }
    };
    run(8);
    change(Param::Oversampling, 2);
    run(3);
    mode(true);
    run(20);
    mode(false);
    settle();
    const bool first = vkt::Engine::kindOfCore(s.p()->road.engineL->current).os == 4;
    mode(true);
    change(Param::Oversampling, 0);
    run(30);
    mode(false);
    settle();
    const bool second = vkt::Engine::kindOfCore(s.p()->road.engineL->current).os == 1;
    testsupport::report(fd, std::string(first ? "4x " : "? ") + (second ? "1x " : "? ") +
                                (finite ? "finite" : "not finite"));
  });
  ASSERT_TRUE(r.exitedCleanly());
  EXPECT_EQ(r.text, "4x 1x finite");
}

TEST(OfflineBounce, RenderModeIsOfferedWithoutAHardRealTimeNeedAndRefusesUnknownModes) {
  Shell s;
  ASSERT_NE(s.inst.render, nullptr);
  EXPECT_FALSE(s.inst.render->has_hard_realtime_requirement(s.inst.plugin));
  EXPECT_TRUE(s.inst.render->set(s.inst.plugin, CLAP_RENDER_OFFLINE));
  EXPECT_TRUE(s.p()->offline.load());
  EXPECT_FALSE(s.inst.render->set(s.inst.plugin, 7));
  EXPECT_TRUE(s.p()->offline.load());
  EXPECT_TRUE(s.inst.render->set(s.inst.plugin, CLAP_RENDER_REALTIME));
  EXPECT_FALSE(s.p()->offline.load());
}
