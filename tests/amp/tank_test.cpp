// Tests of the spring tank: design lengths, impulse-response onset, decay time, dispersion,
// the strength law and the nonlinear mode against the linear one.
#include "amp/reverb/tank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using springrev::Params;
using springrev::Spring;
using springrev::Tank;

const double PI = 3.14159265358979323846;
const double FS = 48000;

std::vector<double> impulseResponse(Tank& t, int n, double amp = 1.0) {
  std::vector<double> h(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    t.process(k == 0 ? amp : 0.0);
    h[static_cast<size_t>(k)] = t.out;
  }
  return h;
}

// Hann-windowed DFT of h[t0 .. t0+N) at frequency f, phase referenced to t0.
std::complex<double> frame(const std::vector<double>& h, int t0, int N, double f) {
  std::complex<double> X = 0;
  for (int n = 0; n < N; ++n) {
    const double w = 0.5 - 0.5 * std::cos(2 * PI * (n + 0.5) / N);
    const size_t idx = static_cast<size_t>(t0 + n);
    const double v = idx < h.size() ? h[idx] : 0.0;
    X += w * v * std::polar(1.0, -2 * PI * f * n / FS);
  }
  return X;
}

std::complex<double> zinv(double w) { return std::polar(1.0, -w); }

// Group delay (samples) of the one-pole y = b*y + (1-b)*x, and of k*(1 - z^-1)/(1 - k z^-1).
double lowpassDelay(double b, double w) {
  return (b * std::cos(w) - b * b) / (1 - 2 * b * std::cos(w) + b * b);
}
double highpassDelay(double k, double w) { return 0.5 + lowpassDelay(k, w); }

// Group delay of one stretched allpass (a + z^-K)/(1 + a z^-K).
double allpassDelay(int K, double a, double w) {
  return K * (1 - a * a) / (1 + 2 * a * std::cos(K * w) + a * a);
}

TEST(SpringTank, DesignLengthsAndNormalisation) {
  Params P;
  P.count = 3;
  Tank t;
  t.setup(FS, P, false);
  ASSERT_EQ(t.springs.size(), 3u);
  static const int LENGTHS[3][2] = {
      {1434, 1567},
      {1626, 1759},
      {1818, 1951},
  };
  for (int k = 0; k < 3; ++k) {
    const Spring& s = t.springs[static_cast<size_t>(k)];
    EXPECT_EQ(s.lowLen, LENGTHS[k][0]) << k;
    EXPECT_EQ(s.highLen, LENGTHS[k][1]) << k;
    EXPECT_EQ(s.lowLen0, s.lowLen);
    EXPECT_EQ(s.low.size(), 100u);
    EXPECT_EQ(s.high.size(), 8u);
    EXPECT_EQ(s.low[0].K, 6);
    EXPECT_EQ(s.high[0].K, 1);
    // Loop gain per trip is the -60 dB decay spread over t60Low.
    EXPECT_NEAR(20 * std::log10(s.gLow) * P.t60Low / P.delay[k], -60.0, 1e-9);
    EXPECT_NEAR(20 * std::log10(s.gHigh) * P.t60High / P.delay[k], -60.0, 1e-9);
  }
  Tank two;
  two.setup(FS, Params(), false);
  EXPECT_NEAR(two.norm, 0.2005, 5e-5);
}

TEST(SpringTank, SpringCountAndSectionEdges) {
  struct Case {
    int count;
    double nHigh;
    size_t springs;
    size_t high;
  };
  static const Case CASES[] = {
      {0, 8, 1, 8},
      {1, 8, 1, 8},
      {2, -1, 2, 0},
      {5, 2.7, 3, 2},
  };
  for (const Case& c : CASES) {
    Params P;
    P.count = c.count;
    P.nHigh = c.nHigh;
    Tank t;
    t.setup(FS, P, false);
    ASSERT_EQ(t.springs.size(), c.springs) << c.count;
    EXPECT_EQ(t.springs[0].high.size(), c.high) << c.nHigh;
    for (int n = 0; n < 3000; ++n) t.process(n == 0 ? 1e-3 : 0.0);
    EXPECT_TRUE(std::isfinite(t.out));
  }
  // A delay shorter than the cascade's own group delay falls back to the 8-sample floor.
  Params P;
  P.count = 1;
  P.delay[0] = 0.001;
  Tank t;
  t.setup(FS, P, false);
  EXPECT_EQ(t.springs[0].lowLen, 8);
  EXPECT_EQ(t.springs[0].highLen, 31);
}

