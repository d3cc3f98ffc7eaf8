// The VST3 face against the CLAP side it translates: the parameter table, normalised values,
// sample-accurate changes, state bytes, bus arrangements, latency, refused sample rates, pauses,
// suspend and resume, silence flags, announced block sizes, and host blocks whose points, size
// or calls are out of the ordinary.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pluginterfaces/base/futils.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "tests/support/alloc_counter.h"
#include "tools/clap_host.h"
#include "tests/support/vst3_host.h"

namespace {

using namespace Steinberg;
using Chans = std::vector<std::vector<float>>;

// What a VST3 host must see of each parameter, written from the parameter list itself:
// the steps of the stepped ones (0 for continuous), whether they are lists of names.
const int32 STEPS[31] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 0,
                         1, 0, 2, 0, 4, 4, 4, 1, 1, 1, 0, 1, 0, 0, 1};

std::vector<float> pluck(std::size_t n, double fs, double f0, double amp) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / fs;
    double v = 0;
    for (int k = 1; k <= 6; ++k) v += std::sin(2 * M_PI * f0 * k * t) * std::exp(-t * (2.0 + k)) / k;
    x[i] = float(amp * v / 1.5);
  }
  return x;
}

struct Ptrs {
  std::vector<float*> p;
  explicit Ptrs(Chans& c) {
    for (auto& v : c) p.push_back(v.data());
  }
  explicit Ptrs(Chans& c, std::size_t at) {
    for (auto& v : c) p.push_back(v.data() + at);
  }
};

struct V3 {
  vhost::Module mod;
  vhost::Instance inst;
  bool open() { return vhost::load(mod, vhost::builtBundle()) && vhost::create(mod, inst); }
  ~V3() {
    vhost::destroy(inst);
    vhost::unload(mod);
  }
  Vst::IEditController* ec() { return inst.controller; }
  // Sets a parameter the way a host's generic editor does, in plain units.
  void set(Vst::ParamID id, double plain) {
    ec()->setParamNormalized(id, ec()->plainParamToNormalized(id, plain));
  }
  bool activate(double rate, int32 maxBlock = 4096) {
    return vhost::setup(inst, rate, maxBlock) && inst.component->setActive(true) == kResultOk &&
           inst.processor->setProcessing(true) == kResultOk;
  }
  std::string state() {
    vhost::Stream s;
    EXPECT_EQ(inst.component->getState(&s), kResultOk);
    return s.bytes;
  }
};

struct Clap {
  chost::Module mod;
  chost::Instance inst;
  bool open() { return chost::load(mod, chost::builtModule(), true) && chost::create(mod, inst); }
  ~Clap() {
    chost::destroy(inst);
    chost::unload(mod);
  }
  void set(std::initializer_list<std::pair<clap_id, double>> values) {
    chost::InEvents ev;
    for (auto& v : values) ev.param(v.first, v.second);
    inst.params->flush(inst.plugin, &ev.list, nullptr);
  }
};

// Settings that keep activations short: no oversampling, no power-valve mismatch.
void quick(V3& v) {
  v.set(18, 0);
  v.set(26, 0);
}

TEST(FaceTest, ParametersAreTheClapParametersInOneTable) {
  V3 v;
  Clap c;
  ASSERT_TRUE(v.open());
  ASSERT_TRUE(c.open());
  ASSERT_EQ(v.ec()->getParameterCount(), 31);
  ASSERT_EQ(c.inst.params->count(c.inst.plugin), 31u);
  Vst::ParameterInfo none{};
  EXPECT_NE(v.ec()->getParameterInfo(31, none), kResultOk);
  for (int32 i = 0; i < 31; ++i) {
    Vst::ParameterInfo vi{};
    ASSERT_EQ(v.ec()->getParameterInfo(i, vi), kResultOk);
    clap_param_info ci{};
    ASSERT_TRUE(c.inst.params->get_info(c.inst.plugin, uint32_t(i), &ci));
    SCOPED_TRACE(ci.name);
    EXPECT_EQ(vi.id, ci.id);
    EXPECT_EQ(vi.id, Vst::ParamID(i));
    EXPECT_EQ(vhost::utf8(vi.title), ci.name);
    EXPECT_EQ(vi.stepCount, STEPS[i]);
    EXPECT_EQ(vi.flags & Vst::ParameterInfo::kCanAutomate, Vst::ParameterInfo::kCanAutomate);
    EXPECT_EQ((vi.flags & Vst::ParameterInfo::kIsList) != 0, STEPS[i] > 0);
    EXPECT_EQ(vi.flags & (Vst::ParameterInfo::kIsReadOnly | Vst::ParameterInfo::kIsHidden |
                          Vst::ParameterInfo::kIsBypass),
              0);
    EXPECT_NEAR(vi.defaultNormalizedValue,
                (ci.default_value - ci.min_value) / (ci.max_value - ci.min_value), 1e-15);
    // Value texts are the CLAP texts of the plain value, at both ends and the default.
    for (double norm : {0.0, 1.0, vi.defaultNormalizedValue, 0.37}) {
      Vst::String128 text{};
      ASSERT_EQ(v.ec()->getParamStringByValue(vi.id, norm, text), kResultOk);
      const double plain = v.ec()->normalizedParamToPlain(vi.id, norm);
      EXPECT_EQ(vhost::utf8(text), chost::paramText(c.inst, ci.id, plain)) << norm;
      Vst::ParamValue back = -1;
      ASSERT_EQ(v.ec()->getParamValueByString(vi.id, text, back), kResultOk);
      // Texts keep one decimal: a stepped value comes back exactly, a continuous one close.
      const double tol = STEPS[i] > 0 ? 0 : 0.051 / (ci.max_value - ci.min_value) + 1e-6;
      if (i != 17) {
        EXPECT_NEAR(back, v.ec()->plainParamToNormalized(vi.id, plain), tol) << norm;
      }
    }
    // A fresh instance reports the defaults.
    EXPECT_DOUBLE_EQ(v.ec()->getParamNormalized(vi.id), vi.defaultNormalizedValue);
  }
  Vst::String128 t{};
  EXPECT_NE(v.ec()->getParamStringByValue(31, 0.5, t), kResultOk);
}

