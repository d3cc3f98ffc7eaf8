// The AVX2 kernels against the plain loops they stand for, bit for bit: dense products, the LU
// factorisation and solve, the column-panel Newton matrix and its paired factor and solve, and
// a runner stepped on each path.
#include "circuit/wide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "circuit/compile.h"
#include "circuit/dispatch.h"
#include "circuit/lu.h"
#include "circuit/net.h"
#include "circuit/runner.h"
#include "circuit/sys.h"
#include "tests/support/bits.h"
#include "tests/support/isa_paths.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using testsupport::same;

::testing::AssertionResult sameAll(const double* a, const double* b, int n) {
  for (int k = 0; k < n; ++k)
    if (!same(a[k], b[k]))
      return ::testing::AssertionFailure() << "entry " << k << ": " << a[k] << " vs " << b[k];
  return ::testing::AssertionSuccess();
}

using Wide = testsupport::BothIsaPaths;

// Random entries with the awkward values mixed in: zeros of both signs, subnormals, huge and
// tiny magnitudes, and, when asked, infinities and NaN.
double awkward(std::mt19937& rng, bool nonFinite) {
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 39);
  switch (pick(rng)) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return 4e-320 * val(rng);
    case 3:
      return 1e300 * val(rng);
    case 4:
      return 1e-300 * val(rng);
    case 5:
      return nonFinite ? INF : val(rng);
    case 6:
      return nonFinite ? NaN : val(rng);
    default:
      return val(rng) * std::pow(10.0, std::uniform_int_distribution<int>(-6, 6)(rng));
  }
}

// The dense product in the order the operators promise: accumulator j mod 4 for the columns of
// the whole groups of four, the rest into the first, then (a0 + a1) + (a2 + a3).
double denseRow(const double* a, const double* x, int cols) {
  double acc[4] = {0, 0, 0, 0};
  const int c4 = cols & ~3;
  for (int j = 0; j < c4; ++j) acc[j % 4] = acc[j % 4] + a[j] * x[j];
  for (int j = c4; j < cols; ++j) acc[0] = acc[0] + a[j] * x[j];
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

dk::Sys::Csr csrOf(const std::vector<double>& a, int rows, int cols) {
  dk::Sys::Csr op;
  for (int r = 0; r < rows; ++r) {
    op.rp.push_back(static_cast<int>(op.val.size()));
    for (int j = 0; j < cols; ++j) {
      const double v = a[static_cast<std::size_t>(r) * cols + j];
      if (v == 0.0) continue;
      op.ci.push_back(j);
      op.val.push_back(v);
    }
  }
  op.rp.push_back(static_cast<int>(op.val.size()));
  return op;
}

TEST_F(Wide, DenseProductsMatchTheFourAccumulatorOrderOnBothPaths) {
  struct Shape {
    int rows, cols;
  };
  // Rows around the panel and pair boundaries, columns with every tail length; the power amp's
  // four operators are 13 x 31, 13 x 13, 25 x 44 and 6 x 44.
  const Shape SHAPES[] = {{1, 8},  {2, 9},   {3, 10},  {4, 11}, {5, 12},  {7, 13},  {8, 16},
                          {9, 17}, {12, 23}, {13, 31}, {13, 13}, {25, 44}, {6, 44}, {33, 50}};
  std::mt19937 rng(7);
  for (const Shape& sh : SHAPES)
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << sh.rows << " x " << sh.cols << " trial " << trial);
      const bool nonFinite = trial == 3;
      std::vector<double> a(static_cast<std::size_t>(sh.rows) * sh.cols), x(sh.cols);
      // Mostly full, so that the operator takes its dense form.
      for (double& e : a) e = trial == 0 ? std::uniform_real_distribution<double>(-1, 1)(rng) + 2 : awkward(rng, nonFinite);
      for (double& e : x) e = awkward(rng, nonFinite);
      dk::Sys::Csr op = csrOf(a, sh.rows, sh.cols);
      op.fin(sh.cols, true);
      if (!op.dense) continue;
      std::vector<double> want(sh.rows);
      for (int r = 0; r < sh.rows; ++r) want[r] = denseRow(&a[static_cast<std::size_t>(r) * sh.cols], x.data(), sh.cols);
      for (dk::Isa path : {dk::Isa::base, dk::Isa::avx2}) {
        dk::forceIsa(path);
        // One guard entry past the rows: the panel padding must not be written out.
        std::vector<double> y(sh.rows + 1, 12345.0);
        op.apply(x.data(), y.data());
        EXPECT_TRUE(sameAll(y.data(), want.data(), sh.rows)) << (path == dk::Isa::avx2 ? "avx2" : "base");
        EXPECT_EQ(y[sh.rows], 12345.0);
      }
    }
}

