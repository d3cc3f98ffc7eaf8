#pragma once
// Compiled discrete-time state-space form of a netlist's linear part, with the four packed
// operators that do the per-sample matrix-vector products.
#include <vector>

#include "circuit/net.h"

namespace dk {

struct Sys {
  // Compressed-sparse-row operator with an optional dense row-major copy.
  struct Csr {
    std::vector<int> rp;
    std::vector<int> ci;
    std::vector<double> val;
    int cols = 0;
    bool dense = false;
    std::vector<double> denseV;
    // The dense copy again as panels of four rows, column by column, for the AVX2 product.
    std::vector<double> panelV;

    Csr() = default;
    // A copy keeps room for every entry of its shape, as packing leaves it, so that a system
    // of the same circuit with fewer exact zeros copies over it without allocating.
    Csr(const Csr& o);
    Csr(Csr&& o) noexcept = default;
    Csr& operator=(const Csr& o);
    Csr& operator=(Csr&& o) noexcept = default;

    void fin(int cols, bool allowDense);
    // y = A x; x has cols entries, y one per row. Allocates nothing.
    void apply(const double* x, double* y) const;
  };

  int n = 0;
  int nx = 0;
  int np = 0;
  int nu = 0;
  int ny = 0;
  int nc = 0;
  double T = 0;
  Mat xx;
  Mat xu;
  Mat xp;
  Mat px;
  Mat pu;
  Mat pp;
  Mat yx;
  Mat yu;
  Mat yp;
  std::vector<double> gc;
  std::vector<Mat> gl;
  std::vector<int> lOff;
  Mat ppT;
  Csr csrP;
  Csr csrPP;
  Csr csrX;
  Csr csrY;
  bool ok = false;

  // Builds ppT and the four operators from the blocks.
  void finish();
};

}  // namespace dk
