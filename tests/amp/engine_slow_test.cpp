// Whole-amp offline runs through the engine: every core kind delivers its output 31 samples
// late, and the linear and nonlinear cores agree at a small level.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "amp/engine.h"
#include "amp/lin_core.h"
#include "amp/power_amp/cache.h"
#include "tests/support/render.h"

namespace {

using vkt::Target;

const double PI = 3.141592653589793;
const double FS = 48000;

// Settled power amps for the rates the cores run them at, as the shell's warm-up provides.
void settlePowerAmps(const Target& t) {
  const vpa::Vals v = vpa::valsOf(t.parts, t.setting.presence, t.mismatch);
  for (double rate : {FS, 2 * FS, 4 * FS}) vkt::PaDk::settled(rate, v, true, nullptr, nullptr);
}

struct KindCase {
  const char* name;
  bool distortion;
  int os;
  bool eco;
};

const KindCase KINDS[] = {
    {"lin", false, 1, false}, {"nl1", true, 1, false}, {"nl2", true, 2, false},
    {"nl2e", true, 2, true},  {"nl4", true, 4, false},
};

Target kindTarget(const KindCase& k, bool tap) {
  Target t = testsupport::defaultTarget();
  t.distortion = k.distortion;
  t.oversampling = k.os;
  t.eco = k.eco;
  t.tapAmp = tap;
  return t;
}

// Output of an impulse minus the output of silence, so the operating point's own slow drift
// cancels and only the response remains.
std::vector<double> engineResponse(const Target& t, int n) {
  std::vector<float> a(size_t(n), 0.0f), b(size_t(n), 0.0f);
  a[0] = 1e-3f;
  a = testsupport::render(t, a);
  b = testsupport::render(t, b);
  std::vector<double> d(static_cast<size_t>(n));
  // The engine inverts the polarity.
  for (int i = 0; i < n; ++i) d[size_t(i)] = -(double(a[size_t(i)]) - b[size_t(i)]);
  return d;
}

TEST(EngineSlow, EveryCoreKindArrivesExactly31SamplesLate) {
  const int n = 4096;
  settlePowerAmps(testsupport::defaultTarget());
  for (bool tap : {false, true}) {
    // The linear core on its own, without any alignment: the response at zero latency.
    Target lt = kindTarget(KINDS[0], tap);
    vkt::LinCore ref(FS), quiet(FS);
    ref.setTarget(lt);
    quiet.setTarget(lt);
    std::vector<double> h(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ref.tick();
      quiet.tick();
      h[size_t(i)] = ref.step(i == 0 ? 1e-3 : 0) - quiet.step(0);
    }
    for (const KindCase& k : KINDS) {
      const std::vector<double> d = engineResponse(kindTarget(k, tap), n);
      int best = -1;
      double bestValue = -HUGE_VAL;
      for (int lag = 0; lag < 200; ++lag) {
        double s = 0;
        for (int i = 0; i + lag < n; ++i) s += h[size_t(i)] * d[size_t(i + lag)];
        if (s > bestValue) {
          bestValue = s;
          best = lag;
        }
      }
      EXPECT_EQ(best, 31) << k.name << (tap ? " with" : " without") << " power amp";
    }
  }
}

double amplitudeAt(const std::vector<float>& y, size_t from, double f) {
  std::complex<double> acc = 0;
  for (size_t i = from; i < y.size(); ++i) acc += double(y[i]) * std::polar(1.0, -2 * PI * f * double(i) / FS);
  return 2 * std::abs(acc) / double(y.size() - from);
}

TEST(EngineSlow, LinearAndNonlinearCoresAgreeAtMinus60dBFS) {
  const Target t = testsupport::defaultTarget();
  settlePowerAmps(t);
  const int n = int(0.4 * FS);
  std::vector<float> in(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) in[size_t(i)] = float(1e-3 * std::sin(2 * PI * 1000 * i / FS));
  Target lin = t;
  lin.distortion = false;
  const double gLin = amplitudeAt(testsupport::render(lin, in), size_t(n / 2), 1000);
  const double gNl = amplitudeAt(testsupport::render(t, in), size_t(n / 2), 1000);
  ASSERT_GT(gLin, 0);
  EXPECT_NEAR(20 * std::log10(gNl / gLin), 0.0, 0.5);
}

}  // namespace
