// Packing of the compiled blocks into the four per-sample operators, and the operators'
// dense/compressed products.
#include "circuit/sys.h"

#include <cstdint>

namespace dk {

namespace {

struct Block {
  const Mat* m;
};

// Appends one operator row made of row r of each block, left to right, skipping exact zeros.
void packRow(Sys::Csr& op, const Block* blocks, int nb, int r) {
  op.rp.push_back(static_cast<int>(op.val.size()));
  int base = 0;
  for (int b = 0; b < nb; ++b) {
    const Mat& m = *blocks[b].m;
    const double* row = m.v.data() + static_cast<std::size_t>(r) * m.cols;
    for (int j = 0; j < m.cols; ++j) {
      double x = row[j];
      if (x == 0.0) continue;
      op.ci.push_back(base + j);
      op.val.push_back(x);
    }
    base += m.cols;
  }
}

void pack(Sys::Csr& op, const Block* blocks, int nb, int rows, int cols) {
  op.rp.clear();
  op.ci.clear();
  op.val.clear();
  op.denseV.clear();
  op.dense = false;
  op.rp.reserve(static_cast<std::size_t>(rows) + 1);
  op.ci.reserve(static_cast<std::size_t>(rows) * cols);
  op.val.reserve(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) packRow(op, blocks, nb, r);
  op.rp.push_back(static_cast<int>(op.val.size()));
  op.fin(cols, false);
}

}  // namespace

void Sys::Csr::fin(int c, bool allowDense) {
  cols = c;
  if (rp.empty()) {
    dense = false;
    denseV.clear();
    return;
  }
  const int rows = static_cast<int>(rp.size()) - 1;
  const std::int64_t nnz = static_cast<std::int64_t>(val.size());
  const bool makeDense = allowDense && cols > 7 && rows > 0 &&
                         10 * nnz >= 6 * static_cast<std::int64_t>(rows) * cols;
  if (makeDense) {
    denseV.assign(static_cast<std::size_t>(rows) * cols, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int k = rp[r]; k < rp[r + 1]; ++k)
        denseV[static_cast<std::size_t>(r) * cols + ci[k]] = val[k];
    dense = true;
  } else {
    dense = false;
    denseV.clear();
    denseV.shrink_to_fit();
  }
}

void Sys::Csr::apply(const double* x, double* y) const {
  if (rp.empty()) return;
  const int rows = static_cast<int>(rp.size()) - 1;
  if (dense) {
    const int c4 = cols & ~3;
    for (int r = 0; r < rows; ++r) {
      const double* a = denseV.data() + static_cast<std::size_t>(r) * cols;
      // Four independent accumulators keep the adds from chaining on one register.
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int j = 0;
      for (; j < c4; j += 4) {
        s0 += a[j] * x[j];
        s1 += a[j + 1] * x[j + 1];
        s2 += a[j + 2] * x[j + 2];
        s3 += a[j + 3] * x[j + 3];
      }
      for (; j < cols; ++j) s0 += a[j] * x[j];
      y[r] = (s0 + s1) + (s2 + s3);
    }
    return;
  }
  const int* cp = ci.data();
  const double* vp = val.data();
  for (int r = 0; r < rows; ++r) {
    const int e = rp[r + 1];
    double s0 = 0, s1 = 0;
    int k = rp[r];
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
  ppT.v.assign(static_cast<std::size_t>(np) * np, 0.0);
  for (int r = 0; r < np; ++r)
    for (int c = 0; c < np; ++c) ppT.v[static_cast<std::size_t>(c) * np + r] = pp.v[static_cast<std::size_t>(r) * np + c];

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
