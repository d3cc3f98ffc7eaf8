// Dense LU: the fixed-size bodies against the generic loop bit for bit, solutions against
// known vectors, and the pivot rules including singular and non-finite matrices.
#include "circuit/lu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

std::vector<double> randomMatrix(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (double& x : a) x = val(rng);
  return a;
}

bool sameBits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// An n x n matrix placed in the top-left corner of a 40 x 40 identity takes the generic loop;
// its zero padding adds only exact zeros, so the corner must match the fixed-size body bit
// for bit, and so must the solution.
TEST(Lu, FixedSizeBodiesMatchTheGenericLoopBitForBit) {
  const int BIG = 40;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int n = 1; n <= 32; ++n) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
      std::vector<double> a = randomMatrix(rng, n);
      std::vector<double> big(static_cast<std::size_t>(BIG) * BIG, 0.0);
      for (int i = 0; i < BIG; ++i) big[i * BIG + i] = 1.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) big[i * BIG + j] = a[i * n + j];
      std::vector<int> piv(n, -1), pivBig(BIG, -1);
      ASSERT_TRUE(dk::luAny(n, a.data(), piv.data()));
      ASSERT_TRUE(dk::luAny(BIG, big.data(), pivBig.data()));
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(sameBits(&a[i * n], &big[i * BIG], n)) << "row " << i;
        ASSERT_EQ(piv[i], pivBig[i]);
      }
      std::vector<double> b(n), bBig(BIG, 0.0);
      for (int i = 0; i < n; ++i) bBig[i] = b[i] = val(rng);
      dk::lusAny(n, a.data(), piv.data(), b.data());
      dk::lusAny(BIG, big.data(), pivBig.data(), bBig.data());
      ASSERT_TRUE(sameBits(b.data(), bBig.data(), n));
    }
  }
}

TEST(Lu, SolvesTheSystemAsGiven) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int n : {1, 2, 3, 5, 8, 17, 32, 33, 45}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    std::vector<double> a = randomMatrix(rng, n);
    for (int i = 0; i < n; ++i) a[i * n + i] += 0.5;
    std::vector<double> x(n), b(n, 0.0);
    for (double& e : x) e = val(rng);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += a[i * n + j] * x[j];
    std::vector<double> lu = a;
    std::vector<int> piv(n);
    ASSERT_TRUE(dk::luAny(n, lu.data(), piv.data()));
    dk::lusAny(n, lu.data(), piv.data(), b.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-10);
  }
  // A pure permutation needs exchanges and nothing else.
  double p[9] = {0, 0, 2, 0, 4, 0, 8, 0, 0};
  int piv[3];
  ASSERT_TRUE(dk::luAny(3, p, piv));
  EXPECT_EQ(piv[0], 2);
  double b[3] = {6, 8, 16};
  dk::lusAny(3, p, piv, b);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 3);
}

struct Small {
  const char* name;
  int n;
  std::vector<double> a;
  bool ok;
  std::vector<double> lu;  // expected factors (when ok)
  std::vector<int> piv;
};

TEST(Lu, PivotRulesAndSingularMatrices) {
  const Small CASES[] = {
      {"1x1", 1, {4.0}, true, {4.0}, {0}},
      {"1x1 tiny", 1, {1e-301}, false, {}, {}},
      {"1x1 NaN", 1, {NaN}, false, {}, {}},
      {"equal magnitudes keep the upper row", 2, {1, 2, -1, 3}, true, {1, 2, -1, 5}, {0, 1}},
      {"strictly larger row is taken", 2, {1, 2, -2, 3}, true, {-2, 3, -0.5, 3.5}, {1, 1}},
      {"infinite pivot after a zero multiplier", 2, {2, 1, 0, INF}, false, {}, {}},
      {"singular only in the last column", 2, {1, 2, 2, 4}, false, {}, {}},
      {"NaN below the pivot", 2, {2, 1, NaN, 1}, false, {}, {}},
      {"infinite entry", 3, {1, 0, 0, 0, INF, 0, 0, 0, 1}, false, {}, {}},
      {"NaN in the last pivot", 3, {1, 0, 0, 0, 1, 0, 0, 0, NaN}, false, {}, {}},
  };
  for (const Small& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = c.a;
    std::vector<int> piv(c.n, -1);
    EXPECT_EQ(dk::luAny(c.n, a.data(), piv.data()), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.lu);
      EXPECT_EQ(piv, c.piv);
    }
  }
  // A row that is already zero in the pivot column is not touched: its infinite entry would
  // otherwise meet the zero multiplier and turn into NaN.
  double z[4] = {2, 1, 0, 3};
  int piv[2];
  ASSERT_TRUE(dk::luAny(2, z, piv));
  EXPECT_EQ(z[2], 0.0);
  EXPECT_EQ(z[3], 3.0);
  double zi[4] = {2, 1, 0, INF};
  EXPECT_FALSE(dk::luAny(2, zi, piv));
  EXPECT_EQ(zi[2], 0.0);
  EXPECT_EQ(zi[3], INF);

  EXPECT_TRUE(dk::luAny(0, nullptr, nullptr));
  dk::lusAny(0, nullptr, nullptr, nullptr);
}

TEST(Lu, SolveDividesByTheDiagonal) {
  // Find a pair where b / a and b * (1 / a) round differently, then demand the quotient.
  double a = 0, b = 0;
  for (int i = 3; i < 200 && a == 0; ++i)
    for (int j = 1; j < 200; ++j)
      if (double(j) / i != double(j) * (1.0 / i)) {
        a = i;
        b = j;
        break;
      }
  ASSERT_NE(a, 0.0);
  double m[1] = {a}, v[1] = {b};
  int piv[1] = {-1};
  ASSERT_TRUE(dk::luAny(1, m, piv));
  EXPECT_EQ(piv[0], 0);
  dk::lusAny(1, m, piv, v);
  EXPECT_EQ(v[0], b / a);
}

TEST(Lu, AllocatesNothing) {
  std::mt19937 rng(1);
  std::vector<double> a8 = randomMatrix(rng, 8), a40 = randomMatrix(rng, 40), b(40, 1.0);
  std::vector<int> piv(40);
  testsupport::AllocScope scope;
  dk::luAny(8, a8.data(), piv.data());
  dk::lusAny(8, a8.data(), piv.data(), b.data());
  dk::luAny(40, a40.data(), piv.data());
  dk::lusAny(40, a40.data(), piv.data(), b.data());
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
