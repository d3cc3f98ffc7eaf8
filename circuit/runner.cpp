// Newton runner and its group solve: per-sample predictor, block Gauss-Seidel sweeps over the
// device groups, joint attempts and a rescue pass, then integration and the linear state update.
#include "circuit/runner.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "circuit/dispatch.h"
#include "circuit/lu.h"
#include "circuit/wide.h"

namespace dk {

namespace {

// The column-panel builder reads the blocks as {first, nports} int pairs.
static_assert(sizeof(Runner::Blk) == 2 * sizeof(int), "Blk is two ints");

constexpr double OVERFLOW_RES = 1e30;
constexpr double TINY_PIVOT = 1e-300;
constexpr double NONFINITE_RES = std::numeric_limits<double>::infinity();
// Residuals above this many volts mark a state whose incremental q update loses precision.
constexpr double EXCURSION_RES = 1e6;

// Two lanes of doubles; lane-wise products and sums are the scalar IEEE operations, so vector
// bodies keep the bits of the scalar loops they replace.
typedef double V2 __attribute__((vector_size(16)));

// A running maximum of magnitudes that a NaN leaves unchanged, and whether every one was finite.
struct Peak {
  double best = 0;
  bool finite = true;
  void add(double x) {
    const double t = std::fabs(x);
    if (t > best) best = t;
    finite &= (t <= DBL_MAX);
  }
};

// Largest |a[k]| as a running maximum that a NaN entry leaves unchanged; finite is false
// when any entry is NaN or infinite, which that maximum alone would hide. The entries are
// magnitudes, never -0, so the largest one is the same whichever order they come in. The
// entries were just stored one by one, so they are read one by one: a load spanning two such
// stores cannot take its value from them and waits longer.
inline double groupMax(const double* a, int m, bool& finite) {
  Peak pk;
  for (int k = 0; k < m; ++k) pk.add(a[k]);
  finite = pk.finite;
  return pk.best;
}

// Elimination body shared by the generic loop (MC = 0, size taken at run time) and the
// fixed-size bodies; with MC fixed the compiler lays out the loops per size, while the
// operations and their order stay those of the generic loop, so the bits agree.
template <int MC>
bool elim(int mRun, double* A, double* b) {
  const int m = MC > 0 ? MC : mRun;
  for (int c = 0; c < m; ++c) {
    int pr = c;
    double best = std::fabs(A[c * m + c]);
#pragma GCC unroll 16
    for (int row = c + 1; row < m; ++row) {
      const double a = std::fabs(A[row * m + c]);
      if (a > best) {
        best = a;
        pr = row;
      }
    }
    // A NaN or infinite pivot would spread through every later row, so it counts as singular.
    if (!(best >= TINY_PIVOT && best <= DBL_MAX)) return false;
    if (pr != c) {
#pragma GCC unroll 16
      for (int j = 0; j < m; ++j) std::swap(A[c * m + j], A[pr * m + j]);
      std::swap(b[c], b[pr]);
    }
    const double w = 1.0 / A[c * m + c];
    for (int row = c + 1; row < m; ++row) {
      const double f = A[row * m + c] * w;
      if (f == 0.0) continue;
#pragma GCC unroll 16
      for (int j = c + 1; j < m; ++j) A[row * m + j] -= f * A[c * m + j];
      b[row] -= f * b[c];
    }
  }
  for (int k = m - 1; k >= 0; --k) {
    double s = b[k];
#pragma GCC unroll 16
    for (int j = k + 1; j < m; ++j) s -= A[k * m + j] * b[j];
    b[k] = s / A[k * m + k];
  }
  return true;
}

typedef bool (*ElimFn)(int, double*, double*);

static const ElimFn ELIM[17] = {
    elim<0>,  elim<1>,  elim<2>,  elim<3>,  elim<4>,  elim<5>,  elim<6>,  elim<7>,  elim<8>,
    elim<9>,  elim<10>, elim<11>, elim<12>, elim<13>, elim<14>, elim<15>, elim<16>,
};

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

// q[j] += d[0] c[0][j], then += d[1] c[1][j], ... for the N columns, entry by entry.
template <int N>
inline void addColumns(double* __restrict q, int np, const double* d, const double* const* c) {
  int j = 0;
  V2 dv[N];
  for (int t = 0; t < N; ++t) dv[t] = V2{d[t], d[t]};
  for (; j + 2 <= np; j += 2) {
    V2 s = load2(q + j);
    for (int t = 0; t < N; ++t) s += dv[t] * load2(c[t] + j);
    store2(q + j, s);
  }
  for (; j < np; ++j) {
    double s = q[j];
    for (int t = 0; t < N; ++t) s += d[t] * c[t][j];
    q[j] = s;
  }
}

// The n x n row-major s into rows of stride 16.
template <int N>
inline void copyRows(double* __restrict Jr, const double* __restrict s) {
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) Jr[r * 16 + c] = s[r * N + c];
}

// Evaluates one device at the runner's v and stores its Jacobian rows at stride 16.
inline void evalDev(Runner& R, const Dev& d) {
  if (R.groupFn != nullptr) {
    const int k = static_cast<int>(&d - R.devs.data());
    R.groupFn(R.devs.data(), &k, 1, R.v.data(), R.i.data(), R.J.data());
    return;
  }
  double s[16];
  R.devFn(d, R.v.data() + d.first, R.i.data() + d.first, s);
  double* Jr = R.J.data() + static_cast<std::size_t>(d.first) * 16;
  switch (d.nports) {
    case 1:
      copyRows<1>(Jr, s);
      break;
    case 2:
      copyRows<2>(Jr, s);
      break;
    case 3:
      copyRows<3>(Jr, s);
      break;
    default:
      copyRows<4>(Jr, s);
      break;
  }
}

// q = p + pp i from scratch.
inline void rebuildQ(Runner& R) {
  R.sys.csrPP.apply(R.i.data(), R.ppi.data());
  const int np = R.sys.np;
  for (int j = 0; j < np; ++j) R.q[j] = R.p[j] + R.ppi[j];
}

// The devices of one list, in one call where the circuit has a group callback.
inline void evalDevs(Runner& R, const std::vector<int>& idx) {
  const int n = static_cast<int>(idx.size());
  if (R.groupFn != nullptr) {
    R.groupFn(R.devs.data(), idx.data(), n, R.v.data(), R.i.data(), R.J.data());
    return;
  }
  for (int k = 0; k < n; ++k) evalDev(R, R.devs[idx[k]]);
}

inline void evalAll(Runner& R) {
  assert(R.devs.empty() || R.devFn != nullptr || R.groupFn != nullptr);
  // The last group holds every device in order.
  evalDevs(R, R.groupDevs.back());
  rebuildQ(R);
}

inline double residual(Runner& R, const int* P, int m, bool& finite) {
  const double* v = R.v.data();
  const double* q = R.q.data();
  double* r = R.r.data();
  Peak pk;
  for (int k = 0; k < m; ++k) {
    r[k] = v[P[k]] - q[P[k]];
    pk.add(r[k]);
  }
  finite = pk.finite;
  return pk.best;
}

// A residual that overflowed or is not finite ends the solve as a failure. When it appeared
// after an update, the group goes back to the iterate before that update (vSave), whose
// residual was finite; q is rebuilt in full because an incremental update can neither
// subtract a NaN out again nor take back a huge current without losing every digit.
double failResidual(Runner& R, int g, bool restore, bool reusePath, double res) {
  ++R.failures;
  if (reusePath) R.luValid[g] = 0;
  if (restore) {
    const std::vector<int>& P = R.groupPorts[g];
    const int m = static_cast<int>(P.size());
    for (int k = 0; k < m; ++k) R.v[P[k]] = R.vSave[k];
    for (int d : R.groupDevs[g]) evalDev(R, R.devs[d]);
    rebuildQ(R);
  }
  return res;
}

// Group evaluation inside a solve. After a state whose residual was huge (or not finite),
// the incremental q update would cancel that huge term against itself and leave an error of
// its rounding, so q is then rebuilt from scratch instead.
inline void evalInSolve(Runner& R, int g, bool dirty) {
  R.evalGroup(g);
  if (dirty) rebuildQ(R);
}

double solveInline(Runner& R, int g) {
  const int* P = R.groupPorts[g].data();
  const int m = static_cast<int>(R.groupPorts[g].size());
  double* v = R.v.data();
  double* r = R.r.data();
  double* dv = R.dv.data();
  double* A = R.A.data();
  double* vSave = R.vSave.data();
  const ElimFn solve = m <= 16 ? ELIM[m] : elim<0>;
  double E = 0;
  for (int n = 0;; ++n) {
    bool finite = true;
    const double res = residual(R, P, m, finite);
    if (n == 0) E = res;
    if (!finite) return failResidual(R, g, n > 0, false, NONFINITE_RES);
    if (!(res < OVERFLOW_RES)) return failResidual(R, g, n > 0, false, res);
    if (n >= R.maxIter) return E;
    if (res < R.tol) return E;
    bool dirty = res >= EXCURSION_RES;
    R.buildA(g, A);
    for (int k = 0; k < m; ++k) dv[k] = -r[k];
    if (!solve(m, A, dv)) {
      ++R.failures;
      return E;
    }
    bool stepFinite = true;
    const double S = groupMax(dv, m, stepFinite);
    if (!stepFinite) {
      ++R.failures;
      return NONFINITE_RES;
    }
    const double scale = S > R.maxStep ? R.maxStep / S : 1.0;
    for (int k = 0; k < m; ++k) vSave[k] = v[P[k]];
    if (!R.rescue) {
      for (int k = 0; k < m; ++k) v[P[k]] += scale * dv[k];
      evalInSolve(R, g, dirty);
    } else {
      // Backtracking: halve the step until the residual falls; the 1/32 trial stays regardless.
      double alpha = 1.0;
      for (int t = 0; t < 6; ++t) {
        for (int k = 0; k < m; ++k) v[P[k]] = vSave[k] + scale * alpha * dv[k];
        evalInSolve(R, g, dirty);
        bool trialFinite = true;
        const double trial = residual(R, P, m, trialFinite);
        dirty = !trialFinite || trial >= EXCURSION_RES;
        if (trialFinite && trial < res) break;
        alpha *= 0.5;
      }
    }
    ++R.iters;
  }
}

double solveReuse(Runner& R, int g) {
  const int* P = R.groupPorts[g].data();
  const int m = static_cast<int>(R.groupPorts[g].size());
  double* v = R.v.data();
  double* r = R.r.data();
  double* dv = R.dv.data();
  double* vSave = R.vSave.data();
  double* L = R.luStore[g].data();
  double* LP = R.luPanels[g].data();
  int* piv = R.luPiv[g].data();
  // Groups of two vectors of rows or more on consecutive ports take the column-panel kernels;
  // below that the scalar chains are as short and cost less.
  const bool panelsOk = m >= 8 && m <= 16 && R.groupRun[g] >= 0;
  double E = 0;
  double prevRes = 0;
  bool usedStored = false;
  for (int n = 0;; ++n) {
    bool finite = true;
    const double res = residual(R, P, m, finite);
    if (n == 0) E = res;
    if (!finite) return failResidual(R, g, n > 0, true, NONFINITE_RES);
    if (!(res < OVERFLOW_RES)) return failResidual(R, g, n > 0, true, res);
    if (n >= R.maxIter) return E;
    if (res < R.tol) return E;
    // Stored factors that no longer contract the residual enough are replaced.
    if (n > 0 && usedStored && !(res <= R.contraction * prevRes)) R.luValid[g] = 0;
    prevRes = res;
    if (R.luValid[g]) {
      usedStored = true;
    } else {
      const bool panels = panelsOk && isa() == Isa::avx2;
      bool ok;
      if (panels) {
        wide::newtonCols(m, R.groupRun[g], R.sys.np, R.sys.ppT.v.data(), R.J.data(),
                         reinterpret_cast<const int*>(R.blocks[g].data()),
                         static_cast<int>(R.blocks[g].size()), LP);
        ok = wide::luCols(m, LP, piv);
      } else {
        R.buildA(g, L);
        ok = luAny(m, L, piv);
      }
      if (!ok) {
        ++R.failures;
        return E;
      }
      R.luValid[g] = 1;
      R.luInPanels[g] = panels ? 1 : 0;
      usedStored = false;
    }
    for (int k = 0; k < m; ++k) dv[k] = -r[k];
    if (R.luInPanels[g])
      wide::lusCols(m, LP, piv, dv);
    else
      lusAny(m, L, piv, dv);
    bool stepFinite = true;
    const double S = groupMax(dv, m, stepFinite);
    if (!stepFinite) {
      ++R.failures;
      R.luValid[g] = 0;
      return NONFINITE_RES;
    }
    const double scale = S > R.maxStep ? R.maxStep / S : 1.0;
    for (int k = 0; k < m; ++k) {
      vSave[k] = v[P[k]];
      v[P[k]] += scale * dv[k];
    }
    evalInSolve(R, g, res >= EXCURSION_RES);
    ++R.iters;
  }
}

}  // namespace

