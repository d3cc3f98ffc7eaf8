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

// q += pp (i - iSave) over the m ports P whose currents changed. Changed ports are taken up
// to four at a time in one pass over q; each entry still gets its terms added one after the
// other in port order, as a pass per port would add them.
void addChanged(Runner& R, const int* P, int m) {
  const double* iS = R.iSave.data();
  const double* cur = R.i.data();
  double* q = R.q.data();
  const int np = R.sys.np;
  const double* T = R.sys.ppT.v.data();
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
        wide::addColumns(4, q, np, d4, c4);
      else
        addColumns<4>(q, np, d4, c4);
      pend = 0;
    }
  }
  if (pend == 0) return;
  if (avx2) {
    wide::addColumns(pend, q, np, d4, c4);
    return;
  }
  switch (pend) {
    case 1:
      addColumns<1>(q, np, d4, c4);
      break;
    case 2:
      addColumns<2>(q, np, d4, c4);
      break;
    default:
      addColumns<3>(q, np, d4, c4);
      break;
  }
}

// Runner::evalGroup on L runners side by side.
template <int L>
inline void evalGroupLanes(Runner* const* RR, int g) {
  for (int l = 0; l < L; ++l) {
    Runner& R = *RR[l];
    const int* P = R.groupPorts[g].data();
    const int m = static_cast<int>(R.groupPorts[g].size());
    for (int k = 0; k < m; ++k) R.iSave[P[k]] = R.i[P[k]];
  }
  for (int l = 0; l < L; ++l) evalDevs(*RR[l], RR[l]->groupDevs[g]);
  for (int l = 0; l < L; ++l)
    addChanged(*RR[l], RR[l]->groupPorts[g].data(), static_cast<int>(RR[l]->groupPorts[g].size()));
}

// Group evaluation inside a solve on the lanes marked in go. After a state whose residual was
// huge (or not finite), the incremental q update would cancel that huge term against itself
// and leave an error of its rounding, so q is then rebuilt from scratch instead.
template <int L>
inline void evalInSolveLanes(Runner* const* RR, int g, const bool* go, const bool* dirty) {
  if constexpr (L == 2) {
    if (go[0] && go[1]) {
      evalGroupLanes<2>(RR, g);
      for (int l = 0; l < 2; ++l)
        if (dirty[l]) rebuildQ(*RR[l]);
      return;
    }
  }
  for (int l = 0; l < L; ++l) {
    if (!go[l]) continue;
    evalGroupLanes<1>(RR + l, g);
    if (dirty[l]) rebuildQ(*RR[l]);
  }
}

inline void evalInSolve(Runner& R, int g, bool dirty) {
  Runner* self = &R;
  const bool go = true;
  evalInSolveLanes<1>(&self, g, &go, &dirty);
}

// The residual checks that open every Newton iteration of lane l; false when they end its
// solve, with its result in out.
inline bool openIteration(Runner& R, int g, int m, int n, bool reusePath, double& E,
                          double& res, double& out) {
  bool finite = true;
  res = residual(R, R.groupPorts[g].data(), m, finite);
  if (n == 0) E = res;
  if (!finite) {
    out = failResidual(R, g, n > 0, reusePath, NONFINITE_RES);
    return false;
  }
  if (!(res < OVERFLOW_RES)) {
    out = failResidual(R, g, n > 0, reusePath, res);
    return false;
  }
  if (n >= R.opt.maxIter || res < R.opt.tol) {
    out = E;
    return false;
  }
  return true;
}

// The step size of lane l from its Newton step dv; false, counted as a failure, when the
// step is not finite.
inline bool stepScale(Runner& R, int m, double& scale) {
  bool stepFinite = true;
  const double S = groupMax(R.dv.data(), m, stepFinite);
  if (!stepFinite) {
    ++R.failures;
    return false;
  }
  scale = S > R.opt.maxStep ? R.opt.maxStep / S : 1.0;
  return true;
}

