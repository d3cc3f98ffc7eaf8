// Packing of compiled blocks into the per-sample operators: stored entries, the dense switch,
// products against a plain matrix-vector oracle, and allocation-free application.
#include "circuit/sys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/support/alloc_counter.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Fills a row-major rows x cols matrix: each entry is exactly 0 with probability fillZero,
// otherwise uniform in [-1, 1). A fillZero of 0.8 leaves about a fifth of the entries nonzero.
dk::Mat randMat(std::mt19937& rng, int rows, int cols, double fillZero) {
  std::uniform_real_distribution<double> val(-1.0, 1.0), pick(0.0, 1.0);
  dk::Mat m{rows, cols, std::vector<double>(static_cast<std::size_t>(rows) * cols)};
  for (double& x : m.v) x = pick(rng) < fillZero ? 0.0 : val(rng);
  return m;
}

// A system filled with random blocks of the right shapes (some entries exactly zero).
dk::Sys randSys(std::mt19937& rng, int nx, int nu, int np, int ny, double fillZero) {
  dk::Sys s;
  s.nx = nx;
  s.nu = nu;
  s.np = np;
  s.ny = ny;
  s.xx = randMat(rng, nx, nx, fillZero);
  s.xu = randMat(rng, nx, nu, fillZero);
  s.xp = randMat(rng, nx, np, fillZero);
  s.px = randMat(rng, np, nx, fillZero);
  s.pu = randMat(rng, np, nu, fillZero);
  s.pp = randMat(rng, np, np, fillZero);
  s.yx = randMat(rng, ny, nx, fillZero);
  s.yu = randMat(rng, ny, nu, fillZero);
  s.yp = randMat(rng, ny, np, fillZero);
  s.finish();
  return s;
}

// Oracle: the products written directly from the blocks.
void mulAdd(const dk::Mat& m, const double* x, std::vector<double>& y) {
  // Adds m times x onto y instead of overwriting it, so several blocks can be summed into one
  // pre-sized, zeroed result.
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) y[r] += m.v[static_cast<std::size_t>(r) * m.cols + c] * x[c];
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  // The tolerance is relative with an absolute floor of 1e-13, so results near zero still pass
  // after reordered summation.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-13 * (1 + std::fabs(want[i])));
}

TEST(Sys, OperatorsReproduceTheBlockProductsInBothForms) {
  std::mt19937 rng(7);
  const int nx = 9, nu = 2, np = 4, ny = 3;
  // Three densities, so the products are checked with no zeros, some zeros and mostly zeros.
  for (double fillZero : {0.0, 0.3, 0.8}) {
    dk::Sys s = randSys(rng, nx, nu, np, ny, fillZero);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    std::vector<double> x(nx), u(nu), i(np);
    for (double& e : x) e = val(rng);
    for (double& e : u) e = val(rng);
    for (double& e : i) e = val(rng);
    // The inputs are stacked in the order the operators expect: csrP takes [x; u], csrPP takes i
    // alone, and csrX and csrY take [x; u; i].
    std::vector<double> xu(x), xui(x);
    xu.insert(xu.end(), u.begin(), u.end());
    xui = xu;
    xui.insert(xui.end(), i.begin(), i.end());

    std::vector<double> wantP(np, 0.0), wantPP(np, 0.0), wantX(nx, 0.0), wantY(ny, 0.0);
    mulAdd(s.px, x.data(), wantP);
    mulAdd(s.pu, u.data(), wantP);
    mulAdd(s.pp, i.data(), wantPP);
    mulAdd(s.xx, x.data(), wantX);
    mulAdd(s.xu, u.data(), wantX);
    mulAdd(s.xp, i.data(), wantX);
    mulAdd(s.yx, x.data(), wantY);
    mulAdd(s.yu, u.data(), wantY);
    mulAdd(s.yp, i.data(), wantY);

    for (bool allowDense : {false, true}) {
      SCOPED_TRACE(testing::Message() << "zeros " << fillZero << " dense " << allowDense);
      // Work on a copy so each form starts from the sparse system that finish produced.
      dk::Sys t = s;
      // Calling fin again with the operator's own column count lets the test force the compressed
      // form or permit the dense one on the same stored entries.
      t.csrP.fin(t.csrP.cols, allowDense);
      t.csrPP.fin(t.csrPP.cols, allowDense);
      t.csrX.fin(t.csrX.cols, allowDense);
      t.csrY.fin(t.csrY.cols, allowDense);
      std::vector<double> p(np), pp(np), vx(nx), y(ny);
      t.csrP.apply(xu.data(), p.data());
      t.csrPP.apply(i.data(), pp.data());
      t.csrX.apply(xui.data(), vx.data());
      t.csrY.apply(xui.data(), y.data());
      expectClose(p, wantP);
      expectClose(pp, wantPP);
      expectClose(vx, wantX);
      expectClose(y, wantY);
      // A copy carries the chosen form and gives the same bits.
      dk::Sys c = t;
      EXPECT_EQ(c.csrX.dense, t.csrX.dense);
      std::vector<double> vx2(nx);
      c.csrX.apply(xui.data(), vx2.data());
      EXPECT_EQ(vx2, vx);
    }
  }
}

