// The audio road through a loaded module: buffer shapes and block sizes, channel economy,
// latency, garbage and absurd input, output level and its ceiling, the signal-tap crossover,
// resets after gaps, the learned input reference and sleep on silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "amp/engine.h"
#include "amp/power_amp/settle_slot.h"
#include "plugin/editor_link.h"
#include "plugin/params.h"
#include "plugin/plugin.h"
#include "plugin/state.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/busy_pool.h"
#include "tests/support/peak_rule.h"
#include "tools/clap_host.h"

namespace {

using Chans = std::vector<std::vector<float>>;

// A guitar-like test signal: decaying partials of two plucked notes.
std::vector<float> pluck(std::size_t n, double fs, double f0, double amp, double seed = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    double v = 0;
    for (int k = 1; k <= 6; ++k)
      v += std::sin(2 * M_PI * f0 * k * t + seed * k) * std::exp(-t * (2.0 + k)) / k;
    x[i] = static_cast<float>(amp * v / 1.5);
  }
  return x;
}

// Events to send with the block that starts at a sample index.
using Schedule = std::function<void(std::size_t start, chost::InEvents&)>;

struct Rig {
  chost::Module mod;
  chost::Instance inst;
  double fs = 48000;
  uint32_t maxFrames = 4096;

  // Unless a test asks for the stock settings, the amp runs without oversampling and without
  // power-valve mismatch: one power-amp state to settle keeps activations short.
  bool open(double rate = 48000, uint32_t maxF = 4096, const Schedule& before = nullptr,
            bool stock = false) {
    fs = rate;
    maxFrames = maxF;
    if (!chost::load(mod, chost::builtModule(), true) || !chost::create(mod, inst)) return false;
    chost::InEvents ev;
    if (!stock) {
      ev.param(paramId(Param::Oversampling), 0);
      ev.param(paramId(Param::Mismatch), 0);
    }
    if (before) before(0, ev);
    inst.params->flush(inst.plugin, &ev.list, nullptr);
    if (!inst.plugin->activate(inst.plugin, fs, 1, maxFrames)) return false;
    return inst.plugin->start_processing(inst.plugin);
  }
  ~Rig() {
    if (inst.plugin != nullptr) {
      inst.plugin->stop_processing(inst.plugin);
      inst.plugin->deactivate(inst.plugin);
    }
    chost::destroy(inst);
    chost::unload(mod);
  }
  void set(clap_id id, double v) {
    chost::InEvents ev;
    ev.param(id, v);
    inst.params->flush(inst.plugin, &ev.list, nullptr);
  }

