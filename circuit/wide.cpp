// AVX2 bodies of the dense products and the LU factorisation. Vectors run across rows or
// across the entries of a row update, never across the terms of one sum, and products and sums
// keep the operand order of the baseline loops, so every lane rounds as the scalar code does.
#include "circuit/wide.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <utility>

#define VKT_AVX2 __attribute__((target("avx2")))

namespace dk {
namespace wide {

namespace {

// Lanes 0 .. rem - 1 set.
VKT_AVX2 inline __m256i tailMask(int rem) {
  static const long long BITS[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(BITS + 4 - rem));
}

VKT_AVX2 inline void storeRows(double* y, int count, __m256d v) {
  if (count >= 4) {
    _mm256_storeu_pd(y, v);
    return;
  }
  _mm256_maskstore_pd(y, tailMask(count), v);
}

template <int N>
VKT_AVX2 bool luN(double* A, int* piv) {
  for (int k = 0; k < N; ++k) {
    int p = k;
    double best = std::fabs(A[k * N + k]);
    for (int r = k + 1; r < N; ++r) {
      const double x = std::fabs(A[r * N + k]);
      if (x > best) {
        best = x;
        p = r;
      }
    }
    if (!(best >= 1e-300) || !std::isfinite(best)) return false;
    piv[k] = p;
    if (p != k)
      for (int j = 0; j < N; ++j) std::swap(A[k * N + j], A[p * N + j]);
    const double w = 1.0 / A[k * N + k];
    const double* rk = A + k * N;
    const int j0 = k + 1;
    const int full = (N - j0) / 4;
    const int rem = (N - j0) % 4;
    const __m256i mask = tailMask(rem);
    for (int i = k + 1; i < N; ++i) {
      double* ri = A + i * N;
      const double f = ri[k] * w;
      ri[k] = f;
      if (f == 0.0) continue;
      const __m256d fv = _mm256_set1_pd(f);
      int j = j0;
      for (int t = 0; t < full; ++t, j += 4) {
        const __m256d upd = _mm256_mul_pd(fv, _mm256_loadu_pd(rk + j));
        _mm256_storeu_pd(ri + j, _mm256_sub_pd(_mm256_loadu_pd(ri + j), upd));
      }
      if (rem != 0) {
        const __m256d upd = _mm256_mul_pd(fv, _mm256_maskload_pd(rk + j, mask));
        _mm256_maskstore_pd(ri + j, mask, _mm256_sub_pd(_mm256_maskload_pd(ri + j, mask), upd));
      }
    }
  }
  return true;
}

using LuFn = bool (*)(double*, int*);

template <int... I>
struct Tables {
  static constexpr LuFn LU[] = {&luN<I>...};
};

using TABLES = Tables<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32>;

}  // namespace

void packPanels(const double* A, int rows, int cols, double* out) {
  const int padded = (rows + 3) / 4 * 4;
  for (int r = 0; r < padded; ++r)
    for (int j = 0; j < cols; ++j)
      out[(static_cast<std::size_t>(r / 4) * cols + j) * 4 + r % 4] =
          r < rows ? A[static_cast<std::size_t>(r) * cols + j] : 0.0;
}

VKT_AVX2 void denseApply(const double* P, int rows, int cols, const double* x, double* y) {
  const int panels = (rows + 3) / 4;
  const int c4 = cols & ~3;
  const std::size_t stride = static_cast<std::size_t>(cols) * 4;
  int p = 0;
  // Two panels side by side: eight rows share each broadcast of x.
  for (; p + 2 <= panels; p += 2) {
    const double* a = P + static_cast<std::size_t>(p) * stride;
    const double* b = a + stride;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int j = 0; j < c4; j += 4) {
      const double* ca = a + static_cast<std::size_t>(j) * 4;
      const double* cb = b + static_cast<std::size_t>(j) * 4;
      const __m256d x0 = _mm256_broadcast_sd(x + j), x1 = _mm256_broadcast_sd(x + j + 1);
      const __m256d x2 = _mm256_broadcast_sd(x + j + 2), x3 = _mm256_broadcast_sd(x + j + 3);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(ca), x0));
      b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(cb), x0));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(ca + 4), x1));
      b1 = _mm256_add_pd(b1, _mm256_mul_pd(_mm256_loadu_pd(cb + 4), x1));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(ca + 8), x2));
      b2 = _mm256_add_pd(b2, _mm256_mul_pd(_mm256_loadu_pd(cb + 8), x2));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(ca + 12), x3));
      b3 = _mm256_add_pd(b3, _mm256_mul_pd(_mm256_loadu_pd(cb + 12), x3));
    }
    for (int j = c4; j < cols; ++j) {
      const __m256d xj = _mm256_broadcast_sd(x + j);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(a + static_cast<std::size_t>(j) * 4), xj));
      b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(b + static_cast<std::size_t>(j) * 4), xj));
    }
    const int r = p * 4;
    storeRows(y + r, rows - r, _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
    storeRows(y + r + 4, rows - r - 4, _mm256_add_pd(_mm256_add_pd(b0, b1), _mm256_add_pd(b2, b3)));
  }
  if (p < panels) {
    const double* a = P + static_cast<std::size_t>(p) * stride;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < c4; j += 4) {
      const double* ca = a + static_cast<std::size_t>(j) * 4;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(ca), _mm256_broadcast_sd(x + j)));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(ca + 4), _mm256_broadcast_sd(x + j + 1)));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(ca + 8), _mm256_broadcast_sd(x + j + 2)));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(ca + 12), _mm256_broadcast_sd(x + j + 3)));
    }
    for (int j = c4; j < cols; ++j)
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(a + static_cast<std::size_t>(j) * 4),
                                           _mm256_broadcast_sd(x + j)));
    const int r = p * 4;
    storeRows(y + r, rows - r, _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
  }
}

bool luFactor(int n, double* A, int* piv) { return TABLES::LU[n](A, piv); }

}  // namespace wide
}  // namespace dk
