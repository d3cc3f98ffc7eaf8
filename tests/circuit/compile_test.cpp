// Trapezoidal compilation checked against circuit theory: bilinear-transform difference
// equations, divider ratios, controlled sources, a coupled pair, and failing netlists.
#include "circuit/compile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>

namespace {

// Tests the netlist compiler by building small circuits with dk::Net, compiling them with
// dk::compile or its first stage dk::compileHead, and comparing the resulting dk::Sys with
// closed-form circuit analysis. Dynamic circuits run sample by sample through Stepper. Stepper
// applies the compiled sparse operators and then performs the capacitor and winding state updates
// itself, so both the recurrences and the frequency response are checked from outside. Static
// networks are checked through their output, port and Thevenin blocks. Broken netlists are checked
// through the ok flag and the blocks left empty on failure, and dk::invert through its pivoting
// and refusal cases.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double PI = 3.14159265358979323846;
using cd = std::complex<double>;

// Runs the linear part (no ports) through its operators, with the capacitor and winding
// state updates written out here.
struct Stepper {
  // Held by reference, so the compiled system must outlive the Stepper.
  const dk::Sys& s;
  // xui packs states, then inputs, then ports in that order, and the port entries are never
  // written, so they stay zero; vx gets one value per state branch and y one per output.
  std::vector<double> xui, vx, y;
  explicit Stepper(const dk::Sys& sys)
      : s(sys), xui(sys.nx + sys.nu + sys.np, 0.0), vx(sys.nx), y(sys.ny) {}
  // Returns the outputs for input vector u, then advances the states.
  const std::vector<double>& step(const std::vector<double>& u) {
    // Only the input slice is overwritten; the state slice still holds what the previous step left
    // there.
    for (int k = 0; k < s.nu; ++k) xui[s.nx + k] = u[k];
    // Outputs are taken from the pre-update states, so this must run before the state slice is
    // rewritten below.
    s.csrY.apply(xui.data(), y.data());
    s.csrX.apply(xui.data(), vx.data());
    // Capacitors occupy the first nc state slots. Each new state depends on both vx and the old
    // state, so it is written in place only after csrX has consumed the old one.
    for (int k = 0; k < s.nc; ++k) xui[k] = -(2 * s.gc[k] * vx[k] + xui[k]);
    // Each winding group g owns a run of states starting at lOff[g], and its square matrix couples
    // the branch values within that run.
    for (std::size_t g = 0; g < s.gl.size(); ++g) {
      const dk::Mat& G = s.gl[g];
      const int o = s.lOff[g];
      // This is a fresh scratch vector per group and step. It collects the group matrix times the
      // group's branch values, which are then added twice into that group's states.
      std::vector<double> d(G.rows, 0.0);
      for (int r = 0; r < G.rows; ++r)
        for (int c = 0; c < G.cols; ++c) d[r] += G.v[r * G.cols + c] * vx[o + c];
      for (int r = 0; r < G.rows; ++r) xui[o + r] += 2 * d[r];
    }
    return y;
  }
};

// First-order section H(s) = (b0 + b1 s) / (a0 + a1 s) as a netlist and as its analog form.
struct FirstOrder {
  const char* name;
  std::function<dk::Net()> build;
  // Analog numerator b0 + b1 s and denominator a0 + a1 s, from which the expected difference
  // equation is built.
  double b0, b1, a0, a1;
};

// With these values R C = 1e-4 s, and adding RS in series makes the high-pass time constant (R +
// RS) C = 1.047e-4 s.
const double R = 1000.0, C = 100e-9, RS = 47.0;

const FirstOrder FIRST_ORDER[] = {
    {"rc low-pass",
     [] {
       dk::Net n;
       // The input reaches node out through R, and C goes to ground, so H = 1 / (1 + s R C).
       n.src("out", R, 0);
       n.c("out", "0", C);
       n.out("out", "0");
       return n;
     },
     1.0, 0.0, 1.0, R * C},
    {"rc high-pass behind a source resistance",
     [] {
       dk::Net n;
       // The input reaches node in through RS, so the capacitor sees R + RS in series and H = s R
       // C / (1 + s (R + RS) C).
       n.src("in", RS, 0);
       n.c("in", "out", C);
       n.r("out", "0", R);
       n.out("out", "0");
       return n;
     },
     0.0, R * C, 1.0, (R + RS) * C},
};

TEST(Compile, FirstOrderSectionsFollowTheBilinearDifferenceEquation) {
  const double fs = 48000.0, K = 2 * fs;
  for (const FirstOrder& fo : FIRST_ORDER) {
    SCOPED_TRACE(fo.name);
    dk::Sys s = dk::compile(fo.build(), fs);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.nx, 1);
    ASSERT_EQ(s.nu, 1);
    // Substituting s = K (1 - z^-1) / (1 + z^-1) and clearing (1 + z^-1) gives n0 + n1 z^-1 over
    // d0 + d1 z^-1. For the low-pass, K = 96000 and R C = 1e-4 give n0 = n1 = 1, d0 = 10.6 and d1
    // = -8.6.
    const double n0 = fo.b0 + fo.b1 * K, n1 = fo.b0 - fo.b1 * K;
    const double d0 = fo.a0 + fo.a1 * K, d1 = fo.a0 - fo.a1 * K;
    Stepper st(s);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    double uPrev = 0, yPrev = 0, worst = 0;
    for (int n = 0; n < 4000; ++n) {
      // Noise for a while, then a held step so the settled value is checked too.
      const double u = n < 2000 ? noise(rng) : 0.7;
      // Reference recurrence d0 y[n] + d1 y[n-1] = n0 u[n] + n1 u[n-1], starting from rest like
      // the Stepper.
      const double want = (n0 * u + n1 * uPrev - d1 * yPrev) / d0;
      const double got = st.step({u})[0];
      worst = std::max(worst, std::fabs(got - want));
      uPrev = u;
      // The reference feeds back its own output rather than the compiled one, so it stays
      // independent of what is under test.
      yPrev = want;
    }
    // Both sides realise the same recurrence, so only rounding may separate them over all 4000
    // samples.
    EXPECT_LT(worst, 1e-12);
  }
}

