// Section eliminations: the unrolled kernel bit for bit against the plain loop on random,
// special and recorded systems on both instruction-set paths, and both against A x = b.
#include "amp/preamp/elim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "amp/preamp/amp.h"
#include "tests/support/bits.h"
#include "tests/support/isa_paths.h"

namespace {

using testsupport::bitsOf;
using testsupport::same;

struct System {
  int n;
  std::vector<double> A;  // row-major n x n
  std::vector<double> b;
};

// The kernel's x against the plain loop's on every path this CPU runs; the kernel must not
// write its matrix or past the n entries of b.
void expectSame(const System& s, const char* what) {
  std::vector<dk::Isa> paths{dk::Isa::base};
  if (dk::bestIsa() == dk::Isa::avx2) paths.push_back(dk::Isa::avx2);
  std::vector<double> Ap = s.A, want = s.b;
  ASSERT_TRUE(vkt::gaussPlainOf(s.n, Ap.data(), want.data()));
  for (dk::Isa isa : paths) {
    dk::forceIsa(isa);
    std::vector<double> A = s.A, got = s.b;
    got.push_back(-7.0);
    ASSERT_TRUE(vkt::gaussFixedOf(s.n, A.data(), got.data()));
    for (int r = 0; r < s.n; ++r)
      ASSERT_TRUE(same(got[r], want[r])) << what << " n " << s.n << " isa " << int(isa) << " x["
                                         << r << "] " << got[r] << " vs " << want[r];
    EXPECT_EQ(got[s.n], -7.0) << what;
    for (size_t e = 0; e < A.size(); ++e) ASSERT_EQ(bitsOf(A[e]), bitsOf(s.A[e])) << what;
  }
}

class PreampElim : public testsupport::BothIsaPaths {};

// Rows of very different scale make the pivot wander; structural zeros exercise the skipped
// rows, signed zeros the cases where skipping and subtracting a zero product differ.
TEST_F(PreampElim, RandomSystemsMatchThePlainLoopAndSolve) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> scale(-8, 8), kind(0, 9);
  for (int n = 1; n <= 5; ++n) {
    for (int trial = 0; trial < 400; ++trial) {
      System s{n, std::vector<double>(n * n), std::vector<double>(n)};
      for (int r = 0; r < n; ++r) {
        const double rowScale = std::ldexp(1.0, scale(rng));
        for (int c = 0; c < n; ++c) {
          const int k = kind(rng);
          s.A[r * n + c] = k == 0 ? 0.0 : k == 1 ? -0.0 : u(rng) * rowScale;
        }
        s.A[r * n + r] += trial % 2 == 0 ? (n + 1) * rowScale : 0.0;
        const int k = kind(rng);
        s.b[r] = k == 0 ? 0.0 : k == 1 ? -0.0 : u(rng);
      }
      expectSame(s, "random");
      // An independent check that it is a solve at all: A x reproduces b where A is well
      // conditioned (diagonally dominated rows).
      if (trial % 2 == 0) {
        std::vector<double> A = s.A, x = s.b;
        vkt::gaussFixedOf(n, A.data(), x.data());
        double xMax = 0;
        for (int c = 0; c < n; ++c) xMax = std::fmax(xMax, std::fabs(x[c]));
        for (int r = 0; r < n; ++r) {
          double ax = 0, mag = std::fabs(s.b[r]);
          for (int c = 0; c < n; ++c) {
            ax += s.A[r * n + c] * x[c];
            mag += std::fabs(s.A[r * n + c]) * xMax;
          }
          ASSERT_NEAR(ax, s.b[r], 1e-13 * mag) << "n " << n << " row " << r;
        }
      }
    }
  }
}

TEST_F(PreampElim, SpecialSystemsMatchThePlainLoop) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const System cases[] = {
      // Equal magnitudes: the first maximum keeps its row (no swap for the -2 below the 2).
      {2, {2, 1, -2, 3}, {1, 1}},
      {5, {1, 2, 0, 0, 1, -1, 3, 1, 0, 0, 1, 0, 4, 0, 2, -1, 1, 0, 5, 0, 1, 0, 0, 1, 6},
       {1, 2, 3, 4, 5}},
      // A zero multiplier leaves an infinite pivot row out of the rows below it.
      {2, {1, inf, 0, 1}, {1, 2}},
      {5, {4, inf, 1, 0, -inf, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1},
       {1, -0.0, 3, 0.0, 5}},
      // Singular: a zero column, and a repeated row.
      {2, {0, 1, 0, 2}, {1, 1}},
      {5, {1, 2, 3, 4, 5, 2, 4, 6, 8, 10, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 3, 1, 4, 1, 5},
       {1, 2, 3, 4, 5}},
      // Non-finite entries and right-hand sides.
      {5, {1, 0, 0, 0, 0, 0, nan, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       {1, 1, 1, 1, 1}},
      {1, {-0.0}, {1}},
      {1, {3}, {-0.0}},
      {5, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       {inf, nan, -inf, 1e308, 4.9e-324}},
  };
  for (const System& s : cases) expectSame(s, "special");
}

// Newton systems as the sections meet them: every section's Jacobian and residual after the
// samples of a driven run, with and without the valves changed.
TEST_F(PreampElim, RecordedSectionSystemsMatchThePlainLoop) {
  for (int tube : {0, 2}) {
    vkt::Amp amp(2, 96000);
    vkt::Setting set;
    set.tubeChoice[0] = set.tubeChoice[1] = set.tubeChoice[2] = tube;
    set.master = 1.0;
    amp.init(vkt::stockParts(), set);
    for (int n = 0; n < 4000; ++n) {
      const double t = n / 96000.0;
      amp.subSample(2.0 * std::sin(2 * 3.141592653589793 * 220 * t) * std::exp(-20 * t));
      if (n % 97 != 0) continue;
      for (const vkt::Sec& s : amp.audio) {
        System sys{s.nUnknown, s.J, std::vector<double>(s.nUnknown)};
        for (int j = 0; j < s.nUnknown; ++j) sys.b[j] = -s.F[j];
        expectSame(sys, "recorded");
      }
    }
  }
}

}  // namespace
