// Section products with rows in vector lanes: SSE2 pairs on every x86-64 CPU, AVX2 quadruples
// where the CPU has them. Multiplies and adds stay separate (no FMA), in the scalar order.
#include "amp/preamp/products.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "circuit/dispatch.h"

// The vector helpers are always inlined, so no vector crosses a call in either build.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkt {

namespace {

// Four doubles in the lanes of one vector: one AVX2 register, or two SSE2 registers in the
// baseline build of the same source. Lanes are rows; each lane runs the scalar sum.
typedef double V4 __attribute__((vector_size(32)));
typedef double V4u __attribute__((vector_size(32), aligned(8)));

__attribute__((always_inline)) inline V4 load4(const double* p) {
  return *reinterpret_cast<const V4u*>(p);
}

// One pass of NV vectors (NV = 1..4): acc_v += column * x[c] for each column in order, then the
// extra column. The lanes are rows, so no row's sum is split or reordered.
template <int NV>
__attribute__((always_inline)) inline void pass(const double* MT, int ld, int c0, int n,
                                                const double* x, int extra, double xe,
                                                const double* base, double* dst) {
  V4 acc[NV];
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) acc[v] = base != nullptr ? load4(base + 4 * v) : V4{0, 0, 0, 0};
  const double* col = MT + size_t(c0) * ld;
  for (int c = 0; c < n; ++c, col += ld) {
    const V4 xc = {x[c], x[c], x[c], x[c]};
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + load4(col + 4 * v) * xc;
  }
  if (extra >= 0) {
    const double* e = MT + size_t(extra) * ld;
    const V4 xc = {xe, xe, xe, xe};
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + load4(e + 4 * v) * xc;
  }
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) *reinterpret_cast<V4u*>(dst + 4 * v) = acc[v];
}

// Rows in passes of up to sixteen (four addition chains in flight); a pass whose rows all exist
// writes straight into out, the last one through a buffer that drops the padding lanes.
__attribute__((always_inline)) inline void passes(const double* MT, int ld, int rows, int c0,
                                                  int n, const double* x, int extra, double xe,
                                                  const double* base, double* out) {
  alignas(32) double tmp[16];
  for (int r0 = 0; r0 < rows; r0 += 16) {
    const int nv = std::min(16, ld - r0) / 4;
    const bool whole = rows - r0 >= nv * 4;
    double* dst = whole ? out + r0 : tmp;
    const double* m = MT + r0;
    const double* b = base != nullptr ? base + r0 : nullptr;
    switch (nv) {
      case 1: pass<1>(m, ld, c0, n, x, extra, xe, b, dst); break;
      case 2: pass<2>(m, ld, c0, n, x, extra, xe, b, dst); break;
      case 3: pass<3>(m, ld, c0, n, x, extra, xe, b, dst); break;
      default: pass<4>(m, ld, c0, n, x, extra, xe, b, dst); break;
    }
    if (!whole)
      for (int r = 0; r < rows - r0; ++r) out[r0 + r] = tmp[r];
  }
}

// The same source built for baseline x86-64 and for AVX2 (never FMA).
void runBase(const double* MT, int ld, int rows, int c0, int n, const double* x, int extra,
             double xe, const double* base, double* out) {
  passes(MT, ld, rows, c0, n, x, extra, xe, base, out);
}
__attribute__((target("avx2"))) void runAvx(const double* MT, int ld, int rows, int c0, int n,
                                            const double* x, int extra, double xe,
                                            const double* base, double* out) {
  passes(MT, ld, rows, c0, n, x, extra, xe, base, out);
}

// base (when set) must hold ld entries; the padded lanes are computed and dropped.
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