bool groupElim(int m, double* A, double* b) {
  const ElimFn solve = (m >= 0 && m <= 16) ? ELIM[m] : elim<0>;
  return solve(m, A, b);
}

bool groupElimGeneric(int m, double* A, double* b) { return elim<0>(m, A, b); }

void Runner::set(const Sys& s) {
  if (x.empty() || static_cast<int>(x.size()) != s.nx) x.assign(s.nx, 0.0);
  sys = s;
  if (denseCsr) {
    sys.csrP.fin(sys.csrP.cols, true);
    sys.csrPP.fin(sys.csrPP.cols, true);
    sys.csrX.fin(sys.csrX.cols, true);
    sys.csrY.fin(sys.csrY.cols, true);
  }
  const int nx = sys.nx;
  const int np = sys.np;
  const std::size_t npz = static_cast<std::size_t>(np);
  if (v.size() != npz) {
    v.assign(npz, 0.0);
    i.assign(npz, 0.0);
  }
  vx.assign(nx, 0.0);
  p.assign(npz, 0.0);
  if (J.size() != 16 * npz) J.assign(16 * npz, 0.0);
  A.assign(npz * npz, 0.0);
  dv.assign(npz, 0.0);
  vSave.assign(npz, 0.0);
  r.assign(npz, 0.0);
  q.assign(npz, 0.0);
  iSave.assign(npz, 0.0);
  vprev = v;

  const int nd = static_cast<int>(devs.size());
  auto idOf = [this](int k) { return k < static_cast<int>(groupOf.size()) ? groupOf[k] : 0; };
  int G = 0;
  for (int k = 0; k < nd; ++k) {
    const Dev& d = devs[k];
    assert(d.nports >= 1 && d.nports <= 4);
    assert(d.first >= 0 && d.first + d.nports <= np);
    assert(d.nacc >= 0 && d.nacc <= 8);
    assert(idOf(k) >= 0);
    (void)d;
    G = std::max(G, idOf(k) + 1);
  }
  groupDevs.assign(G + 1, std::vector<int>());
  groupPorts.assign(G + 1, std::vector<int>());
  for (int k = 0; k < nd; ++k) {
    const Dev& d = devs[k];
    const int targets[2] = {idOf(k), G};
    for (int g : targets) {
      groupDevs[g].push_back(k);
      for (int t = 0; t < d.nports; ++t) groupPorts[g].push_back(d.first + t);
    }
  }

  integrators.clear();
  for (int k = 0; k < nd; ++k) {
    if (!devs[k].integrates) continue;
    devs[k].halfT = 0.5 * sys.T;
    integrators.push_back(k);
  }

  z.assign(static_cast<std::size_t>(nx) + sys.nu + np, 0.0);
  ppi.assign(npz, 0.0);

  luStore.assign(G + 1, std::vector<double>());
  luPiv.assign(G + 1, std::vector<int>());
  luValid.assign(G + 1, 0);
  luPanels.assign(G + 1, std::vector<double>());
  luInPanels.assign(G + 1, 0);
  groupRun.assign(G + 1, -1);
  blocks.assign(G + 1, std::vector<Blk>());
  for (int g = 0; g <= G; ++g) {
    const std::size_t m = groupPorts[g].size();
    luStore[g].assign(m * m, 0.0);
    luPanels[g].assign(m * static_cast<std::size_t>(wide::colStride(static_cast<int>(m))), 0.0);
    if (m > 0) {
      bool run = true;
      for (std::size_t k = 0; k < m; ++k) run = run && groupPorts[g][k] == groupPorts[g][0] + static_cast<int>(k);
      if (run) groupRun[g] = groupPorts[g][0];
    }
    luPiv[g].assign(m, 0);
    for (int k : groupDevs[g]) blocks[g].push_back(Blk{devs[k].first, devs[k].nports});
  }

  for (const Mat& M : sys.gl) {
    assert(M.rows <= 16 && M.cols == M.rows);
    (void)M;
  }
}