// Damped Newton iterations with the inline elimination on group g of each of the L runners,
// lane l's result into out[l]. The lanes run phase by phase, each phase of one lane followed
// by the same phase of the next, each with its own control; every lane does exactly what its
// lone solve does.
template <int L>
void solveInlineLanes(Runner* const* RR, int g, double* out) {
  const int m = static_cast<int>(RR[0]->groupPorts[g].size());
  const ElimFn solve = m <= 16 ? ELIM[m] : elim<0>;
  double E[L] = {}, res[L] = {}, scale[L] = {};
  bool live[L], dirty[L] = {}, go[L];
  for (int l = 0; l < L; ++l) live[l] = true;
  for (int n = 0;; ++n) {
    bool any = false;
    for (int l = 0; l < L; ++l) {
      if (live[l]) live[l] = openIteration(*RR[l], g, m, n, false, E[l], res[l], out[l]);
      any |= live[l];
    }
    if (!any) return;
    for (int l = 0; l < L; ++l) {
      go[l] = false;
      if (!live[l]) continue;
      Runner& R = *RR[l];
      dirty[l] = res[l] >= EXCURSION_RES;
      R.buildA(g, R.A.data());
      for (int k = 0; k < m; ++k) R.dv[k] = -R.r[k];
      if (!solve(m, R.A.data(), R.dv.data())) {
        ++R.failures;
        out[l] = E[l];
        live[l] = false;
        continue;
      }
      if (!stepScale(R, m, scale[l])) {
        out[l] = NONFINITE_RES;
        live[l] = false;
        continue;
      }
      const int* P = R.groupPorts[g].data();
      double* v = R.v.data();
      for (int k = 0; k < m; ++k) R.vSave[k] = v[P[k]];
      if (!R.rescue) {
        for (int k = 0; k < m; ++k) v[P[k]] += scale[l] * R.dv[k];
        go[l] = true;
        continue;
      }
      // Backtracking: halve the step until the residual falls; the 1/32 trial stays regardless.
      double alpha = 1.0;
      for (int t = 0; t < 6; ++t) {
        for (int k = 0; k < m; ++k) v[P[k]] = R.vSave[k] + scale[l] * alpha * R.dv[k];
        evalInSolve(R, g, dirty[l]);
        bool trialFinite = true;
        const double trial = residual(R, P, m, trialFinite);
        dirty[l] = !trialFinite || trial >= EXCURSION_RES;
        if (trialFinite && trial < res[l]) break;
        alpha *= 0.5;
      }
    }
    evalInSolveLanes<L>(RR, g, go, dirty);
    for (int l = 0; l < L; ++l)
      if (live[l]) ++RR[l]->iters;
  }
}