// Static networks: expected output gain yu, and for a port at the output its open voltage
// per input (pu) and the negated Thevenin resistance (pp).
struct Static {
  const char* name;
  std::function<dk::Net()> build;
  double yu;
  double pu;
  double pp;
};

const Static STATIC[] = {
    {"equal divider",
     [] {
       dk::Net n;
       // Here yu = 1000 / 3000 = 1/3. Seen from b, the resistance is 1000 || (1000 + 1000) = 666.7
       // ohms, and pp stores it negated.
       n.src("a", 1000, 0);
       n.r("a", "b", 1000);
       n.r("b", "0", 1000);
       n.out("b", "0");
       n.port("b", "0");
       return n;
     },
     1.0 / 3, 1.0 / 3, -1000.0 * 2000 / 3000},
    {"half divider with the output reversed",
     [] {
       dk::Net n;
       // The 50 ohm source plus 4950 make 5000 ohms against 5000 to ground. That gives a ratio of
       // 0.5 and a Thevenin resistance of 5000 || 5000 = 2500 ohms; swapping the output terminals
       // flips yu to -0.5.
       n.src("a", 50, 0);
       n.r("a", "b", 4950);
       n.r("b", "0", 5000);
       n.out("0", "b");
       n.port("b", "0");
       return n;
     },
     -0.5, 0.5, -2500.0},
    {"input-driven current into a resistor",
     [] {
       dk::Net n;
       n.r("b", "0", 2200);
       // The expected gain is 1e-3 times 2200 ohms = 2.2, both at the output and at the open port.
       n.iss.push_back({0, n.n("b"), 0, 1e-3});
       n.out("b", "0");
       n.port("b", "0");
       return n;
     },
     2.2, 2.2, -2200.0},
    {"transconductance stage",
     [] {
       dk::Net n;
       // The input node sits at 999 / 1000 = 0.999 per unit input and sees 1 || 999 = 0.999 ohms.
       // The output is expected at -0.002 x 10000 x 0.999 = -19.98.
       n.src("in", 1, 0);
       n.r("in", "0", 999);
       n.r("out", "0", 10000);
       n.vcs.push_back({n.n("out"), 0, n.n("in"), 0, 0.002});
       n.out("out", "0");
       n.port("in", "0");
       return n;
     },
     -0.002 * 10000 * 0.999, 0.999, -0.999},
    {"node reached only by a port",
     [] {
       dk::Net n;
       // This netlist has neither outputs nor inputs, so only pp is compared, and it must still
       // compile with pp = -1e12.
       n.port("lonely", "0");
       return n;
     },
     0.0, 0.0, -1e12},
};