// The first arrival leaves the shortest line exactly when that line has been traversed; the
// low band's energy then follows after its cascade's delay, at the designed loop delay.
TEST(SpringTank, ImpulseOnsetFollowsDesign) {
  const Params P;
  Tank t;
  t.setup(FS, P, false);
  ASSERT_EQ(t.springs.size(), 2u);
  const int K = static_cast<int>(std::lround(FS / (2 * P.fTransition)));
  int onset = std::numeric_limits<int>::max();
  for (int k = 0; k < 2; ++k) {
    const double lowCascade = K * P.nLow * (1 - P.aLow) / (1 + P.aLow);
    const double highCascade = P.nHigh * (1 - P.aHigh) / (1 + P.aHigh);
    const int lowLen = static_cast<int>(std::lround(FS * P.delay[k] - lowCascade));
    const int highLen = static_cast<int>(std::lround(FS * P.delay[k] - highCascade));
    EXPECT_EQ(t.springs[static_cast<size_t>(k)].lowLen, lowLen);
    EXPECT_EQ(t.springs[static_cast<size_t>(k)].highLen, highLen);
    onset = std::min(onset, std::min(lowLen, highLen));
  }
  const std::vector<double> h = impulseResponse(t, 4000);
  for (int n = 0; n < onset; ++n) ASSERT_EQ(h[static_cast<size_t>(n)], 0.0) << n;
  EXPECT_NE(h[static_cast<size_t>(onset)], 0.0);

  // Energy arrival of each spring at a low frequency: the whole-loop delay is fs*delay plus a
  // few samples of one-pole filter delay.
  const double f = 500;
  const int N = 128;
  const double mid = FS * (P.delay[0] + P.delay[1]) / 2;
  const double ranges[2][2] = {{1000, mid}, {mid, 2400}};
  for (int k = 0; k < 2; ++k) {
    double best = 0, bestC = 0;
    for (int t0 = static_cast<int>(ranges[k][0]) - N / 2; t0 + N / 2 < ranges[k][1]; ++t0) {
      const double a = std::abs(frame(h, t0, N, f));
      if (a > best) {
        best = a;
        bestC = t0 + N / 2.0;
      }
    }
    EXPECT_NEAR(bestC, FS * P.delay[k], 15.0) << k;
  }
}