  // Runs planar input through the plug-in in blocks; outCh output channels.
  Chans run(const Chans& in, uint32_t outCh, std::size_t block, const Schedule& sched = nullptr) {
    const std::size_t n = in[0].size();
    Chans out(outCh, std::vector<float>(n, 0.0f));
    for (std::size_t s = 0; s < n; s += block) {
      const uint32_t len = static_cast<uint32_t>(std::min(block, n - s));
      std::vector<float*> ip, op;
      for (const auto& c : in) ip.push_back(const_cast<float*>(c.data()) + s);
      for (auto& c : out) op.push_back(c.data() + s);
      chost::InEvents ev;
      if (sched) sched(s, ev);
      chost::process(inst, ip.data(), static_cast<uint32_t>(in.size()), op.data(), outCh, len,
                     &ev);
    }
    return out;
  }
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One process call straight into the plug-in object: channels planar buffers in and out, no
// events. Allocates nothing of its own, so a caller can count what the road allocates. The
// caller's steady time runs on with every call, so that a slow machine is no gap.
void processPlanar(Plugin* p, const float* const* in, float* const* out, uint32_t channels,
                   uint32_t frames, int64_t& steadyTime) {
  clap_audio_buffer ib{}, ob{};
  ib.data32 = const_cast<float**>(in);
  ib.channel_count = channels;
  ob.data32 = const_cast<float**>(out);
  ob.channel_count = channels;
  clap_process pr{};
  pr.steady_time = steadyTime;
  steadyTime += frames;
  pr.frames_count = frames;
  pr.audio_inputs = &ib;
  pr.audio_outputs = &ob;
  pr.audio_inputs_count = pr.audio_outputs_count = 1;
  p->clapPlugin.process(&p->clapPlugin, &pr);
}

TEST(RoadTest, BlockSizesGiveTheSameSamples) {
  const std::size_t n = 3000;
  const Chans mono = {pluck(n, 48000, 110, 0.4)};
  const Chans stereo = {pluck(n, 48000, 110, 0.4), pluck(n, 48000, 165, 0.3, 1)};
  for (const Chans* in : {&mono, &stereo}) {
    Chans ref;
    // 2048 is the largest block the host announces at activation.
    for (std::size_t block : {std::size_t(1024), std::size_t(1), std::size_t(64), std::size_t(2048),
                              std::size_t(333)}) {
      Rig rig;
      // The stock settings for mono; the cheaper ones for the two engines of stereo.
      ASSERT_TRUE(rig.open(48000, 2048, nullptr, in == &mono));
      const Chans out = rig.run(*in, static_cast<uint32_t>(in->size()), block);
      if (ref.empty()) {
        ref = out;
        continue;
      }
      for (std::size_t c = 0; c < out.size(); ++c)
        EXPECT_TRUE(sameBits(out[c], ref[c])) << "block " << block << " channel " << c;
    }
  }
}

// A host that sends a longer block than it announced at activation gets the samples of blocks
// of the announced length, and the work buffers do not grow on the audio thread for it.
TEST(RoadTest, BlocksLongerThanAnnouncedGiveTheSameSamplesAndAllocateNothing) {
  const std::size_t n = 3000;
  const Chans stereo = {pluck(n, 48000, 110, 0.4), pluck(n, 48000, 165, 0.3, 1)};
  Rig ref, longer;
  ASSERT_TRUE(ref.open(48000, 2048));
  ASSERT_TRUE(longer.open(48000, 64));
  const Chans want = ref.run(stereo, 2, 1000);
  Chans got(2, std::vector<float>(n));
  Plugin* p = static_cast<Plugin*>(longer.inst.plugin->plugin_data);
  // The power amp settled at every rate first, as activation's warm-up job leaves it: a core
  // that finds its settled state only after the job ends takes it over then (a path of the
  // model's own, not the road's).
  if (p->mainSide.warmThread.joinable()) p->mainSide.warmThread.join();
  const std::size_t prepared = p->road.bufL.size();
  int64_t steady = 0;
  std::size_t allocs = 0;
  for (std::size_t s = 0; s < n; s += 1000) {
    const float* ip[2] = {stereo[0].data() + s, stereo[1].data() + s};
    float* op[2] = {got[0].data() + s, got[1].data() + s};
    testsupport::AllocScope scope;
    processPlanar(p, ip, op, 2, 1000, steady);
    if (s > 0) allocs += scope.count();
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(p->road.bufL.size(), prepared);
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(sameBits(got[c], want[c])) << "channel " << c;
}

TEST(RoadTest, DoubleBuffersCarryTheFloatResults) {
  const std::size_t n = 4096;
  const std::vector<float> x = pluck(n, 48000, 98, 0.5);
  Rig a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  const Chans fout = a.run({x, x}, 2, 256);
  std::vector<double> l(x.begin(), x.end()), r(x.begin(), x.end());
  std::vector<double> ol(n), orr(n);
  for (std::size_t s = 0; s < n; s += 256) {
    double* ip[2] = {l.data() + s, r.data() + s};
    double* op[2] = {ol.data() + s, orr.data() + s};
    chost::process64(b.inst, ip, 2, op, 2, 256);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(ol[i], static_cast<double>(fout[0][i])) << i;
    ASSERT_EQ(orr[i], static_cast<double>(fout[1][i])) << i;
  }
}

TEST(RoadTest, IdenticalStereoEqualsMonoAndMonoFeedsBothOutputs) {
  const std::size_t n = 6000;
  const std::vector<float> x = pluck(n, 48000, 82, 0.6);
  Rig m, s, ms;
  ASSERT_TRUE(m.open());
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(ms.open());
  const Chans mono = m.run({x}, 1, 512);
  const Chans st = s.run({x, x}, 2, 512);
  const Chans monoIn = ms.run({x}, 2, 512);
  EXPECT_TRUE(sameBits(st[0], mono[0]));
  EXPECT_TRUE(sameBits(st[1], mono[0]));
  EXPECT_TRUE(sameBits(monoIn[0], mono[0]));
  EXPECT_TRUE(sameBits(monoIn[1], mono[0]));
}

TEST(RoadTest, DifferentStereoChannelsRunAsTwoMonoChannels) {
  const std::size_t n = 6000;
  const std::vector<float> l = pluck(n, 48000, 82, 0.6), r = pluck(n, 48000, 123, 0.2, 2);
  // The fixed input reference keeps the channels' gains independent of each other.
  auto fixedRef = [](std::size_t, chost::InEvents& ev) {
    ev.param(paramId(Param::InputReference), 1);
  };
  Rig st, ml, mr;
  ASSERT_TRUE(st.open(48000, 4096, fixedRef));
  ASSERT_TRUE(ml.open(48000, 4096, fixedRef));
  ASSERT_TRUE(mr.open(48000, 4096, fixedRef));
  const Chans out = st.run({l, r}, 2, 256);
  EXPECT_TRUE(sameBits(out[0], ml.run({l}, 1, 256)[0]));
  EXPECT_TRUE(sameBits(out[1], mr.run({r}, 1, 256)[0]));
}

TEST(RoadTest, ChannelsThatBecomeIdenticalAgainMergeIntoOneEngine) {
  // 0.1 s of different channels, then identical ones: the two engines' outputs converge, and
  // once they agree within 1e-7 over a block the left engine serves both, bit for bit.
  const std::size_t n = 72000;
  const std::vector<float> l = pluck(n, 48000, 82, 0.6);
  std::vector<float> r = l;
  for (std::size_t i = 0; i < 4800; ++i) r[i] = 0.5f * l[i];
  // The linear amp converges within a second; the valve amp takes about two.
  Rig rig;
  ASSERT_TRUE(rig.open(48000, 4096, [&](std::size_t, chost::InEvents& ev) {
    ev.param(paramId(Param::Distortion), 0);
    ev.param(paramId(Param::InputReference), 1);
  }));
  const Chans out = rig.run({l, r}, 2, 512);
  std::size_t lastDiff = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (out[0][i] != out[1][i]) lastDiff = i;
  EXPECT_GT(lastDiff, 4800u);
  EXPECT_LT(lastDiff, n - 24000);
}

// An instance of the statically linked shell, driven block by block, with the road's record in
// reach: the linear amp at 48 kHz with the fixed input reference, so that the two channels'
// gains are independent and a mono instance is an exact oracle for either of them.
struct Direct {
  Plugin* p = nullptr;
  int64_t steady = 0;
  bool open(uint32_t maxFrames = 512) {
    p = pluginOf(FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID));
    if (p == nullptr || !p->clapPlugin.init(&p->clapPlugin)) return false;
    // The linear amp converges within a second once both channels play the same.
    for (Param id : {Param::Distortion, Param::Oversampling, Param::Mismatch}) p->params[id].store(0);
    p->params[Param::InputReference].store(1);
    if (!p->clapPlugin.activate(&p->clapPlugin, 48000, 1, maxFrames)) return false;
    if (p->mainSide.warmThread.joinable()) p->mainSide.warmThread.join();
    return p->clapPlugin.start_processing(&p->clapPlugin);
  }
  ~Direct() {
    if (p != nullptr) p->clapPlugin.destroy(&p->clapPlugin);
  }
  void run(const float* const* in, float* const* out, uint32_t channels, uint32_t frames) {
    processPlanar(p, in, out, channels, frames, steady);
  }
  // A parameter as the host's events set it, taken by the next block.
  void set(Param id, double v) {
    p->params[id].store(v);
    p->paramsDirty.store(true);
  }
  // A machine that keeps up: the workers have done what they were given, the right engine
  // built for the left one's core among it (unless spare is false), before the next block.
  void keepUp(bool spare = true) {
    for (vkt::Engine* e : {p->road.engineL, p->road.engineR})
      while (e != nullptr && !e->workerIdle()) std::this_thread::yield();
    while (spare && p->spare.state.load() == SpareEngine::QUEUED) std::this_thread::yield();
  }
};

// Channels part on the first notes that differ and, having merged again, on later ones. Each
// time the right engine takes the left one's state in its own storage, so that block allocates
// nothing, and the right output goes on as one engine given the left input up to there and
// the right one after plays it.
TEST(RoadTest, PartingChannelsGoOnFromTheLeftStateWithoutAllocating) {
  const std::size_t block = 480;
  // Identical, different, identical (long enough to merge), different.
  const std::size_t edge[5] = {0, 4800, 9600, 81600, 91200};
  const std::size_t n = edge[4];
  const std::vector<float> l = pluck(n, 48000, 82, 0.6), other = pluck(n, 48000, 123, 0.4, 2);
  std::vector<float> r = l;
  for (std::size_t i = edge[1]; i < edge[2]; ++i) r[i] = 0.5f * l[i];
  for (std::size_t i = edge[3]; i < n; ++i) r[i] = other[i];
  // One mono oracle per different stretch: the left input, with the right one over that stretch.
  Direct st, mono[2];
  std::vector<float> joined[2] = {l, l}, outM[2] = {std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = edge[1]; i < edge[2]; ++i) joined[0][i] = r[i];
  for (std::size_t i = edge[3]; i < n; ++i) joined[1][i] = r[i];
  ASSERT_TRUE(st.open());
  ASSERT_TRUE(mono[0].open());
  ASSERT_TRUE(mono[1].open());
  std::vector<float> outL(n), outR(n);
  for (std::size_t s = 0; s < n; s += block) {
    const bool parts = s == edge[1] || s == edge[3];
    if (parts) {
      ASSERT_TRUE(st.p->road.channelsIdentical) << "the channels were apart before " << s;
    }
    const float* in[2] = {l.data() + s, r.data() + s};
    float* out[2] = {outL.data() + s, outR.data() + s};
    testsupport::AllocScope allocs;
    st.run(in, out, 2, block);
    if (parts) {
      EXPECT_EQ(allocs.count(), 0u) << "parting at " << s;
    }
    for (int k = 0; k < 2; ++k) {
      const float* inM = joined[k].data() + s;
      float* outMono = outM[k].data() + s;
      mono[k].run(&inM, &outMono, 1, block);
    }
  }
  EXPECT_FALSE(st.p->road.channelsIdentical);
  for (int k = 0; k < 2; ++k) {
    const std::size_t from = edge[2 * k + 1], len = edge[2 * k + 2] - from;
    EXPECT_EQ(std::memcmp(outR.data() + from, outM[k].data() + from, len * sizeof(float)), 0)
        << "stretch " << k;
  }
}

// Channels that part while the left engine changes core, and channels that part after a change
// of core kind before a worker has built a right engine that fits, allocate nothing either.
// During a change the right engine takes the left one's state and asks for the same change on
// the left's input so far; without an engine that fits, the channels stay one (the right output
// is the left one's) until a worker has built it, and part then. Either way the right output
// from the parting on is what one engine plays given the left input up to there and the right
// one after, change and hand-over included.
TEST(RoadTest, ChannelsPartingDuringOrJustAfterACoreChangeAllocateNothing) {
  const std::size_t block = 480, n = 33600;
  const std::vector<float> l = pluck(n, 48000, 82, 0.6), other = pluck(n, 48000, 123, 0.4, 2);
  struct Case {
    const char* name;
    std::size_t changeAt, partAt;
    // The workers are held from holdAt (0: never) until the channels have differed for a while,
    // so that no right engine that fits can be built in the meantime.
    std::size_t holdAt;
  };
  const Case CASES[] = {
      {"while a worker builds the new core", 3840, 4800, 0},
      {"after a change of channel", 480, 10560, 8640},
  };
  for (const Case& c : CASES) {
    std::vector<float> r = l;
    for (std::size_t i = c.partAt; i < n; ++i) r[i] = other[i];
    Direct st;
    ASSERT_TRUE(st.open());
    std::vector<float> outL(n), outR(n);
    testsupport::BusyPool busy;
    std::size_t parted = 0;
    std::size_t allocs = 0;
    for (std::size_t s = 0; s < n; s += block) {
      if (s == c.changeAt) st.set(Param::Channel, 1);
      if (c.holdAt != 0 && s == c.holdAt) busy.take();
      if (c.holdAt != 0 && s == c.partAt + 4 * block) busy.free();
      st.keepUp(c.holdAt == 0 || s < c.holdAt || s >= c.partAt + 4 * block);
      const float* in[2] = {l.data() + s, r.data() + s};
      float* out[2] = {outL.data() + s, outR.data() + s};
      testsupport::ThreadAllocScope scope;
      st.run(in, out, 2, block);
      if (s >= c.partAt) allocs += scope.count();
      if (parted == 0 && !st.p->road.channelsIdentical) {
        parted = s;
        if (c.holdAt == 0) {
          EXPECT_TRUE(st.p->road.engineR->switching()) << c.name << ": the right engine changes too";
        }
      }
    }
    busy.free();
    EXPECT_EQ(allocs, 0u) << c.name;
    ASSERT_NE(parted, 0u) << c.name;
    if (c.holdAt == 0) {
      EXPECT_EQ(parted, c.partAt) << c.name;
    } else {
      EXPECT_GE(parted, c.partAt + 4 * block) << c.name << ": one until a fitting engine was built";
      EXPECT_EQ(std::memcmp(outR.data() + c.partAt, outL.data() + c.partAt,
                            (parted - c.partAt) * sizeof(float)), 0)
          << c.name << ": the left output serves both channels until they part";
    }
    // The oracle: one engine on the left input up to the parting and the right one after.
    std::vector<float> joined = l, outM(n);
    for (std::size_t i = parted; i < n; ++i) joined[i] = r[i];
    Direct mono;
    ASSERT_TRUE(mono.open());
    for (std::size_t s = 0; s < n; s += block) {
      if (s == c.changeAt) mono.set(Param::Channel, 1);
      mono.keepUp();
      const float* inM = joined.data() + s;
      float* outMono = outM.data() + s;
      mono.run(&inM, &outMono, 1, block);
    }
    EXPECT_EQ(std::memcmp(outR.data() + parted, outM.data() + parted, (n - parted) * sizeof(float)), 0)
        << c.name;
    EXPECT_EQ(st.p->road.engineR->current->chOf(), 2) << c.name;
  }
}

// Host blocks longer than a core change's hand-over delay, up to the longest the host announced:
// the change completes in the block after the request (its new core taking over at that block's
// first sample), in real time without an allocation, and offline too.
TEST(RoadTest, CoreChangesCompleteInBlocksLongerThanTheirHandOverDelay) {
  for (uint32_t frames : {8192u, 16384u, 32768u})
    for (bool offline : {false, true}) {
      Direct st;
      ASSERT_TRUE(st.open(frames));
      st.p->offline.store(offline);
      const std::vector<float> x = pluck(4 * std::size_t(frames), 48000, 98, 0.5);
      std::vector<float> y(x.size());
      std::size_t allocs = 0;
      int blocks = 0;
      for (std::size_t s = 0; s < x.size(); s += frames, ++blocks) {
        if (blocks == 1) st.set(Param::Channel, 1);
        st.keepUp();
        const float* in = x.data() + s;
        float* out = y.data() + s;
        testsupport::ThreadAllocScope scope;
        st.run(&in, &out, 1, frames);
        if (blocks >= 1) allocs += scope.count();
        if (blocks == 2) {
          // Taken over at this block's first sample, and faded in within it.
          EXPECT_FALSE(st.p->road.engineL->switching()) << frames << " " << offline;
        }
      }
      EXPECT_FALSE(st.p->road.engineL->switching()) << frames << " " << offline;
      EXPECT_EQ(st.p->road.engineL->current->chOf(), 2) << frames << " " << offline;
      if (!offline) {
        EXPECT_EQ(allocs, 0u) << frames;
      }
      for (float v : y) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(RoadTest, LatencyIs31SamplesForAnImpulse) {
  // The linear amp at the base rate: silence in gives exact silence out, so the first sample an
  // impulse reaches is exact.
  for (std::size_t at : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(500)}) {
    Rig rig;
    ASSERT_TRUE(rig.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::Distortion), 0);
      ev.param(paramId(Param::InputReference), 1);
    }));
    std::vector<float> x(2048, 0.0f);
    x[at] = 0.5f;
    const Chans out = rig.run({x}, 1, 64);
    std::size_t first = x.size();
    for (std::size_t i = 0; i < x.size(); ++i)
      if (out[0][i] != 0.0f) {
        first = i;
        break;
      }
    EXPECT_EQ(first, at + 31) << "impulse at " << at;
  }
  chost::Module mod;
  chost::Instance inst;
  ASSERT_TRUE(chost::load(mod, chost::builtModule()));
  ASSERT_TRUE(chost::create(mod, inst));
  EXPECT_EQ(inst.latency->get(inst.plugin), 31u);
  chost::destroy(inst);
  chost::unload(mod);
}