TEST_F(Wide, ColumnUpdatesAddTheirTermsInPortOrder) {
  std::mt19937 rng(3);
  for (int np : {1, 3, 4, 5, 8, 13, 17})
    for (int n = 1; n <= 4; ++n)
      for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(testing::Message() << "np " << np << " columns " << n << " trial " << trial);
        std::vector<double> q(np + 1), cols(static_cast<std::size_t>(n) * np);
        double d[4];
        const double* c[4];
        for (double& e : q) e = awkward(rng, trial == 2);
        for (double& e : cols) e = awkward(rng, trial == 2);
        for (int t = 0; t < n; ++t) {
          d[t] = awkward(rng, trial == 2);
          c[t] = cols.data() + static_cast<std::size_t>(t) * np;
        }
        std::vector<double> want = q;
        for (int j = 0; j < np; ++j)
          for (int t = 0; t < n; ++t) want[j] = want[j] + d[t] * c[t][j];
        want[np] = q[np];
        dk::wide::addColumns(n, q.data(), np, d, c);
        EXPECT_TRUE(sameAll(q.data(), want.data(), np + 1));
      }
}

enum Kind { RANDOM, ZERO_MULTIPLIERS, TIES, LAST_PIVOT_TINY, WITH_NAN, SCALED };

std::vector<double> matrixOf(std::mt19937& rng, int n, Kind kind) {
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (double& e : a) e = val(rng);
  switch (kind) {
    case RANDOM:
      break;
    case ZERO_MULTIPLIERS:
      // Sparse lower part: many rows already zero in the pivot column skip their update.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
          if ((i + j) % 3 != 0) a[i * n + j] = (i + j) % 2 ? 0.0 : -0.0;
      break;
    case TIES:
      // Entries of equal magnitude: the uppermost largest row must win on every path.
      for (double& e : a) e = e > 0 ? 0.5 : (e > -0.5 ? -0.5 : 0.25);
      break;
    case LAST_PIVOT_TINY:
      // The last row a copy of the first: singular, seen only late.
      for (int j = 0; j < n; ++j) a[(n - 1) * n + j] = a[j];
      break;
    case WITH_NAN:
      a[(n / 2) * n + n / 3] = NaN;
      break;
    case SCALED:
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i * n + j] *= std::pow(10.0, (i * 7 + j * 3) % 25 - 12);
      break;
  }
  return a;
}

const Kind KINDS[] = {RANDOM, ZERO_MULTIPLIERS, TIES, LAST_PIVOT_TINY, WITH_NAN, SCALED};

TEST_F(Wide, LuFactorAndSolveMatchTheGenericLoops) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  dk::forceIsa(dk::Isa::avx2);
  for (int n = 1; n <= 33; ++n)
    for (Kind kind : KINDS)
      for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind << " trial " << trial);
        const std::vector<double> a0 = matrixOf(rng, n, kind);
        std::vector<double> a = a0, g = a0;
        std::vector<int> piv(n, -7), pivG(n, -7);
        const bool ok = dk::luAny(n, a.data(), piv.data());
        const bool okG = dk::luGeneric(n, g.data(), pivG.data());
        ASSERT_EQ(ok, okG);
        ASSERT_TRUE(sameAll(a.data(), g.data(), n * n));
        ASSERT_EQ(piv, pivG);
        if (!ok) continue;
        std::vector<double> b(n);
        for (double& e : b) e = val(rng);
        std::vector<double> bG = b;
        dk::lusAny(n, a.data(), piv.data(), b.data());
        dk::lusGeneric(n, g.data(), pivG.data(), bG.data());
        ASSERT_TRUE(sameAll(b.data(), bG.data(), n));
      }
}

// The Newton matrix from the formula: entry (k, l0 + t) is the identity entry minus the sum over
// s of pp[P[k]][e + s] J[e + s][t], the sum started at zero and taken in s order.
std::vector<double> newtonOracle(int m, int p0, int np, const std::vector<double>& pp,
                                 const std::vector<double>& J, const std::vector<int>& blk) {
  std::vector<double> A(static_cast<std::size_t>(m) * m);
  for (int k = 0; k < m; ++k) {
    const int d = p0 + k;
    int l0 = 0;
    for (std::size_t b = 0; b < blk.size(); b += 2) {
      const int e = blk[b], c = blk[b + 1];
      for (int t = 0; t < c; ++t) {
        double s = 0;
        for (int si = 0; si < c; ++si) s += pp[static_cast<std::size_t>(d) * np + e + si] * J[(e + si) * 16 + t];
        A[static_cast<std::size_t>(k) * m + l0 + t] = (d == e + t ? 1.0 : 0.0) - s;
      }
      l0 += c;
    }
  }
  return A;
}