TEST(Sys, FinishStoresNonzerosInPackedColumnOrderAndTransposesPp) {
  dk::Sys s;
  s.nx = 1;
  s.nu = 1;
  s.np = 2;
  s.ny = 0;
  // Signed zeros and NaN test which entries are kept: -0.0 and 0.0 are dropped, but NaN, which is
  // not equal to zero, is stored.
  s.xx = {1, 1, {-0.0}};
  s.xu = {1, 1, {2.0}};
  s.xp = {1, 2, {0.0, NaN}};
  s.px = {2, 1, {3.0, 0.0}};
  s.pu = {2, 1, {0.0, 4.0}};
  s.pp = {2, 2, {5.0, 6.0, 7.0, -0.0}};
  s.yx = {0, 1, {}};
  s.yu = {0, 1, {}};
  s.yp = {0, 2, {}};
  s.finish();
  EXPECT_EQ(s.ppT.rows, 2);
  EXPECT_EQ(s.ppT.v[1], 7.0);
  EXPECT_EQ(s.ppT.v[2], 6.0);

  // csrX packs columns as x, then u, then p, at offsets 0, nx and nx + nu. Here 2.0 from xu lands
  // at column 1 and the NaN from xp's second column at column 1 + 1 + 1 = 3.
  EXPECT_EQ(s.csrX.rp, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.csrX.ci, (std::vector<int>{1, 3}));
  EXPECT_EQ(s.csrX.val[0], 2.0);
  EXPECT_TRUE(std::isnan(s.csrX.val[1]));
  EXPECT_EQ(s.csrX.cols, 4);
  EXPECT_EQ(s.csrP.rp, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(s.csrP.ci, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.csrP.val, (std::vector<double>{3.0, 4.0}));
  // csrPP follows pp row by row: row 0 keeps 5 and 6, and row 1 keeps only 7 because its -0 is
  // dropped. This gives row pointers {0, 2, 3}.
  EXPECT_EQ(s.csrPP.rp, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(s.csrPP.ci, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(s.csrY.rp, (std::vector<int>{0}));
  // After finish, all four operators here are in the compressed form and hold no dense copy.
  for (const dk::Sys::Csr* op : {&s.csrP, &s.csrPP, &s.csrX, &s.csrY}) {
    EXPECT_FALSE(op->dense);
    EXPECT_TRUE(op->denseV.empty());
  }
  // The stored NaN reaches the product; the dropped -0 entry does not matter.
  double x[4] = {1, 1, 1, 1}, y[1] = {0};
  s.csrX.apply(x, y);
  EXPECT_TRUE(std::isnan(y[0]));
}

TEST(Sys, OperatorWithoutRowsWritesNothing) {
  std::mt19937 rng(3);
  dk::Sys s = randSys(rng, 3, 1, 0, 2, 0.0);
  // With np = 0, both p operators have a single row pointer and no rows, so apply must leave y
  // untouched.
  EXPECT_EQ(s.csrP.rp, (std::vector<int>{0}));
  EXPECT_EQ(s.csrPP.rp, (std::vector<int>{0}));
  double x[4] = {1, 2, 3, 4}, y[2] = {-9, -9};
  s.csrP.apply(x, y);
  s.csrPP.apply(x, y);
  dk::Sys::Csr never;
  // An operator with no rows or entries stays compressed even when dense is allowed.
  never.fin(5, true);
  EXPECT_FALSE(never.dense);
  never.apply(x, y);
  EXPECT_EQ(y[0], -9);
  EXPECT_EQ(y[1], -9);
}

struct FinCase {
  int cols;
  int rows;
  int nnz;
  bool allow;
  bool dense;
};

// Dense needs 10 nnz >= 6 rows cols and at least 8 columns. For example, 8 x 1 with 5 entries
// gives 50 >= 48, and 40 x 30 flips between 719 and 720 entries.
const FinCase FIN_CASES[] = {
    {8, 1, 5, true, true},    // 50 >= 48
    {8, 1, 4, true, false},   // 40 < 48
    {7, 1, 7, true, false},   // too narrow, even when full
    {8, 1, 8, false, false},  // not allowed
    {40, 30, 720, true, true},
    {40, 30, 719, true, false},
};

TEST(Sys, FinSwitchesToDenseAtSixtyPercentOfWideOperators) {
  for (const FinCase& fc : FIN_CASES) {
    SCOPED_TRACE(testing::Message() << fc.cols << "x" << fc.rows << " nnz " << fc.nnz);
    dk::Sys::Csr op;
    op.rp.push_back(0);
    int left = fc.nnz;
    std::vector<double> full(static_cast<std::size_t>(fc.rows) * fc.cols, 0.0);
    for (int r = 0; r < fc.rows; ++r) {
      // Entries fill each row from column 0 until nnz runs out. Each value r*100 + c + 1 is
      // distinct and nonzero, so full is exactly the expected row-major dense copy.
      for (int c = 0; c < fc.cols && left > 0; ++c, --left) {
        op.ci.push_back(c);
        op.val.push_back(r * 100 + c + 1.0);
        full[static_cast<std::size_t>(r) * fc.cols + c] = r * 100 + c + 1.0;
      }
      op.rp.push_back(static_cast<int>(op.val.size()));
    }
    op.fin(fc.cols, fc.allow);
    EXPECT_EQ(op.cols, fc.cols);
    EXPECT_EQ(op.dense, fc.dense);
    if (fc.dense) {
      EXPECT_EQ(op.denseV, full);
    } else {
      EXPECT_TRUE(op.denseV.empty());
    }
    // Compressed arrays survive, so the form can be chosen again.
    op.fin(fc.cols, false);
    EXPECT_FALSE(op.dense);
    EXPECT_TRUE(op.denseV.empty());
    EXPECT_EQ(static_cast<int>(op.val.size()), fc.nnz);
  }
}

TEST(Sys, ApplyAllocatesNothing) {
  std::mt19937 rng(11);
  // With nx = 20, nu = 3 and np = 17, csrX has 20 + 3 + 17 = 40 columns, so x holds 40 values.
  // csrY, at 2 x 40, writes only the first two entries of y.
  dk::Sys s = randSys(rng, 20, 3, 17, 2, 0.2);  // csrX: 20 x 40
  dk::Sys::Csr dense = s.csrX, sparse = s.csrX;
  dense.fin(dense.cols, true);
  ASSERT_TRUE(dense.dense);
  ASSERT_FALSE(sparse.dense);
  std::vector<double> x(40, 0.5), y(20);
  // Only the apply calls run while the scope is open, so any count it records comes from them, in
  // both forms and across repeated calls.
  testsupport::AllocScope scope;
  for (int k = 0; k < 100; ++k) {
    dense.apply(x.data(), y.data());
    sparse.apply(x.data(), y.data());
    s.csrY.apply(x.data(), y.data());
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