// Decay of a band's energy against the designed loop gain, folding in the loss of the loop's
// own filters at that frequency and the dispersive trip time.
TEST(SpringTank, DecayMatchesDesignedT60) {
  struct Case {
    bool idealLoop;
    double fc;
  };
  static const Case CASES[] = {
      {true, 500},
      {false, 500},
      {false, 1000},
  };
  for (const Case& c : CASES) {
    Params P;
    P.count = 1;
    P.hiMix = 0;
    if (c.idealLoop) {
      // Transparent loop filters: the designed gain alone sets the decay.
      P.fLp = 1e12;
      P.fHpLoop = 0;
    }
    Tank t;
    t.setup(FS, P, false);
    const int L = static_cast<int>(2.4 * FS);
    const std::vector<double> h = impulseResponse(t, L);
    const int N = 4096, hop = 2048;
    std::vector<double> tt, yy;
    for (int t0 = static_cast<int>(0.2 * FS); t0 + N < L; t0 += hop) {
      double E = 0;
      for (double f = c.fc - 100; f <= c.fc + 100; f += FS / N) E += std::norm(frame(h, t0, N, f));
      tt.push_back((t0 + N / 2.0) / FS);
      yy.push_back(10 * std::log10(E));
    }
    double n = static_cast<double>(tt.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < tt.size(); ++i) {
      sx += tt[i];
      sy += yy[i];
      sxx += tt[i] * tt[i];
      sxy += tt[i] * yy[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double fitT60 = -60.0 / slope;

    const Spring& s = t.springs[0];
    const double w = 2 * PI * c.fc / FS;
    const double lp = s.lpfA / std::abs(1.0 - s.lpfB * zinv(w));
    const double hp = s.hpLoopC * std::abs(1.0 - zinv(w)) / std::abs(1.0 - s.hpLoopC * zinv(w));
    const double trip = (s.lowLen + P.nLow * allpassDelay(s.low[0].K, P.aLow, w)) / FS;
    const double expected = -3.0 * trip / std::log10(s.gLow * lp * hp);
    EXPECT_NEAR(fitT60 / expected, 1.0, 0.03) << "fc " << c.fc << " ideal " << c.idealLoop;
    if (c.idealLoop) {
      EXPECT_NEAR(fitT60 / P.t60Low, 1.0, 0.03);
    }
  }
}

// The chirp: the low cascade's group delay rises towards fs/(2K) and falls beyond it.
TEST(SpringTank, DispersionGroupDelayFollowsChirp) {
  Params P;
  P.count = 1;
  P.hiMix = 0;
  Tank t;
  t.setup(FS, P, false);
  const std::vector<double> h = impulseResponse(t, 4200);
  const Spring& s = t.springs[0];
  static const double FREQS[] = {1000, 3000, 6000};
  double measured[3];
  for (int k = 0; k < 3; ++k) {
    const double f = FREQS[k];
    const int N = 512;
    std::vector<double> m;
    for (int t0 = 0; t0 + N < 3600; ++t0) m.push_back(std::abs(frame(h, t0, N, f)));
    size_t b = 1;
    for (size_t i = 1; i + 1 < m.size(); ++i)
      if (m[i] > m[b]) b = i;
    const double y0 = m[b - 1], y1 = m[b], y2 = m[b + 1];
    measured[k] = b + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2) + N / 2.0;

    const double w = 2 * PI * f / FS;
    const double cascade = P.nLow * allpassDelay(s.low[0].K, P.aLow, w);
    const double filters = highpassDelay(s.hpInC, w) + lowpassDelay(s.inB, w) +
                           lowpassDelay(s.lpfB, w) + highpassDelay(s.hpLoopC, w);
    const double expected = s.lowLen + cascade + filters;
    EXPECT_NEAR(measured[k], expected, std::max(3.0, 0.02 * cascade)) << "f " << f;
  }
  EXPECT_LT(measured[0] + 300, measured[1]);
  EXPECT_GT(measured[1], measured[2] + 300);
}

TEST(SpringTank, StrengthLaw) {
  struct Case {
    double x, w0, w1, l, u, o, drive;
  };
  static const Case CASES[] = {
      {2.5, 0.076, 0.076, 0.0212132, 0.0707107, 0.152, 0.16},
      {5, 0.019, 0.019, 0.03, 0.1, 0.038, 0.08},
      {10, 0.0095, 0.0011875, 0.12, 0.3, 0.019, 0.08},
      {12, 0.0095, 0.0011875, 0.12, 0.3, 0.019, 0.08},
  };
  for (const Case& c : CASES) {
    Tank t;
    t.setup(FS, Params(), false);
    t.setStrength(c.x);
    EXPECT_TRUE(t.nonlinear);
    EXPECT_NEAR(t.drive, c.drive, 1e-12) << c.x;
    for (const Spring& s : t.springs) {
      EXPECT_NEAR(s.w0, c.w0, 1e-12) << c.x;
      EXPECT_NEAR(s.w1, c.w1, 1e-12) << c.x;
      EXPECT_NEAR(s.l, c.l, 1e-7) << c.x;
      EXPECT_NEAR(s.u, c.u, 1e-7) << c.x;
      EXPECT_NEAR(s.o, c.o, 1e-12) << c.x;
    }
  }
  Params P;
  P.strDamp = 10;
  Tank t;
  t.setup(FS, P, false);
  for (double x : {0.5, 5.0, 10.0}) {
    t.setStrength(x);
    EXPECT_EQ(t.springs[0].u, 0.5) << x;
  }
}

// Turning the nonlinear path off changes nothing but the mode and drops the back-EMF, which no
// longer gets refreshed.
TEST(SpringTank, StrengthOffKeepsFieldsAndZeroesEmf) {
  for (double off : {0.0, -3.0, std::nan("")}) {
    Tank t;
    t.setup(FS, Params(), true);
    t.setStrength(7.5);
    for (int n = 0; n < 2000; ++n) t.process(0.3 * std::sin(2 * PI * 300 * n / FS));
    ASSERT_NE(t.emf, 0.0);
    const Tank before = t;
    t.setStrength(off);
    EXPECT_FALSE(t.nonlinear);
    EXPECT_EQ(t.emf, 0.0);
    EXPECT_EQ(t.drive, before.drive);
    EXPECT_EQ(t.out, before.out);
    for (size_t k = 0; k < t.springs.size(); ++k) {
      const Spring& a = t.springs[k];
      const Spring& b = before.springs[k];
      EXPECT_EQ(a.w0, b.w0);
      EXPECT_EQ(a.w1, b.w1);
      EXPECT_EQ(a.l, b.l);
      EXPECT_EQ(a.u, b.u);
      EXPECT_EQ(a.o, b.o);
      EXPECT_EQ(a.env, b.env);
      EXPECT_EQ(a.lowLine, b.lowLine);
    }
    for (int n = 0; n < 100; ++n) t.process(0.3);
    EXPECT_EQ(t.emf, 0.0);
  }
}

// At a drive far below every compression width the nonlinear tank is the linear one; at a
// drive well beyond them it is not, and it sends a back-EMF.
TEST(SpringTank, NonlinearAgreesWithLinearOnlyAtSmallLevels) {
  struct Case {
    double amp;
    bool same;
  };
  static const Case CASES[] = {
      {1e-7, true},
      {0.5, false},
  };
  for (const Case& c : CASES) {
    Tank lin, nl;
    lin.setup(FS, Params(), false);
    nl.setup(FS, Params(), true);
    nl.setStrength(5);
    double peak = 0, diff = 0, emfPeak = 0;
    for (int n = 0; n < 12000; ++n) {
      const double d = n < 2400 ? c.amp * std::sin(2 * PI * 700 * n / FS) : 0.0;
      lin.process(d);
      nl.process(d);
      peak = std::max(peak, std::fabs(lin.out));
      diff = std::max(diff, std::fabs(lin.out - nl.out));
      emfPeak = std::max(emfPeak, std::fabs(nl.emf));
    }
    ASSERT_GT(peak, 0.0);
    if (c.same) {
      EXPECT_LT(diff / peak, 1e-5) << c.amp;
      EXPECT_LT(emfPeak / c.amp, 1e-5);
    } else {
      EXPECT_GT(diff / peak, 0.2) << c.amp;
      EXPECT_GT(emfPeak, 1e-3);
    }
    EXPECT_EQ(lin.emf, 0.0);
  }
}

// With the delay fully shortened the read is the sample written one step earlier.
TEST(SpringTank, ShortestDelayReadsPreviousWrite) {
  Params P;
  P.count = 1;
  P.hiMix = 0;
  P.strDelay = 2;
  Tank t;
  t.setup(FS, P, true);
  t.setStrength(5);
  for (int n = 0; n < 3000; ++n) t.process(0.2 * std::sin(2 * PI * 500 * n / FS));
  Spring& s = t.springs[0];
  s.w1 = 1e-9;
  for (int n = 0; n < 20; ++n) {
    ASSERT_GT(s.env, s.w1);
    const int prev = (s.lowPos + s.lowLen - 1) % s.lowLen;
    const double R = s.lowLine[static_cast<size_t>(prev)];
    t.process(0.0);
    const double rw = R / s.w0;
    EXPECT_DOUBLE_EQ(t.out, t.norm * (R / (rw * rw + 1)));
  }
}

// The envelope is a one-pole follower of the low delay output: a step of that output from 0
// to A reaches A (1 - 1/e) after the attack time, and a fall from A to 0 reaches A / e after
// the release time. The line is preset so that the read sees a clean step for longer than
// either time; the level keeps the delay shortening to a few samples, inside the preset span.
TEST(SpringTank, EnvelopeRisesWithTheAttackAndFallsWithTheReleaseTime) {
  const double A = 0.005;
  struct Case {
    const char* what;
    double lineValue;  // every sample of the low line
    double envStart;
    double seconds;    // expected time to cover 1 - 1/e of the step
  };
  const Params P;
  const Case CASES[] = {
      {"attack", A, 0.0, P.attack},
      {"release", 0.0, A, P.release},
  };
  for (const Case& c : CASES) {
    Params one = P;
    one.count = 1;
    Tank t;
    t.setup(FS, one, true);
    t.setStrength(5);
    Spring& s = t.springs[0];
    std::fill(s.lowLine.begin(), s.lowLine.end(), c.lineValue);
    s.env = c.envStart;
    const double target = c.lineValue + (c.envStart - c.lineValue) / std::exp(1.0);
    // Samples written during the run come back only after about a line length.
    const int limit = s.lowLen - 16;
    ASSERT_GT(limit, 1.25 * c.seconds * FS) << c.what;
    int crossed = -1;
    for (int n = 1; n <= limit && crossed < 0; ++n) {
      t.process(0.0);
      const bool past = c.lineValue > c.envStart ? s.env >= target : s.env <= target;
      if (past) crossed = n;
    }
    EXPECT_NEAR(crossed, c.seconds * FS, 1.0) << c.what;
  }
}

TEST(SpringTank, ClearCopyAndNoAllocation) {
  Tank t;
  t.setup(FS, Params(), true);
  t.setStrength(6);
  for (int n = 0; n < 5000; ++n) t.process(0.1 * std::sin(2 * PI * 440 * n / FS));
  Tank copy = t;
  {
    testsupport::AllocScope scope;
    for (int n = 0; n < 3000; ++n) {
      const double d = 0.05 * std::sin(2 * PI * 220 * n / FS);
      t.process(d);
      copy.process(d);
      ASSERT_EQ(t.out, copy.out) << n;
      ASSERT_EQ(t.emf, copy.emf) << n;
    }
    EXPECT_EQ(scope.count(), 0u);
  }

  // A cleared tank answers like a freshly set-up one.
  t.clear();
  EXPECT_EQ(t.out, 0.0);
  EXPECT_EQ(t.emf, 0.0);
  Tank fresh;
  fresh.setup(FS, Params(), true);
  fresh.setStrength(6);
  for (int n = 0; n < 4000; ++n) {
    const double d = n == 0 ? 0.2 : 0.0;
    t.process(d);
    fresh.process(d);
    ASSERT_EQ(t.out, fresh.out) << n;
  }
}

}  // namespace