TEST_F(Wide, ColumnPanelKernelsMatchTheRowMajorPath) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::uniform_int_distribution<int> width(1, 4);
  for (int m = 4; m <= 16; ++m)
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(testing::Message() << "m " << m << " trial " << trial);
      // The group sits inside a larger port set, so its rows are an inner slice of pp.
      const int p0 = trial % 3, np = m + p0 + trial % 2;
      std::vector<double> pp(static_cast<std::size_t>(np) * np), ppT(pp.size()), J(16 * np, 0.0);
      for (double& e : pp) e = trial == 5 ? awkward(rng, true) : -1000 * val(rng);
      for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) ppT[static_cast<std::size_t>(c) * np + r] = pp[static_cast<std::size_t>(r) * np + c];
      std::vector<int> blk;
      for (int at = p0; at < p0 + m;) {
        const int c = std::min(width(rng), p0 + m - at);
        blk.push_back(at);
        blk.push_back(c);
        for (int r = 0; r < c; ++r)
          for (int t = 0; t < c; ++t) J[(at + r) * 16 + t] = trial == 4 ? awkward(rng, false) : 1e-3 * val(rng);
        at += c;
      }
      const std::vector<double> A = newtonOracle(m, p0, np, pp, J, blk);
      const int S = dk::wide::colStride(m);
      std::vector<double> C(static_cast<std::size_t>(S) * m, 777.0);
      dk::wide::newtonCols(m, p0, np, ppT.data(), J.data(), blk.data(), static_cast<int>(blk.size() / 2), C.data());
      for (int k = 0; k < m; ++k)
        for (int l = 0; l < m; ++l)
          ASSERT_TRUE(same(C[static_cast<std::size_t>(l) * S + k], A[static_cast<std::size_t>(k) * m + l])) << k << "," << l;

      std::vector<double> g = A;
      std::vector<int> piv(m, -7), pivG(m, -7);
      const bool ok = dk::wide::luCols(m, C.data(), piv.data());
      ASSERT_EQ(ok, dk::luGeneric(m, g.data(), pivG.data()));
      ASSERT_EQ(piv, pivG);
      for (int k = 0; k < m; ++k)
        for (int l = 0; l < m; ++l)
          ASSERT_TRUE(same(C[static_cast<std::size_t>(l) * S + k], g[static_cast<std::size_t>(k) * m + l])) << k << "," << l;
      if (!ok) continue;
      std::vector<double> b(m);
      for (double& e : b) e = val(rng);
      std::vector<double> bG = b;
      dk::wide::lusCols(m, C.data(), piv.data(), b.data());
      dk::lusGeneric(m, g.data(), pivG.data(), bG.data());
      ASSERT_TRUE(sameAll(b.data(), bG.data(), m));
    }
}

// Two systems factored and solved side by side against each one's lone call: pivots, factors
// (pad rows included), results and the failing lane left where its lone factorisation stops.
TEST_F(Wide, PairedColumnKernelsGiveEachLoneCallsBits) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  dk::forceIsa(dk::Isa::avx2);
  for (int m = 4; m <= 16; ++m)
    for (Kind ka : KINDS)
      for (Kind kb : {RANDOM, LAST_PIVOT_TINY, WITH_NAN, TIES}) {
        SCOPED_TRACE(testing::Message() << "m " << m << " kinds " << ka << " " << kb);
        const int S = dk::wide::colStride(m);
        std::vector<double> lone[2], pair[2];
        for (int l = 0; l < 2; ++l) {
          const std::vector<double> a = matrixOf(rng, m, l == 0 ? ka : kb);
          lone[l].assign(static_cast<std::size_t>(S) * m, 777.0);
          for (int k = 0; k < m; ++k)
            for (int j = 0; j < m; ++j) lone[l][static_cast<std::size_t>(j) * S + k] = a[static_cast<std::size_t>(k) * m + j];
          pair[l] = lone[l];
        }
        std::vector<int> pivL[2] = {std::vector<int>(m, -7), std::vector<int>(m, -7)};
        std::vector<int> pivP[2] = {pivL[0], pivL[1]};
        bool okL[2], okP[2];
        for (int l = 0; l < 2; ++l) okL[l] = dk::wide::luCols(m, lone[l].data(), pivL[l].data());
        double* C[2] = {pair[0].data(), pair[1].data()};
        int* piv[2] = {pivP[0].data(), pivP[1].data()};
        dk::wide::luColsPair(m, C, piv, okP);
        for (int l = 0; l < 2; ++l) {
          ASSERT_EQ(okP[l], okL[l]) << "lane " << l;
          ASSERT_EQ(pivP[l], pivL[l]) << "lane " << l;
          ASSERT_TRUE(sameAll(pair[l].data(), lone[l].data(), S * m)) << "lane " << l;
        }
        if (!okL[0] || !okL[1]) continue;
        std::vector<double> bL[2], bP[2];
        for (int l = 0; l < 2; ++l) {
          bL[l].resize(m);
          for (double& e : bL[l]) e = l == 1 && m == 7 ? awkward(rng, true) : val(rng);
          bP[l] = bL[l];
          dk::wide::lusCols(m, lone[l].data(), pivL[l].data(), bL[l].data());
        }
        const double* Cc[2] = {pair[0].data(), pair[1].data()};
        const int* pc[2] = {pivP[0].data(), pivP[1].data()};
        double* b[2] = {bP[0].data(), bP[1].data()};
        dk::wide::lusColsPair(m, Cc, pc, b);
        for (int l = 0; l < 2; ++l) ASSERT_TRUE(sameAll(bP[l].data(), bL[l].data(), m)) << "lane " << l;
      }
}

