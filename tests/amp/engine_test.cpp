// Per-channel engine: speaker sections against their analog prototypes, kind keys, which changes
// build a new core, click-free priming and crossfades, non-finite recovery, engine copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "amp/engine.h"
#include "amp/handover.h"
#include "amp/lin_core.h"
#include "amp/nl_core.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/bits.h"
#include "tests/support/core_kind.h"
#include "tests/support/render.h"

namespace {

using vkt::CoreChange;
using vkt::Engine;
using vkt::Target;

const double PI = 3.141592653589793;
const double FS = 48000;

// Direct form I over the same coefficients (less accurate next to the high-pass poles at z = 1,
// hence the loose tolerance): y[n] = sum b_k x[n-k] - sum a_k y[n-k].
std::vector<double> directForm(const Engine::Iir& f, const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0;
    for (int k = 0; k <= f.order; ++k)
      if (n >= size_t(k)) acc += f.b[k] * x[n - size_t(k)];
    for (int k = 1; k <= f.order; ++k)
      if (n >= size_t(k)) acc -= f.a[k] * y[n - size_t(k)];
    y[n] = f.order == 0 ? x[n] : acc;
  }
  return y;
}

TEST(Iir, EveryOrderMatchesTheDirectFormAndOrderZeroPassesThrough) {
  std::vector<double> x(400);
  unsigned r = 7;
  for (double& v : x) {
    r = r * 1103515245u + 12345u;
    v = (r >> 16) / 32768.0 - 1;
  }
  std::vector<Engine::Iir> filters;
  Engine::Iir zero;  // order 0, coefficients never read
  zero.b[0] = 5;
  filters.push_back(zero);
  for (int k = 0; k < 3; ++k) filters.push_back(vkt::speakerSection(k, FS));
  for (Engine::Iir f : filters) {
    const std::vector<double> want = directForm(f, x);
    for (size_t n = 0; n < x.size(); ++n) {
      const double got = f.run(x[n]);
      if (f.order == 0)
        ASSERT_EQ(got, x[n]);
      else
        ASSERT_NEAR(got, want[n], 1e-7) << "order " << f.order << " n " << n;
    }
  }
}

// The speaker's analog sections, evaluated at s = j 2 fs tan(pi f / fs): the frequency that
// the bilinear transform without prewarping maps onto f.
double prototypeMagnitude(double f, double fs) {
  static const double NUM[3][5] = {{0, 0, 0, 0, 2.1942611091199713e-10}, {1, 0}, {631654681.6697189, 0, 0}};
  static const double DEN[3][5] = {
      {1, 0.01414194401701212, 8.165862157705583e-05, 1.485283094480904e-07, 2.1942611091199713e-10},
      {1, 5.365853658536585e-05},
      {631654681.6697189, 35903.916041026205, 1}};
  static const int ORDER[3] = {4, 1, 2};
  const std::complex<double> s(0, 2 * fs * std::tan(PI * f / fs));
  double mag = 1;
  for (int k = 0; k < 3; ++k) {
    std::complex<double> n = 0, d = 0, sp = 1;
    for (int j = 0; j <= ORDER[k]; ++j, sp *= s) {
      n += NUM[k][j] * sp;
      d += DEN[k][j] * sp;
    }
    mag *= std::abs(n / d);
  }
  return mag;
}

TEST(SpeakerFilters, CascadeMagnitudeEqualsTheBilinearPrototype) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    for (double f : {100.0, 1000.0, 5000.0}) {
      Engine e(fs);
      const int settle = int(0.5 * fs), n = int(0.5 * fs);
      double c = 0, s = 0;
      for (int i = 0; i < settle + n; ++i) {
        double y = std::sin(2 * PI * f * i / fs);
        for (Engine::Iir& q : e.speakerFilters) y = q.run(y);
        if (i >= settle) {
          c += y * std::cos(2 * PI * f * i / fs);
          s += y * std::sin(2 * PI * f * i / fs);
        }
      }
      const double measured = 2 * std::sqrt(c * c + s * s) / n;
      const double want = prototypeMagnitude(f, fs);
      EXPECT_NEAR(measured / want, 1.0, 2e-3) << f << " Hz at " << fs;
    }
  }
}

Target nlTarget(int os = 1) {
  Target t = testsupport::defaultTarget();
  t.tapAmp = false;
  t.oversampling = os;
  return t;
}

Target linTarget() {
  Target t = nlTarget();
  t.distortion = false;
  return t;
}

Target linStockTarget() {
  Target t = linTarget();
  for (int& c : t.setting.tubeChoice) c = 0;
  return t;
}

struct KindCase {
  bool distortion;
  int os;
  bool eco;
  bool low;
  vkt::CoreKind kind;
};

const vkt::CoreKind::Model LIN = vkt::CoreKind::LIN, NL = vkt::CoreKind::NL;

const KindCase KINDS[] = {
    {false, 2, false, false, {LIN, 0, false, false}}, {false, 4, true, true, {LIN, 0, false, true}},
    {true, 1, false, false, {NL, 1, false, false}},   {true, 1, true, false, {NL, 1, false, false}},
    {true, 2, false, false, {NL, 2, false, false}},   {true, 2, true, true, {NL, 2, true, true}},
    {true, 4, false, true, {NL, 4, false, true}},     {true, 4, true, false, {NL, 4, false, false}},
};