// Damped Newton iterations on group g of each of the L runners with factors kept across
// iterations while they contract the residual, lane by lane as solveInlineLanes runs them.
// Where every lane takes the column-panel kernels, their factors and solves run side by side.
template <int L>
void solveReuseLanes(Runner* const* RR, int g, double* out) {
  const int m = static_cast<int>(RR[0]->groupPorts[g].size());
  double E[L] = {}, prevRes[L] = {}, res[L] = {}, scale[L] = {};
  bool usedStored[L], live[L], fresh[L], panels[L], dirty[L] = {};
  for (int l = 0; l < L; ++l) {
    usedStored[l] = false;
    live[l] = true;
    // Groups of two vectors of rows or more on consecutive ports take the column-panel
    // kernels; below that the scalar chains are as short and cost less.
    panels[l] = m >= 8 && m <= 16 && RR[l]->groupRun[g] >= 0 && isa() == Isa::avx2;
  }
  for (int n = 0;; ++n) {
    bool any = false;
    for (int l = 0; l < L; ++l) {
      fresh[l] = false;
      if (!live[l]) continue;
      Runner& R = *RR[l];
      live[l] = openIteration(R, g, m, n, true, E[l], res[l], out[l]);
      if (!live[l]) continue;
      any = true;
      // Stored factors that no longer contract the residual enough are replaced.
      if (n > 0 && usedStored[l] && !(res[l] <= R.opt.contraction * prevRes[l]))
        R.luValid[g] = 0;
      prevRes[l] = res[l];
      fresh[l] = !R.luValid[g];
      if (!fresh[l]) usedStored[l] = true;
    }
    if (!any) return;

    bool ok[L];
    bool paired = false;
    if constexpr (L == 2) {
      paired = fresh[0] && fresh[1] && panels[0] && panels[1];
      if (paired) {
        double* C[2];
        int* piv[2];
        for (int l = 0; l < 2; ++l) {
          Runner& R = *RR[l];
          C[l] = R.luPanels[g].data();
          piv[l] = R.luPiv[g].data();
          wide::newtonCols(m, R.groupRun[g], R.sys.np, R.sys.ppT.v.data(), R.J.data(),
                           reinterpret_cast<const int*>(R.blocks[g].data()),
                           static_cast<int>(R.blocks[g].size()), C[l]);
        }
        wide::luColsPair(m, C, piv, ok);
      }
    }
    for (int l = 0; l < L; ++l) {
      if (!fresh[l]) continue;
      Runner& R = *RR[l];
      if (!paired) {
        if (panels[l]) {
          wide::newtonCols(m, R.groupRun[g], R.sys.np, R.sys.ppT.v.data(), R.J.data(),
                           reinterpret_cast<const int*>(R.blocks[g].data()),
                           static_cast<int>(R.blocks[g].size()), R.luPanels[g].data());
          ok[l] = wide::luCols(m, R.luPanels[g].data(), R.luPiv[g].data());
        } else {
          R.buildA(g, R.luStore[g].data());
          ok[l] = luAny(m, R.luStore[g].data(), R.luPiv[g].data());
        }
      }
      if (!ok[l]) {
        ++R.failures;
        out[l] = E[l];
        live[l] = false;
        continue;
      }
      R.luValid[g] = 1;
      R.luInPanels[g] = panels[l] ? 1 : 0;
      usedStored[l] = false;
    }

    bool solvePaired = false;
    if constexpr (L == 2)
      solvePaired = live[0] && live[1] && RR[0]->luInPanels[g] && RR[1]->luInPanels[g];
    for (int l = 0; l < L; ++l) {
      if (!live[l]) continue;
      Runner& R = *RR[l];
      for (int k = 0; k < m; ++k) R.dv[k] = -R.r[k];
      if (solvePaired) continue;
      if (R.luInPanels[g])
        wide::lusCols(m, R.luPanels[g].data(), R.luPiv[g].data(), R.dv.data());
      else
        lusAny(m, R.luStore[g].data(), R.luPiv[g].data(), R.dv.data());
    }
    if (solvePaired) {
      const double* C[2] = {RR[0]->luPanels[g].data(), RR[1]->luPanels[g].data()};
      const int* piv[2] = {RR[0]->luPiv[g].data(), RR[1]->luPiv[g].data()};
      double* b[2] = {RR[0]->dv.data(), RR[1]->dv.data()};
      wide::lusColsPair(m, C, piv, b);
    }

    for (int l = 0; l < L; ++l) {
      if (!live[l]) continue;
      Runner& R = *RR[l];
      if (!stepScale(R, m, scale[l])) {
        R.luValid[g] = 0;
        out[l] = NONFINITE_RES;
        live[l] = false;
        continue;
      }
      const int* P = R.groupPorts[g].data();
      double* v = R.v.data();
      for (int k = 0; k < m; ++k) {
        R.vSave[k] = v[P[k]];
        v[P[k]] += scale[l] * R.dv[k];
      }
      dirty[l] = res[l] >= EXCURSION_RES;
    }
    evalInSolveLanes<L>(RR, g, live, dirty);
    for (int l = 0; l < L; ++l)
      if (live[l]) ++RR[l]->iters;
  }
}

// The group solve a runner takes for group g: none (false) when it has no ports or no
// iterations, else the reuse path (reuse true) or the inline one.
inline bool solveKind(const Runner& R, int g, bool& reuse) {
  const int m = static_cast<int>(R.groupPorts[g].size());
  if (R.opt.maxIter <= 0 || m == 0) return false;
  reuse = !R.rescue && (R.opt.reuseAlways || (R.opt.reuseLarge && m >= R.opt.reuseMinSize));
  return true;
}