void Runner::step(const double* u, double* y) {
  assert(!groupDevs.empty());
  const int nx = sys.nx;
  const int nu = sys.nu;
  const int np = sys.np;
  const int G = static_cast<int>(groupDevs.size()) - 1;

  if (reuseLarge) std::fill(luValid.begin(), luValid.end(), 0);

  double* zp = z.data();
  std::copy_n(x.data(), nx, zp);
  std::copy_n(u, nu, zp + nx);
  sys.csrP.apply(zp, p.data());

  for (int k = 0; k < np; ++k) {
    const double old = v[k];
    v[k] = 2.0 * old - vprev[k];
    vprev[k] = old;
  }
  evalAll(*this);
  iters = 0;

  bool done = false;
  for (int s = 0; s < sweeps && !done; ++s) {
    double w = 0;
    for (int g = 0; g < G; ++g) {
      const double e = solveGroup(g);
      if (e > w) w = e;
    }
    if (w < tol) {
      tries = s;
      done = true;
    }
  }

  if (!done) {
    rescue = rescueJoint;
    for (int j = 0; j < jointTries; ++j) {
      if (solveGroup(G) < tol) {
        rescue = false;
        tries = sweeps + j;
        done = true;
        break;
      }
    }
  }

  if (!done) {
    // Restart from the previous sample's solution with a line search and wider limits.
    rescue = false;
    for (int k = 0; k < np; ++k) v[k] = vprev[k];
    evalAll(*this);
    const std::int32_t savedIter = maxIter;
    const double savedStep = maxStep;
    rescue = true;
    maxIter = 60;
    maxStep = 10;
    int calls = 0;
    bool ok = false;
    while (calls < 4) {
      ++calls;
      if (solveGroup(G) < tol) {
        ok = true;
        break;
      }
    }
    rescue = false;
    maxIter = savedIter;
    maxStep = savedStep;
    tries = sweeps + jointTries + calls;
    if (!ok) ++failures;
  }

  for (int k : integrators) {
    Dev& d = devs[k];
    const double vn = v[d.first];
    const double B = (d.vprev + vn) * d.halfT;
    for (int a = 0; a < d.nacc; ++a) {
      const double lim = d.accLim[a];
      // min(lim, s) yields lim for a NaN sum, so a broken increment pins the accumulator at +lim.
      d.acc[a] = std::max(-lim, std::min(lim, d.acc[a] + B));
    }
    d.integral += B;
    d.vprev = vn;
  }

  std::copy_n(i.data(), np, zp + nx + nu);
  sys.csrX.apply(zp, vx.data());
  sys.csrY.apply(zp, y);

  const int nc = sys.nc;
  for (int k = 0; k < nc; ++k) x[k] = -(2.0 * sys.gc[k] * vx[k] + x[k]);

  const int ng = static_cast<int>(sys.gl.size());
  for (int g = 0; g < ng; ++g) {
    const Mat& M = sys.gl[g];
    const int o = sys.lOff[g];
    const int w = M.rows;
    double rows[16];
    for (int r0 = 0; r0 < w; ++r0) {
      const double* mr = M.v.data() + static_cast<std::size_t>(r0) * w;
      double s = 0;
      for (int c = 0; c < w; ++c) s += mr[c] * vx[o + c];
      rows[r0] = x[o + r0] + 2.0 * s;
    }
    for (int r0 = 0; r0 < w; ++r0) x[o + r0] = rows[r0];
  }
}

