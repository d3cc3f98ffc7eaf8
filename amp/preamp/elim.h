#pragma once
// Gaussian elimination of the small Newton systems of the preamp sections: the plain loop, and
// the same operations for a fixed size fully unrolled with the rows held in registers.
#include <cmath>
#include <utility>

// The vector helpers are always inlined, so no vector crosses a call in either build.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkt {

// Solves A x = b in place (A row-major N x N is factorised, b becomes x): partial pivoting, the
// first maximum wins, rows with a zero multiplier skipped. A singular matrix shows up as
// non-finite entries of x.
template <int N>
__attribute__((always_inline)) inline void gaussPlain(double* __restrict A, double* __restrict b) {
  for (int k = 0; k < N; ++k) {
    int piv = k;
    double best = std::fabs(A[k * N + k]);
    for (int r = k + 1; r < N; ++r) {
      const double m = std::fabs(A[r * N + k]);
      if (m > best) {
        best = m;
        piv = r;
      }
    }
    if (piv != k) {
      for (int c = 0; c < N; ++c) std::swap(A[k * N + c], A[piv * N + c]);
      std::swap(b[k], b[piv]);
    }
    const double d = A[k * N + k];
    for (int r = k + 1; r < N; ++r) {
      const double m = A[r * N + k] / d;
      if (m == 0) continue;
      // Column k below the pivot is never read again; it is left as it stands.
      for (int c = k + 1; c < N; ++c) A[r * N + c] -= m * A[k * N + c];
      b[r] -= m * b[k];
    }
  }
  for (int k = N - 1; k >= 0; --k) {
    double sum = b[k];
    for (int c = k + 1; c < N; ++c) sum -= A[k * N + c] * b[c];
    b[k] = sum / A[k * N + k];
  }
}

namespace elim {

// From four unknowns on, the last four columns of a row sit in the lanes of one vector (one
// AVX2 register, two SSE2 registers in the baseline build), so that every step of the
// elimination updates them at once; the leading columns are scalars.
typedef double V4 __attribute__((vector_size(32)));

template <int N>
struct Rows {
  static constexpr int NS = N >= 4 ? N - 4 : N;  // scalar columns 0..NS-1
  V4 lo[N];                                      // columns NS..N-1 when N >= 4
  double sc[N][NS > 0 ? NS : 1];
  double b[N];

  __attribute__((always_inline)) double at(int r, int c) const {
    return c < NS ? sc[r][c] : lo[r][c - NS];
  }
  __attribute__((always_inline)) void swapRows(int p, int q) {
    if constexpr (NS < N) std::swap(lo[p], lo[q]);
    for (int c = 0; c < NS; ++c) std::swap(sc[p][c], sc[q][c]);
    std::swap(b[p], b[q]);
  }
};

// Pivot row of column K: the first maximum of |A(r, K)| over r >= K, as gaussPlain finds it.
template <int N, int K>
__attribute__((always_inline)) inline int pivotOf(const Rows<N>& A) {
  int piv = K;
  double best = std::fabs(A.at(K, K));
#pragma GCC unroll 8
  for (int r = K + 1; r < N; ++r) {
    const double m = std::fabs(A.at(r, K));
    if (m > best) {
      best = m;
      piv = r;
    }
  }
  return piv;
}

// Step K of the elimination. Every entry gaussPlain updates gets its operation; vector lanes
// of columns <= K are computed too but never read again (they lie left of the pivots).
template <int N, int K>
__attribute__((always_inline)) inline void step(Rows<N>& A) {
  if constexpr (K < N) {
    const int piv = pivotOf<N, K>(A);
    // The pivot order of a section rarely changes from one solve to the next: a branch per
    // row keeps every index a constant and the rows in registers.
#pragma GCC unroll 8
    for (int r = K + 1; r < N; ++r)
      if (piv == r) A.swapRows(K, r);
    const double d = A.at(K, K);
#pragma GCC unroll 8
    for (int r = K + 1; r < N; ++r) {
      const double m = A.at(r, K) / d;
      if (m == 0) continue;
      constexpr int NS = Rows<N>::NS;
#pragma GCC unroll 8
      for (int c = K + 1; c < NS; ++c) A.sc[r][c] = A.sc[r][c] - m * A.sc[K][c];
      if constexpr (NS < N) {
        const V4 mv = {m, m, m, m};
        A.lo[r] = A.lo[r] - mv * A.lo[K];
      }
      A.b[r] = A.b[r] - m * A.b[K];
    }
    step<N, K + 1>(A);
  }
}

}  // namespace elim

// gaussPlain's x bit for bit, into b; A is only read, its factors stay in registers.
template <int N>
__attribute__((always_inline)) inline void gaussFixed(const double* __restrict A,
                                                      double* __restrict b) {
  elim::Rows<N> R{};
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) {
    constexpr int NS = elim::Rows<N>::NS;
    for (int c = 0; c < NS; ++c) R.sc[r][c] = A[r * N + c];
    if constexpr (NS < N)
      for (int c = NS; c < N; ++c) R.lo[r][c - NS] = A[r * N + c];
    R.b[r] = b[r];
  }
  elim::step<N, 0>(R);
#pragma GCC unroll 8
  for (int k = N - 1; k >= 0; --k) {
    double sum = R.b[k];
#pragma GCC unroll 8
    for (int c = k + 1; c < N; ++c) sum = sum - R.at(k, c) * R.b[c];
    R.b[k] = sum / R.at(k, k);
  }
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) b[r] = R.b[r];
}

// The two for n = 1..5 on the path in use; false (nothing touched) for any other n.
bool gaussFixedOf(int n, const double* A, double* b);
bool gaussPlainOf(int n, double* A, double* b);

}  // namespace vkt