TEST(Engine, KindKeysOfTargetsAndOfTheCoresMadeForThem) {
  Engine e(FS);
  e.latency = vkt::LATENCY;
  for (const KindCase& k : KINDS) {
    Target t = nlTarget();
    t.distortion = k.distortion;
    t.oversampling = k.os;
    t.eco = k.eco;
    t.setting.inputLow = k.low ? 1 : 0;
    EXPECT_EQ(vkt::kindOfTarget(t), k.kind);
    vkt::CoreBase* c = e.make(t);
    EXPECT_EQ(Engine::kindOfCore(c), k.kind);
    EXPECT_EQ(c->delayLine.size(), c->isNl() && c->osOf() > 1 ? 0u : size_t(vkt::LATENCY));
    delete c;
  }
}

// One target change and whether it needs a new core.
struct SwitchCase {
  const char* name;
  Target from;
  void (*change)(Target&);
  bool newCore;
};

std::vector<SwitchCase> switchCases() {
  return {
      {"knob", nlTarget(), [](Target& t) { t.setting.treble = 0.2; }, false},
      {"presence", nlTarget(), [](Target& t) { t.setting.presence = 0.9; }, false},
      {"reverb", nlTarget(), [](Target& t) { t.reverbLevel = 0.5; }, false},
      {"mismatch", nlTarget(), [](Target& t) { t.mismatch = 0.2; }, false},
      {"signal tap", nlTarget(), [](Target& t) { t.tapAmp = true; }, false},
      {"speaker", nlTarget(), [](Target& t) { t.speaker = true; }, false},
      {"eco at 4x", nlTarget(4), [](Target& t) { t.eco = true; }, false},
      {"lin parts, stock valves", linStockTarget(), [](Target& t) { t.parts.cCouple1 *= 1.5; }, false},
      {"lin valves to stock", linTarget(), [](Target& t) { for (int& c : t.setting.tubeChoice) c = 0; }, false},
      {"channel", nlTarget(), [](Target& t) { t.setting.channel1 = 0; }, true},
      {"input jack", nlTarget(), [](Target& t) { t.setting.inputLow = 1; }, true},
      {"distortion off", nlTarget(), [](Target& t) { t.distortion = false; }, true},
      {"distortion on", linTarget(), [](Target& t) { t.distortion = true; }, true},
      {"oversampling", nlTarget(), [](Target& t) { t.oversampling = 2; }, true},
      {"eco at 2x", nlTarget(2), [](Target& t) { t.eco = true; }, true},
      {"nl parts", nlTarget(), [](Target& t) { t.parts.cCouple1 *= 1.5; }, true},
      {"nl valve", nlTarget(), [](Target& t) { t.setting.tubeChoice[2] = 0; }, true},
      {"lin channel", linTarget(), [](Target& t) { t.setting.channel1 = 0; }, true},
      // New valves other than the stock ones need their small-signal figures at the new
      // operating point, and so do new parts under them: a search made with the new core.
      {"lin valve", linTarget(), [](Target& t) { t.setting.tubeChoice[0] = 1; }, true},
      {"lin valve from stock", linStockTarget(), [](Target& t) { t.setting.tubeChoice[1] = 4; }, true},
      {"lin parts, other valves", linTarget(), [](Target& t) { t.parts.cCouple1 *= 1.5; }, true},
  };
}

TEST(Engine, OnlyKindChannelPartsAndValveChangesBuildANewCore) {
  for (const SwitchCase& sc : switchCases()) {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(sc.from);
    const vkt::CoreBase* before = e.current;
    Target to = sc.from;
    sc.change(to);
    e.setTarget(to);
    EXPECT_EQ(e.switching(), sc.newCore) << sc.name;
    EXPECT_EQ(e.current, before) << sc.name;
    if (sc.newCore) {
      EXPECT_TRUE(e.change.preparing()) << sc.name;
      EXPECT_EQ(e.pendingKind(), vkt::kindOfTarget(to)) << sc.name;
    }
  }
}

double largestStep(const std::vector<float>& y, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(double(y[i]) - y[i - 1]));
  return m;
}

TEST(Engine, CoreChangesPrimeAndCrossfadeWithoutAClick) {
  const int block = 256;
  for (const SwitchCase& sc : switchCases()) {
    if (!sc.newCore || std::strcmp(sc.name, "nl valve") == 0 || std::strcmp(sc.name, "lin channel") == 0)
      continue;
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(sc.from);
    const int before = int(0.25 * FS);
    std::vector<float> y(size_t(before + FS), 0.0f);
    for (size_t i = 0; i < y.size(); ++i) y[i] = float(0.05 * std::sin(2 * PI * 220 * double(i) / FS));
    testsupport::renderInto(e, y.data(), before, block);
    Target to = sc.from;
    sc.change(to);
    e.setTarget(to);
    int at = before, doneAt = -1;
    while (at + block <= int(y.size())) {
      e.block(y.data() + at, block);
      at += block;
      if (doneAt < 0 && !e.switching()) doneAt = at;
    }
    ASSERT_GT(doneAt, 0) << sc.name << ": the new core never took over";
    ASSERT_LT(doneAt + int(0.1 * FS), at) << sc.name;
    const double own = std::max(largestStep(y, size_t(before / 2), size_t(before)),
                                largestStep(y, size_t(doneAt + int(0.05 * FS)), size_t(at)));
    const double during = largestStep(y, size_t(before - 1), size_t(doneAt + int(0.05 * FS)));
    EXPECT_LE(during, 1.1 * own) << sc.name;
    EXPECT_EQ(Engine::kindOfCore(e.current), vkt::kindOfTarget(to)) << sc.name;
  }
}