TEST(FaceTest, NormalisedAndPlainMeetAtTheEndsDefaultsAndEverySteps) {
  V3 v;
  Clap c;
  ASSERT_TRUE(v.open());
  ASSERT_TRUE(c.open());
  for (uint32_t i = 0; i < 31; ++i) {
    clap_param_info ci{};
    ASSERT_TRUE(c.inst.params->get_info(c.inst.plugin, i, &ci));
    Vst::ParameterInfo vi{};
    ASSERT_EQ(v.ec()->getParameterInfo(int32(i), vi), kResultOk);
    SCOPED_TRACE(ci.name);
    Vst::IEditController* e = v.ec();
    EXPECT_EQ(e->normalizedParamToPlain(i, 0), ci.min_value);
    EXPECT_EQ(e->normalizedParamToPlain(i, 1), ci.max_value);
    EXPECT_NEAR(e->normalizedParamToPlain(i, vi.defaultNormalizedValue), ci.default_value, 1e-12);
    EXPECT_EQ(e->plainParamToNormalized(i, ci.min_value), 0);
    EXPECT_EQ(e->plainParamToNormalized(i, ci.max_value), 1);
    // Outside input stays inside the range.
    EXPECT_EQ(e->normalizedParamToPlain(i, -3), ci.min_value);
    EXPECT_EQ(e->normalizedParamToPlain(i, 7), ci.max_value);
    const double nanPlain = e->normalizedParamToPlain(i, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(nanPlain >= ci.min_value && nanPlain <= ci.max_value);
    EXPECT_EQ(e->plainParamToNormalized(i, ci.max_value + 1000), 1);
    for (int32 k = 0; k <= STEPS[i]; ++k) {
      if (STEPS[i] == 0) break;
      const double norm = double(k) / STEPS[i];
      EXPECT_EQ(e->normalizedParamToPlain(i, norm), ci.min_value + k) << k;
      EXPECT_EQ(e->plainParamToNormalized(i, ci.min_value + k), norm) << k;
    }
  }
}

TEST(FaceTest, ParameterPointsReachTheEngineAtTheirSample) {
  // The reference cuts the same block by hand and gives each change at the start of its part;
  // a second reference without the changes shows where they began to act.
  const std::size_t n = 1024;
  const std::vector<float> x = pluck(n, 48000, 110, 0.4);
  struct Point {
    int32 at;
    clap_id id;
    double plain;
  };
  const Point points[] = {{200, 15, -36}, {333, 1, 1}, {333, 15, 12}, {700, 15, 0}};

  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  ASSERT_TRUE(v.activate(48000, 512));
  Chans in{x, x}, out(2, std::vector<float>(n, 0.0f));
  for (std::size_t at = 0; at < n; at += 512) {
    vhost::Changes ch;
    for (const Point& p : points)
      if (std::size_t(p.at) >= at && std::size_t(p.at) < at + 512)
        ch.add(p.id, int32(p.at - at), v.ec()->plainParamToNormalized(p.id, p.plain));
    Ptrs pi(in, at), po(out, at);
    ASSERT_EQ(vhost::process(v.inst, pi.p.data(), 2, po.p.data(), 2, 512, &ch), kResultOk);
  }
  EXPECT_EQ(v.ec()->getParamNormalized(15), 0.6);

  auto reference = [&](bool withChanges) {
    Clap c;
    EXPECT_TRUE(c.open());
    c.set({{18, 0}, {26, 0}});
    EXPECT_TRUE(c.inst.plugin->activate(c.inst.plugin, 48000, 1, 512));
    EXPECT_TRUE(c.inst.plugin->start_processing(c.inst.plugin));
    Chans ri{x, x}, ro(2, std::vector<float>(n, 0.0f));
    const std::size_t cuts[] = {0, 200, 333, 512, 700, n};
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
      chost::InEvents ev;
      if (withChanges)
        for (const Point& p : points)
          if (std::size_t(p.at) == cuts[k]) ev.param(p.id, p.plain);
      Ptrs pi(ri, cuts[k]), po(ro, cuts[k]);
      chost::process(c.inst, pi.p.data(), 2, po.p.data(), 2, uint32_t(cuts[k + 1] - cuts[k]), &ev);
    }
    c.inst.plugin->stop_processing(c.inst.plugin);
    c.inst.plugin->deactivate(c.inst.plugin);
    return ro;
  };
  const Chans same = reference(true);
  const Chans plain = reference(false);
  for (int ch = 0; ch < 2; ++ch) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[ch][i], same[ch][i]) << ch << " @" << i;
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(out[ch][i], plain[ch][i]) << ch << " @" << i;
    EXPECT_NE(out[ch][200], plain[ch][200]);
  }
}