TEST(RoadTest, GarbageInputLeavesLaterOutputFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (double dist : {1.0, 0.0}) {
    Rig rig;
    ASSERT_TRUE(rig.open(48000, 4096, [&](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::Distortion), dist);
    }));
    std::vector<float> l = pluck(12000, 48000, 110, 0.3), r = l;
    for (std::size_t i = 2048; i < 2048 + 512; ++i) {
      const float g[4] = {nan, inf, -inf, 1e30f};
      l[i] = g[i % 4];
      r[i] = g[(i + 1) % 4];
    }
    const Chans out = rig.run({l, r}, 2, 256);
    for (int c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < out[c].size(); ++i)
        ASSERT_TRUE(std::isfinite(out[c][i])) << "channel " << c << " sample " << i;
    double late = 0;
    for (std::size_t i = 8000; i < 12000; ++i) late = std::max(late, double(std::fabs(out[0][i])));
    EXPECT_GT(late, 0.0) << "the road plays on after the garbage";
  }
}

TEST(RoadTest, OutputLevelScalesAndGlides) {
  const std::size_t n = 24000;
  const std::vector<float> x = pluck(n, 48000, 110, 0.5);
  Rig loud, plain;
  ASSERT_TRUE(loud.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
    ev.param(paramId(Param::OutputLevel), 6);
  }));
  ASSERT_TRUE(plain.open());
  // A change at sample 12000 glides with a 20 ms time constant.
  const std::size_t at = 12000;
  const Chans a = loud.run({x}, 1, 500, [&](std::size_t s, chost::InEvents& ev) {
    if (s == at) ev.param(paramId(Param::OutputLevel), -12);
  });
  const Chans b = plain.run({x}, 1, 500);
  const double g6 = std::pow(10.0, 6.0 / 20), g12 = std::pow(10.0, -12.0 / 20);
  const double k = std::exp(-1.0 / (0.02 * 48000));
  int checked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(b[0][i]) < 1e-3) continue;
    // First block already at the level set before it: no fade-in from unity.
    const double g = i < at ? g6 : g12 + (g6 - g12) * std::pow(k, double(i - at + 1));
    ASSERT_NEAR(a[0][i] / b[0][i], g, 2e-6 * g) << i;
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