// The new core takes over 7200 samples (0.15 s at 48 kHz) after the request, whatever
// the block sizes and however the worker was scheduled, then fades in over 1440 samples.
TEST(Engine, HandOverComes7200SamplesAfterTheRequestThenFadesOver1440Samples) {
  for (int block : {1, 64, 500, 8192}) {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    const Target t = linTarget();
    e.setTarget(t);
    std::vector<float> buf(static_cast<size_t>(block));
    for (int b = 0; b < 8000 / block + 1; ++b) e.block(buf.data(), block);
    Target u = t;
    u.setting.channel1 = 0;
    e.setTarget(u);
    ASSERT_TRUE(e.change.preparing());
    ASSERT_EQ(e.change.handOverAt(), 7200);
    float one = 0;
    int samples = 0;
    // Whole blocks up to the one that holds the hand-over sample, then sample by sample.
    while (samples + block < 7200) {
      e.block(buf.data(), block);
      samples += block;
    }
    while (e.change.preparing()) {
      e.block(&one, 1);
      ++samples;
    }
    EXPECT_EQ(samples, 7201) << "block " << block;
    ASSERT_TRUE(e.switching());
    int fade = 1;
    while (e.switching()) {
      e.block(&one, 1);
      ++fade;
      ASSERT_LE(fade, 5000);
    }
    EXPECT_EQ(fade, 1440) << "block " << block;
  }
}

TEST(Engine, FirstTargetPlaysAtOnceInvertedAndAligned) {
  for (bool speaker : {false, true}) {
    Target t = linTarget();
    t.speaker = speaker;
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(t);
    ASSERT_NE(e.current, nullptr);
    EXPECT_EQ(e.speakerMix, speaker ? 1.0 : 0.0);
    vkt::LinCore twin(FS);
    twin.setTarget(t);
    std::vector<Engine::Iir> spk;
    for (int k = 0; k < 3; ++k) spk.push_back(vkt::speakerSection(k, FS));
    std::vector<float> buf(512);
    std::vector<double> core(buf.size());
    for (size_t i = 0; i < buf.size(); ++i) {
      buf[i] = float(0.2 * std::sin(0.07 * double(i)));
      twin.tick();
      core[i] = twin.step(double(buf[i]));
    }
    e.block(buf.data(), int(buf.size()));
    for (size_t i = 0; i < buf.size(); ++i) {
      double want = i < size_t(vkt::LATENCY) ? 0.0 : core[i - vkt::LATENCY];
      if (speaker)
        for (Engine::Iir& f : spk) want = f.run(want);
      ASSERT_EQ(buf[i], -float(want)) << "sample " << i;
    }
  }
}

// Switching the speaker blends the filtered signal in or out linearly over 20 ms. Engines held
// with the speaker off (y) and on (z) give each output sample's share of z, (out - y) / (z - y),
// which must follow the straight ramp from the switch on.
TEST(Engine, SpeakerSwitchBlendsLinearlyOver20ms) {
  const int ramp = int(0.02 * FS);
  for (bool on : {true, false}) {
    auto engine = [](bool speaker) {
      Target t = linTarget();
      t.speaker = speaker;
      Engine e(FS);
      e.latency = vkt::LATENCY;
      e.setTarget(t);
      return e;
    };
    Engine off = engine(false), full = engine(true), switched = engine(!on);
    const int before = 2048, after = 2 * ramp;
    std::vector<float> in(size_t(before + after));
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.3 * std::sin(2 * PI * 150 * double(i) / FS));
    std::vector<float> y = in, z = in, out = in;
    testsupport::renderInto(off, y.data(), before);
    testsupport::renderInto(full, z.data(), before);
    testsupport::renderInto(switched, out.data(), before);
    for (Engine* e : {&off, &full, &switched}) {
      Target t = linTarget();
      t.speaker = e == &full || (e == &switched && on);
      e->setTarget(t);
    }
    testsupport::renderInto(off, y.data() + before, after);
    testsupport::renderInto(full, z.data() + before, after);
    testsupport::renderInto(switched, out.data() + before, after);
    const std::vector<float>& from = on ? y : z;
    const std::vector<float>& to = on ? z : y;
    for (int i = 0; i < before; ++i) ASSERT_EQ(out[size_t(i)], from[size_t(i)]) << "sample " << i;
    int checked = 0, worstAt = -1;
    double worst = 0;
    for (int k = 0; k < after; ++k) {
      const size_t i = size_t(before + k);
      if (k >= ramp) {
        ASSERT_EQ(out[i], to[i]) << (on ? "on" : "off") << ", sample " << k << " after the switch";
        continue;
      }
      const double gap = double(to[i]) - from[i];
      // Samples where both signals nearly agree say little about the share.
      if (std::fabs(gap) < 0.02 * std::fabs(double(from[i]) + to[i]) + 1e-4) continue;
      const double share = (double(out[i]) - from[i]) / gap;
      const double miss = std::fabs(share - double(k + 1) / ramp);
      if (miss > worst) {
        worst = miss;
        worstAt = k;
      }
      ++checked;
    }
    EXPECT_GT(checked, ramp / 2) << (on ? "on" : "off");
    EXPECT_LT(worst, 0.01) << (on ? "on" : "off") << ": share off the ramp at sample " << worstAt
                           << " after the switch";
  }
}