TEST(FaceTest, SixtyFourBitBuffersGoThroughAsTheyAre) {
  const std::size_t n = 1024;
  const std::vector<float> xf = pluck(n, 44100, 82, 0.5);
  const std::vector<double> x(xf.begin(), xf.end());
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  ASSERT_EQ(v.inst.processor->canProcessSampleSize(Vst::kSample64), kResultTrue);
  ASSERT_TRUE(vhost::setup(v.inst, 44100, 256, Vst::kSample64));
  ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
  Clap c;
  ASSERT_TRUE(c.open());
  c.set({{18, 0}, {26, 0}});
  ASSERT_TRUE(c.inst.plugin->activate(c.inst.plugin, 44100, 1, 256));
  ASSERT_TRUE(c.inst.plugin->start_processing(c.inst.plugin));
  std::vector<double> in = x, out(n, 0.0), ref(n, 0.0);
  for (std::size_t b = 0; b < n; b += 256) {
    double* pi[] = {in.data() + b};
    double* po[] = {out.data() + b};
    ASSERT_EQ(vhost::process64(v.inst, pi, 1, po, 1, 256), kResultOk);
    double* ro[] = {ref.data() + b};
    chost::process64(c.inst, pi, 1, ro, 1, 256);
  }
  double energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(out[i], ref[i]) << i;
    energy += out[i] * out[i];
  }
  EXPECT_GT(energy, 1e-6);
  c.inst.plugin->stop_processing(c.inst.plugin);
  c.inst.plugin->deactivate(c.inst.plugin);
}

TEST(FaceTest, LatencyIs31SamplesForAnImpulse) {
  for (std::size_t at : {std::size_t(0), std::size_t(77), std::size_t(600)}) {
    V3 v;
    ASSERT_TRUE(v.open());
    quick(v);
    // The linear amp and a fixed input reference: silence in is exact silence out.
    v.set(16, 0);
    v.set(30, 1);
    ASSERT_TRUE(v.activate(48000, 256));
    EXPECT_EQ(v.inst.processor->getLatencySamples(), 31u);
    std::vector<float> x(1024, 0.0f);
    x[at] = 0.5f;
    Chans in{x}, out(1, std::vector<float>(x.size(), 0.0f));
    v.inst.processor->setProcessing(false);
    v.inst.component->setActive(false);
    Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
    ASSERT_EQ(v.inst.processor->setBusArrangements(&mono, 1, &mono, 1), kResultTrue);
    ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
    for (std::size_t b = 0; b < x.size(); b += 256) {
      Ptrs pi(in, b), po(out, b);
      ASSERT_EQ(vhost::process(v.inst, pi.p.data(), 1, po.p.data(), 1, 256), kResultOk);
    }
    std::size_t first = x.size();
    for (std::size_t i = 0; i < x.size(); ++i)
      if (out[0][i] != 0.0f) {
        first = i;
        break;
      }
    EXPECT_EQ(first, at + 31) << "impulse at " << at;
  }
}

TEST(FaceTest, MonoAndStereoArrangementsAndNothingElse) {
  using namespace Vst::SpeakerArr;
  const Vst::SpeakerArrangement k3 = kStereo | Vst::kSpeakerC;
  struct Case {
    Vst::SpeakerArrangement in, out;
    bool ok;
  } cases[] = {
      {kMono, kMono, true},  {kStereo, kStereo, true}, {kMono, kStereo, true},
      {kStereo, kMono, true}, {k51, kStereo, false},   {kStereo, k3, false},
      {0, kStereo, false},
  };
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  Vst::BusInfo bi{};
  ASSERT_EQ(v.inst.component->getBusCount(Vst::kAudio, Vst::kInput), 1);
  ASSERT_EQ(v.inst.component->getBusCount(Vst::kAudio, Vst::kOutput), 1);
  EXPECT_EQ(v.inst.component->getBusCount(Vst::kEvent, Vst::kInput), 0);
  ASSERT_EQ(v.inst.component->getBusInfo(Vst::kAudio, Vst::kOutput, 0, bi), kResultOk);
  EXPECT_EQ(vhost::utf8(bi.name), "Output");
  EXPECT_EQ(bi.busType, Vst::kMain);
  EXPECT_EQ(bi.channelCount, 2);
  EXPECT_NE(v.inst.component->getBusInfo(Vst::kAudio, Vst::kOutput, 1, bi), kResultOk);
  Vst::SpeakerArrangement two[2] = {kStereo, kStereo};
  EXPECT_NE(v.inst.processor->setBusArrangements(two, 2, two, 1), kResultTrue);
  ASSERT_TRUE(vhost::setup(v.inst, 48000, 512));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in << " -> " << c.out);
    Vst::SpeakerArrangement before[2] = {0, 0};
    v.inst.processor->getBusArrangement(Vst::kInput, 0, before[0]);
    v.inst.processor->getBusArrangement(Vst::kOutput, 0, before[1]);
    Vst::SpeakerArrangement in = c.in, out = c.out;
    EXPECT_EQ(v.inst.processor->setBusArrangements(&in, 1, &out, 1) == kResultTrue, c.ok);
    Vst::SpeakerArrangement now[2] = {0, 0};
    v.inst.processor->getBusArrangement(Vst::kInput, 0, now[0]);
    v.inst.processor->getBusArrangement(Vst::kOutput, 0, now[1]);
    EXPECT_EQ(now[0], c.ok ? c.in : before[0]);
    EXPECT_EQ(now[1], c.ok ? c.out : before[1]);
    if (!c.ok) continue;
    const int32 ni = Vst::SpeakerArr::getChannelCount(c.in);
    const int32 no = Vst::SpeakerArr::getChannelCount(c.out);
    ASSERT_EQ(v.inst.component->getBusInfo(Vst::kAudio, Vst::kInput, 0, bi), kResultOk);
    EXPECT_EQ(bi.channelCount, ni);
    ASSERT_EQ(v.inst.component->getBusInfo(Vst::kAudio, Vst::kOutput, 0, bi), kResultOk);
    EXPECT_EQ(bi.channelCount, no);
    ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
    // Arrangements are fixed while active.
    EXPECT_NE(v.inst.processor->setBusArrangements(&in, 1, &out, 1), kResultTrue);
    const std::vector<float> x = pluck(2048, 48000, 196, 0.3);
    Chans ci(std::size_t(ni), x), co(std::size_t(no), std::vector<float>(x.size(), 0.0f));
    for (std::size_t b = 0; b < x.size(); b += 512) {
      Ptrs pi(ci, b), po(co, b);
      ASSERT_EQ(vhost::process(v.inst, pi.p.data(), ni, po.p.data(), no, 512), kResultOk);
    }
    for (int32 k = 0; k < no; ++k) {
      double energy = 0;
      for (float s : co[std::size_t(k)]) {
        ASSERT_TRUE(std::isfinite(s));
        energy += double(s) * s;
      }
      EXPECT_GT(energy, 1e-6) << "channel " << k;
    }
    ASSERT_EQ(v.inst.component->setActive(false), kResultOk);
  }
}