// The start of a sample: stored factors dropped where they live one sample, p from the
// states and inputs, and the predictor's extrapolated port voltages.
void predict(Runner& R, const double* u) {
  assert(!R.groupDevs.empty());
  const int nx = R.sys.nx;
  const int np = R.sys.np;
  if (R.opt.reuseLarge) std::fill(R.luValid.begin(), R.luValid.end(), 0);
  double* zp = R.z.data();
  std::copy_n(R.x.data(), nx, zp);
  std::copy_n(u, R.sys.nu, zp + nx);
  R.sys.csrP.apply(zp, R.p.data());
  double* v = R.v.data();
  double* vprev = R.vprev.data();
  for (int k = 0; k < np; ++k) {
    const double old = v[k];
    v[k] = 2.0 * old - vprev[k];
    vprev[k] = old;
  }
}

// After the sweeps: joint attempts and the rescue restart for a sample they left unsolved.
void recover(Runner& R, bool done) {
  if (done) return;
  const int np = R.sys.np;
  const int G = static_cast<int>(R.groupDevs.size()) - 1;
  R.rescue = false;
  for (int j = 0; j < R.opt.jointTries; ++j) {
    if (R.solveGroup(G) < R.opt.tol) {
      R.tries = R.opt.sweeps + j;
      return;
    }
  }
  // Restart from the previous sample's solution with a line search and wider limits.
  for (int k = 0; k < np; ++k) R.v[k] = R.vprev[k];
  evalAll(R);
  const RunnerOptions asSet = R.opt;
  R.rescue = true;
  R.opt.maxIter = 60;
  R.opt.maxStep = 10;
  int calls = 0;
  bool ok = false;
  while (calls < 4) {
    ++calls;
    if (R.solveGroup(G) < R.opt.tol) {
      ok = true;
      break;
    }
  }
  R.rescue = false;
  R.opt = asSet;
  R.tries = R.opt.sweeps + R.opt.jointTries + calls;
  if (!ok) ++R.failures;
}