// A core that turns non-finite at one chosen sample.
struct BlowUp : vkt::CoreBase {
  int calls = 0;
  int at;
  explicit BlowUp(int when) : CoreBase(FS), at(when) {}
  void setTarget(const Target&) override {}
  void tick() override {}
  double step(double x) override { return calls++ == at ? std::nan("") : x; }
  bool isNl() const override { return false; }
  int osOf() const override { return 1; }
  bool lowOf() const override { return false; }
  int chOf() const override { return 1; }
  vkt::CoreBase* clone() const override { return new BlowUp(*this); }
  void reset() override {}
  void keepOwn(Target&) const override {}
};

TEST(Engine, NonFiniteOutputSilencesTheRestOfTheBlockAndRebuildsTheCore) {
  Engine e(FS);
  e.latency = vkt::LATENCY;
  e.setTarget(linTarget());
  delete e.current;
  e.current = new BlowUp(10);
  std::vector<float> buf(64, 0.25f);
  e.block(buf.data(), 64);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[size_t(i)], -0.25f);
  for (int i = 10; i < 64; ++i) EXPECT_EQ(buf[size_t(i)], 0.0f) << i;
  ASSERT_NE(e.current, nullptr);
  EXPECT_EQ(dynamic_cast<BlowUp*>(e.current), nullptr);
  EXPECT_EQ(Engine::kindOfCore(e.current), (vkt::CoreKind{vkt::CoreKind::LIN, 0, false, false}));
  EXPECT_EQ(e.current->delayLine.size(), size_t(vkt::LATENCY));
  double energy = 0;
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 64; ++i) buf[size_t(i)] = float(0.3 * std::sin(0.1 * (b * 64 + i)));
    e.block(buf.data(), 64);
    for (float v : buf) {
      ASSERT_TRUE(std::isfinite(v));
      energy += double(v) * v;
    }
  }
  EXPECT_GT(energy, 0);
}

// Stored: in the input a core change primes its new core on, so b's request is the same too.
TEST(Engine, NonFiniteInputIsProcessedAndStoredAsZero) {
  Engine a(FS), b(FS);
  a.latency = b.latency = vkt::LATENCY;
  a.setTarget(nlTarget());
  b.setTarget(nlTarget());
  Target to = nlTarget();
  to.setting.channel1 = 0;
  a.setTarget(to);
  b.setTarget(to);
  ASSERT_TRUE(a.change.preparing() && b.change.preparing());
  std::vector<float> x(256), z(256);
  for (size_t i = 0; i < x.size(); ++i) x[i] = z[i] = float(0.1 * std::sin(0.03 * double(i)));
  const size_t bad[3] = {5, 77, 200};
  x[bad[0]] = std::nanf("");
  x[bad[1]] = INFINITY;
  x[bad[2]] = -INFINITY;
  for (size_t k : bad) z[k] = 0;
  a.block(x.data(), 256);
  b.block(z.data(), 256);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], z[i]) << i;
  ASSERT_EQ(a.change.job->given, 256);
  ASSERT_EQ(b.change.job->given, 256);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(testsupport::bitsOf(a.change.job->input[i]), testsupport::bitsOf(b.change.job->input[i])) << i;
  for (size_t k : bad) EXPECT_EQ(a.change.job->input[k], 0.0f);
}

// A new core is primed on the input while the old one plays; it must be primed on the same
// made-finite input, or it reaches the hand-over broken and the change clicks.
TEST(Engine, NonFiniteInputWhileANewCoreIsPrimedGivesNoClickAtTheChange) {
  const int block = 256;
  Engine a(FS), b(FS);
  a.latency = b.latency = vkt::LATENCY;
  a.setTarget(nlTarget());
  b.setTarget(nlTarget());
  const int before = 8 * block, after = 48 * block;
  std::vector<float> x(size_t(before + after)), z;
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.1 * std::sin(2 * PI * 220 * double(i) / FS));
  // Early, midway and just before the hand-over, 7200 samples after the request.
  const size_t bad[3] = {size_t(before + 100), size_t(before + 3000), size_t(before + 7100)};
  x[bad[0]] = std::nanf("");
  x[bad[1]] = INFINITY;
  x[bad[2]] = -INFINITY;
  z = x;
  for (size_t k : bad) z[k] = 0;
  testsupport::renderInto(a, x.data(), before, block);
  testsupport::renderInto(b, z.data(), before, block);
  Target to = nlTarget();
  to.setting.channel1 = 0;
  a.setTarget(to);
  b.setTarget(to);
  ASSERT_TRUE(a.switching());
  int handAt = -1, doneAt = -1;
  for (int at = before; at < int(x.size()); at += block) {
    a.block(x.data() + at, block);
    b.block(z.data() + at, block);
    if (handAt < 0 && !a.change.preparing()) handAt = at;
    if (doneAt < 0 && !a.switching()) doneAt = at + block;
  }
  ASSERT_GT(handAt, int(bad[2])) << "the new core took over before the last non-finite sample";
  ASSERT_GT(doneAt, 0);
  ASSERT_LT(doneAt, int(x.size()) - 4 * block);
  EXPECT_EQ(Engine::kindOfCore(a.current), vkt::kindOfTarget(to));
  const size_t from = size_t(before - 1), end = size_t(doneAt + 4 * block);
  EXPECT_LE(largestStep(x, from, end), largestStep(z, from, end));
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], z[i]) << i;
}

