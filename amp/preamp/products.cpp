// Section products with rows in vector lanes: SSE2 pairs on every x86-64 CPU, AVX2 quadruples
// where the CPU has them. Multiplies and adds stay separate (no FMA), in the scalar order.
#include "amp/preamp/products.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "circuit/dispatch.h"

namespace vkt {

namespace {


// One pass of NV vectors (NV = 1..4): acc_v += column * x[c] for each column in order, then the
// extra column. The lanes are rows, so no row's sum is split or reordered.
template <int NV>
__attribute__((always_inline)) inline void chunkBase(const double* MT, int ld, int c0, int n, const double* x, int extra,
                         double xe, const double* base, double* dst) {
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
  if (base != nullptr) {
    a0 = _mm_loadu_pd(base);
    if (NV > 1) a1 = _mm_loadu_pd(base + 2);
    if (NV > 2) a2 = _mm_loadu_pd(base + 2 * 2);
    if (NV > 3) a3 = _mm_loadu_pd(base + 3 * 2);
  }
  const double* col = MT + size_t(c0) * ld;
  for (int c = 0; c < n; ++c, col += ld) {
    const __m128d xc = _mm_set1_pd(x[c]);
    a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(col), xc));
    if (NV > 1) a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(col + 2), xc));
    if (NV > 2) a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(col + 2 * 2), xc));
    if (NV > 3) a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(col + 3 * 2), xc));
  }
  if (extra >= 0) {
    const double* e = MT + size_t(extra) * ld;
    {
    const __m128d xc = _mm_set1_pd(xe);
    a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(e), xc));
    if (NV > 1) a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(e + 2), xc));
    if (NV > 2) a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(e + 2 * 2), xc));
    if (NV > 3) a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(e + 3 * 2), xc));
  }
  }
  _mm_storeu_pd(dst, a0);
  if (NV > 1) _mm_storeu_pd(dst + 2, a1);
  if (NV > 2) _mm_storeu_pd(dst + 2 * 2, a2);
  if (NV > 3) _mm_storeu_pd(dst + 3 * 2, a3);
}

template <int NV>
__attribute__((target("avx2"), always_inline)) inline void chunkAvx(const double* MT, int ld, int c0, int n, const double* x, int extra,
                         double xe, const double* base, double* dst) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
  if (base != nullptr) {
    a0 = _mm256_loadu_pd(base);
    if (NV > 1) a1 = _mm256_loadu_pd(base + 4);
    if (NV > 2) a2 = _mm256_loadu_pd(base + 2 * 4);
    if (NV > 3) a3 = _mm256_loadu_pd(base + 3 * 4);
  }
  const double* col = MT + size_t(c0) * ld;
  for (int c = 0; c < n; ++c, col += ld) {
    const __m256d xc = _mm256_set1_pd(x[c]);
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(col), xc));
    if (NV > 1) a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(col + 4), xc));
    if (NV > 2) a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(col + 2 * 4), xc));
    if (NV > 3) a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(col + 3 * 4), xc));
  }
  if (extra >= 0) {
    const double* e = MT + size_t(extra) * ld;
    {
    const __m256d xc = _mm256_set1_pd(xe);
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(e), xc));
    if (NV > 1) a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(e + 4), xc));
    if (NV > 2) a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(e + 2 * 4), xc));
    if (NV > 3) a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(e + 3 * 4), xc));
  }
  }
  _mm256_storeu_pd(dst, a0);
  if (NV > 1) _mm256_storeu_pd(dst + 4, a1);
  if (NV > 2) _mm256_storeu_pd(dst + 2 * 4, a2);
  if (NV > 3) _mm256_storeu_pd(dst + 3 * 4, a3);
}