TEST(Compile, StaticNetworksGiveTheirRatiosAndThevenin) {
  for (const Static& c : STATIC) {
    SCOPED_TRACE(c.name);
    dk::Sys s = dk::compile(c.build(), 48000.0);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.np, 1);
    // Blocks are checked only where they exist; the port-only netlist has no output and no input.
    if (s.ny == 1) {
      // The tolerance is a few units in the last place relative to the expected value.
      EXPECT_NEAR(s.yu.v[0], c.yu, 4e-16 * std::fabs(c.yu));
    }
    if (s.nu == 1) {
      EXPECT_NEAR(s.pu.v[0], c.pu, 4e-16 * std::fabs(c.pu));
    }
    EXPECT_NEAR(s.pp.v[0], c.pp, 4e-16 * std::fabs(c.pp));
    // With one port, pp is 1 x 1, so its transpose ppT must hold identical bits.
    EXPECT_EQ(s.ppT.v, s.pp.v);
  }
}

// Transformer driven behind Rs and loaded by RL, analysed in the Laplace domain.
cd transformer(double L1, double L2, double k, double Rs, double RL, double omega) {
  const cd j(0, 1);
  // With L1 = 1 and L2 = 0.25, k = 0.9 gives M = 0.45.
  const double M = k * std::sqrt(L1 * L2);
  // These are the mesh equations [a11 a12; a21 a22] [I1; I2] = [1; 0]: the primary loop holds the
  // unit source and Rs, and the secondary loop holds RL.
  const cd a11 = Rs + j * omega * L1, a12 = j * omega * M, a21 = a12, a22 = RL + j * omega * L2;
  // Solve for the secondary current with a unit source; the load sees V2 = -RL I2.
  const cd I2 = -a21 / (a11 * a22 - a12 * a21);
  return -RL * I2;
}

struct CoupledCase {
  double k;
  bool reversed;
  double f;
};

const CoupledCase COUPLED[] = {
    {0.9, false, 100.0},
    {0.9, false, 1000.0},
    {0.5, false, 8000.0},
    {0.99, true, 1000.0},
};

TEST(Compile, CoupledPairFollowsTheTransformerEquations) {
  const double fs = 48000.0, L1 = 1.0, L2 = 0.25, Rs = 1000.0, RL = 1000.0;
  for (const CoupledCase& c : COUPLED) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " f " << c.f << (c.reversed ? " reversed" : ""));
    const double M = c.k * std::sqrt(L1 * L2);
    dk::Net n;
    n.src("p", Rs, 0);
    // Swapping the secondary's terminals reverses its polarity, and the expectation below mirrors
    // this by negating the analog response.
    if (c.reversed) n.coupled({{"p", "0"}, {"0", "s"}}, dk::Mat{2, 2, {L1, M, M, L2}});
    else n.coupled({{"p", "0"}, {"s", "0"}}, dk::Mat{2, 2, {L1, M, M, L2}});
    n.r("s", "0", RL);
    n.out("s", "0");
    dk::Sys s = dk::compile(n, fs);
    ASSERT_TRUE(s.ok);
    // There are no capacitors, so the single winding group starts at state 0.
    ASSERT_EQ(s.lOff, std::vector<int>{0});
    // A complex exponential input: after the transients the output ratio is the discrete
    // response, which the bilinear rule maps from the analog one at the warped frequency.
    const double w = 2 * PI * c.f / fs;
    // The compiled system is linear with real coefficients. Driving one copy with the real part
    // and another with the imaginary part therefore gives the response to the complex exponential.
    Stepper re(s), im(s);
    cd y;
    const int N = 6000;
    for (int k = 0; k < N; ++k) {
      const cd u = std::polar(1.0, w * k);
      // Only the ratio at the last of the 6000 samples is compared.
      y = cd(re.step({u.real()})[0], im.step({u.imag()})[0]) / u;
    }
    // This is the frequency warping. For f = 1000 at 48 kHz, w = 0.1309 and 2 fs tan(w/2) is about
    // 6292 rad/s instead of 6283.
    cd want = transformer(L1, L2, c.k, Rs, RL, 2 * fs * std::tan(w / 2));
    if (c.reversed) want = -want;
    EXPECT_LT(std::abs(y - want), 1e-10 * std::abs(want)) << y << " vs " << want;
  }
}