TEST(RoadTest, SignalTapChangeFadesOutMutesAndFadesIn) {
  const std::size_t n = 4000, at = 2400;
  const std::vector<float> x = pluck(n, 48000, 220, 0.5);
  for (double dist : {0.0, 1.0}) {
    auto settings = [dist](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::Distortion), dist);
      ev.param(paramId(Param::InputReference), 1);
    };
    auto preampTap = [&](std::size_t s, chost::InEvents& ev) {
      settings(s, ev);
      ev.param(paramId(Param::SignalTap), 0);
    };
    for (std::size_t block : {std::size_t(64), std::size_t(48), std::size_t(1), std::size_t(1000)}) {
      if (dist > 0 && block != 48) continue;
      Rig a, before, after;
      ASSERT_TRUE(a.open(48000, 4096, settings));
      ASSERT_TRUE(before.open(48000, 4096, settings));
      ASSERT_TRUE(after.open(48000, 4096, preampTap));
      // The change arrives with the block that holds sample `at`.
      const std::size_t start = at / block * block;
      const Chans out = a.run({x}, 1, block, [&](std::size_t s, chost::InEvents& ev) {
        if (s == start) ev.param(paramId(Param::SignalTap), 0);
      });
      const Chans ref0 = before.run({x}, 1, block);
      const Chans ref1 = after.run({x}, 1, block);
      for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(out[0][i], ref0[0][i]) << i;
      // 3 ms raised-cosine fade-out of the old path.
      for (std::size_t j = 0; j < 144; ++j) {
        const double w = 0.5 - 0.5 * std::cos(M_PI * double(j) / 144);
        ASSERT_NEAR(out[0][start + j], ref0[0][start + j] * (1 - w), 1e-7) << block << " " << j;
      }
      // The switch sample, 30 held samples and the first fade-in sample are silent.
      for (std::size_t j = 144; j < 176; ++j)
        ASSERT_EQ(out[0][start + j], 0.0f) << block << " " << j;
      EXPECT_NE(out[0][start + 176], 0.0f);
      // The linear amp's preamp does not feel the power amp's supply sag, so after the switch
      // its path matches an instance that had the preamp tap all along: a 4 ms raised-cosine
      // fade-in, then the same samples.
      if (dist > 0) continue;
      for (std::size_t j = 1; j < 192; ++j) {
        const double w = 0.5 - 0.5 * std::cos(M_PI * double(j) / 192);
        ASSERT_NEAR(out[0][start + 175 + j], ref1[0][start + 175 + j] * w, 1e-7)
            << block << " " << j;
      }
      for (std::size_t i = start + 175 + 192; i < n; ++i)
        ASSERT_EQ(out[0][i], ref1[0][i]) << block << " " << i;
    }
  }
}

TEST(RoadTest, SignalTapValueThatKeepsTheTapDoesNotMute) {
  const std::vector<float> x = pluck(4800, 48000, 220, 0.5);
  Rig a, ref;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(ref.open());
  // 0.8 and 0.6 still select the amp tap: the same signal path, no crossover.
  const Chans out = a.run({x}, 1, 64, [](std::size_t s, chost::InEvents& ev) {
    if (s == 1024) ev.param(paramId(Param::SignalTap), 0.8);
    if (s == 2048) ev.param(paramId(Param::SignalTap), 0.6);
  });
  const Chans same = ref.run({x}, 1, 64);
  EXPECT_TRUE(sameBits(out[0], same[0]));
}

TEST(RoadTest, OtherParametersSwitchAtOnce) {
  const std::vector<float> x = pluck(4800, 48000, 220, 0.5);
  Rig a;
  ASSERT_TRUE(a.open());
  const Chans out = a.run({x}, 1, 64, [](std::size_t s, chost::InEvents& ev) {
    if (s == 2048) ev.param(paramId(Param::Treble), 2);
  });
  int zeros = 0;
  for (std::size_t i = 2048; i < 2048 + 400; ++i) zeros += out[0][i] == 0.0f;
  EXPECT_LT(zeros, 3);
}

// Four blocks of a pluck through the linear amp, a pause, one block more. Tells whether the
// engine started that block from rest (after a reset the alignment delay starts empty: the
// first 31 samples are silent), and the longest time the road can have measured between the
// last two blocks.
struct GapRun {
  bool reset = false;
  double longest = 0;
};
GapRun gapRun(int64_t start, int sleepMs, int64_t jump) {
  using clk = std::chrono::steady_clock;
  GapRun g;
  Rig rig;
  EXPECT_TRUE(rig.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
    ev.param(16, 0);
    ev.param(30, 1);
  }));
  rig.inst.steadyTime = start;
  const std::vector<float> x = pluck(512, 48000, 440, 0.5);
  for (int b = 0; b < 3; ++b) rig.run({x}, 1, 512);
  const auto t0 = clk::now();
  rig.run({x}, 1, 512);
  std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  if (start >= 0) rig.inst.steadyTime += jump;
  const Chans out = rig.run({x}, 1, 512);
  g.longest = std::chrono::duration<double>(clk::now() - t0).count();
  int silent = 0;
  for (int i = 0; i < 31; ++i) silent += out[0][i] == 0.0f;
  EXPECT_TRUE(silent == 0 || silent == 31) << silent;
  g.reset = silent == 31;
  return g;
}

// A pause judged by the wall clock: a pause longer than the limit always gives a reset, however
// slow the machine. That no pause gives none can only be judged when the machine took less than
// the limit between the two blocks; a try in which it took longer is made again.
constexpr double GAP_LIMIT = 0.2;  // seconds, for blocks of 512 at 48 kHz
constexpr int GAP_TRIES = 20;

GapRun gapRunJudged(int64_t start, int sleepMs, int64_t jump, bool wallClock, bool reset) {
  GapRun g = gapRun(start, sleepMs, jump);
  for (int k = 1; k < GAP_TRIES && wallClock && !reset && g.longest > GAP_LIMIT; ++k)
    g = gapRun(start, sleepMs, jump);
  return g;
}

TEST(RoadTest, PauseInTheStreamResetsTheEngine) {
  // A host that gives no steady time: the wall clock judges.
  for (int pauseMs : {0, 250}) {
    const bool reset = pauseMs > 0;
    const GapRun g = gapRunJudged(-1, pauseMs, 0, true, reset);
    if (reset || g.longest <= GAP_LIMIT) {
      EXPECT_EQ(g.reset, reset) << pauseMs;
    }
  }
}