TEST(FaceTest, OddRatesAreRefusedInSetupSoActivationNeverFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    bool ok;
  } cases[] = {{1234.5678, false}, {1234567.8, false}, {7999.99, false}, {768000.5, false},
               {nan, false},       {inf, false},       {-48000, false},  {0, false},
               {8000, true},       {44100, true},      {96000, true},    {768000, true}};
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(vhost::setup(v.inst, 48000, 256), true);
    EXPECT_EQ(vhost::setup(v.inst, c.rate, 256), c.ok);
    // Activation runs at the last rate setup accepted, never fails on a refused one.
    ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
    std::vector<float> x(256, 0.1f), y(256, 0.0f);
    float* pi[] = {x.data(), x.data()};
    float* po[] = {y.data(), y.data()};
    EXPECT_EQ(vhost::process(v.inst, pi, 2, po, 2, 256), kResultOk);
    for (float s : y) ASSERT_TRUE(std::isfinite(s));
    ASSERT_EQ(v.inst.component->setActive(false), kResultOk);
  }
  EXPECT_FALSE(vhost::setup(v.inst, 48000, 256, 7));
}

TEST(FaceTest, StateIsTheClapBytesAndRoundTrips) {
  const std::pair<clap_id, double> values[] = {{1, 1}, {5, 3.25}, {15, -7.125}, {17, 250},
                                               {20, 0}, {28, 4.5},  {30, 1}};
  V3 v;
  Clap c;
  ASSERT_TRUE(v.open());
  ASSERT_TRUE(c.open());
  for (auto& p : values) {
    v.set(p.first, p.second);
    // The CLAP side gets the value the host's normalised one stands for (17 is not exact).
    const double plain =
        v.ec()->normalizedParamToPlain(p.first, v.ec()->plainParamToNormalized(p.first, p.second));
    chost::InEvents ev;
    ev.param(p.first, plain);
    c.inst.params->flush(c.inst.plugin, &ev.list, nullptr);
  }
  std::string clapBytes;
  ASSERT_TRUE(chost::saveState(c.inst, clapBytes));
  const std::string bytes = v.state();
  EXPECT_EQ(bytes, clapBytes);
  EXPECT_NE(bytes.find("\n15=-7.125\n"), std::string::npos);

  // The controller's own state is empty, and what a host hands it back changes nothing.
  vhost::Stream cs;
  ASSERT_EQ(v.ec()->getState(&cs), kResultOk);
  EXPECT_TRUE(cs.bytes.empty());
  vhost::Stream garbage("15=24\n1=0\n");
  EXPECT_EQ(v.ec()->setState(&garbage), kResultOk);
  EXPECT_EQ(v.state(), bytes);

  // A second instance takes the bytes, read a few at a time, and gives the same back.
  for (int32 chunk : {1 << 20, 7, 1}) {
    SCOPED_TRACE(chunk);
    V3 w;
    ASSERT_TRUE(w.open());
    vhost::Stream in(bytes);
    in.chunk = chunk;
    ASSERT_EQ(w.inst.component->setState(&in), kResultOk);
    EXPECT_EQ(w.state(), bytes);
    for (int32 i = 0; i < 31; ++i)
      EXPECT_EQ(w.ec()->getParamNormalized(Vst::ParamID(i)),
                v.ec()->getParamNormalized(Vst::ParamID(i)))
          << i;
    EXPECT_FALSE(w.inst.handler.restarts.empty());
  }

  // A refused state changes nothing; a failing stream is reported.
  vhost::Stream huge(std::string(70000, '1'));
  EXPECT_NE(v.inst.component->setState(&huge), kResultOk);
  EXPECT_EQ(v.state(), bytes);
  vhost::Stream failing;
  failing.failAt = 0;
  EXPECT_NE(v.inst.component->getState(&failing), kResultOk);
  EXPECT_NE(v.inst.component->setState(nullptr), kResultOk);
}