struct Bad {
  const char* name;
  std::function<dk::Net()> build;
};

const Bad BAD[] = {
    {"floating pair",
     [] {
       dk::Net n;
       // No element reaches ground, so the node equations are singular.
       n.r("a", "b", 100);
       n.out("a", "b");
       return n;
     }},
    {"NaN resistor",
     [] {
       dk::Net n;
       n.r("a", "0", NaN);
       n.out("a", "0");
       return n;
     }},
    {"NaN capacitor",
     [] {
       dk::Net n;
       n.r("a", "0", 100);
       // No output is declared, so the failure must come from the NaN value alone.
       n.c("a", "0", NaN);
       return n;
     }},
    {"source without resistance",
     [] {
       dk::Net n;
       n.src("a", 0.0, 0);
       n.r("a", "0", 100);
       n.out("a", "0");
       return n;
     }},
    {"infinite transconductance",
     [] {
       dk::Net n;
       n.r("a", "0", 100);
       n.r("b", "0", 100);
       // Raw node numbers 1 and 2 are a and b, the order in which they were first named.
       n.vcs.push_back({1, 2, 1, 0, std::numeric_limits<double>::infinity()});
       return n;
     }},
    {"perfectly coupled windings",
     [] {
       dk::Net n;
       n.src("p", 100, 0);
       // L has determinant 1 x 0.25 - 0.5 x 0.5 = 0.
       n.coupled({{"p", "0"}, {"s", "0"}}, dk::Mat{2, 2, {1.0, 0.5, 0.5, 0.25}});
       n.r("s", "0", 100);
       n.out("s", "0");
       return n;
     }},
    {"perfectly coupled windings between grounds",
     [] {
       dk::Net n;
       n.r("a", "0", 100);
       // The singular all-ones L must be refused even though both windings run from ground to
       // ground.
       n.coupled({{"0", "0"}, {"0", "0"}}, dk::Mat{2, 2, {1.0, 1.0, 1.0, 1.0}});
       return n;
     }},
    {"input-driven current of NaN",
     [] {
       dk::Net n;
       n.r("a", "0", 100);
       n.iss.push_back({0, 1, 0, NaN});
       n.out("a", "0");
       return n;
     }},
};

TEST(Compile, SingularOrNonFiniteNetlistsAreNotOk) {
  for (const Bad& b : BAD) {
    SCOPED_TRACE(b.name);
    dk::Sys s = dk::compile(b.build(), 48000.0);
    EXPECT_FALSE(s.ok);
  }
  // On failure the sizes are still filled in, but the output blocks and the output operator stay
  // empty.
  dk::Sys s = dk::compile(BAD[0].build(), 48000.0);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.ny, 1);
  EXPECT_EQ(s.yx.v.size(), 0u);
  EXPECT_EQ(s.yu.rows, 0);
  EXPECT_TRUE(s.csrY.rp.empty());
}

