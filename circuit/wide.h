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

// q[j] += d[0] c[0][j], then += d[1] c[1][j], ... for the n (1..4) columns, entry by entry,
// over the np entries of q.
void addColumns(int n, double* q, int np, const double* d, const double* const* c);

// The Newton group path in column panels: an m x m matrix (4 <= m <= 16) stored column by
// column with the column stride colStride(m), the pad rows below m never read as results.
constexpr int colStride(int m) { return (m + 3) & ~3; }

// The group's Newton matrix (the runner's buildA) for a group whose m ports are the consecutive
// ports p0 .. p0 + m - 1, in column panels. blk holds the nb device blocks as {first, nports}
// pairs, ppT is the transposed port block (np x np) and J the Jacobian rows at stride 16.
void newtonCols(int m, int p0, int np, const double* ppT, const double* J, const int* blk, int nb,
                double* C);
// luAny and lusAny on a matrix in column panels: the same pivots, multipliers and updates.
bool luCols(int m, double* C, int* piv);
void lusCols(int m, const double* C, const int* piv, double* b);
// luCols and lusCols on two independent systems C[0], C[1] at once, each step of one beside the
// same step of the other; each lane gets the bits of its lone call. ok[l] is lane l's result,
// and a lane that fails is left as its lone factorisation leaves it.
void luColsPair(int m, double* const* C, int* const* piv, bool* ok);
void lusColsPair(int m, const double* const* C, const int* const* piv, double* const* b);

}  // namespace wide
}  // namespace dk