// The end of a sample: integration of the integrating devices, the outputs and the state update.
void finish(Runner& R, double* y) {
  const int nx = R.sys.nx;
  const int nu = R.sys.nu;
  const int np = R.sys.np;
  for (int k : R.integrators) {
    Dev& d = R.devs[k];
    const double vn = R.v[d.first];
    const double B = (d.vprev + vn) * d.halfT;
    for (int a = 0; a < d.nacc; ++a) {
      const double lim = d.accLim[a];
      // min(lim, s) yields lim for a NaN sum, so a broken increment pins the accumulator at +lim.
      d.acc[a] = std::max(-lim, std::min(lim, d.acc[a] + B));
    }
    d.integral += B;
    d.vprev = vn;
  }

  double* zp = R.z.data();
  std::copy_n(R.i.data(), np, zp + nx + nu);
  R.sys.csrX.apply(zp, R.vx.data());
  R.sys.csrY.apply(zp, y);

  double* x = R.x.data();
  const double* vx = R.vx.data();
  const int nc = R.sys.nc;
  for (int k = 0; k < nc; ++k) x[k] = -(2.0 * R.sys.gc[k] * vx[k] + x[k]);

  const int ng = static_cast<int>(R.sys.gl.size());
  for (int g = 0; g < ng; ++g) {
    const Mat& M = R.sys.gl[g];
    const int o = R.sys.lOff[g];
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

// Whether two runners take the same path through a sample in everything but their data, so
// that stepping them side by side can keep each one's bits.
bool pairable(const Runner& a, const Runner& b) {
  if (&a == &b || a.groupDevs.empty() || a.groupFn == nullptr) return false;
  if (a.groupFn != b.groupFn || a.devFn != b.devFn) return false;
  if (a.rescue || b.rescue || a.opt != b.opt) return false;
  if (a.sys.np != b.sys.np || a.sys.nx != b.sys.nx || a.sys.nu != b.sys.nu) return false;
  return a.groupPorts == b.groupPorts && a.groupDevs == b.groupDevs && a.groupRun == b.groupRun;
}

// Both runners' solves of group g side by side, results into e.
void solveGroupPair(Runner& a, Runner& b, int g, double* e) {
  Runner* RR[2] = {&a, &b};
  bool reuse = false;
  if (!solveKind(a, g, reuse)) {
    e[0] = e[1] = 0;
    return;
  }
  if (reuse)
    solveReuseLanes<2>(RR, g, e);
  else
    solveInlineLanes<2>(RR, g, e);
}

}  // namespace

bool RunnerOptions::operator==(const RunnerOptions& o) const {
  return maxIter == o.maxIter && jointTries == o.jointTries && sweeps == o.sweeps &&
         tol == o.tol && maxStep == o.maxStep && reuseLarge == o.reuseLarge &&
         reuseMinSize == o.reuseMinSize && reuseAlways == o.reuseAlways &&
         contraction == o.contraction;
}

bool groupElim(int m, double* A, double* b) {
  const ElimFn solve = (m >= 0 && m <= 16) ? ELIM[m] : elim<0>;
  return solve(m, A, b);
}

bool groupElimGeneric(int m, double* A, double* b) { return elim<0>(m, A, b); }

void Runner::set(const Sys& s) {
  if (x.empty() || static_cast<int>(x.size()) != s.nx) x.assign(s.nx, 0.0);
  sys = s;
  // The four operators the sample step applies may keep dense copies.
  sys.csrP.fin(sys.csrP.cols, true);
  sys.csrPP.fin(sys.csrPP.cols, true);
  sys.csrX.fin(sys.csrX.cols, true);
  sys.csrY.fin(sys.csrY.cols, true);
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
  predict(*this, u);
  evalAll(*this);
  iters = 0;
  const int G = static_cast<int>(groupDevs.size()) - 1;
  bool done = false;
  for (int s = 0; s < opt.sweeps && !done; ++s) {
    double w = 0;
    for (int g = 0; g < G; ++g) {
      const double e = solveGroup(g);
      if (e > w) w = e;
    }
    if (w < opt.tol) {
      tries = s;
      done = true;
    }
  }
  recover(*this, done);
  finish(*this, y);
}

void stepPair(Runner& a, const double* ua, double* ya, Runner& b, const double* ub, double* yb) {
  if (!pairable(a, b)) {
    a.step(ua, ya);
    b.step(ub, yb);
    return;
  }
  Runner* RR[2] = {&a, &b};
  predict(a, ua);
  predict(b, ub);
  const int G = static_cast<int>(a.groupDevs.size()) - 1;
  evalDevs(a, a.groupDevs[G]);
  evalDevs(b, b.groupDevs[G]);
  rebuildQ(a);
  rebuildQ(b);
  a.iters = 0;
  b.iters = 0;
  // Each runner sweeps until its own groups are solved; once one is, the other goes on alone.
  bool done[2] = {false, false};
  for (int s = 0; s < a.opt.sweeps && !(done[0] && done[1]); ++s) {
    double w[2] = {0, 0};
    for (int g = 0; g < G; ++g) {
      double e[2] = {0, 0};
      if (!done[0] && !done[1]) {
        solveGroupPair(a, b, g, e);
      } else {
        const int l = done[0] ? 1 : 0;
        e[l] = RR[l]->solveGroup(g);
      }
      for (int l = 0; l < 2; ++l)
        if (e[l] > w[l]) w[l] = e[l];
    }
    for (int l = 0; l < 2; ++l) {
      if (done[l] || !(w[l] < RR[l]->opt.tol)) continue;
      RR[l]->tries = s;
      done[l] = true;
    }
  }
  recover(a, done[0]);
  finish(a, ya);
  recover(b, done[1]);
  finish(b, yb);
}

double Runner::solveGroup(int g) {
  bool reuse = false;
  if (!solveKind(*this, g, reuse)) return 0;
  Runner* self = this;
  double e = 0;
  if (reuse)
    solveReuseLanes<1>(&self, g, &e);
  else
    solveInlineLanes<1>(&self, g, &e);
  return e;
}

void Runner::evalGroup(int g) {
  Runner* self = this;
  evalGroupLanes<1>(&self, g);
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