TEST(FaceTest, HostValuesSetWhileActiveArriveWithTheNextBlock) {
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  ASSERT_TRUE(v.activate(48000, 256));
  v.set(15, -12);
  // Reported at once to the host, and in a state saved before the next block.
  EXPECT_EQ(v.ec()->getParamNormalized(15), v.ec()->plainParamToNormalized(15, -12));
  EXPECT_NE(v.state().find("\n15=-12\n"), std::string::npos);
  v.set(15, -13.5);
  std::vector<float> x(256, 0.0f), y(256, 0.0f);
  float* pi[] = {x.data(), x.data()};
  float* po[] = {y.data(), y.data()};
  ASSERT_EQ(vhost::process(v.inst, pi, 2, po, 2, 256), kResultOk);
  EXPECT_NE(v.state().find("\n15=-13.5\n"), std::string::npos);
  // A flush without audio takes parameter points too.
  vhost::Changes ch;
  ch.add(15, 0, v.ec()->plainParamToNormalized(15, 6));
  ch.add(99, 0, 0.5);
  ASSERT_EQ(vhost::process(v.inst, pi, 2, po, 2, 0, &ch), kResultOk);
  EXPECT_NE(v.state().find("\n15=6\n"), std::string::npos);
}

// The SDK's documented mapping of a normalised value to a step: min(steps, int(x * (steps + 1))).
TEST(FaceTest, ValuesBetweenStepsLandOnTheStepTheSdkNames) {
  V3 v;
  Clap c;
  ASSERT_TRUE(v.open());
  ASSERT_TRUE(c.open());
  quick(v);
  ASSERT_TRUE(v.activate(48000, 64));
  std::vector<float> a(64, 0.0f), b(64, 0.0f);
  float* pi[] = {a.data(), a.data()};
  float* po[] = {b.data(), b.data()};
  int checked = 0;
  for (uint32_t i = 0; i < 31; ++i) {
    const int32 steps = STEPS[i];
    if (steps == 0) continue;
    clap_param_info ci{};
    ASSERT_TRUE(c.inst.params->get_info(c.inst.plugin, i, &ci));
    SCOPED_TRACE(ci.name);
    std::vector<double> xs;
    for (int k = 0; k <= 1000; ++k) xs.push_back(k / 1000.0);
    for (int32 k = 1; k <= steps; ++k) {
      const double edge = double(k) / (steps + 1);
      xs.insert(xs.end(), {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0)});
    }
    for (double x : xs) {
      const double want = ci.min_value + FromNormalized<double>(x, steps);
      ASSERT_EQ(v.ec()->normalizedParamToPlain(i, x), want) << x;
    }
    // Between the steps, through the host's automation and through its generic editor, the
    // CLAP side takes the SDK's step; its text is that step's.
    for (int32 k = 0; k <= steps; ++k) {
      for (double frac : {0.3, 0.7}) {
        const double x = (k + frac) / (steps + 1);
        const double want = ci.min_value + FromNormalized<double>(x, steps);
        vhost::Changes ch;
        ch.add(i, 0, x);
        ASSERT_EQ(vhost::process(v.inst, pi, 2, po, 2, 64, &ch), kResultOk);
        EXPECT_EQ(v.ec()->getParamNormalized(i), (want - ci.min_value) / steps) << x;
        Vst::String128 text{};
        ASSERT_EQ(v.ec()->getParamStringByValue(i, x, text), kResultOk);
        EXPECT_EQ(vhost::utf8(text), chost::paramText(c.inst, ci.id, want)) << x;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 40);
}

// A host block with its continuous time; the time of the first sample in samples.
struct Timed {
  Vst::ProcessContext ctx{};
  explicit Timed(int64 t) {
    ctx.state = Vst::ProcessContext::kContTimeValid;
    ctx.sampleRate = 48000;
    ctx.continousTimeSamples = t;
  }
};

// The CLAP side run straight, with its steady time counted on without gaps, and the given
// CLAP calls before the block numbered `at`.
Chans clapReference(const std::vector<float>& x, std::size_t block, std::size_t at,
                    bool reset, bool restart) {
  Clap c;
  EXPECT_TRUE(c.open());
  c.set({{18, 0}, {26, 0}});
  EXPECT_TRUE(c.inst.plugin->activate(c.inst.plugin, 48000, 1, uint32_t(block)));
  EXPECT_TRUE(c.inst.plugin->start_processing(c.inst.plugin));
  c.inst.steadyTime = 0;
  Chans ri{x, x}, ro(2, std::vector<float>(x.size(), 0.0f));
  for (std::size_t b = 0; b * block < x.size(); ++b) {
    if (b == at && reset) c.inst.plugin->reset(c.inst.plugin);
    if (b == at && restart) {
      c.inst.plugin->stop_processing(c.inst.plugin);
      EXPECT_TRUE(c.inst.plugin->start_processing(c.inst.plugin));
    }
    Ptrs pi(ri, b * block), po(ro, b * block);
    chost::process(c.inst, pi.p.data(), 2, po.p.data(), 2, uint32_t(block), nullptr);
  }
  c.inst.plugin->stop_processing(c.inst.plugin);
  c.inst.plugin->deactivate(c.inst.plugin);
  return ro;
}

void expectSame(const Chans& a, const Chans& b, std::size_t from) {
  for (std::size_t ch = 0; ch < a.size(); ++ch)
    for (std::size_t i = from; i < a[ch].size(); ++i)
      ASSERT_EQ(a[ch][i], b[ch][i]) << ch << " @" << i;
}

bool differ(const Chans& a, const Chans& b, std::size_t from) {
  for (std::size_t ch = 0; ch < a.size(); ++ch)
    for (std::size_t i = from; i < a[ch].size(); ++i)
      if (a[ch][i] != b[ch][i]) return true;
  return false;
}

// The face over x in blocks, with the host's continuous time (jumping on by `jump` samples at
// block `at`) or without any, and pause(v) called before that block.
template <class F>
Chans faceRun(const std::vector<float>& x, std::size_t block, std::size_t at, bool hostTime,
              int64 jump, F pause) {
  V3 v;
  Chans in{x, x}, out(2, std::vector<float>(x.size(), 0.0f));
  EXPECT_TRUE(v.open());
  quick(v);
  EXPECT_TRUE(v.activate(48000, int32(block)));
  for (std::size_t b = 0; b * block < x.size(); ++b) {
    if (b == at) pause(v);
    Timed t(int64(b * block) + (b >= at ? jump : 0));
    Ptrs pi(in, b * block), po(out, b * block);
    vhost::Block blk{pi.p.data(), 2, po.p.data(), 2, int32(block)};
    blk.context = hostTime ? &t.ctx : nullptr;
    EXPECT_EQ(vhost::process(v.inst, blk), kResultOk);
  }
  return out;
}

TEST(FaceTest, APauseInTheHostsTimeOrOnTheWallClockResetsAsTheClapSideWould) {
  const std::size_t block = 256, at = 12, n = 24 * block;
  const std::vector<float> x = pluck(n, 48000, 98, 0.5);
  const Chans reset = clapReference(x, block, at, true, false);
  // Without the reset the second half sounds otherwise: the test can tell them apart.
  ASSERT_TRUE(differ(reset, clapReference(x, block, at, false, false), at * block));
  SCOPED_TRACE("continuous time jumps by 0.5 s");
  expectSame(faceRun(x, block, at, true, 24000, [](V3&) {}), reset, 0);
  SCOPED_TRACE("no host time, a 0.3 s pause");
  expectSame(faceRun(x, block, at, false, 0,
                     [](V3&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }),
             reset, 0);
}

TEST(FaceTest, SuspendAndResumeReachTheClapSide) {
  const std::size_t block = 256, at = 10, n = 20 * block;
  const std::vector<float> x = pluck(n, 48000, 131, 0.5);
  const Chans restarted = clapReference(x, block, at, false, true);
  ASSERT_TRUE(differ(restarted, clapReference(x, block, at, false, false), at * block));
  const Chans out = faceRun(x, block, at, true, 0, [](V3& v) {
    EXPECT_EQ(v.inst.processor->setProcessing(false), kResultOk);
    EXPECT_EQ(v.inst.processor->setProcessing(true), kResultOk);
  });
  expectSame(out, restarted, 0);
}

TEST(FaceTest, SilenceFlagsMarkTheBlocksThatCameOutExactlyZero) {
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  // The linear amp and a fixed input reference: silence in ends in exact silence out.
  v.set(16, 0);
  v.set(30, 1);
  const std::size_t block = 512;
  const std::vector<float> sound = pluck(48000 / 4, 48000, 147, 0.4);
  std::vector<float> x = sound;
  x.resize(x.size() + 48000 * 3, 0.0f);
  x.insert(x.end(), sound.begin(), sound.end());
  x.resize(x.size() / block * block);
  ASSERT_TRUE(v.activate(48000, int32(block)));
  Chans in{x, x}, out(2, std::vector<float>(x.size(), 1.0f));
  int zeroBlocks = 0, soundAfterZero = 0;
  for (std::size_t b = 0; b * block < x.size(); ++b) {
    Ptrs pi(in, b * block), po(out, b * block);
    vhost::Block blk{pi.p.data(), 2, po.p.data(), 2, int32(block)};
    // A host may hand the flags of its last use of the buffer back; they say nothing.
    blk.silenceIn = b % 2 == 0 ? ~uint64(0) : 0;
    ASSERT_EQ(vhost::process(v.inst, blk), kResultOk);
    uint64 want = 0;
    for (int ch = 0; ch < 2; ++ch) {
      bool zero = true;
      for (std::size_t i = 0; i < block && zero; ++i) zero = out[ch][b * block + i] == 0.0f;
      if (zero) want |= uint64(1) << ch;
    }
    ASSERT_EQ(blk.silenceOut, want) << "block " << b;
    zeroBlocks += want != 0;
    if (want == 0 && zeroBlocks > 0) ++soundAfterZero;
  }
  EXPECT_GT(zeroBlocks, 10);
  EXPECT_GT(soundAfterZero, 10);
}

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * 4096;
}