// base (when set) must hold ld entries; the padded lanes are computed and dropped. A pass
// of four vectors keeps four addition chains in flight; one whose rows all exist writes
// straight into out.
void runBase(const double* MT, int ld, int rows, int c0, int n, const double* x, int extra,
             double xe, const double* base, double* out) {
  alignas(16) double tmp[8];
  for (int r0 = 0; r0 < rows; r0 += 8) {
    // ld is a multiple of 4, so a pass holds two or four vectors.
    const int nv = std::min(8, ld - r0) / 2;
    const bool whole = rows - r0 >= nv * 2;
    double* dst = whole ? out + r0 : tmp;
    const double* m = MT + r0;
    const double* b = base != nullptr ? base + r0 : nullptr;
    if (nv == 2)
      chunkBase<2>(m, ld, c0, n, x, extra, xe, b, dst);
    else
      chunkBase<4>(m, ld, c0, n, x, extra, xe, b, dst);
    if (!whole)
      for (int r = 0; r < rows - r0; ++r) out[r0 + r] = tmp[r];
  }
}

__attribute__((target("avx2"))) void runAvx(const double* MT, int ld, int rows, int c0, int n,
                                            const double* x, int extra, double xe,
                                            const double* base, double* out) {
  alignas(32) double tmp[16];
  for (int r0 = 0; r0 < rows; r0 += 16) {
    const int nv = std::min(16, ld - r0) / 4;
    const bool whole = rows - r0 >= nv * 4;
    double* dst = whole ? out + r0 : tmp;
    const double* m = MT + r0;
    const double* b = base != nullptr ? base + r0 : nullptr;
    switch (nv) {
      case 1: chunkAvx<1>(m, ld, c0, n, x, extra, xe, b, dst); break;
      case 2: chunkAvx<2>(m, ld, c0, n, x, extra, xe, b, dst); break;
      case 3: chunkAvx<3>(m, ld, c0, n, x, extra, xe, b, dst); break;
      default: chunkAvx<4>(m, ld, c0, n, x, extra, xe, b, dst); break;
    }
    if (!whole)
      for (int r = 0; r < rows - r0; ++r) out[r0 + r] = tmp[r];
  }
}

void run(const double* MT, int ld, int rows, int c0, int n, const double* x, int extra, double xe,
         const double* base, double* out) {
  assert(ld % PAD == 0 && ld >= rows);
  if (dk::isa() == dk::Isa::avx2)
    runAvx(MT, ld, rows, c0, n, x, extra, xe, base, out);
  else
    runBase(MT, ld, rows, c0, n, x, extra, xe, base, out);
}

}  // namespace

void transposeInto(const std::vector<double>& M, int rows, int cols, std::vector<double>& MT) {
  const int ld = padded(rows);
  MT.assign(size_t(cols) * ld, 0.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) MT[size_t(c) * ld + r] = M[size_t(r) * cols + c];
}

void colsDot(const double* MT, int ld, int rows, int c0, int n, const double* x, int extra,
             double xe, double* out) {
  run(MT, ld, rows, c0, n, x, extra, xe, nullptr, out);
}

void colsDotFrom(const double* MT, int ld, int rows, int c0, int n, const double* x,
                 const double* base, double* out) {
  run(MT, ld, rows, c0, n, x, -1, 0.0, base, out);
}

void colsDotPlain(const double* M, int ldM, int rows, int c0, int n, const double* x, int extra,
                  double xe, double* out) {
  for (int r = 0; r < rows; ++r) {
    const double* m = M + size_t(r) * ldM;
    double sum = 0;
    for (int c = 0; c < n; ++c) sum += m[c0 + c] * x[c];
    if (extra >= 0) sum += m[extra] * xe;
    out[r] = sum;
  }
}

void colsDotFromPlain(const double* M, int ldM, int rows, int c0, int n, const double* x,
                      const double* base, double* out) {
  for (int r = 0; r < rows; ++r) {
    const double* m = M + size_t(r) * ldM;
    double sum = base[r];
    for (int c = 0; c < n; ++c) sum += m[c0 + c] * x[c];
    out[r] = sum;
  }
}

}  // namespace vkt
