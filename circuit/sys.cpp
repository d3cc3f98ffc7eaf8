// Packing of the compiled blocks into the four per-sample operators, and the operators'
// dense/compressed products.
#include "circuit/sys.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "circuit/dispatch.h"
#include "circuit/wide.h"

namespace dk {

namespace {

// Holds a non-owning pointer to one block. The block must outlive the pack call and have at least
// as many rows as the operator being packed.
struct Block {
  const Mat* m;
};

// Appends one operator row made of row r of each block, left to right, skipping exact zeros.
void packRow(Sys::Csr& op, const Block* blocks, int nb, int r) {
  // Records where row r starts in ci/val. Entries val[rp[r]] up to val[rp[r+1]] belong to row r,
  // so an all-zero row gives two equal offsets.
  op.rp.push_back(static_cast<int>(op.val.size()));
  int base = 0;
  for (int b = 0; b < nb; ++b) {
    const Mat& m = *blocks[b].m;
    // Blocks are row-major, so row r begins at r * cols.
    const double* row = m.v.data() + static_cast<std::size_t>(r) * m.cols;
    for (int j = 0; j < m.cols; ++j) {
      double x = row[j];
      if (x == 0.0) continue;
      op.ci.push_back(base + j);
      op.val.push_back(x);
    }
    // Shifts the next block's columns past this one. For example, if px has nx columns, pu's
    // column j lands at nx + j.
    base += m.cols;
  }
}

void pack(Sys::Csr& op, const Block* blocks, int nb, int rows, int cols) {
  op.rp.clear();
  op.ci.clear();
  op.val.clear();
  op.denseV.clear();
  op.dense = false;
  // Reserves room for a fully dense shape. The copy operations rely on this, so a later copy with
  // fewer zeros fits without reallocating.
  op.rp.reserve(static_cast<std::size_t>(rows) + 1);
  op.ci.reserve(static_cast<std::size_t>(rows) * cols);
  op.val.reserve(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) packRow(op, blocks, nb, r);
  // Closing offset, so that rp has rows + 1 entries.
  op.rp.push_back(static_cast<int>(op.val.size()));
  // Passing false keeps every operator built here in compressed form.
  op.fin(cols, false);
}

// Two lanes of doubles; lane-wise products and sums are the scalar IEEE operations.
typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Dense y = A x. Every row sums in four accumulators, column j feeding accumulator j mod 4
// and the tail feeding the first, then (s0 + s1) + (s2 + s3). Four rows run side by side so
// each load of x serves all of them; the additions of a row keep that order exactly.
void denseApply(const double* __restrict A, int rows, int cols, const double* __restrict x,
                double* __restrict y) {
  // Largest multiple of four not above cols. For example, cols = 10 gives 8, so columns 8 and 9
  // run in the scalar tail.
  const int c4 = cols & ~3;
  const std::size_t stride = static_cast<std::size_t>(cols);
  int r = 0;
  // Leftover rows (rows mod 4) go to the loop below, which sums in the same order, so results do
  // not depend on which loop took a row.
  for (; r + 4 <= rows; r += 4) {
    const double* a0 = A + static_cast<std::size_t>(r) * stride;
    const double* a1 = a0 + stride;
    const double* a2 = a1 + stride;
    const double* a3 = a2 + stride;
    V2 l0 = {0, 0}, h0 = {0, 0}, l1 = {0, 0}, h1 = {0, 0};
    V2 l2 = {0, 0}, h2 = {0, 0}, l3 = {0, 0}, h3 = {0, 0};
    for (int j = 0; j < c4; j += 4) {
      const V2 xl = load2(x + j), xh = load2(x + j + 2);
      l0 += load2(a0 + j) * xl;
      h0 += load2(a0 + j + 2) * xh;
      l1 += load2(a1 + j) * xl;
      h1 += load2(a1 + j + 2) * xh;
      l2 += load2(a2 + j) * xl;
      h2 += load2(a2 + j + 2) * xh;
      l3 += load2(a3 + j) * xl;
      h3 += load2(a3 + j + 2) * xh;
    }
    // Lane 0 of l collects columns j with j mod 4 == 0, so the tail columns join it before lane 1
    // is added.
    double s0 = l0[0], s1 = l1[0], s2 = l2[0], s3 = l3[0];
    for (int j = c4; j < cols; ++j) {
      s0 += a0[j] * x[j];
      s1 += a1[j] * x[j];
      s2 += a2[j] * x[j];
      s3 += a3[j] * x[j];
    }
    y[r] = (s0 + l0[1]) + (h0[0] + h0[1]);
    y[r + 1] = (s1 + l1[1]) + (h1[0] + h1[1]);
    y[r + 2] = (s2 + l2[1]) + (h2[0] + h2[1]);
    y[r + 3] = (s3 + l3[1]) + (h3[0] + h3[1]);
  }
  for (; r < rows; ++r) {
    const double* a = A + static_cast<std::size_t>(r) * stride;
    V2 l = {0, 0}, h = {0, 0};
    for (int j = 0; j < c4; j += 4) {
      l += load2(a + j) * load2(x + j);
      h += load2(a + j + 2) * load2(x + j + 2);
    }
    double s0 = l[0];
    for (int j = c4; j < cols; ++j) s0 += a[j] * x[j];
    y[r] = (s0 + l[1]) + (h[0] + h[1]);
  }
}

}  // namespace

// Delegates to operator= so that a copy also gets the reserved capacity.
Sys::Csr::Csr(const Csr& o) { *this = o; }

Sys::Csr& Sys::Csr::operator=(const Csr& o) {
  if (this == &o) return *this;
  rp = o.rp;
  cols = o.cols;
  dense = o.dense;
  denseV = o.denseV;
  panelV = o.panelV;
  // Computes rows * cols, the entry count of a fully dense operator of this shape.
  const std::size_t most = rp.empty() ? 0 : (rp.size() - 1) * static_cast<std::size_t>(cols);
  ci.reserve(std::max(most, o.ci.size()));
  val.reserve(std::max(most, o.val.size()));
  ci = o.ci;
  val = o.val;
  return *this;
}

void Sys::Csr::fin(int c, bool allowDense) {
  cols = c;
  // An operator with no row offsets has no shape, so any dense copies are dropped.
  if (rp.empty()) {
    dense = false;
    denseV.clear();
    panelV.clear();
    return;
  }
  const int rows = static_cast<int>(rp.size()) - 1;
  const std::int64_t nnz = static_cast<std::int64_t>(val.size());
  // Goes dense only when at least 60 percent of the entries are nonzero. For example, 10 rows by
  // 12 columns needs nnz of 72 or more, since 720 >= 720.
  const bool makeDense = allowDense && cols > 7 && rows > 0 &&
                         10 * nnz >= 6 * static_cast<std::int64_t>(rows) * cols;
  if (makeDense) {
    denseV.assign(static_cast<std::size_t>(rows) * cols, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int k = rp[r]; k < rp[r + 1]; ++k)
        denseV[static_cast<std::size_t>(r) * cols + ci[k]] = val[k];
    // Rows are padded up to a multiple of four with zeros. For example, 10 rows become 12, in 3
    // panels.
    panelV.assign(static_cast<std::size_t>((rows + 3) / 4) * 4 * cols, 0.0);
    wide::packPanels(denseV.data(), rows, cols, panelV.data());
    dense = true;
  } else {
    dense = false;
    denseV.clear();
    denseV.shrink_to_fit();
    panelV.clear();
    panelV.shrink_to_fit();
  }
}

void Sys::Csr::apply(const double* x, double* y) const {
  // An unpacked operator leaves y untouched.
  if (rp.empty()) return;
  const int rows = static_cast<int>(rp.size()) - 1;
  if (dense) {
    // panelV feeds the AVX2 product; denseV feeds the portable one.
    if (isa() == Isa::avx2)
      wide::denseApply(panelV.data(), rows, cols, x, y);
    else
      denseApply(denseV.data(), rows, cols, x, y);
    return;
  }
  const int* cp = ci.data();
  const double* vp = val.data();
  for (int r = 0; r < rows; ++r) {
    const int e = rp[r + 1];
    double s0 = 0, s1 = 0;
    int k = rp[r];
    // Entries alternate between two sums. With an odd count, the last entry goes to s0.
    for (; k + 1 < e; k += 2) {
      s0 += vp[k] * x[cp[k]];
      s1 += vp[k + 1] * x[cp[k + 1]];
    }
    if (k < e) s0 += vp[k] * x[cp[k]];
    y[r] = s0 + s1;
  }
}

void Sys::finish() {
  ppT.rows = np;
  ppT.cols = np;
  // ppT holds the transpose of pp, so that ppT[c * np + r] equals pp[r * np + c].
  ppT.v.assign(static_cast<std::size_t>(np) * np, 0.0);
  for (int r = 0; r < np; ++r)
    for (int c = 0; c < np; ++c) ppT.v[static_cast<std::size_t>(c) * np + r] = pp.v[static_cast<std::size_t>(r) * np + c];

  // The block order fixes the column layout. csrP takes the state then the input, while csrX and
  // csrY take x, then u, then p. The vector passed to apply must be concatenated in the same
  // order.
  const Block bP[] = {{&px}, {&pu}};
  const Block bPP[] = {{&pp}};
  const Block bX[] = {{&xx}, {&xu}, {&xp}};
  const Block bY[] = {{&yx}, {&yu}, {&yp}};
  pack(csrP, bP, 2, np, nx + nu);
  pack(csrPP, bPP, 1, np, np);
  pack(csrX, bX, 3, nx, nx + nu + np);
  pack(csrY, bY, 3, ny, nx + nu + np);
}

}  // namespace dk