TEST(Engine, NoCoreMeansSilenceAndNoCoreChange) {
  Engine e(FS);
  std::vector<float> buf(32, 0.5f);
  e.feed(buf.data(), 32);
  e.block(buf.data(), 32);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(e.current, nullptr);
  EXPECT_EQ(e.change.state, CoreChange::IDLE);
}

// Copies taken while the new core is still being prepared, and while it fades in.
TEST(Engine, CopiesOwnTheirCoresAndRunOnIdentically) {
  for (int copyAt : {512, 7424}) {
    Engine a(FS);
    a.latency = vkt::LATENCY;
    a.setTarget(nlTarget());
    std::vector<float> buf(256);
    int at = 0;
    auto fill = [&]() {
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = float(0.05 * std::sin(0.02 * double(at + int(i))));
      at += int(buf.size());
    };
    fill();
    a.block(buf.data(), 256);
    Target u = nlTarget();
    u.distortion = false;
    a.setTarget(u);
    for (int done = 0; done < copyAt; done += 256) {
      fill();
      a.block(buf.data(), 256);
    }
    ASSERT_TRUE(a.switching());
    // Built here, so primed from the request on; fading once past the hand-over.
    ASSERT_EQ(a.change.state, copyAt < 7200 ? CoreChange::PRIMED : CoreChange::FADING);

    auto* b = new Engine(a);
    EXPECT_NE(b->current, a.current);
    if (a.change.pending != nullptr) {
      EXPECT_NE(b->change.pending, a.change.pending);
    }
    Engine c(FS);
    c.setTarget(linTarget());
    c = *b;
    c = c;
    EXPECT_NE(c.current, b->current);
    delete b;
    for (int n = 0; n < 60; ++n) {
      fill();
      std::vector<float> other = buf;
      a.block(buf.data(), 256);
      c.block(other.data(), 256);
      for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], other[i]) << "copy at " << copyAt << " block " << n << " sample " << i;
    }
    EXPECT_FALSE(a.switching());
    EXPECT_FALSE(c.switching());
  }
}

// An engine that takes another's state in its own storage plays on as a copy of the other
// would (the copy constructor is the oracle), and one refused stays as it was. A core change
// under way in the other goes on in the taker, built afresh on the same input: without a worker
// here, primed by the audio thread in time for the same hand-over.
TEST(Engine, AnEngineTakesAnothersStateInItsOwnStorage) {
  struct Case {
    const char* name;
    Target a, b;
    // The block of 40 at which a core change is asked of a or of b (-1: none), so that it is
    // under way, or fading in, when b takes a's state after the last.
    int aChangeAt, bChangeAt;
    bool takes;
    bool allocFree;
  };
  Target pa = testsupport::defaultTarget();
  pa.reverbLevel = 0.4;
  Target pa2 = pa;
  pa2.setting.pre2Volume = 0.3;
  pa2.setting.channel1 = 0;
  const Case CASES[] = {
      {"one configuration", pa, pa, -1, -1, true, true},
      {"other settings", pa, pa2, -1, -1, true, false},
      {"over a core change of its own", nlTarget(1), nlTarget(1), -1, 39, true, false},
      {"linear", linTarget(), linTarget(), -1, -1, true, true},
      {"a linear core", nlTarget(1), linTarget(), -1, -1, false, false},
      {"from an engine changing core", nlTarget(1), nlTarget(1), 39, -1, true, false},
      {"from an engine whose new core fades in", nlTarget(1), nlTarget(1), 11, -1, false, false},
  };
  for (const Case& c : CASES) {
    Engine a(FS), b(FS);
    a.latency = b.latency = vkt::LATENCY;
    a.setTarget(c.a);
    b.setTarget(c.b);
    std::vector<float> xa(256), xb(256);
    int at = 0;
    auto fill = [&]() {
      for (size_t i = 0; i < 256; ++i, ++at) {
        xa[i] = float(0.2 * std::sin(0.013 * at) * std::exp(-0.0005 * (at % 6000)));
        xb[i] = float(0.5 * std::sin(0.031 * at + 2));
      }
    };
    // b has played a different length, so the two stand at different places in their input.
    std::vector<float> head(100, 0.1f);
    b.block(head.data(), 100);
    for (int n = 0; n < 40; ++n) {
      if (n == c.aChangeAt) a.setTarget(nlTarget(2));
      if (n == c.bChangeAt) b.setTarget(nlTarget(2));
      fill();
      a.block(xa.data(), 256);
      b.block(xb.data(), 256);
    }
    ASSERT_EQ(a.switching(), c.aChangeAt >= 0) << c.name;
    ASSERT_EQ(b.switching(), c.bChangeAt >= 0) << c.name;
    ASSERT_EQ(a.change.state == CoreChange::FADING, c.aChangeAt == 11) << c.name;
    // What b should play next: a's copy where it takes a's state, else its own.
    Engine oracle(c.takes ? a : b);
    testsupport::AllocScope scope;
    const bool took = b.assignFrom(a);
    const std::size_t allocs = scope.count();
    EXPECT_EQ(took, c.takes) << c.name;
    if (c.allocFree) {
      EXPECT_EQ(allocs, 0u) << c.name;
    }
    if (took) {
      EXPECT_EQ(b.switching(), a.switching()) << c.name;
    }
    // A core change soon after (after a's change has faded in, where one runs), so that the
    // request and priming made from the state b took over are checked through the output too.
    const Target next = b.current->isNl() ? linTarget() : nlTarget(1);
    const int nextAt = c.aChangeAt >= 0 ? 36 : 2;
    for (int n = 0; n < 72; ++n) {
      if (n == nextAt) {
        b.setTarget(next);
        oracle.setTarget(next);
      }
      fill();
      std::vector<float>& x = c.takes ? xa : xb;
      std::vector<float> y = x;
      b.block(x.data(), 256);
      oracle.block(y.data(), 256);
      for (size_t i = 0; i < 256; ++i)
        ASSERT_EQ(testsupport::bitsOf(x[i]), testsupport::bitsOf(y[i]))
            << c.name << ", block " << n << " sample " << i;
    }
  }
}

