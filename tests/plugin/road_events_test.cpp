// What the road does with knob moves on a stereo track, with a stop and start, with repeated
// signal-tap moves and with the pauses of a bounce: each checked against instances that were
// given the same settings from the start.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/params.h"
#include "plugin/plugin.h"

namespace {

constexpr uint32_t BLOCK = 64;

// A steady tone, different on each side unless the two seeds agree.
std::vector<float> tone(std::size_t n, int seed) {
  std::vector<float> x(n);
  const double f = 110.0 * (1 + 0.5 * seed);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * t) + 0.1 * std::sin(2 * M_PI * 2.7 * f * t));
  }
  return x;
}

bool sameBits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// An instance of the statically linked shell driven block by block: the linear amp at 48 kHz
// with the fixed input reference, so that the two channels' gains are independent and a mono
// instance is an exact oracle for either of them.
struct Shell {
  Plugin* p = nullptr;
  // The steady time of the next block; -1 stays -1, as for a host that gives none.
  int64_t steady = 0;
  bool open(std::initializer_list<std::pair<Param, double>> settings = {}, bool offline = false) {
    p = pluginOf(FACTORY.create_plugin(&FACTORY, nullptr, PLUGIN_ID));
    if (p == nullptr || !p->clapPlugin.init(&p->clapPlugin)) return false;
    for (Param id : {Param::Distortion, Param::Oversampling, Param::Mismatch}) p->params[id].store(0);
    p->params[Param::InputReference].store(1);
    for (const auto& s : settings) p->params[s.first].store(s.second);
    if (offline) {
      auto* render = static_cast<const clap_plugin_render*>(
          p->clapPlugin.get_extension(&p->clapPlugin, CLAP_EXT_RENDER));
      if (render == nullptr || !render->set(&p->clapPlugin, CLAP_RENDER_OFFLINE)) return false;
    }
    if (!p->clapPlugin.activate(&p->clapPlugin, 48000, 1, 4096)) return false;
    if (p->mainSide.warmThread.joinable()) p->mainSide.warmThread.join();
    return p->clapPlugin.start_processing(&p->clapPlugin);
  }
  ~Shell() {
    if (p != nullptr) p->clapPlugin.destroy(&p->clapPlugin);
  }
  // A parameter as the host's events set it, taken by the next block.
  void set(Param id, double v) {
    p->params[id].store(v);
    p->paramsDirty.store(true);
  }
  // One block of `channels` planar channels from sample `at` of in into out.
  void run(const std::vector<float>* in, std::vector<float>* out, uint32_t channels,
           std::size_t at, uint32_t frames = BLOCK) {
    const float* ip[2];
    float* op[2];
    for (uint32_t c = 0; c < channels; ++c) {
      ip[c] = in[c].data() + at;
      op[c] = out[c].data() + at;
    }
    clap_audio_buffer ib{}, ob{};
    ib.data32 = const_cast<float**>(ip);
    ob.data32 = op;
    ib.channel_count = ob.channel_count = channels;
    clap_process pr{};
    pr.steady_time = steady;
    if (steady >= 0) steady += frames;
    pr.frames_count = frames;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    p->clapPlugin.process(&p->clapPlugin, &pr);
  }
};

// A Volume 1 move on a stereo track whose channels play different notes: the right channel
// plays what a mono instance given the right input and the same move plays.
TEST(RoadEventsTest, AKnobMoveOnDifferentChannelsMovesTheRightOneToo) {
  const std::size_t n = 9600, move = 4800;
  const std::vector<float> in[2] = {tone(n, 0), tone(n, 1)};
  std::vector<float> out[2] = {std::vector<float>(n), std::vector<float>(n)};
  std::vector<float> mono(n);
  Shell st, m;
  ASSERT_TRUE(st.open());
  ASSERT_TRUE(m.open());
  for (std::size_t s = 0; s < n; s += BLOCK) {
    if (s == move) {
      st.set(Param::Pre1Volume, 9);
      m.set(Param::Pre1Volume, 9);
    }
    st.run(in, out, 2, s);
    m.run(&in[1], &mono, 1, s);
  }
  EXPECT_TRUE(sameBits(out[1].data() + move, mono.data() + move, n - move));
}

// Channels that parted become identical again, and a knob moves as they do: the right engine
// takes the move too, so the two agree and merge, and from then on play the same samples.
TEST(RoadEventsTest, AKnobMoveAsPartedChannelsBecomeIdenticalLetsThemMerge) {
  const std::size_t n = 72000, apart = 4800, last = 4800;
  const std::vector<float> l = tone(n, 0), other = tone(n, 1);
  std::vector<float> in[2] = {l, l};
  for (std::size_t i = 0; i < apart; ++i) in[1][i] = other[i];
  std::vector<float> out[2] = {std::vector<float>(n), std::vector<float>(n)};
  Shell st;
  ASSERT_TRUE(st.open());
  for (std::size_t s = 0; s < n; s += BLOCK) {
    if (s == apart + 4 * BLOCK) st.set(Param::Pre1Volume, 9);
    st.run(in, out, 2, s);
    if (s == apart) {
      EXPECT_FALSE(st.p->road.channelsIdentical) << "the channels never parted";
    }
  }
  EXPECT_TRUE(st.p->road.channelsIdentical);
  EXPECT_TRUE(sameBits(out[0].data() + n - last, out[1].data() + n - last, last));
}