TEST(RoadTest, GapsAreJudgedByTheHostsSteadyTimeWhereItGivesOne) {
  struct Case {
    const char* what;
    int64_t start;   // steady time of the first block, -1 for none
    int sleepMs;     // wall-clock pause before the last block
    int64_t jump;    // samples the steady time skips before the last block
    bool reset;
  };
  const Case CASES[] = {
      {"late render thread, steady time running on", 1000, 250, 0, false},
      {"steady time skips a quarter second", 1000, 0, 12000, true},
      {"steady time skips less than 0.2 s", 1000, 0, 9000, false},
      {"counter started anew, no pause", 50000, 0, -40000, false},
      {"counter started anew after a pause", 50000, 250, -40000, true},
      {"no steady time, pause", -1, 250, 0, true},
  };
  for (const Case& c : CASES) {
    // Where the steady time does not run on, the wall clock judges.
    const bool wallClock = c.start < 0 || c.jump < 0;
    const GapRun g = gapRunJudged(c.start, c.sleepMs, c.jump, wallClock, c.reset);
    if (!wallClock || c.reset || g.longest <= GAP_LIMIT) {
      EXPECT_EQ(g.reset, c.reset) << c.what;
    }
  }
}

TEST(RoadTest, NaNParameterValueIsIgnored) {
  const std::vector<float> x = pluck(4096, 48000, 110, 0.5);
  for (clap_id id : {paramId(Param::OutputLevel), paramId(Param::InstrumentLevel),
                     paramId(Param::Pre1Volume), paramId(Param::SignalTap)}) {
    Rig a, ref;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(ref.open());
    const Chans out = a.run({x}, 1, 256, [&](std::size_t s, chost::InEvents& ev) {
      if (s == 1024) ev.param(id, std::numeric_limits<double>::quiet_NaN());
    });
    const Chans same = ref.run({x}, 1, 256);
    EXPECT_TRUE(sameBits(out[0], same[0])) << id;
    EXPECT_EQ(chost::paramValue(a.inst, id), chost::paramValue(ref.inst, id)) << id;
  }
}

// The learned input peak a run leaves in the saved state.
double learnedPeak(Rig& rig) {
  std::string s;
  EXPECT_TRUE(chost::saveState(rig.inst, s));
  const std::size_t at = s.find("\n999=");
  return at == std::string::npos ? NAN : std::strtod(s.c_str() + at + 5, nullptr);
}

TEST(RoadTest, AbsurdInputIsSurvivedWithinAFewBlocksAtTheRightLevel) {
  struct Case {
    const char* what;
    double distortion;
    double reference;  // 0 automatic, 1 fixed
    double level;      // output level in dB
    float spike;
  };
  const Case CASES[] = {
      {"linear, fixed reference, +24 dB", 0, 1, 24, 3.4e38f},
      {"linear, fixed reference", 0, 1, 0, 1e30f},
      {"linear, automatic reference", 0, 0, 0, 1e30f},
      {"linear, automatic reference, largest float", 0, 0, 24, -std::numeric_limits<float>::max()},
      {"valves, fixed reference", 1, 1, 0, 3.4e38f},
      {"valves, automatic reference", 1, 0, 0, 1e30f},
  };
  const std::size_t n = 48000, at = 12000, block = 256;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 196.0 * i / 48000));
  const double ceiling = std::pow(10.0, 24.0 / 20);
  auto rms = [](const std::vector<float>& v, std::size_t from) {
    double e = 0;
    for (std::size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / double(v.size() - from));
  };
  for (const Case& c : CASES) {
    auto settings = [&](double reference) {
      return [&c, reference](std::size_t, chost::InEvents& ev) {
        ev.param(paramId(Param::Distortion), c.distortion);
        ev.param(paramId(Param::InputReference), reference);
        ev.param(paramId(Param::OutputLevel), c.level);
      };
    };
    std::vector<float> y = x;
    y[at] = c.spike;
    // The automatic reference learns the spike, capped, for good: from it on the amp plays the
    // input at the fixed reference scaled by 1 / 1000, and the untouched run to hold it to is
    // that of the same scaled input without the spike.
    std::vector<float> calm = x;
    if (c.reference == 0) {
      const testsupport::PeakRule rule = testsupport::byPeakRule(y, {});
      EXPECT_EQ(rule.peak, 1000) << c.what;
      calm = rule.l;
      calm[at] = static_cast<float>(double(x[at]) * 0.001);
      Rig scaled;
      ASSERT_TRUE(scaled.open(48000, 4096, settings(1)));
      Rig hit;
      ASSERT_TRUE(hit.open(48000, 4096, settings(0)));
      EXPECT_TRUE(sameBits(hit.run({y}, 1, block)[0], scaled.run({rule.l}, 1, block)[0])) << c.what;
      EXPECT_EQ(learnedPeak(hit), 1000) << c.what;
    }
    // The survival itself, at the fixed reference that passes the spike on.
    std::vector<float> spiked = calm;
    spiked[at] = c.reference == 0 ? static_cast<float>(double(c.spike) * 0.001) : c.spike;
    Rig clean, hit;
    ASSERT_TRUE(clean.open(48000, 4096, settings(1)));
    ASSERT_TRUE(hit.open(48000, 4096, settings(1)));
    const Chans ref = clean.run({calm}, 1, block);
    const Chans out = hit.run({spiked}, 1, block);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(std::fabs(out[0][i]) <= static_cast<float>(ceiling)) << c.what << " sample " << i << " " << out[0][i];
    // Playing again within four blocks of the spike, near the level the untouched run settles
    // at (at the automatic reference a level 60 dB down, which the untouched run reaches only
    // once the louder playing before has died away).
    const std::size_t from = at + 3 * block;
    double back = 0;
    for (std::size_t i = from; i < from + block; ++i)
      back = std::max(back, double(std::fabs(out[0][i])));
    EXPECT_GT(back, 0.1 * rms(ref[0], n - 12000)) << c.what;
    // Half a second later the level is that of the untouched run.
    const double r = rms(out[0], n - 12000), r0 = rms(ref[0], n - 12000);
    EXPECT_NEAR(20 * std::log10(r / r0), 0.0, 1.0) << c.what;
  }
}

TEST(RoadTest, LoudNoteIsLearned) {
  // A note at +14 dBFS, as the hottest instrument signals reach: its first peak is learned.
  const std::vector<float> x = pluck(24000, 48000, 98, 5.0119);
  float m = 0;
  for (float v : x) m = std::max(m, std::fabs(v));
  ASSERT_GT(m, 4.0f);
  Rig rig;
  ASSERT_TRUE(rig.open());
  rig.run({x}, 1, 256);
  EXPECT_EQ(learnedPeak(rig), static_cast<double>(m));
}