// Cascaded valve-like stages, two ports each, all in one group: a group of consecutive ports
// large enough for the stored-factor path.
void stageFn(const dk::Dev&, const double* v, double* i, double* J) {
  const double vg = v[0], vp = v[1];
  const double rg = std::sqrt(vg * vg + 0.01);
  const double sg = vg > 0 ? 0.5 * (vg + rg) : 0.005 / (rg - vg);
  i[0] = 1e-3 * sg * sg;
  const double x = 100 * vg + vp;
  const double rx = std::sqrt(x * x + 1);
  const double s = x > 0 ? 0.5 * (x + rx) : 0.5 / (rx - x);
  const double rs = std::sqrt(s);
  i[1] = 1.5e-6 * s * rs;
  const double dp = 1.5 * 1.5e-6 * rs * 0.5 * (1 + x / rx);
  J[0] = 2e-3 * sg * 0.5 * (1 + vg / rg);
  J[1] = 0;
  J[2] = dp * 100;
  J[3] = dp;
}

dk::Runner stagesRunner(int stages, double fs, bool reuseAlways) {
  dk::Net n;
  n.src("g0", 33e3, 0);
  n.src("bp", 1000.0, 1);
  n.c("bp", "0", 10e-6);
  for (int k = 0; k < stages; ++k) {
    const std::string g = "g" + std::to_string(k), p = "p" + std::to_string(k);
    n.r(g, "0", 1e6);
    n.r(p, "bp", 100e3);
    n.c(p, "0", 100e-12);
    if (k + 1 < stages) n.c(p, "g" + std::to_string(k + 1), 22e-9);
    n.port(g, "0");
    n.port(p, "0");
  }
  n.out("p" + std::to_string(stages - 1), "0");
  dk::Runner r;
  for (int k = 0; k < stages; ++k) {
    dk::Dev d;
    d.first = 2 * k;
    d.nports = 2;
    r.devs.push_back(d);
  }
  r.devFn = stageFn;
  r.opt.reuseLarge = true;
  r.opt.reuseAlways = reuseAlways;
  r.opt.contraction = 0.1;
  r.set(dk::compile(n, fs));
  return r;
}

TEST_F(Wide, RunnerStepsGiveTheSameBitsOnBothPaths) {
  // Stored factors kept within a sample and, with reuseAlways, across samples; the path is
  // switched halfway, so factors stored on one path are used on the other.
  for (bool always : {false, true})
    for (int stages : {2, 3, 5, 8}) {
      SCOPED_TRACE(testing::Message() << stages << " stages, reuseAlways " << always);
      dk::Runner a = stagesRunner(stages, 96000, always), b = a;
      for (int n = 0; n < 400; ++n) {
        const double u[2] = {8 * std::sin(2 * M_PI * 220 * n / 96000.0) + 3 * std::sin(2 * M_PI * 2900 * n / 96000.0), 300};
        double ya, yb;
        dk::forceIsa(dk::Isa::base);
        a.step(u, &ya);
        dk::forceIsa(n < 200 ? dk::Isa::avx2 : dk::Isa::base);
        b.step(u, &yb);
        ASSERT_TRUE(same(ya, yb)) << n;
        ASSERT_TRUE(sameAll(a.v.data(), b.v.data(), static_cast<int>(a.v.size()))) << n;
        ASSERT_TRUE(sameAll(a.x.data(), b.x.data(), static_cast<int>(a.x.size()))) << n;
        ASSERT_EQ(a.iters, b.iters) << n;
      }
      EXPECT_EQ(a.failures, b.failures);
    }
}

}  // namespace
