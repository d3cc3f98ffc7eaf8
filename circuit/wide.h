#pragma once
// AVX2 bodies of the hot kernels. Each one performs, element by element, the operations of the
// baseline loop it stands for in the same order, so the two paths give the same bits; callers
// take them only when dk::isa() is Isa::avx2.

namespace dk {
namespace wide {

// Dense y = A x from the lane-packed copy of an operator (see packPanels): every row sums its
// products in four accumulators, column j feeding accumulator j mod 4 and the columns past the
// last multiple of four feeding the first, then (a0 + a1) + (a2 + a3).
void denseApply(const double* panels, int rows, int cols, const double* x, double* y);

// The row-major rows x cols matrix A as panels of four rows, column by column: entry (r, j)
// lands at ((r / 4) * cols + j) * 4 + r % 4; the rows that pad the last panel are zero.
// out holds ((rows + 3) / 4) * 4 * cols doubles.
void packPanels(const double* A, int rows, int cols, double* out);

// The LU factorisation of lu.h for n x n (1 <= n <= 32): the same pivots, exchanges, multipliers
// and row updates, the updates four columns at a time.
bool luFactor(int n, double* A, int* piv);

}  // namespace wide
}  // namespace dk
