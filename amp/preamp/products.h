#pragma once
// Matrix-vector products of the preamp sections from column-major copies, rows in vector lanes:
// every row is still summed term by term in column order, so each lane gives the scalar bits.
#include <vector>

namespace vkt {

// Rows of a column-major copy are padded to a multiple of this, so whole vectors can be read.
constexpr int PAD = 4;
inline int padded(int rows) { return (rows + PAD - 1) / PAD * PAD; }

// MT (cols x ld, ld = padded(rows)) from the row-major M (rows x cols); padding rows are 0.
void transposeInto(const std::vector<double>& M, int rows, int cols, std::vector<double>& MT);

// out[r] = ((0 + M[r][c0] x[0]) + M[r][c0+1] x[1]) + ... over n columns from c0, then, when
// extra >= 0, + M[r][extra] * xe: the scalar loop's sum for every row r < rows.
void colsDot(const double* MT, int ld, int rows, int c0, int n, const double* x, int extra,
             double xe, double* out);
// out[r] = base[r] + M[r][c0] x[0] + ... + M[r][c0+n-1] x[n-1], summed left to right; base
// holds ld entries (the padding lanes are read and dropped). out may be base.
void colsDotFrom(const double* MT, int ld, int rows, int c0, int n, const double* x,
                 const double* base, double* out);

// The plain loops the kernels must equal bit for bit, on the row-major matrix.
void colsDotPlain(const double* M, int ldM, int rows, int c0, int n, const double* x, int extra,
                  double xe, double* out);
void colsDotFromPlain(const double* M, int ldM, int rows, int c0, int n, const double* x,
                      const double* base, double* out);

}  // namespace vkt