TEST(FaceTest, AnnouncedBlockSizesBeyondTheCapCostNoMemoryAndLargerBlocksComeInPieces) {
  V3 v;
  ASSERT_TRUE(v.open());
  quick(v);
  v.set(16, 0);
  ASSERT_TRUE(vhost::setup(v.inst, 48000, 1 << 24));
  const long before = residentBytes();
  ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
  const long grown = residentBytes() - before;
  // Buffers for 2^24 frames would be half a gigabyte.
  EXPECT_LT(grown, 160l << 20) << grown;
  // A block beyond the cap is cut at the cap, as a CLAP host with those two blocks would.
  const std::size_t cap = 1 << 18, n = cap + 300;
  const std::vector<float> x = pluck(n, 48000, 87, 0.4);
  Chans in{x}, out(1, std::vector<float>(n, 0.0f));
  v.inst.component->setActive(false);
  Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
  ASSERT_EQ(v.inst.processor->setBusArrangements(&mono, 1, &mono, 1), kResultTrue);
  ASSERT_EQ(v.inst.component->setActive(true), kResultOk);
  Ptrs pi(in), po(out);
  ASSERT_EQ(vhost::process(v.inst, pi.p.data(), 1, po.p.data(), 1, int32(n)), kResultOk);
  Clap c;
  ASSERT_TRUE(c.open());
  c.set({{18, 0}, {26, 0}, {16, 0}});
  ASSERT_TRUE(c.inst.plugin->activate(c.inst.plugin, 48000, 1, uint32_t(cap)));
  ASSERT_TRUE(c.inst.plugin->start_processing(c.inst.plugin));
  Chans ri{x}, ro(1, std::vector<float>(n, 0.0f));
  for (std::size_t at : {std::size_t(0), cap}) {
    Ptrs ci(ri, at), co(ro, at);
    chost::process(c.inst, ci.p.data(), 1, co.p.data(), 1, uint32_t(at == 0 ? cap : n - cap),
                   nullptr);
  }
  expectSame(out, ro, 0);
  c.inst.plugin->stop_processing(c.inst.plugin);
  c.inst.plugin->deactivate(c.inst.plugin);
}