// A core that gives one chosen value at one chosen sample and its input otherwise.
struct Wild : vkt::CoreBase {
  int calls = 0;
  int at;
  double value;
  Wild(int when, double v) : CoreBase(FS), at(when), value(v) {}
  void setTarget(const Target&) override {}
  void tick() override {}
  double step(double x) override { return calls++ == at ? value : x; }
  bool isNl() const override { return false; }
  int osOf() const override { return 1; }
  bool lowOf() const override { return false; }
  int chOf() const override { return 1; }
  vkt::CoreBase* clone() const override { return new Wild(*this); }
  void reset() override {}
  void keepOwn(Target&) const override {}
};

TEST(Engine, OutputBeyondAnyCircuitIsTreatedLikeANaN) {
  struct Case {
    double value;
    bool rebuilt;
  };
  // A working core's output stays near full scale 1; a million is no signal of this amp.
  const Case CASES[] = {{INFINITY, true}, {1e7, true}, {-2e6, true}, {3.4e38, true},
                        {9e5, false},     {-40, false}};
  for (const Case& c : CASES) {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(linTarget());
    delete e.current;
    auto* wild = new Wild(10, c.value);
    e.current = wild;
    std::vector<float> buf(64, 0.25f);
    e.block(buf.data(), 64);
    EXPECT_EQ(e.current != wild, c.rebuilt) << c.value;
    if (c.rebuilt) {
      for (int i = 10; i < 64; ++i) EXPECT_EQ(buf[size_t(i)], 0.0f) << c.value << " " << i;
    } else {
      EXPECT_EQ(buf[10], -float(c.value));
    }
  }
}

// Either core is brought back in place, power amp and reverb included, with no allocation.
TEST(Engine, StateBeyondAnyCircuitRebuildsTheCoreBeforeTheNextBlock) {
  Target pa = testsupport::defaultTarget();
  pa.reverbLevel = 0.4;
  struct Case {
    const char* name;
    Target t;
  };
  Target linPa = pa;
  linPa.distortion = false;
  const Case CASES[] = {{"linear", linTarget()},
                        {"nonlinear", nlTarget()},
                        {"power amp, reverb", pa},
                        {"linear, power amp, reverb", linPa}};
  for (const Case& c : CASES) {
    const bool nl = c.t.distortion;
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(c.t);
    std::vector<float> buf(64, 0.0f);
    e.block(buf.data(), 64);
    // A state no capacitor of the amp can hold, with the output still quiet.
    double& wild = nl ? static_cast<vkt::NlCore*>(e.current)->amp.states[1].vcap[0]
                      : static_cast<vkt::LinCore*>(e.current)->runner.state[0];
    wild = 1e12;
    std::vector<float> x(256), y(256);
    for (size_t i = 0; i < x.size(); ++i) x[i] = y[i] = float(0.1 * std::sin(0.05 * double(i)));
    const vkt::CoreBase* was = e.current;
    testsupport::AllocScope scope;
    e.block(x.data(), 256);
    EXPECT_EQ(scope.count(), 0u) << c.name;
    EXPECT_EQ(e.current, was) << c.name;
    for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 10) << c.name;
    // The core plays the block like a core built for the target at that moment.
    Engine made(FS);
    made.latency = vkt::LATENCY;
    made.setTarget(c.t);
    made.block(y.data(), 256);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], y[i]) << c.name << " " << i;
  }
}