TEST(RoadTest, CeilingStopsTheLinearAmpAtPlus24AndLeavesEverythingBelowAlone) {
  // The linear amp at full gain and the highest instrument level turns a -60 dBFS sine into
  // about +14 dBFS; at +24 dB output level its peaks pass the ceiling, at -36 dB nothing does.
  const std::size_t n = 9600;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(1e-3 * std::sin(2 * M_PI * 440.0 * i / 48000));
  auto loud = [](double level) {
    return [level](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::Distortion), 0);
      ev.param(paramId(Param::InputReference), 1);
      for (Param id : {Param::Pre1Volume, Param::Pre2Volume, Param::Pre1Level, Param::Master})
        ev.param(paramId(id), 10);
      ev.param(paramId(Param::InstrumentLevel), 5000);
      ev.param(paramId(Param::OutputLevel), level);
    };
  };
  Rig quiet, hot;
  ASSERT_TRUE(quiet.open(48000, 4096, loud(-36)));
  ASSERT_TRUE(hot.open(48000, 4096, loud(24)));
  const Chans a = quiet.run({x}, 1, 512);
  const Chans b = hot.run({x}, 1, 512);
  const double ceiling = std::pow(10.0, 24.0 / 20), ratio = 1000;
  int clipped = 0, passed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double want = double(a[0][i]) * ratio;
    ASSERT_LE(std::fabs(a[0][i]), 0.1 * ceiling) << i;
    if (std::fabs(want) < 0.999 * ceiling) {
      ASSERT_NEAR(b[0][i], want, 1e-6 * std::fabs(want) + 1e-30) << i;
      passed += std::fabs(want) > 0.5 * ceiling;
    } else if (std::fabs(want) > 1.001 * ceiling) {
      ASSERT_EQ(std::fabs(b[0][i]), static_cast<float>(ceiling)) << i;
      ++clipped;
    }
  }
  EXPECT_GT(clipped, 100);
  EXPECT_GT(passed, 100);
}

TEST(RoadTest, AutomaticInputReferenceScalesToTheLoudestSample) {
  struct Case {
    float peak;    // first sample's magnitude, the loudest of the left channel
    float right;   // the right channel is the left times this; 0 for mono
    double gain;   // gain the reference gives
  };
  // 5.0119 is +14 dBFS, 15 just below +24 dBFS, 50 is +34 dBFS. In stereo the louder channel
  // sets the gain of both.
  const Case CASES[] = {{0.25f, 0, 4.0},       {15.0f, 0, 1 / 15.0},  {5.0119f, 0, 1 / 5.0119},
                        {0.005f, 0, 100.0},    {1.0f, 0, 1.0},        {50.0f, 0, 1 / 50.0},
                        {0.25f, 1.6f, 1 / 0.4}, {0.5f, 0.5f, 2.0}};
  for (const Case& c : CASES) {
    std::vector<float> x = pluck(3000, 48000, 147, 1.0);
    float m = 0;
    for (float v : x) m = std::max(m, std::fabs(v));
    for (float& v : x) v = v / m * c.peak * 0.9f;
    // A millisecond of the loudest level, then the note.
    for (std::size_t i = 0; i < 48; ++i) x[i] = i % 2 ? -c.peak : c.peak;
    Chans in = {x};
    if (c.right > 0) {
      in.push_back(x);
      for (float& v : in[1]) v *= c.right;
    }
    Chans scaled = in;
    for (auto& ch : scaled)
      for (float& v : ch) v = static_cast<float>(v * c.gain);
    Rig autoRef, fixedRef;
    ASSERT_TRUE(autoRef.open());
    ASSERT_TRUE(fixedRef.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::InputReference), 1);
    }));
    const uint32_t channels = static_cast<uint32_t>(in.size());
    const Chans a = autoRef.run(in, channels, 256);
    const Chans b = fixedRef.run(scaled, channels, 256);
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(a[ch][i], b[ch][i], 1e-6 + 1e-5 * std::fabs(b[ch][i]))
            << c.peak << " " << c.right << " channel " << ch << " sample " << i;
    const float top = c.right > 1 ? in[1][0] : c.peak;
    EXPECT_EQ(learnedPeak(autoRef), static_cast<double>(top)) << c.peak << " " << c.right;
  }
}

TEST(RoadTest, PeakFromAStateSetsTheInputGain) {
  std::vector<float> x = pluck(6000, 48000, 147, 1.0);
  float m = 0;
  for (float v : x) m = std::max(m, std::fabs(v));
  for (float& v : x) v = v / m * 0.25f;
  std::vector<float> twice(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) twice[i] = x[i] * 2;
  // A learned peak of 0.5 from the state: the quieter signal is scaled by 1 / 0.5.
  Rig restored, fixedRef;
  ASSERT_TRUE(chost::load(restored.mod, chost::builtModule(), true));
  ASSERT_TRUE(chost::create(restored.mod, restored.inst));
  ASSERT_TRUE(chost::loadState(restored.inst, "18=0\n26=0\n30=0\n999=0.5\n"));
  ASSERT_TRUE(restored.inst.plugin->activate(restored.inst.plugin, 48000, 1, 4096));
  ASSERT_TRUE(restored.inst.plugin->start_processing(restored.inst.plugin));
  ASSERT_TRUE(fixedRef.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
    // The same settings as the restored state, with the fixed reference.
    for (Param id : {Param::TubeV101, Param::TubeV102, Param::TubeV103, Param::Speaker,
                     Param::Soft, Param::Late, Param::Mismatch})
      ev.param(paramId(id), 0);
    ev.param(paramId(Param::Presence), 5);
    ev.param(paramId(Param::InputReference), 1);
  }));
  const Chans a = restored.run({x}, 1, 512);
  const Chans b = fixedRef.run({twice}, 1, 512);
  EXPECT_TRUE(sameBits(a[0], b[0]));
  std::string s;
  ASSERT_TRUE(chost::saveState(restored.inst, s));
  EXPECT_NE(s.find("\n999=0.5\n"), std::string::npos);
}