// After a stop and start, a road that played goes on as a freshly activated one: a right
// channel that played other notes keeps no tail of them, and a signal-tap move that arrives
// with the first block after the start is taken at once, as the activated road's setting.
TEST(RoadEventsTest, AfterAStopAndStartTheRoadPlaysAsAFreshlyActivatedOne) {
  struct Case {
    const char* name;
    bool tapMove;  // to the preamp tap, with the first block after the start
  };
  const Case CASES[] = {{"stereo channels apart", false}, {"a tap move with the start", true}};
  const std::size_t before = 9600, n = 9600;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::vector<float> played[2] = {tone(before, 0), tone(before, 1)};
    std::vector<float> scrap[2] = {std::vector<float>(before), std::vector<float>(before)};
    const std::vector<float> in[2] = {tone(n, 2), tone(n, 3)};
    std::vector<float> out[2] = {std::vector<float>(n), std::vector<float>(n)};
    std::vector<float> fresh[2] = {std::vector<float>(n), std::vector<float>(n)};
    Shell st, ref;
    ASSERT_TRUE(st.open());
    if (c.tapMove) {
      ASSERT_TRUE(ref.open({{Param::SignalTap, 0}}));
    } else {
      ASSERT_TRUE(ref.open());
    }
    for (std::size_t s = 0; s < before; s += BLOCK) st.run(played, scrap, 2, s);
    st.p->clapPlugin.stop_processing(&st.p->clapPlugin);
    ASSERT_TRUE(st.p->clapPlugin.start_processing(&st.p->clapPlugin));
    if (c.tapMove) st.set(Param::SignalTap, 0);
    for (std::size_t s = 0; s < n; s += BLOCK) {
      st.run(in, out, 2, s);
      ref.run(in, fresh, 2, s);
    }
    for (int ch = 0; ch < 2; ++ch) EXPECT_TRUE(sameBits(out[ch].data(), fresh[ch].data(), n)) << ch;
  }
}

// Three signal-tap moves a second apart: each fades the old path out over 3 ms, mutes for the
// switch sample and 30 more, and fades the new path in over 4 ms, after which the road plays
// what one set to that tap from the start plays, within a rounding error.
TEST(RoadEventsTest, EveryTapMoveFadesOutMutesAndFadesIn) {
  const std::size_t second = 48000, n = 4 * second;
  const std::vector<float> x = tone(n, 0);
  std::vector<float> out(n), amp(n), pre(n);
  Shell st, refAmp, refPre;
  ASSERT_TRUE(st.open());
  ASSERT_TRUE(refAmp.open());
  ASSERT_TRUE(refPre.open({{Param::SignalTap, 0}}));
  bool tapAmp = true;
  for (std::size_t s = 0; s < n; s += BLOCK) {
    if (s > 0 && s % second == 0) {
      tapAmp = !tapAmp;
      st.set(Param::SignalTap, tapAmp ? 1 : 0);
    }
    st.run(&x, &out, 1, s);
    refAmp.run(&x, &amp, 1, s);
    refPre.run(&x, &pre, 1, s);
  }
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::size_t at = k * second;
    const std::vector<float>& from = k % 2 == 1 ? amp : pre;
    const std::vector<float>& to = k % 2 == 1 ? pre : amp;
    for (std::size_t j = 0; j < 144; ++j) {
      const double w = 0.5 - 0.5 * std::cos(M_PI * double(j) / 144);
      ASSERT_NEAR(out[at + j], from[at + j] * (1 - w), 1e-7) << j;
    }
    for (std::size_t j = 144; j < 176; ++j) ASSERT_EQ(out[at + j], 0.0f) << j;
    for (std::size_t j = 1; j < 192; ++j) {
      const double w = 0.5 - 0.5 * std::cos(M_PI * double(j) / 192);
      ASSERT_NEAR(out[at + 175 + j], to[at + 175 + j] * w, 1e-7) << j;
    }
    double diff = 0;
    for (std::size_t i = at + 175 + 192; i < at + second; ++i)
      diff = std::fmax(diff, std::fabs(double(out[i]) - to[i]));
    EXPECT_LE(diff, 1e-7);
  }
}

// A bounce from a host that gives no steady time, with a pause between two blocks far longer
// than any gap the road would take for a stopped transport: the same bytes as without it.
TEST(RoadEventsTest, APauseInABounceWithoutSteadyTimeChangesNoByte) {
  const std::size_t n = 48 * BLOCK, pauseAt = 24 * BLOCK;
  const std::vector<float> in[2] = {tone(n, 0), tone(n, 1)};
  std::vector<float> paused[2] = {std::vector<float>(n), std::vector<float>(n)};
  std::vector<float> straight[2] = {std::vector<float>(n), std::vector<float>(n)};
  Shell a, b;
  ASSERT_TRUE(a.open({}, true));
  ASSERT_TRUE(b.open({}, true));
  a.steady = b.steady = -1;
  for (std::size_t s = 0; s < n; s += BLOCK) b.run(in, straight, 2, s);
  for (std::size_t s = 0; s < n; s += BLOCK) {
    if (s == pauseAt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a.run(in, paused, 2, s);
  }
  for (int ch = 0; ch < 2; ++ch) EXPECT_TRUE(sameBits(paused[ch].data(), straight[ch].data(), n)) << ch;
}

}  // namespace
