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
      // The last one to three entries one by one: masked stores cost more than they save.
      for (; j < N; ++j) ri[j] -= f * rk[j];
    }
  }
  return true;
}

// Lanes of block q whose rows lie below row k and inside the n rows of the matrix.
constexpr long long liveBit(int row, int k, int n) { return row > k && row < n ? -1 : 0; }

#define VKT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

VKT_AVX2_INLINE __m256d liveRows(int q, int k, int n) {
  return _mm256_castsi256_pd(_mm256_setr_epi64x(liveBit(4 * q, k, n), liveBit(4 * q + 1, k, n),
                                                liveBit(4 * q + 2, k, n), liveBit(4 * q + 3, k, n)));
}

// One device block of c ports (C as a template constant) into the columns l0 .. l0 + c - 1.
template <int N, int CB>
VKT_AVX2_INLINE void newtonBlock(int p0, int np, const double* ppT, const double* J, int e,
                                 double* col0) {
  constexpr int S = colStride(N);
  constexpr int NB = S / 4;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const double* src[CB];
  for (int s = 0; s < CB; ++s) src[s] = ppT + static_cast<std::size_t>(e + s) * np + p0;
  for (int t = 0; t < CB; ++t) {
    double* col = col0 + t * S;
    __m256d jb[CB];
    for (int s = 0; s < CB; ++s) jb[s] = _mm256_broadcast_sd(J + (e + s) * 16 + t);
    // Row k carries the identity entry where its port p0 + k is port e + t.
    const __m256i idRow = _mm256_set1_epi64x(e + t - p0);
#pragma GCC unroll 4
    for (int q = 0; q < NB; ++q) {
      const int k0 = 4 * q;
      __m256d pv[CB];
      for (int s = 0; s < CB; ++s)
        pv[s] = k0 + 4 <= N ? _mm256_loadu_pd(src[s] + k0) : _mm256_maskload_pd(src[s] + k0, tailMask(N - k0));
      // Blocks of up to three ports sum their products without a leading zero, wider ones
      // after one, as the scalar builder does.
      __m256d acc = CB <= 3 ? _mm256_mul_pd(pv[0], jb[0])
                            : _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(pv[0], jb[0]));
      for (int s = 1; s < CB; ++s) acc = _mm256_add_pd(acc, _mm256_mul_pd(pv[s], jb[s]));
      const __m256i rows = _mm256_add_epi64(lane, _mm256_set1_epi64x(k0));
      const __m256d id = _mm256_and_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(rows, idRow)), one);
      _mm256_storeu_pd(col + k0, _mm256_sub_pd(id, acc));
    }
  }
}

template <int N>
VKT_AVX2 void newtonColsN(int p0, int np, const double* ppT, const double* J, const int* blk,
                          int nb, double* C) {
  constexpr int S = colStride(N);
  int l0 = 0;
  for (int b = 0; b < nb; ++b) {
    const int e = blk[2 * b];
    const int c = blk[2 * b + 1];
    double* col0 = C + l0 * S;
    switch (c) {
      case 1:
        newtonBlock<N, 1>(p0, np, ppT, J, e, col0);
        break;
      case 2:
        newtonBlock<N, 2>(p0, np, ppT, J, e, col0);
        break;
      case 3:
        newtonBlock<N, 3>(p0, np, ppT, J, e, col0);
        break;
      default:
        newtonBlock<N, 4>(p0, np, ppT, J, e, col0);
        break;
    }
    l0 += c;
  }
}

// Step K of the factorisation, with K fixed so that the lane masks are constants.
template <int N, int K>
VKT_AVX2_INLINE bool luColBody(double* C, int* piv) {
  constexpr int S = colStride(N);
  constexpr int NB = S / 4;
  constexpr int Q0 = (K + 1) >> 2;
  double* ck = C + K * S;
  int p = K;
  double best = std::fabs(ck[K]);
#pragma GCC unroll 16
  for (int r = K + 1; r < N; ++r) {
    const double x = std::fabs(ck[r]);
    if (x > best) {
      best = x;
      p = r;
    }
  }
  if (!(best >= 1e-300) || !std::isfinite(best)) return false;
  piv[K] = p;
  if (p != K) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) std::swap(C[j * S + K], C[j * S + p]);
  }
  const __m256d w = _mm256_set1_pd(1.0 / ck[K]);
  __m256d f[NB], upd[NB];
#pragma GCC unroll 4
  for (int q = Q0; q < NB; ++q) {
    const __m256d live = liveRows(q, K, N);
    const __m256d old = _mm256_loadu_pd(ck + 4 * q);
    f[q] = _mm256_mul_pd(old, w);
    _mm256_storeu_pd(ck + 4 * q, _mm256_blendv_pd(old, f[q], live));
    // A row whose multiplier is exactly zero is left as it is.
    upd[q] = _mm256_and_pd(live, _mm256_cmp_pd(f[q], _mm256_setzero_pd(), _CMP_NEQ_UQ));
  }
  for (int j = K + 1; j < N; ++j) {
    double* cj = C + j * S;
    const __m256d a = _mm256_broadcast_sd(cj + K);
#pragma GCC unroll 4
    for (int q = Q0; q < NB; ++q) {
      const __m256d old = _mm256_loadu_pd(cj + 4 * q);
      const __m256d nv = _mm256_sub_pd(old, _mm256_mul_pd(f[q], a));
      _mm256_storeu_pd(cj + 4 * q, _mm256_blendv_pd(old, nv, upd[q]));
    }
  }
  return true;
}