// Two engines of a stereo pair stepped together play exactly what each plays on its own: the
// pair of engines run block by block alone is the oracle for a copy run through blockPair.
TEST(Engine, AStereoPairSteppedTogetherPlaysWhatEachPlaysAlone) {
  struct Case {
    const char* name;
    Target a, b;
    int block;
    int switchAt;    // block at which a's target changes to `to` (a core change), -1 none
    Target to;
    int hugeAt;      // sample of b's input that is made 3e38, -1 none
    bool pairs;      // the cores can be stepped together (for some of the time)
  };
  Target pa = testsupport::defaultTarget();
  pa.tapAmp = true;
  pa.oversampling = 1;
  Target eco = pa;
  eco.oversampling = 2;
  eco.eco = true;
  Target ch2 = nlTarget(2);
  ch2.setting.channel1 = 0;
  Target rev = eco;
  rev.reverbLevel = 0.5;
  const Case CASES[] = {
      {"2x, different channels", nlTarget(2), ch2, 256, -1, {}, -1, true},
      {"power amp, odd blocks", pa, pa, 100, -1, {}, 3000, true},
      {"eco, reverb in one", eco, rev, 64, -1, {}, -1, true},
      {"factor change in one", nlTarget(2), nlTarget(2), 256, 3, nlTarget(4), -1, true},
      {"linear and nonlinear", linTarget(), nlTarget(1), 128, -1, {}, -1, false},
      {"different factors", nlTarget(1), nlTarget(2), 37, -1, {}, 500, false},
  };
  for (const Case& c : CASES) {
    Engine a(FS), b(FS);
    a.latency = b.latency = vkt::LATENCY;
    a.setTarget(c.a);
    b.setTarget(c.b);
    Engine a2(a), b2(b);
    std::vector<float> xa(size_t(c.block)), xb(size_t(c.block)), ya, yb;
    int at = 0;
    for (int n = 0; n < 9600 / c.block + 30; ++n) {
      if (n == c.switchAt) {
        a.setTarget(c.to);
        a2.setTarget(c.to);
      }
      for (int i = 0; i < c.block; ++i, ++at) {
        xa[size_t(i)] = float(0.08 * std::sin(0.021 * at) * std::exp(-0.0004 * (at % 4000)));
        xb[size_t(i)] = float(0.3 * std::sin(0.0073 * at + 1) + (at % 2000 < 40 ? 0.4 : 0.0));
        if (at == c.hugeAt) xb[size_t(i)] = 3e38f;
      }
      ya = xa;
      yb = xb;
      a.block(xa.data(), c.block);
      b.block(xb.data(), c.block);
      Engine::blockPair(a2, ya.data(), b2, yb.data(), c.block);
      for (int i = 0; i < c.block; ++i) {
        ASSERT_EQ(testsupport::bitsOf(xa[size_t(i)]), testsupport::bitsOf(ya[size_t(i)]))
            << c.name << " a, block " << n << " sample " << i;
        ASSERT_EQ(testsupport::bitsOf(xb[size_t(i)]), testsupport::bitsOf(yb[size_t(i)]))
            << c.name << " b, block " << n << " sample " << i;
      }
    }
    EXPECT_EQ(a2.stats.pairedSteps > 0, c.pairs) << c.name;
    EXPECT_EQ(a.switching(), a2.switching()) << c.name;
    EXPECT_EQ(Engine::kindOfCore(a.current), Engine::kindOfCore(a2.current)) << c.name;
    // The pair's path primes and hands over as the engines alone do.
    EXPECT_EQ(a.stats.primedHere, a2.stats.primedHere) << c.name;
    EXPECT_EQ(a.stats.lateHandOvers, a2.stats.lateHandOvers) << c.name;
    EXPECT_EQ(b.stats.primedHere, b2.stats.primedHere) << c.name;
  }
}

}  // namespace

namespace {

// The engine reset as it was done from outside the engine: the preamp seated again from the
// process-wide operating-point cache (compiled afresh for the present setting) and the power
// amp taken from the settled cache.
void cacheReset(Engine& e) {
  e.finishSwitch();
  vkt::CoreBase* c = e.current;
  if (c->isNl()) {
    auto* nl = static_cast<vkt::NlCore*>(c);
    {
      std::lock_guard<std::mutex> lock(vkt::NlCore::cacheMutex());
      const auto& cache = vkt::NlCore::cache();
      const auto it = cache.find(vkt::NlCore::cacheKey(nl->parts, nl->fs, nl->os, nl->settingCur.tubeChoice));
      if (it != cache.end())
        nl->amp.initFrom(nl->parts, nl->settingCur, it->second);
      else
        nl->amp.init(nl->parts, nl->settingCur);
      nl->amp.blending = false;
      std::fill(nl->amp.upHistory.begin(), nl->amp.upHistory.end(), 0.0);
      std::fill(nl->amp.downHistory.begin(), nl->amp.downHistory.end(), 0.0);
      nl->paDk.settle();
    }
  } else {
    auto* lin = static_cast<vkt::LinCore*>(c);
    std::fill(lin->runner.state.begin(), lin->runner.state.end(), 0.0);
    std::fill(lin->runner.vcap.begin(), lin->runner.vcap.end(), 0.0);
    lin->runner.blending = false;
    lin->runner.blendPos = 1;
    std::fill(lin->paLin.runner.x.begin(), lin->paLin.runner.x.end(), 0.0);
  }
  std::fill(c->delayLine.begin(), c->delayLine.end(), 0.0);
  c->delayIndex = 0;
  for (Engine::Iir& f : e.speakerFilters) std::fill(f.state, f.state + 5, 0.0);
  e.speakerMix = e.speakerOn ? 1 : 0;
}

}  // namespace