TEST(RoadTest, AutomaticReferenceIsTheFixedOneOnInputScaledByTheRule) {
  // Each input through the automatic reference, and scaled by the rule written out plainly
  // through the fixed one: the same bits come out, and the state saves the rule's peak.
  const std::size_t n = 12000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto sine = [n](double f, double amp, double phase) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
      x[i] = static_cast<float>(amp * std::sin(2 * M_PI * f * double(i) / 48000 + phase));
    return x;
  };
  auto over = [](std::vector<float> x, std::size_t at, const std::vector<float>& burst) {
    std::copy(burst.begin(), burst.end(), x.begin() + static_cast<std::ptrdiff_t>(at));
    return x;
  };
  std::vector<float> plucked = pluck(n, 48000, 82.41, 0.2);
  {
    const std::vector<float> louder = pluck(n / 2, 48000, 110, 0.45, 0.7);
    std::copy(louder.begin(), louder.end(), plucked.begin() + n / 2);
  }
  // A 0.3 note from its crest on.
  const std::vector<float> note = sine(196, 0.3, M_PI / 2);
  std::vector<float> nonFinite = over(pluck(n, 48000, 147, 0.4), 0, {nan, inf});
  nonFinite[5000] = -inf;
  const std::vector<float> left = pluck(n, 48000, 147, 0.3);
  std::vector<float> right = pluck(n, 48000, 220, 0.5, 1.3);
  right[7000] = nan;
  struct Case {
    const char* what;
    Chans in;
    double peak;  // the saved peak; NaN where only the rule gives it
  };
  const Case CASES[] = {
      {"plucked notes", {plucked}, NAN},
      {"a two-sample burst of 1.0 over a 0.3 note", {over(note, 6000, {1.0f, -1.0f})}, 1.0},
      {"three samples of 2000 over the note", {over(note, 6000, {2000.0f, 2000.0f, -2000.0f})},
       1000},
      {"a first sample of 0.5, then a 0.1 tone", {over(sine(440, 0.1, 0), 0, {0.5f})}, 0.5},
      {"a level below 0.01", {sine(440, 0.004, 0)}, NAN},
      {"NaN and inf", {nonFinite}, NAN},
      {"stereo, different channels", {left, right}, NAN},
  };
  for (const Case& c : CASES) {
    const bool stereo = c.in.size() > 1;
    const testsupport::PeakRule rule = testsupport::byPeakRule(c.in[0], stereo ? c.in[1] : std::vector<float>{});
    Chans scaled = {rule.l};
    if (stereo) scaled.push_back(rule.r);
    Rig autoRef, fixedRef;
    ASSERT_TRUE(autoRef.open());
    ASSERT_TRUE(fixedRef.open(48000, 4096, [](std::size_t, chost::InEvents& ev) {
      ev.param(paramId(Param::InputReference), 1);
    }));
    const uint32_t channels = static_cast<uint32_t>(c.in.size());
    const Chans a = autoRef.run(c.in, channels, 256);
    const Chans b = fixedRef.run(scaled, channels, 256);
    for (uint32_t ch = 0; ch < channels; ++ch) EXPECT_TRUE(sameBits(a[ch], b[ch])) << c.what << ", channel " << ch;
    EXPECT_EQ(learnedPeak(autoRef), rule.peak) << c.what;
    if (!std::isnan(c.peak)) {
      EXPECT_EQ(rule.peak, c.peak) << c.what;
    }
  }
  // The fixed reference neither scales nor learns: a peak it was loaded with stays as it was,
  // and the output is that of an instance that never learned one.
  const std::vector<float> loud = sine(196, 0.8, 0);
  Rig loaded, fresh;
  auto fixed = [](std::size_t, chost::InEvents& ev) { ev.param(paramId(Param::InputReference), 1); };
  ASSERT_TRUE(loaded.open(48000, 4096, fixed));
  ASSERT_TRUE(fresh.open(48000, 4096, fixed));
  std::string st;
  ASSERT_TRUE(chost::saveState(loaded.inst, st));
  const std::size_t at = st.find("\n999=0\n");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(chost::loadState(loaded.inst, st.replace(at, 7, "\n999=0.5\n")));
  EXPECT_TRUE(sameBits(loaded.run({loud}, 1, 256)[0], fresh.run({loud}, 1, 256)[0]));
  EXPECT_EQ(learnedPeak(loaded), 0.5);
  EXPECT_EQ(learnedPeak(fresh), 0);
}

// Internals of sleep and wake on an instance of the statically linked shell.
struct SleepTest : ::testing::Test {
  Plugin* p = nullptr;
  std::vector<float> buf;
  void SetUp() override {
    p = pluginOf(FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->clapPlugin.init(&p->clapPlugin));
    p->params[Param::Oversampling].store(0);
    p->params[Param::Mismatch].store(0);
    // Sleep and wake do not depend on the core kind; the linear one is the cheapest to run.
    p->params[Param::Distortion].store(0);
    ASSERT_TRUE(p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 512));
    ASSERT_TRUE(p->clapPlugin.start_processing(&p->clapPlugin));
  }
  void TearDown() override { p->clapPlugin.destroy(&p->clapPlugin); }
  std::vector<float> in, out;
  int64_t steady = 0;
  // One mono block of constant input; returns the output peak. The buffers are kept, so a
  // block of the same length allocates nothing here.
  float block(float value, uint32_t n = 512) {
    if (in.size() != n) {
      in.resize(n);
      out.resize(n);
    }
    std::fill(in.begin(), in.end(), value);
    std::fill(out.begin(), out.end(), 7.0f);
    const float* ip[1] = {in.data()};
    float* op[1] = {out.data()};
    processPlanar(p, ip, op, 1, n, steady);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    return peak;
  }
};

TEST_F(SleepTest, TwoSecondsOfSilenceSendTheRoadToSleep) {
  block(0.3f);
  EXPECT_FALSE(p->idle.load());
  // 2 s at 48 kHz is 187.5 blocks of 512; the tail of the signal has to die away first.
  int blocks = 0;
  while (!p->idle.load() && blocks < 400) {
    EXPECT_EQ(p->idle.load(), false);
    block(0.0f);
    ++blocks;
  }
  ASSERT_TRUE(p->idle.load());
  EXPECT_GE(blocks, 188);
  EXPECT_EQ(p->cpuLoad.load(), 0.0);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(p->meters[j].load(), 0.0);
  EXPECT_EQ(block(0.0f), 0.0f);
  EXPECT_EQ(block(9e-7f), 0.0f);
  EXPECT_TRUE(p->idle.load());
  EXPECT_EQ(p->cpuLoad.load(), 0.0);
  // The first block reaching 1e-6 wakes it.
  block(1e-6f);
  EXPECT_FALSE(p->idle.load());
}

TEST_F(SleepTest, SleepingCostsLittle) {
  using clk = std::chrono::steady_clock;
  // The median block time, so that a preempted block does not count.
  auto medianBlock = [&](float v, int n) {
    std::vector<double> t(n);
    for (double& d : t) {
      const auto t0 = clk::now();
      block(v);
      d = std::chrono::duration<double>(clk::now() - t0).count();
    }
    std::nth_element(t.begin(), t.begin() + n / 2, t.end());
    return t[n / 2];
  };
  medianBlock(0.3f, 5);
  const double active = medianBlock(0.3f, 41);
  while (!p->idle.load()) block(0.0f);
  const double asleep = medianBlock(0.0f, 41);
  // A sleeping block is a small part of an awake one, both measured here on this machine; what
  // either costs in itself is a figure for the benchmarks.
  EXPECT_LT(asleep, 0.1 * active) << "asleep " << asleep << " active " << active;
}

TEST_F(SleepTest, MetersAndLoadFollowThePlaying) {
  using clk = std::chrono::steady_clock;
  const double blockSeconds = 512.0 / 48000;
  for (double dist : {1.0, 0.0}) {
    p->params[Param::Distortion].store(dist);
    p->paramsDirty.store(true);
    // The load figure smooths each block's busy time over its duration. The time this test
    // takes around each call bounds the busy time the road measures inside it, so the figure
    // can be bounded by the same smoothing of those times, on any machine.
    double bound = p->cpuLoad.load();
    // 0.1 s of playing publishes the drive of each monitored stage.
    for (int b = 0; b < 20; ++b) {
      const auto t0 = clk::now();
      block(b % 2 ? 0.3f : -0.3f);
      const double took = std::chrono::duration<double>(clk::now() - t0).count();
      bound = 0.9 * bound + 0.1 * took / blockSeconds;
    }
    for (int j = 0; j < 5; ++j) {
      const double m = p->meters[j].load();
      EXPECT_TRUE(std::isfinite(m)) << dist << " " << j;
      EXPECT_GT(m, 0.0) << dist << " " << j;
    }
    EXPECT_GT(p->cpuLoad.load(), 0.0);
    EXPECT_LE(p->cpuLoad.load(), bound * (1 + 1e-9)) << dist;
  }
}

