// Dense LU with partial pivoting for the Newton group solve. Sizes 1..32 run bodies fixed at
// compile time; they perform the generic loop's operations in the same order, so bits agree.
#include "circuit/lu.h"

#include <cmath>
#include <utility>

#include "circuit/dispatch.h"
#include "circuit/wide.h"

namespace dk {

namespace {

// N > 0 fixes the size at compile time; N == 0 takes it from n.
template <int N>
bool luBody(int n, double* A, int* piv) {
  if (N > 0) n = N;
  for (int k = 0; k < n; ++k) {
    int p = k;
    double best = std::fabs(A[k * n + k]);
    for (int r = k + 1; r < n; ++r) {
      const double x = std::fabs(A[r * n + k]);
      if (x > best) {
        best = x;
        p = r;
      }
    }
    // NaN and infinite pivots count as singular as well as tiny ones.
    if (!(best >= 1e-300) || !std::isfinite(best)) return false;
    piv[k] = p;
    if (p != k)
      for (int j = 0; j < n; ++j) std::swap(A[k * n + j], A[p * n + j]);
    const double w = 1.0 / A[k * n + k];
    const double* rk = A + k * n;
    for (int i = k + 1; i < n; ++i) {
      double* ri = A + i * n;
      const double f = ri[k] * w;
      ri[k] = f;
      if (f == 0.0) continue;
      for (int j = k + 1; j < n; ++j) ri[j] -= f * rk[j];
    }
  }
  return true;
}

template <int N>
void lusBody(int n, const double* LU, const int* piv, double* b) {
  if (N > 0) n = N;
  for (int k = 0; k < n; ++k)
    if (piv[k] != k) std::swap(b[k], b[piv[k]]);
  for (int k = 0; k + 1 < n; ++k) {
    const double bk = b[k];
    for (int i = k + 1; i < n; ++i) b[i] -= LU[i * n + k] * bk;
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* ri = LU + i * n;
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= ri[j] * b[j];
    b[i] = s / ri[i];
  }
}

using LuFn = bool (*)(int, double*, int*);
using LusFn = void (*)(int, const double*, const int*, double*);

template <int... I>
struct Tables {
  static constexpr LuFn LU[] = {&luBody<I>...};
  static constexpr LusFn LUS[] = {&lusBody<I>...};
};

using TABLES = Tables<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32>;
constexpr int MAX_FIXED = 32;

}  // namespace

bool luAny(int n, double* A, int* piv) {
  if (n <= 0) return true;
  // Below two vectors a row the updates are mostly scalar tails: the plain body is as quick.
  if (n >= 8 && n <= MAX_FIXED && isa() == Isa::avx2) return wide::luFactor(n, A, piv);
  return TABLES::LU[n <= MAX_FIXED ? n : 0](n, A, piv);
}

void lusAny(int n, const double* LU, const int* piv, double* b) {
  if (n <= 0) return;
  TABLES::LUS[n <= MAX_FIXED ? n : 0](n, LU, piv, b);
}

bool luGeneric(int n, double* A, int* piv) { return n <= 0 || luBody<0>(n, A, piv); }

void lusGeneric(int n, const double* LU, const int* piv, double* b) {
  if (n > 0) lusBody<0>(n, LU, piv, b);
}

}  // namespace dk
