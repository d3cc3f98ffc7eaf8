// Linearised power amp against the nonlinear one it was taken from: small-signal equivalence
// at 1 kHz, supply tap through a mismatched pair, the cold-cache stand-in and its replacement.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/linear.h"

namespace {

const double PI = 3.141592653589793;
const double RATE = 48000;

typedef std::complex<double> Cx;

// Sizes must match before the bytes are compared, and empty vectors skip memcmp. Comparing bits
// means a NaN equals an identical NaN, and -0.0 differs from 0.0.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Empties both the settled-core cache and its busy set under the same mutex that PaDk uses. Each
// test then starts cold and cannot find a settled core left by an earlier test.
void clearCache() {
  std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
  vkt::PaDk::cache().clear();
  vkt::PaDk::busy().clear();
}

// Response of output `out` (0 speaker, 1 reservoir) to a sine at the audio input: the
// nonlinear core's deviation from an undriven copy of itself, so the slow residual drift of
// the operating point drops out.
Cx nonlinearResponse(const vpa::Core& settled, int out, double amp, double f, int skip,
                     int cycles) {
  // Two copies start from the same settled state. Only a is driven, so ya - yb holds the signal
  // without the operating point's slow drift.
  vpa::Core a = settled, b = settled;
  // At 48000 Hz and 1 kHz, per = 48 samples, so the tone falls exactly on one DFT bin and leaks
  // nothing.
  const int per = static_cast<int>(std::lround(RATE / f));
  Cx acc = 0;
  for (int n = 0; n < per * (skip + cycles); ++n) {
    const double ph = 2 * PI * n / per;
    double ya[6], yb[6];
    vpa::drive(a, amp * std::sin(ph), 0, 0, 0, ya);
    vpa::drive(b, 0, 0, 0, 0, yb);
    // A one-bin DFT at the fundamental, summed only after skip whole cycles so the start-up
    // transient is left out.
    if (n >= per * skip) acc += (ya[out] - yb[out]) * std::polar(1.0, -ph);
  }
  // For A sin(ph) over N samples the sum is -iAN/2, so scaling by 2/N returns amplitude A. Here N
  // = 48 * 40 = 1920.
  return acc * (2.0 / (per * cycles));
}

Cx linearResponse(const vkt::PaLin& p, int out, double amp, double f, int skip, int cycles) {
  // Stepping a copy leaves p's runner state untouched, so both responses start from the state that
  // setTarget left.
  dk::Runner r = p.runner;
  const int per = static_cast<int>(std::lround(RATE / f));
  Cx acc = 0;
  for (int n = 0; n < per * (skip + cycles); ++n) {
    const double ph = 2 * PI * n / per;
    double u[6] = {amp * std::sin(ph), 0, 0, 0, 0, 0}, y[6];
    r.step(u, y);
    if (n >= per * skip) acc += y[out] * std::polar(1.0, -ph);
  }
  return acc * (2.0 / (per * cycles));
}

// Both helpers give a relative to b: the magnitude ratio in dB, and the phase difference in
// degrees within (-180, 180].
double dB(Cx a, Cx b) { return 20 * std::log10(std::abs(a) / std::abs(b)); }
double degrees(Cx a, Cx b) { return std::arg(a / b) * 180 / PI; }

TEST(PowerAmpLinear, SmallSignalEquivalenceAtOneKilohertz) {
  clearCache();
  struct Case {
    double presence, mismatch;
  };
  static const Case CASES[] = {{0.5, 0.0}, {0.9, 0.0}, {0.2, 0.1}};
  for (const Case& c : CASES) {
    bool ok = false;
    vpa::Core nl = vkt::PaDk::settled(RATE, vpa::stockVals(c.mismatch), true, nullptr, &ok);
    ASSERT_TRUE(ok);
    vpa::Vals v = nl.vals;
    v.presence = c.presence;
    // Presence is applied to the already settled nonlinear core, so it matches the presence passed
    // to setTarget below.
    nl.apply(v);
    vkt::PaLin p;
    p.rate = RATE;
    p.setTarget(vkt::stockParts(), c.presence, c.mismatch);
    ASSERT_TRUE(p.settledOk);
    const Cx hn = nonlinearResponse(nl, 0, 0.01, 1000, 40, 40);
    const Cx hl = linearResponse(p, 0, 0.01, 1000, 40, 40);
    std::printf("presence %.2f mismatch %.2f: |H| %.4f vs %.4f, %.4f dB, %.3f deg\n", c.presence,
                c.mismatch, std::abs(hn) / 0.01, std::abs(hl) / 0.01, dB(hl, hn), degrees(hl, hn));
    // A gain above 3 proves the path carries signal, so the 0.1 dB and 3 degree limits compare
    // real responses rather than noise.
    EXPECT_GT(std::abs(hn) / 0.01, 3.0);
    EXPECT_LT(std::fabs(dB(hl, hn)), 0.1);
    EXPECT_LT(std::fabs(degrees(hl, hn)), 3.0);
  }
}

TEST(PowerAmpLinear, ZeroMismatchFallBackCarriesTheMismatchIntoTheSlopes) {
  clearCache();
  const double m = 0.2;
  // The two plate currents meet at the centre tap in opposite phase: matched, the reservoir
  // sees almost nothing of the signal; mismatched, the difference of the two slopes.
  bool ok = false;
  const vpa::Core exact = vkt::PaDk::settled(RATE, vpa::stockVals(m), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  const vpa::Core matched = vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  const Cx tap = nonlinearResponse(exact, 1, 0.01, 1000, 40, 40);
  const Cx tapMatched = nonlinearResponse(matched, 1, 0.01, 1000, 40, 40);
  {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    // Erasing only the key for m leaves the matched core cached, so setTarget must fall back to
    // it. The mismatch must still reach the linear slopes, as the reservoir check shows.
    vkt::PaDk::cache().erase(vkt::PaDk::keyOf(RATE, vpa::stockVals(m)));
  }
  vkt::PaLin p;
  p.rate = RATE;
  p.setTarget(vkt::stockParts(), 0.5, m);
  ASSERT_TRUE(p.settledOk);
  EXPECT_EQ(p.applied.mismatch, m);
  const Cx tapLin = linearResponse(p, 1, 0.01, 1000, 40, 40);
  std::printf(
      "reservoir gain: mismatched %.5f, matched %.5f, fall-back linearised %.5f (%.3f dB)\n",
      std::abs(tap) / 0.01, std::abs(tapMatched) / 0.01, std::abs(tapLin) / 0.01, dB(tapLin, tap));
  // Matched plate currents cancel at the centre tap. A tap at least three times larger shows that
  // m really unbalances the pair.
  EXPECT_GT(std::abs(tap), 3 * std::abs(tapMatched));
  EXPECT_LT(std::fabs(dB(tapLin, tap)), 1.0);
}

TEST(PowerAmpLinear, PresenceAloneTouchesNothingButTheRequest) {
  clearCache();
  vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr);
  vkt::PaLin p;
  p.rate = RATE;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  // Snapshots taken before a presence-only request, to show it rebuilds nothing until the ticks
  // run.
  const dk::Sys before = p.runner.sys;
  const std::vector<double> x = p.core.runner.x;
  const vpa::Vals applied = p.applied;
  p.setTarget(vkt::stockParts(), 0.8, 0);
  EXPECT_EQ(p.vals.presence, 0.8);
  EXPECT_EQ(std::memcmp(&p.applied, &applied, sizeof applied), 0);
  EXPECT_TRUE(sameBits(p.runner.sys.xx.v, before.xx.v));
  EXPECT_TRUE(sameBits(p.runner.sys.yx.v, before.yx.v));
  EXPECT_TRUE(sameBits(p.core.runner.x, x));
  // The control ticks carry the built presence toward it and rebuild.
  for (int k = 0; k < 256; ++k) p.tick();
  // The expected value uses a time constant of 0.015 * 48000 = 720 ticks. 256 ticks cover 1 -
  // exp(-256/720) ≈ 0.299 of the 0.3 step, so presence ≈ 0.590.
  EXPECT_DOUBLE_EQ(p.applied.presence, 0.5 + (1 - std::exp(-256 / (0.015 * RATE))) * 0.3);
  EXPECT_FALSE(sameBits(p.runner.sys.yx.v, before.yx.v));
}

TEST(PowerAmpLinear, ColdCacheStandInCarriesSignalAndIsReplaced) {
  clearCache();
  vkt::PaLin p;
  p.rate = RATE;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  ASSERT_FALSE(p.settledOk);
  const Cx cold = linearResponse(p, 0, 0.01, 1000, 40, 40);

  bool ok = false;
  const vpa::Core nl = vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  const Cx hn = nonlinearResponse(nl, 0, 0.01, 1000, 40, 40);
  std::printf("stand-in %.3f dB from the settled amp\n", dB(cold, hn));
  // Linearised at the seeded voltages: close to the real amp, far from silent.
  EXPECT_LT(std::fabs(dB(cold, hn)), 3.0);

  // The replacement appears on exactly the 256th tick: after 255 ticks the state is still
  // unsettled.
  for (int k = 0; k < 255; ++k) p.tick();
  EXPECT_FALSE(p.settledOk);
  p.tick();
  ASSERT_TRUE(p.settledOk);
  // After replacement the holder's state equals the settled nonlinear core bit for bit.
  EXPECT_TRUE(sameBits(p.core.runner.x, nl.runner.x));
  const Cx warm = linearResponse(p, 0, 0.01, 1000, 40, 40);
  EXPECT_LT(std::fabs(dB(warm, hn)), 0.1);
}

TEST(PowerAmpLinear, FailedCompilesKeepTheLastGoodLinearCircuit) {
  clearCache();
  vkt::PaDk::settled(RATE, vpa::stockVals(0), true, nullptr);
  vkt::PaLin p;
  p.rate = RATE;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  ASSERT_TRUE(p.runner.sys.ok);
  const dk::Sys good = p.runner.sys;
  vkt::Parts bad = vkt::stockParts();
  // A NaN part value makes the compile fail, which is counted in compileFailures.
  bad.cPi = std::numeric_limits<double>::quiet_NaN();
  p.setTarget(bad, 0.5, 0);
  EXPECT_GE(p.compileFailures, 1);
  EXPECT_TRUE(p.runner.sys.ok);
  EXPECT_TRUE(sameBits(p.runner.sys.xx.v, good.xx.v));
  EXPECT_TRUE(sameBits(p.runner.sys.yu.v, good.yu.v));
  EXPECT_EQ(p.runner.sys.nx, good.nx);
  // The kept system still gives a finite, nonzero response after the failed compile.
  const Cx h = linearResponse(p, 0, 0.01, 1000, 10, 10);
  EXPECT_TRUE(std::isfinite(std::abs(h)));
  EXPECT_GT(std::abs(h), 0.0);

  // A holder that never had a circuit hands no empty system to its runner.
  clearCache();
  // A fresh holder with only a failing compile keeps sys.ok false and nx at 0.
  vkt::PaLin q;
  q.rate = RATE;
  q.setTarget(bad, 0.5, 0);
  EXPECT_GE(q.compileFailures, 1);
  EXPECT_FALSE(q.runner.sys.ok);
  EXPECT_EQ(q.runner.sys.nx, 0);
}

}  // namespace