// Blocks of 512 samples of a 0.3 note that starts at its crest, two samples of 1.0 in the first
// block when burst is set; the state's text as STATE_EXT saves and loads it.
struct InputPeakTest : SleepTest {
  double phase = 0;
  // Returns the largest sample played.
  double note(int blocks, bool burst = false) {
    double largest = 0;
    std::vector<float> x(512);
    const float* ip[1] = {x.data()};
    std::vector<float> y(512);
    float* op[1] = {y.data()};
    for (int b = 0; b < blocks; ++b) {
      for (float& v : x) {
        v = static_cast<float>(0.3 * std::cos(phase));
        phase += 2 * M_PI * 196 / 48000;
      }
      if (burst && b == 0) x[100] = x[101] = 1.0f;
      for (float v : x) largest = std::max(largest, double(std::fabs(v)));
      processPlanar(p, ip, op, 1, 512, steady);
    }
    return largest;
  }
  std::string save() {
    chost::OutStream out;
    EXPECT_TRUE(STATE_EXT.save(&p->clapPlugin, &out.stream));
    return out.bytes;
  }
  bool load(const std::string& text) {
    chost::InStream in(text);
    return STATE_EXT.load(&p->clapPlugin, &in.stream);
  }
  // The state saved now with another peak.
  std::string withPeak(const char* peak) {
    std::string s = save();
    const std::size_t at = s.find("\n999=");
    return s.substr(0, at + 5) + peak + "\n";
  }
};

TEST_F(InputPeakTest, ABurstIsLearnedForGoodUntilTheReferenceLineForgetsIt) {
  const double notePeak = note(4);
  EXPECT_EQ(notePeak, double(0.3f));
  EXPECT_EQ(p->inputPeak.load(), notePeak);
  note(1, true);
  EXPECT_EQ(p->inputPeak.load(), 1.0);
  // Half a second of the note later the burst is still the peak, and the state saves it.
  note(47);
  EXPECT_EQ(p->inputPeak.load(), 1.0);
  EXPECT_NE(save().find("\n999=1\n"), std::string::npos);
  // The editor's reference line forgets it at once; the next block learns anew.
  shell::resetInputPeak(p);
  EXPECT_EQ(p->inputPeak.load(), 0.0);
  const double heard = note(1);
  EXPECT_FALSE(p->peakReset.load());
  EXPECT_EQ(p->inputPeak.load(), heard);
  EXPECT_GT(heard, 0.29);
  const double later = note(10);
  EXPECT_EQ(p->inputPeak.load(), std::max(heard, later));
}

TEST_F(InputPeakTest, AStatesPeakIsTakenByTheNextBlock) {
  note(1, true);
  ASSERT_EQ(p->inputPeak.load(), 1.0);
  // A block still in flight when the state loads hands back the peak it learned; the state's
  // peak is the one the next block takes, and a save before that block already holds it.
  ASSERT_TRUE(load(withPeak("0.5")));
  EXPECT_EQ(p->inputPeak.load(), 0.5);
  p->inputPeak.store(1.0);
  note(1);
  EXPECT_EQ(p->inputPeak.load(), 0.5);
  // A reset and a load before the next block: the later of the two holds.
  note(1, true);
  shell::resetInputPeak(p);
  ASSERT_TRUE(load(withPeak("0.5")));
  note(1);
  EXPECT_EQ(p->inputPeak.load(), 0.5);
  note(1, true);
  ASSERT_TRUE(load(withPeak("0.5")));
  shell::resetInputPeak(p);
  const double heard = note(1);
  EXPECT_EQ(p->inputPeak.load(), heard);
}

TEST_F(InputPeakTest, TheFixedReferenceLeavesPeakAndResetAlone) {
  const double notePeak = note(2);
  EXPECT_EQ(p->inputPeak.load(), notePeak);
  p->params[Param::InputReference].store(1);
  p->paramsDirty.store(true);
  p->peakReset.store(true);
  note(2, true);
  EXPECT_EQ(p->inputPeak.load(), notePeak);
  EXPECT_TRUE(p->peakReset.load());
  // Back to the automatic reference, the reset waiting is served first.
  p->params[Param::InputReference].store(0);
  p->paramsDirty.store(true);
  const double heard = note(1);
  EXPECT_FALSE(p->peakReset.load());
  EXPECT_EQ(p->inputPeak.load(), heard);
}

TEST_F(SleepTest, SteadyBlocksAllocateNothing) {
  // A warm-up job that finishes mid-measurement lets a holder adopt a newly settled state, a
  // one-off copy; steady state is measured once the job is done.
  if (p->mainSide.warmThread.joinable()) p->mainSide.warmThread.join();
  // Every block here comes after the workers have done all they were given, as on a machine
  // that keeps up: a worker building late would allocate inside the steady blocks, and the
  // change would still be under way when they start.
  auto workersDone = [&] {
    const RoadState& s = p->road;
    return s.engineL->workerIdle() && (s.engineR == nullptr || s.engineR->workerIdle()) &&
           p->spare.state.load() != SpareEngine::QUEUED && vkt::SettleSlot::inFlight() == 0;
  };
  auto keptUpBlock = [&](float v) {
    while (!workersDone()) std::this_thread::yield();
    block(v);
  };
  for (double dist : {0.0, 1.0}) {
    p->params[Param::Distortion].store(dist);
    p->paramsDirty.store(true);
    // Long enough for a new core to be primed and faded in, and for the idle right engine to
    // be rebuilt for it.
    for (int b = 0; b < 40; ++b) keptUpBlock(b % 2 ? 0.2f : -0.2f);
    const RoadState& s = p->road;
    ASSERT_FALSE(s.engineL->switching()) << dist;
    ASSERT_TRUE(s.engineR == nullptr || s.engineR->fits(*s.engineL)) << dist;
    testsupport::AllocScope allocs;
    for (int b = 0; b < 20; ++b) keptUpBlock(b % 2 ? 0.2f : -0.2f);
    EXPECT_EQ(allocs.count(), 0u) << dist;
  }
}

TEST_F(SleepTest, MissingPortsGiveSilence) {
  std::vector<float> in(256, 0.5f), out(256, 3.0f);
  float* ip[2] = {in.data(), nullptr};
  float* op[1] = {out.data()};
  clap_audio_buffer ib{}, ob{};
  ob.data32 = op;
  ob.channel_count = 1;
  clap_process pr{};
  pr.frames_count = 256;
  pr.audio_inputs = &ib;
  pr.audio_outputs = &ob;
  pr.audio_inputs_count = pr.audio_outputs_count = 1;
  struct Case {
    const char* what;
    float** data;
    uint32_t channels;
    uint32_t inputs;
  };
  const Case CASES[] = {{"no channels", ip, 0, 1},
                        {"null channel pointer", ip, 2, 1},
                        {"no pointers", nullptr, 1, 1},
                        {"no input port", ip, 1, 0}};
  for (const Case& c : CASES) {
    ib.data32 = c.data;
    ib.channel_count = c.channels;
    pr.audio_inputs_count = c.inputs;
    std::fill(out.begin(), out.end(), 3.0f);
    EXPECT_EQ(p->clapPlugin.process(&p->clapPlugin, &pr), CLAP_PROCESS_CONTINUE);
    for (float v : out) ASSERT_EQ(v, 0.0f) << c.what;
  }
  // No output port and no process record at all.
  pr.audio_outputs_count = 0;
  EXPECT_EQ(p->clapPlugin.process(&p->clapPlugin, &pr), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(p->clapPlugin.process(&p->clapPlugin, nullptr), CLAP_PROCESS_CONTINUE);
}

TEST_F(SleepTest, BlockLongerThanAnnouncedIsProcessed) {
  block(0.25f, 512);
  const std::size_t prepared = p->road.bufL.size();
  EXPECT_GT(block(0.25f, 5000), 0.0f);
  // In pieces of the prepared length: the buffers stay as activation made them.
  EXPECT_EQ(p->road.bufL.size(), prepared);
}

}  // namespace