// Steps K .. N - 1 on L independent matrices, step K of each lane followed directly by step K
// of the next so that their chains overlap; a lane whose pivot fails stops where it failed, as
// its lone factorisation would, and the others go on.
template <int N, int K, int L>
VKT_AVX2_INLINE void luColSteps(double* const* C, int* const* piv, bool* ok) {
  if constexpr (K < N) {
    bool any = false;
    for (int l = 0; l < L; ++l) {
      if (ok[l]) ok[l] = luColBody<N, K>(C[l], piv[l]);
      any |= ok[l];
    }
    if (any) luColSteps<N, K + 1, L>(C, piv, ok);
  }
}

template <int N>
VKT_AVX2 bool luColsN(double* C, int* piv) {
  bool ok = true;
  luColSteps<N, 0, 1>(&C, &piv, &ok);
  return ok;
}

template <int N>
VKT_AVX2 void luColsPairN(double* const* C, int* const* piv, bool* ok) {
  ok[0] = ok[1] = true;
  luColSteps<N, 0, 2>(C, piv, ok);
}

// The solve is one chain of dependent steps, so it stays scalar: lanes would add a shuffle and
// a blend to every link. Fixed N lets the right-hand side live in registers throughout; L
// independent systems run side by side, each link of one beside the same link of the others.
template <int N, int L>
VKT_AVX2_INLINE void lusColsLanes(const double* const* C, const int* const* piv, double* const* b) {
  constexpr int S = colStride(N);
  // Where each entry comes from once the exchanges are done, found from the pivots alone:
  // the loads of b then wait on no chain of exchanged stores.
  int from[L][N];
  double x[L][N];
  for (int l = 0; l < L; ++l) {
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) from[l][k] = k;
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) std::swap(from[l][k], from[l][piv[l][k]]);
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) x[l][k] = b[l][from[l][k]];
  }
#pragma GCC unroll 16
  for (int k = 0; k + 1 < N; ++k) {
#pragma GCC unroll 16
    for (int i = k + 1; i < N; ++i)
      for (int l = 0; l < L; ++l) x[l][i] -= C[l][k * S + i] * x[l][k];
  }
#pragma GCC unroll 16
  for (int i = N - 1; i >= 0; --i) {
    double s[L];
    for (int l = 0; l < L; ++l) s[l] = x[l][i];
#pragma GCC unroll 16
    for (int j = i + 1; j < N; ++j)
      for (int l = 0; l < L; ++l) s[l] -= C[l][j * S + i] * x[l][j];
    for (int l = 0; l < L; ++l) x[l][i] = s[l] / C[l][i * S + i];
  }
  for (int l = 0; l < L; ++l) {
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) b[l][k] = x[l][k];
  }
}

template <int N>
VKT_AVX2 void lusColsN(const double* C, const int* piv, double* b) {
  lusColsLanes<N, 1>(&C, &piv, &b);
}

template <int N>
VKT_AVX2 void lusColsPairN(const double* const* C, const int* const* piv, double* const* b) {
  lusColsLanes<N, 2>(C, piv, b);
}

template <int N>
VKT_AVX2 void addColumnsN(double* q, int np, const double* d, const double* const* c) {
  __m256d dv[N];
  const double* cc[N];
  for (int t = 0; t < N; ++t) {
    dv[t] = _mm256_set1_pd(d[t]);
    cc[t] = c[t];
  }
  int j = 0;
  for (; j + 4 <= np; j += 4) {
    __m256d s = _mm256_loadu_pd(q + j);
    for (int t = 0; t < N; ++t) s = _mm256_add_pd(s, _mm256_mul_pd(dv[t], _mm256_loadu_pd(cc[t] + j)));
    _mm256_storeu_pd(q + j, s);
  }
  for (; j < np; ++j) {
    double s = q[j];
    for (int t = 0; t < N; ++t) s += d[t] * cc[t][j];
    q[j] = s;
  }
}

using NewtonColsFn = void (*)(int, int, const double*, const double*, const int*, int, double*);
using LuColsFn = bool (*)(double*, int*);
using LusColsFn = void (*)(const double*, const int*, double*);
using LuPairFn = void (*)(double* const*, int* const*, bool*);
using LusPairFn = void (*)(const double* const*, const int* const*, double* const*);

template <int... I>
struct ColTables {
  static constexpr NewtonColsFn BUILD[] = {&newtonColsN<I>...};
  static constexpr LuColsFn LU[] = {&luColsN<I>...};
  static constexpr LusColsFn LUS[] = {&lusColsN<I>...};
  static constexpr LuPairFn LU2[] = {&luColsPairN<I>...};
  static constexpr LusPairFn LUS2[] = {&lusColsPairN<I>...};
};

// Indexed by m - 4.
using COLS = ColTables<4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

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

void addColumns(int n, double* q, int np, const double* d, const double* const* c) {
  switch (n) {
    case 1:
      addColumnsN<1>(q, np, d, c);
      break;
    case 2:
      addColumnsN<2>(q, np, d, c);
      break;
    case 3:
      addColumnsN<3>(q, np, d, c);
      break;
    default:
      addColumnsN<4>(q, np, d, c);
      break;
  }
}

void newtonCols(int m, int p0, int np, const double* ppT, const double* J, const int* blk, int nb,
                double* C) {
  COLS::BUILD[m - 4](p0, np, ppT, J, blk, nb, C);
}

bool luCols(int m, double* C, int* piv) { return COLS::LU[m - 4](C, piv); }

void lusCols(int m, const double* C, const int* piv, double* b) { COLS::LUS[m - 4](C, piv, b); }

void luColsPair(int m, double* const* C, int* const* piv, bool* ok) { COLS::LU2[m - 4](C, piv, ok); }

void lusColsPair(int m, const double* const* C, const int* const* piv, double* const* b) {
  COLS::LUS2[m - 4](C, piv, b);
}

}  // namespace wide
}  // namespace dk