TEST(Compile, HeadNumbersStatesAndInputs) {
  dk::Net n;
  n.c("a", "0", 1e-6);
  n.coupled({{"a", "b"}, {"c", "0"}}, dk::Mat{2, 2, {1.0, 0.1, 0.1, 1.0}});
  n.c("b", "c", 2e-6);
  n.r("b", "b", 5.0);  // a resistor on one node cancels itself
  n.src("0", 10.0, 2);
  dk::Sys s;
  std::vector<std::pair<int, int>> br;
  dk::Mat M;
  dk::compileHead(n, 1000.0, s, br, M);
  // There are four branches: the two capacitors, then the two windings in order, as node pairs
  // with a = 1, b = 2 and c = 3.
  EXPECT_EQ(br, (std::vector<std::pair<int, int>>{{1, 0}, {2, 3}, {1, 2}, {3, 0}}));
  EXPECT_EQ(s.nx, 4);
  EXPECT_EQ(s.nc, 2);
  // The winding group's states follow the nc = 2 capacitor states.
  EXPECT_EQ(s.lOff, std::vector<int>{2});
  // The source uses input index 2, so three inputs, 0 to 2, are counted.
  EXPECT_EQ(s.nu, 3);
  // Each gc is 2 C fs: 2 x 1e-6 x 1000 = 2e-3 and 2 x 2e-6 x 1000 = 4e-3.
  EXPECT_EQ(s.gc, (std::vector<double>{2e-6 * 1000.0, 4e-6 * 1000.0}));
  ASSERT_EQ(s.gl.size(), 1u);
  // Gamma = (T/2) L^-1 for L = [[1, .1], [.1, 1]].
  const double det = 1.0 - 0.01, h = 0.5e-3;
  // Here T = 1e-3, so h = T/2, and L^-1 = [[1, -0.1], [-0.1, 1]] / 0.99.
  EXPECT_NEAR(s.gl[0].v[0], h / det, 1e-18);
  EXPECT_NEAR(s.gl[0].v[1], -0.1 * h / det, 1e-18);
  // Node b: capacitor 2 (4e-3 S) plus the winding's Gamma(0,0); the self-resistor adds nothing.
  EXPECT_NEAR(M.v[1 * 3 + 1], 4e-3 + h / det, 1e-15);

  dk::Net q;
  q.r("a", "0", 10);
  // An input index of 4 alone makes nu = 5, one past the highest index used.
  q.iss.push_back({1, 0, 4, 1.0});
  dk::Sys t = dk::compile(q, 1000.0);
  EXPECT_EQ(t.nu, 5);
  dk::Net none;
  none.r("a", "0", 10);
  none.out("a", "0");
  dk::Sys z = dk::compile(none, 1000.0);
  EXPECT_EQ(z.nu, 0);
  // With no inputs, the input blocks keep zero columns.
  EXPECT_EQ(z.yu.cols, 0);
  EXPECT_EQ(z.xu.cols, 0);
}

TEST(Compile, SingleRcMatchesItsCompanionModel) {
  const double Rv = 2000, Cv = 1e-7, fs = 44100;
  dk::Net n;
  n.c("a", "0", Cv);
  n.r("a", "0", Rv);
  dk::Sys s;
  std::vector<std::pair<int, int>> br;
  dk::Mat M;
  dk::compileHead(n, fs, s, br, M);
  // The node conductance is 1/2000 + 2 x 1e-7 x 44100 = 5e-4 + 8.82e-3 = 9.32e-3 S.
  const double Mv = 1 / Rv + 2 * Cv * fs;
  EXPECT_NEAR(M.v[0], Mv, 1e-15 * Mv);
  EXPECT_NEAR(s.gc[0], 2 * Cv * fs, 1e-15);
  dk::Sys full = dk::compile(n, fs);
  // The single node gives a 1 x 1 system whose state-to-state term must be -1 / Mv.
  EXPECT_NEAR(full.xx.v[0], -1 / Mv, 1e-15 / Mv);
}

struct InvCase {
  const char* name;
  dk::Mat m;
  bool ok;
};

TEST(Compile, InvertPivotsAndRefusesSingularColumns) {
  const InvCase CASES[] = {
      {"empty", {0, 0, {}}, true},
      {"swap", {2, 2, {0, 1, 1, 0}}, true},
      {"tiny column", {2, 2, {1e-301, 1, -1e-301, 1}}, false},
      {"NaN pivot", {2, 2, {NaN, 1, 1, 1}}, false},
      {"NaN below", {2, 2, {2, 1, NaN, 1}}, false},
      {"infinite pivot", {2, 2, {std::numeric_limits<double>::infinity(), 1, 1, 1}}, false},
  };
  for (const InvCase& c : CASES) {
    SCOPED_TRACE(c.name);
    // invert works in place, so each case runs on a copy and is compared with the original.
    dk::Mat m = c.m;
    EXPECT_EQ(dk::invert(m), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.rows, c.m.rows);
      if (c.m.rows == 2) {
        // Only the swap case reaches this, because that permutation matrix is its own inverse.
        EXPECT_EQ(m.v, c.m.v);
      }
    }
  }
  // A random well-conditioned matrix: M * inv(M) is the identity.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> val(-1, 1);
  const int k = 12;
  dk::Mat a{k, k, std::vector<double>(k * k)};
  for (double& x : a.v) x = val(rng);
  // Adding 4 to the diagonal keeps this random matrix away from singular.
  for (int i = 0; i < k; ++i) a.v[i * k + i] += 4;
  dk::Mat inv = a;
  ASSERT_TRUE(dk::invert(inv));
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      double s = 0;
      for (int l = 0; l < k; ++l) s += a.v[i * k + l] * inv.v[l * k + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
}

}  // namespace