// A reset brings the core back to rest from what it keeps itself, without a lock or an
// allocation, and plays on with the bits of a reset from the shared caches; a core built
// afresh for the setting plays the same too.
TEST(Engine, AResetComesToRestLikeOneFromTheCachesAndAllocatesNothing) {
  struct Case {
    const char* name;
    Target t;
    int knobAt;  // samples before the reset the treble moves (-1 never)
    bool fresh;  // a core built afresh at the reset plays the same (no knob left mid-way)
  };
  Target pa1 = testsupport::defaultTarget();
  pa1.oversampling = 1;
  pa1.speaker = true;
  Target pa2 = testsupport::defaultTarget();
  Target lin = linTarget();
  lin.tapAmp = true;
  const Case CASES[] = {
      {"1x", nlTarget(1), -1, true},         {"2x power amp, speaker", pa1, -1, true},
      {"2x power amp", pa2, -1, true},       {"4x", nlTarget(4), -1, true},
      {"linear", lin, -1, true},             {"1x, knob settled", nlTarget(1), 6000, false},
      {"1x, knob fading", nlTarget(1), 300, false}, {"2x power amp, knob fading", pa2, 200, false},
  };
  for (const Case& c : CASES) {
    Engine a(FS);
    a.latency = vkt::LATENCY;
    a.setTarget(c.t);
    std::vector<float> x(8000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.2 * std::sin(0.03 * double(i)));
    Target moved = c.t;
    moved.setting.treble = 0.3;
    const int before = 8000;
    std::vector<float> warm(before, 0.1f);
    if (c.knobAt >= 0) {
      a.block(warm.data(), before - c.knobAt);
      a.setTarget(moved);
      a.block(warm.data(), c.knobAt);
    } else {
      a.block(warm.data(), before);
    }
    Engine b(a);
    testsupport::AllocScope scope;
    a.reset();
    EXPECT_EQ(scope.count(), 0u) << c.name;
    cacheReset(b);
    std::vector<float> ya = x, yb = x;
    a.block(ya.data(), int(ya.size()));
    b.block(yb.data(), int(yb.size()));
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(testsupport::bitsOf(ya[i]), testsupport::bitsOf(yb[i])) << c.name << " " << i;
    if (c.fresh) {
      Engine f(FS);
      f.latency = vkt::LATENCY;
      f.setTarget(c.knobAt >= 0 ? moved : c.t);
      std::vector<float> yf = x;
      f.block(yf.data(), int(yf.size()));
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(testsupport::bitsOf(ya[i]), testsupport::bitsOf(yf[i])) << c.name << " fresh " << i;
    }
  }
}

// A knob moved one block after a valve, channel or factor change reaches the playing core as a
// knob move: no sample step larger than the change alone, the knob alone, or the two together
// once settled give.
TEST(Engine, AKnobMovedDuringACoreChangeAddsNoClick) {
  struct Knob {
    const char* name;
    void (*move)(Target&);
  };
  const Knob KNOBS[] = {
      {"volume 1", [](Target& t) { t.setting.pre1Volume = 0.8; }},
      {"volume 2", [](Target& t) { t.setting.pre2Volume = 0.8; }},
      {"treble", [](Target& t) { t.setting.treble = 0.95; }},
      {"middle", [](Target& t) { t.setting.middle = 0.7; }},
      {"bass", [](Target& t) { t.setting.bass = 0.2; }},
      {"master", [](Target& t) { t.setting.master = 0.9; }},
      {"level", [](Target& t) { t.setting.pre1Level = 0.9; }},
      {"presence", [](Target& t) { t.setting.presence = 0.9; }},
      {"mismatch", [](Target& t) { t.mismatch = 0.3; }},
  };
  struct Change {
    const char* name;
    void (*apply)(Target&);
  };
  const Change CHANGES[] = {
      {"valve", [](Target& t) { t.setting.tubeChoice[0] = 0; }},
      {"channel", [](Target& t) { t.setting.channel1 = 0; }},
      {"factor", [](Target& t) { t.oversampling = 1; }},
  };
  const int B = 64, request = 20 * B, total = request + 200 * B;
  const Target from = testsupport::defaultTarget();
  // The largest sample step from the request on, with the change and the knob (either may be
  // left out) given at the request and one block after it.
  auto render = [&](const Change* c, const Knob* k) {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(from);
    Target t = from;
    std::vector<float> y(static_cast<size_t>(total));
    for (size_t i = 0; i < y.size(); ++i) y[i] = float(0.25 * std::sin(2 * PI * 220 * double(i) / FS));
    for (int at = 0; at < total; at += B) {
      if (at == request && c != nullptr) {
        c->apply(t);
        e.setTarget(t);
      }
      if (at == request + B && k != nullptr) {
        k->move(t);
        e.setTarget(t);
      }
      e.block(y.data() + at, B);
    }
    EXPECT_FALSE(e.switching());
    return std::make_pair(largestStep(y, size_t(request), size_t(total)),
                          largestStep(y, size_t(total - 2000), size_t(total)));
  };
  double knobAlone[std::size(KNOBS)];
  for (size_t k = 0; k < std::size(KNOBS); ++k) knobAlone[k] = render(nullptr, &KNOBS[k]).first;
  for (const Change& c : CHANGES) {
    const double alone = render(&c, nullptr).first;
    for (size_t k = 0; k < std::size(KNOBS); ++k) {
      // Where both have settled the new core plays the knob too: its own steps count as well.
      const auto both = render(&c, &KNOBS[k]);
      EXPECT_LE(both.first, 1.1 * std::max({alone, knobAlone[k], both.second})) << c.name << ", " << KNOBS[k].name;
    }
  }
}