double Runner::solveGroup(int g) {
  const int m = static_cast<int>(groupPorts[g].size());
  if (maxIter <= 0 || m == 0) return 0;
  const bool reuse = !rescue && (reuseAlways || (reuseLarge && m >= reuseMinSize));
  return reuse ? solveReuse(*this, g) : solveInline(*this, g);
}

void Runner::evalGroup(int g) {
  const int* P = groupPorts[g].data();
  const int m = static_cast<int>(groupPorts[g].size());
  double* iS = iSave.data();
  const double* cur = i.data();
  for (int k = 0; k < m; ++k) iS[P[k]] = cur[P[k]];
  evalDevs(*this, groupDevs[g]);
  const int np = sys.np;
  const double* T = sys.ppT.v.data();
  // Changed ports are taken up to four at a time in one pass over q; each entry still gets
  // its terms added one after the other in port order, as a pass per port would add them.
  // Short columns gain nothing from four lanes.
  const bool avx2 = np >= 8 && isa() == Isa::avx2;
  double d4[4];
  const double* c4[4];
  int pend = 0;
  for (int k = 0; k < m; ++k) {
    const int a = P[k];
    const double d = cur[a] - iS[a];
    if (d == 0.0) continue;
    d4[pend] = d;
    c4[pend] = T + static_cast<std::size_t>(a) * np;
    if (++pend == 4) {
      if (avx2)
        wide::addColumns(4, q.data(), np, d4, c4);
      else
        addColumns<4>(q.data(), np, d4, c4);
      pend = 0;
    }
  }
  if (pend == 0) return;
  if (avx2) {
    wide::addColumns(pend, q.data(), np, d4, c4);
    return;
  }
  switch (pend) {
    case 1:
      addColumns<1>(q.data(), np, d4, c4);
      break;
    case 2:
      addColumns<2>(q.data(), np, d4, c4);
      break;
    default:
      addColumns<3>(q.data(), np, d4, c4);
      break;
  }
}