// One channel of a host's block buffer, with guard zones either side that nothing may write.
struct Guarded {
  static constexpr std::size_t GUARD = 1024;
  static constexpr float MARK = -1234.5f;
  std::vector<float> v;
  explicit Guarded(std::size_t n) : v(n + 2 * GUARD, MARK) {}
  float* data() { return v.data() + GUARD; }
  bool intact() const {
    for (std::size_t i = 0; i < GUARD; ++i)
      if (v[i] != MARK || v[v.size() - 1 - i] != MARK) return false;
    return true;
  }
};

// Parameter changes whose first reading runs `during`: what a host's main thread does while
// the block is in flight.
struct DuringBlock : vhost::Changes {
  std::function<void()> during;
  int32 PLUGIN_API getParameterCount() override {
    if (during) {
      const std::function<void()> f = std::move(during);
      during = nullptr;
      f();
    }
    return Changes::getParameterCount();
  }
};

// A point the host gives in its block numbered `block`, in plain units.
struct HostPoint {
  std::size_t block;
  Vst::ParamID id;
  int32 offset;
  double plain;
};

// What a CLAP host that does it right does at sample `at` of the stream: a block starts there,
// with these events, after a stop and start of processing, or after loading the preset.
struct ClapStep {
  std::size_t at;
  std::vector<std::pair<clap_id, double>> events;
  bool restart = false;
  bool load = false;
};

struct ProcessCase {
  const char* name;
  int32 cap;  // the block size announced in setup
  std::vector<int32> blocks;
  std::vector<HostPoint> points;
  std::vector<ClapStep> clap;
  double outputLevel;  // the value the host reads back at the end, in dB
  bool rightUnbacked = false;  // the host gives the right output channel no memory
  long restartIn = -1;   // the block during which the host stops and starts processing
  long loadBefore = -1;  // the block before which the host sets a value, then loads the preset
};

// The host value set just before the preset loads, which the preset must override.
constexpr double STALE_LEVEL = -36;

// A CLAP host over the same input, in the host's blocks and cut at the case's steps (at none
// with acts false).
Chans clapRun(const ProcessCase& c, const std::vector<float>& x, const std::string& preset,
              bool acts, Vst::IEditController* ec) {
  Clap k;
  EXPECT_TRUE(k.open());
  k.set({{18, 0}, {26, 0}});
  EXPECT_TRUE(k.inst.plugin->activate(k.inst.plugin, 48000, 1, uint32_t(c.cap)));
  EXPECT_TRUE(k.inst.plugin->start_processing(k.inst.plugin));
  k.inst.steadyTime = 0;
  std::set<std::size_t> cuts{x.size()};
  std::size_t start = 0;
  for (int32 n : c.blocks) {
    cuts.insert(start);
    start += std::size_t(n);
  }
  for (const ClapStep& s : c.clap) cuts.insert(s.at);
  Chans ri{x, x}, ro(2, std::vector<float>(x.size(), 0.0f));
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    chost::InEvents ev;
    for (const ClapStep& s : c.clap) {
      if (s.at != *it || !acts) continue;
      if (s.restart) {
        k.inst.plugin->stop_processing(k.inst.plugin);
        EXPECT_TRUE(k.inst.plugin->start_processing(k.inst.plugin));
      }
      if (s.load) {
        EXPECT_TRUE(chost::loadState(k.inst, preset));
      }
      // The value the host's normalised one stands for.
      for (auto& e : s.events) {
        const Vst::ParamValue norm = ec->plainParamToNormalized(e.first, e.second);
        ev.param(e.first, ec->normalizedParamToPlain(e.first, norm));
      }
    }
    Ptrs pi(ri, *it), po(ro, *it);
    chost::process(k.inst, pi.p.data(), 2, po.p.data(), 2, uint32_t(*std::next(it) - *it), &ev);
  }
  k.inst.plugin->stop_processing(k.inst.plugin);
  k.inst.plugin->deactivate(k.inst.plugin);
  return ro;
}