void Runner::buildA(int g, double* Am) const {
  const int* P = groupPorts[g].data();
  const int m = static_cast<int>(groupPorts[g].size());
  const int np = sys.np;
  const double* pp = sys.pp.v.data();
  const double* Jp = J.data();
  const Blk* bl = blocks[g].data();
  const int nb = static_cast<int>(blocks[g].size());
  const std::size_t sm = static_cast<std::size_t>(m);
  double* colBase = Am;
  // Block by block, the block's Jacobian held in locals over all rows; entry (k, t) is the
  // identity entry minus sum_s pp[P[k]][e + s] J[e + s][t], summed in s order.
  for (int b = 0; b < nb; ++b) {
    const int e = bl[b].first;
    const int c = bl[b].nports;
    const double* pe = pp + e;
    const double* Jb = Jp + static_cast<std::size_t>(e) * 16;
    switch (c) {
      case 1: {
        const double j00 = Jb[0];
        for (int k = 0; k < m; ++k) {
          const int d = P[k];
          const double* pr = pe + static_cast<std::size_t>(d) * np;
          colBase[k * sm] = (d == e ? 1.0 : 0.0) - pr[0] * j00;
        }
        break;
      }
      case 2: {
        const V2 j0 = load2(Jb), j1 = load2(Jb + 16);
        for (int k = 0; k < m; ++k) {
          const int d = P[k];
          const int dl = d - e;
          const double* pr = pe + static_cast<std::size_t>(d) * np;
          double* row = colBase + k * sm;
          const V2 p0 = {pr[0], pr[0]}, p1 = {pr[1], pr[1]};
          const V2 id = {dl == 0 ? 1.0 : 0.0, dl == 1 ? 1.0 : 0.0};
          store2(row, id - (p0 * j0 + p1 * j1));
        }
        break;
      }
      case 3: {
        const V2 j0 = load2(Jb), j1 = load2(Jb + 16), j2 = load2(Jb + 32);
        const double j02 = Jb[2], j12 = Jb[18], j22 = Jb[34];
        for (int k = 0; k < m; ++k) {
          const int d = P[k];
          const int dl = d - e;
          const double* pr = pe + static_cast<std::size_t>(d) * np;
          double* row = colBase + k * sm;
          const double p0 = pr[0], p1 = pr[1], p2 = pr[2];
          const V2 q0 = {p0, p0}, q1 = {p1, p1}, q2 = {p2, p2};
          const V2 id = {dl == 0 ? 1.0 : 0.0, dl == 1 ? 1.0 : 0.0};
          store2(row, id - (q0 * j0 + q1 * j1 + q2 * j2));
          row[2] = (dl == 2 ? 1.0 : 0.0) - (p0 * j02 + p1 * j12 + p2 * j22);
        }
        break;
      }
      default:
        for (int k = 0; k < m; ++k) {
          const int d = P[k];
          const int dl = d - e;
          const double* pr = pe + static_cast<std::size_t>(d) * np;
          double* row = colBase + k * sm;
          for (int t = 0; t < c; ++t) {
            double s = 0;
            for (int si = 0; si < c; ++si) s += pr[si] * Jb[si * 16 + t];
            row[t] = (dl == t ? 1.0 : 0.0) - s;
          }
        }
        break;
    }
    colBase += c;
  }
}

}  // namespace dk