// Host blocks with the host's continuous time, each in buffers of their own with guard zones.
struct GuardedBlock {
  Guarded inL, inR, outL, outR;
  float* pi[2];
  float* po[2];
  Timed t;
  vhost::Block blk;
  GuardedBlock(const float* x, int32 n, int64 time, bool rightUnbacked, vhost::Changes* ch)
      : inL(std::size_t(n)), inR(std::size_t(n)), outL(std::size_t(n)), outR(std::size_t(n)),
        t(time) {
    std::copy(x, x + n, inL.data());
    std::copy(x, x + n, inR.data());
    pi[0] = inL.data();
    pi[1] = inR.data();
    po[0] = outL.data();
    po[1] = rightUnbacked ? nullptr : outR.data();
    blk = vhost::Block{pi, 2, po, 2, n, ch};
    blk.context = &t.ctx;
  }
  bool intact() const { return inL.intact() && inR.intact() && outL.intact() && outR.intact(); }
};

TEST(FaceTest, OddHostBlocksPlayAsACorrectClapHostWouldAndStayInTheHostsBuffers) {
  const int32 top = std::numeric_limits<int32>::max();
  const std::vector<ProcessCase> cases = {
      {"offsets past the block", 512, {256, 256},
       {{0, 5, -40, 9}, {0, 15, 356, -6}, {1, 15, top, 3}},
       {{0, {{5, 9}}}, {255, {{15, -6}}}, {511, {{15, 3}}}}, 3},
      // The later of two points at one sample is the host's last word.
      {"two points on one sample", 256, {256}, {{0, 15, 100, -30}, {0, 15, 100, 6}},
       {{100, {{15, 6}}}}, 6},
      // Longer than the face's spare channel memory for the announced size, into an output
      // channel without memory of its own.
      {"a block over the cap", 256, {1100}, {},
       {{256, {}}, {512, {}}, {768, {}}, {1024, {}}}, 0, true},
      // The CLAP side restarts at the next block.
      {"stop and start inside a block", 256, std::vector<int32>(12, 256), {},
       {{7 * 256, {}, true}}, 0, false, 6},
      {"a state load after host values", 256, {256, 256}, {},
       {{256, {}, false, true}}, 6, false, -1, 1},
  };
  std::string preset;
  {
    Clap k;
    ASSERT_TRUE(k.open());
    k.set({{18, 0}, {26, 0}, {15, 6}});
    ASSERT_TRUE(chost::saveState(k.inst, preset));
  }
  for (const ProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t n = 0;
    for (int32 b : c.blocks) n += std::size_t(b);
    const std::vector<float> x = pluck(n, 48000, 110, 0.4);
    V3 v;
    ASSERT_TRUE(v.open());
    quick(v);
    ASSERT_TRUE(v.activate(48000, c.cap));
    Chans out(2, std::vector<float>(n, 0.0f));
    std::size_t start = 0;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      if (long(b) == c.loadBefore) {
        v.set(15, STALE_LEVEL);
        vhost::Stream s(preset);
        ASSERT_EQ(v.inst.component->setState(&s), kResultOk);
      }
      DuringBlock ch;
      for (const HostPoint& p : c.points)
        if (p.block == b) ch.add(p.id, p.offset, v.ec()->plainParamToNormalized(p.id, p.plain));
      if (long(b) == c.restartIn)
        ch.during = [&] {
          EXPECT_EQ(v.inst.processor->setProcessing(false), kResultOk);
          EXPECT_EQ(v.inst.processor->setProcessing(true), kResultOk);
        };
      GuardedBlock g(x.data() + start, c.blocks[b], int64(start), c.rightUnbacked, &ch);
      ASSERT_EQ(vhost::process(v.inst, g.blk), kResultOk);
      ASSERT_TRUE(g.intact()) << "block " << b << ": written outside the host's buffers";
      std::copy(g.outL.data(), g.outL.data() + c.blocks[b], out[0].begin() + long(start));
      std::copy(g.outR.data(), g.outR.data() + c.blocks[b], out[1].begin() + long(start));
      start += std::size_t(c.blocks[b]);
    }
    EXPECT_EQ(v.ec()->getParamNormalized(15), v.ec()->plainParamToNormalized(15, c.outputLevel));

    const Chans want = clapRun(c, x, preset, true, v.ec());
    bool acts = false;
    for (const ClapStep& s : c.clap) acts = acts || !s.events.empty() || s.restart || s.load;
    // The case can tell: what the steps do is heard.
    if (acts) {
      ASSERT_TRUE(differ(want, clapRun(c, x, preset, false, v.ec()), 0));
    }
    const std::size_t backed = c.rightUnbacked ? 1 : 2;
    expectSame(Chans(out.begin(), out.begin() + long(backed)),
               Chans(want.begin(), want.begin() + long(backed)), 0);

    if (!c.rightUnbacked) continue;
    // Nor does the audio thread allocate for blocks over the cap. A job of the CLAP side's own
    // may allocate meanwhile, so the quietest of a few blocks counts; each is larger than the
    // last, so that no buffer grown for one serves the next.
    std::size_t fewest = ~std::size_t(0);
    for (int k = 1; k <= 8 && fewest != 0; ++k) {
      const int32 m = c.blocks.back() + 64 * k;
      const std::vector<float> y = pluck(std::size_t(m), 48000, 110, 0.4);
      GuardedBlock g(y.data(), m, int64(start), true, nullptr);
      start += std::size_t(m);
      testsupport::AllocScope allocs;
      ASSERT_EQ(vhost::process(v.inst, g.blk), kResultOk);
      fewest = std::min(fewest, allocs.count());
      ASSERT_TRUE(g.intact());
    }
    EXPECT_EQ(fewest, 0u);
  }
}

}  // namespace
