// Nonlinear preamp solver: compiles the five sections, finds the DC operating point (with a
// homotopy over the valve laws) and solves the sections in order, sample by sample.
#include "amp/preamp/amp.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "amp/preamp/elim.h"
#include "amp/preamp/products.h"
#include "amp/preamp/sections.h"
#include "circuit/dispatch.h"
#include "circuit/valve.h"

// The vector helpers below are always inlined, so no vector crosses a call in either build.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkt {

namespace {

// Starting guesses of the unknown currents per section: plate currents first, grids at 0.
// clang-format off
const double START_I[5][5] = {
  {0,      0,      0, 0,      0},
  {6e-4,   0,      0, 0,      0},
  {6e-4,   0,      0, 0,      0},
  {2.5e-4, 0,      0, 0,      0},
  {1.1e-3, 1.5e-3, 0, 1.1e-3, 0},
};
// clang-format on
const double START_VK[4] = {1.6, 1.7, 2.5, 0.9};

// Most input columns of any section (section 4 has 24).
constexpr int MAX_COLS = 64;

int safeTube(int index) { return static_cast<unsigned>(index) < 5u ? index : 0; }

// Largest magnitude; a non-finite entry makes the result infinite.
double maxAbs(const double* x, int n) {
  double m = 0;
  for (int k = 0; k < n; ++k) {
    const double a = std::fabs(x[k]);
    if (!std::isfinite(a)) return HUGE_VAL;
    if (a > m) m = a;
  }
  return m;
}

bool allFinite(const double* x, int n) {
  for (int k = 0; k < n; ++k)
    if (!std::isfinite(x[k])) return false;
  return true;
}

// Four doubles in the lanes of one vector: one AVX2 register, or two SSE2 registers in the
// baseline build of the same source. Lanes are rows; each lane runs the scalar sum.
typedef double V4 __attribute__((vector_size(32)));
typedef double V4u __attribute__((vector_size(32), aligned(8)));

__attribute__((always_inline)) inline V4 load4(const double* p) {
  return *reinterpret_cast<const V4u*>(p);
}
__attribute__((always_inline)) inline void store4(double* p, V4 v) {
  *reinterpret_cast<V4u*>(p) = v;
}

// out[r] = base[r] (or 0) + M[r][c0] x[0] + ... + M[r][c0+COLS-1] x[COLS-1], summed in that order,
// from the column-major copy MT (ld = padded(ROWS)); base and out hold padded(ROWS) entries.
template <int ROWS, int COLS>
__attribute__((always_inline)) inline void prodFixed(const double* MT, int c0, const double* x,
                                                     const double* base, double* out) {
  constexpr int NV = (ROWS + 3) / 4;
  constexpr int LD = NV * 4;
  V4 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = base != nullptr ? load4(base + 4 * v) : V4{0, 0, 0, 0};
  const double* col = MT + size_t(c0) * LD;
#pragma GCC unroll 32
  for (int c = 0; c < COLS; ++c) {
    const V4 xc = {x[c], x[c], x[c], x[c]};
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + load4(col + c * LD + 4 * v) * xc;
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) store4(out + 4 * v, acc[v]);
}

// v = vBase + probeUnk * i; NP > 0 fixes the probe count of a section at compile time, and
// then base holds vBase padded to whole vectors.
template <int NU, int NP>
__attribute__((always_inline)) inline void probesFromUnknowns(Sec& s, const double* base) {
  if (NP > 0) {
    constexpr int LD = (NP + 3) / 4 * 4;
    alignas(32) double out[LD];
    prodFixed<NP, NU>(s.probeUnkT.data(), 0, s.i.data(), base, out);
    for (int p = 0; p < NP; ++p) s.v[p] = out[p];
    return;
  }
  const double* pu = s.probeUnk.data();
  const double* i = s.i.data();
  const int nP = NP > 0 ? NP : s.nProbes;
  for (int p = 0; p < nP; ++p) {
    double sum = s.vBase[p];
    for (int j = 0; j < NU; ++j) sum += pu[p * NU + j] * i[j];
    s.v[p] = sum;
  }
}

// Grid current and slope of a bottle's record, scaled, into g[0], g[1].
__attribute__((always_inline)) inline void gridLaw(const Tube* t, double vgk, double* g) {
  double ig, dig;
  b15::gridD(vgk, ig, dig);
  const double scale = effectiveGridScale(*t);
  g[0] = ig * scale;
  g[1] = dig * scale;
}

// Entry (r, c) of the identity; every Jacobian entry is this minus its one device term,
// written at once rather than as a store of the identity followed by a subtraction.
constexpr double delta(int r, int c) { return r == c ? 1.0 : 0.0; }

// One entry (T = double) or four consecutive entries (T = V4) of a row, each lane its own sum.
template <class T>
__attribute__((always_inline)) inline T laneLoad(const double* p) {
  if constexpr (sizeof(T) == sizeof(double))
    return *p;
  else
    return load4(p);
}
template <class T>
__attribute__((always_inline)) inline T laneDelta(int r, int c) {
  if constexpr (sizeof(T) == sizeof(double))
    return delta(r, c);
  else
    return V4{delta(r, c), delta(r, c + 1), delta(r, c + 2), delta(r, c + 3)};
}
__attribute__((always_inline)) inline void laneStore(double* p, double x) { *p = x; }
__attribute__((always_inline)) inline void laneStore(double* p, V4 x) { store4(p, x); }

// Section 0: the V101A grid current against its cathode from section 1.
__attribute__((always_inline)) inline void residual0(Amp& amp, Sec& s) {
  const double* v = s.v.data();
  const double* pu = s.probeUnk.data();
  double gv[2];
  gridLaw(amp.tubes[0], v[0] - amp.vk[0], gv);
  s.F[0] = s.i[0] - gv[0];
  s.J[0] = delta(0, 0) - gv[1] * pu[0];
  amp.gv[0] = gv[0];
  amp.gv[1] = gv[1];
}

// Sections 1..3: the own triode's plate (grid voltage from the previous section) and the grid
// of the next triode (against its cathode as last solved in the next section). The laws are
// evaluated into locals first, so that they overlap, and the scratch gets the last results.
__attribute__((always_inline)) inline void residualMid(Amp& amp, Sec& s, double vg) {
  constexpr int NU = 2;
  const int k = s.index;
  const double* __restrict v = s.v.data();
  const double* __restrict pu = s.probeUnk.data();
  double* __restrict J = s.J.data();
  double tv[3], gv[2];
  (k == 3 ? amp.tubes[1] : amp.tubes[0])->tube(vg - v[1], v[0] - v[1], tv);
  gridLaw(k == 1 ? amp.tubes[0] : amp.tubes[1], v[2] - amp.vk[k], gv);
  const double gm = tv[1], gp = tv[2];
  s.F[0] = s.i[0] - tv[0];
  for (int c = 0; c < NU; ++c) J[c] = delta(0, c) - (gp * pu[c] + (-gm - gp) * pu[NU + c]);
  s.F[1] = s.i[1] - gv[0];
  for (int c = 0; c < NU; ++c) J[NU + c] = delta(1, c) - gv[1] * pu[2 * NU + c];
  for (int q = 0; q < 3; ++q) amp.tv[q] = tv[q];
  amp.gv[0] = gv[0];
  amp.gv[1] = gv[1];
}

// Section 4: V102B plate, V103A cathode follower (plate on the rail) and V103B: five laws into
// locals, then the residual and the rows of J. With ROWS, columns 1..4 of each row are written
// as one vector, the way gaussFixed<5> reads them back: a vector read of four scalar stores
// cannot be forwarded from them and would wait for them to reach the cache.
template <bool ROWS>
__attribute__((always_inline)) inline void residual4(Amp& amp, Sec& s, double vg) {
  constexpr int NU = 5;
  const double* __restrict v = s.v.data();
  const double* __restrict pu = s.probeUnk.data();
  double* __restrict J = s.J.data();
  double* __restrict F = s.F.data();
  const double* __restrict i = s.i.data();
  double t0[3], t1[3], t3[3], g2[2], g4[2];
  amp.tubes[1]->tube(vg - v[1], v[0] - v[1], t0);
  amp.tubes[2]->tube(v[0] - v[2], amp.rails[3] - v[2], t1);
  gridLaw(amp.tubes[2], v[0] - v[2], g2);
  amp.tubes[2]->tube(v[3] - v[5], v[4] - v[5], t3);
  gridLaw(amp.tubes[2], v[3] - v[5], g4);
  F[0] = i[0] - t0[0];
  F[1] = i[1] - t1[0];
  F[2] = i[2] - g2[0];
  F[3] = i[3] - t3[0];
  F[4] = i[4] - g4[0];
  // Column c0 (T = double) or columns c0..c0+3 (T = V4) of every row.
  auto rows = [&](auto zero, int c0) __attribute__((always_inline)) {
    typedef decltype(zero) T;
    const T Q0 = laneLoad<T>(pu + c0), Q1 = laneLoad<T>(pu + NU + c0),
            Q2 = laneLoad<T>(pu + 2 * NU + c0), Q3 = laneLoad<T>(pu + 3 * NU + c0),
            Q4 = laneLoad<T>(pu + 4 * NU + c0), Q5 = laneLoad<T>(pu + 5 * NU + c0);
    {
      const double gm = t0[1], gp = t0[2];
      laneStore(J + c0, laneDelta<T>(0, c0) - (gp * Q0 + (-gm - gp) * Q1));
    }
    {
      const double gm = t1[1], gp = t1[2];
      laneStore(J + NU + c0, laneDelta<T>(1, c0) - (gm * Q0 + (-gm - gp) * Q2));
    }
    laneStore(J + 2 * NU + c0, laneDelta<T>(2, c0) - g2[1] * (Q0 - Q2));
    {
      const double gm = t3[1], gp = t3[2];
      laneStore(J + 3 * NU + c0, laneDelta<T>(3, c0) - (gp * Q4 + gm * Q3 + (-gm - gp) * Q5));
    }
    laneStore(J + 4 * NU + c0, laneDelta<T>(4, c0) - g4[1] * (Q3 - Q5));
  };
  if (ROWS) {
    rows(0.0, 0);
    rows(V4{}, 1);
  } else {
    for (int c = 0; c < NU; ++c) rows(0.0, c);
  }
  for (int q = 0; q < 3; ++q) amp.tv[q] = t3[q];
  amp.gv[0] = g4[0];
  amp.gv[1] = g4[1];
}

// The residual of a section with NU unknowns: section 0, 1..3 or 4; ROWS for gaussFixed.
template <int NU, bool ROWS>
__attribute__((always_inline)) inline void residualOf(Amp& amp, Sec& s, double vg) {
  if (NU == 1)
    residual0(amp, s);
  else if (NU == 2)
    residualMid(amp, s, vg);
  else
    residual4<ROWS>(amp, s, vg);
}

// The damped Newton of Amp::solve for one section with NU unknowns and, when NP > 0, NP probes,
// held as the state of one lane and advanced phase by phase: run() takes a lane through alone,
// newtonPair() takes two lanes (two channels' sections) through together, each lane performing
// the same operations in the same order, so that either way its bits are the same.
// base (NP > 0 only, or null) is s.vBase padded to whole vectors, as stored by a vector product:
// read back as vectors, it is forwarded from those stores, where a vector read of the scalar
// entries of s.vBase would wait for them to reach the cache.
template <int NU, int NP>
struct Lane {
  static constexpr int LD = NP > 0 ? (NP + 3) / 4 * 4 : 1;
  Amp& amp;
  Sec& s;
  const double vg;
  const int maxIter;
  alignas(32) double baseL[LD] = {};
  const double* base;
  double f0 = 0;
  double fm = 0;
  double lambda = 1;
  int it = 1;
  int trial = 0;
  bool done = false;
  bool searching = false;
  bool ok = true;

  __attribute__((always_inline)) Lane(Amp& a, Sec& sec, double vgIn, int maxIt, const double* vb)
      : amp(a), s(sec), vg(vgIn), maxIter(maxIt), base(vb != nullptr ? vb : baseL) {
    if (NP > 0 && vb == nullptr)
      for (int p = 0; p < NP; ++p) baseL[p] = s.vBase[p];
  }
  Lane(const Lane&) = delete;

  __attribute__((always_inline)) void eval() {
    probesFromUnknowns<NU, NP>(s, base);
    residualOf<NU, (NP > 0)>(amp, s, vg);
  }
  __attribute__((always_inline)) bool bad(double f) const {
    return !std::isfinite(f) || !allFinite(s.v.data(), NP > 0 ? NP : s.nProbes);
  }
  __attribute__((always_inline)) void finish(bool good) {
    done = true;
    searching = false;
    ok = good;
  }
  // Back to the last finite estimate, with v, F and J consistent with it.
  __attribute__((noinline, cold)) void fail() {
    for (int j = 0; j < NU; ++j) s.i[j] = amp.iOld[j];
    eval();
    ++amp.solveFails;
    finish(false);
  }
  __attribute__((always_inline)) void start() {
    eval();
    f0 = maxAbs(s.F.data(), NU);
    if (bad(f0)) {
      ++amp.solveFails;
      finish(false);
    } else if (it > maxIter) {
      finish(true);
    }
  }
  // The Newton step of iteration `it` and its damping; the line search follows.
  __attribute__((always_inline)) void stepStart() {
    double* i = s.i.data();
    double* dx = amp.dx;
    for (int j = 0; j < NU; ++j) dx[j] = -s.F[j];
    // The preamp's own sections (NP > 0) take the unrolled elimination, the rest the loop.
    if (NP > 0)
      gaussFixed<NU>(s.J.data(), dx);
    else
      gaussPlain<NU>(s.J.data(), dx);
    ++amp.newtonSteps;
    for (int j = 0; j < NU; ++j) amp.iOld[j] = i[j];
    double m = 0;
    for (int j = 0; j < NU; ++j) {
      if (!std::isfinite(dx[j])) return fail();
      const double d = std::fabs(dx[j]);
      if (d > m) m = d;
    }
    if (m < 1e-15) return finish(true);
    // No unknown current moves by more than 5 mA in one step.
    lambda = 1;
    for (int j = 0; j < NU; ++j)
      if (lambda * std::fabs(dx[j]) > 0.005) lambda = 0.005 / std::fabs(dx[j]);
    fm = 0;
    trial = 0;
    searching = true;
  }
  // One trial of the line search: the step is halved until the residual falls, 12 trials.
  __attribute__((always_inline)) void trialStep() {
    for (int j = 0; j < NU; ++j) s.i[j] = amp.iOld[j] + lambda * amp.dx[j];
    eval();
    fm = maxAbs(s.F.data(), NU);
    if (bad(fm)) return fail();
    if (fm < f0 || fm == 0) {
      searching = false;
      return;
    }
    lambda *= 0.5;
    if (++trial == 12) searching = false;
  }
  __attribute__((always_inline)) void stepEnd() {
    if (fm < amp.tol) return finish(true);
    f0 = fm;
    if (++it > maxIter) finish(true);
  }
  __attribute__((always_inline)) bool run() {
    start();
    while (!done) {
      stepStart();
      while (searching) trialStep();
      if (!done) stepEnd();
    }
    return ok;
  }
};

// Two lanes in lockstep: each phase of one lane's iteration directly followed by the same phase
// of the other's, so that their independent chains overlap; a finished lane waits.
template <int NU, int NP>
__attribute__((always_inline)) inline void newtonPair(Lane<NU, NP>& a, Lane<NU, NP>& b) {
  a.start();
  b.start();
  while (!a.done || !b.done) {
    if (!a.done) a.stepStart();
    if (!b.done) b.stepStart();
    while (a.searching || b.searching) {
      if (a.searching) a.trialStep();
      if (b.searching) b.trialStep();
    }
    if (!a.done) a.stepEnd();
    if (!b.done) b.stepEnd();
  }
}

template <int NU, int NP>
__attribute__((always_inline)) inline bool newtonBody(Amp& amp, Sec& s, double vg, int maxIter,
                                                      const double* vb = nullptr) {
  Lane<NU, NP> lane(amp, s, vg, maxIter, vb);
  return lane.run();
}

// The Newton of a section compiled twice: for baseline x86-64 and for AVX2, the same source and
// the same operations in the same order, so both give the same bits.
template <int NU, int NP>
bool newton(Amp& amp, Sec& s, double vg, int maxIter) {
  return newtonBody<NU, NP>(amp, s, vg, maxIter);
}
template <int NU, int NP>
__attribute__((target("avx2"))) bool newtonAvx(Amp& amp, Sec& s, double vg, int maxIter) {
  return newtonBody<NU, NP>(amp, s, vg, maxIter);
}

template <int NU, int NP>
bool newtonOn(Amp& amp, Sec& s, double vg, int maxIter) {
  return dk::isa() == dk::Isa::avx2 ? newtonAvx<NU, NP>(amp, s, vg, maxIter)
                                    : newton<NU, NP>(amp, s, vg, maxIter);
}

// What a solved section hands to the next one: the grid current and voltage of the next triode
// (none after the last section), and the cathode voltage of its own triode.
inline void handOver(const Sec& s, int k, double& a, double& vg, double* vk) {
  if (k == 0) {
    a = s.i[0];
    vg = s.v[0];
  } else {
    vk[k - 1] = s.v[1];
    if (k < 4) {
      a = s.i[1];
      vg = s.v[2];
    }
  }
}

// The sizes of the preamp's own five sections (either input jack): states, sources, ports,
// probes, unknowns. A sample over sections of exactly these sizes runs fully unrolled.
struct Shape {
  int ns, nsrc, nport, np, nu;
};
constexpr Shape SHAPES[5] = {{1, 1, 1, 1, 1}, {4, 1, 3, 3, 2}, {5, 2, 3, 3, 2}, {3, 1, 3, 3, 2},
                             {17, 1, 6, 7, 5}};

bool standardShapes(const std::vector<Sec>& x) {
  if (x.size() != 5) return false;
  for (int k = 0; k < 5; ++k) {
    const Sec& s = x[k];
    const Shape& h = SHAPES[k];
    if (s.nStates != h.ns || s.nSources != h.nsrc || s.nPorts != h.nport ||
        s.nProbes != h.np || s.nUnknown != h.nu || s.index != k ||
        s.knownPort != (k == 0 ? -1 : h.nu))
      return false;
  }
  return true;
}

constexpr int padTo4(int n) { return (n + 3) / 4 * 4; }

// The history and source terms of section K's probe and capacitor sums (see subSample).
template <int K>
__attribute__((always_inline)) inline void partialsFixed(const Sec& s, const AmpState& st,
                                                         const double* src, double* vPart,
                                                         double* cPart) {
  constexpr Shape S = SHAPES[K];
  constexpr int NIN = S.ns + S.nsrc;
  double x[NIN];
  for (int q = 0; q < S.ns; ++q) x[q] = st.hist[q];
  for (int q = 0; q < S.nsrc; ++q) x[S.ns + q] = src[q];
  prodFixed<S.np, NIN>(s.probeVT.data(), 0, x, nullptr, vPart);
  prodFixed<S.ns, NIN>(s.capVT.data(), 0, x, nullptr, cPart);
}

// Section K before its solve: the predicted unknowns and vBase, the probe partial sums closed
// with the known port's term (into vb, padded to whole vectors); returns where vBase stands.
template <int K>
__attribute__((always_inline)) inline const double* openFixed(Amp& amp, const double* vPart,
                                                              double a, double* vb) {
  constexpr Shape S = SHAPES[K];
  constexpr int NIN = S.ns + S.nsrc;
  Sec& s = amp.audio[K];
  if (s.iPrev.empty()) s.iPrev.assign(s.i.begin(), s.i.end());
  for (int j = 0; j < S.nu; ++j) {
    const double t = s.i[j];
    s.i[j] = 2 * t - s.iPrev[j];
    s.iPrev[j] = t;
  }
  ++amp.solves;
  const double* base = vPart;
  if (K > 0) {
    prodFixed<S.np, 1>(s.probeVT.data(), NIN + S.nu, &a, vPart, vb);
    base = vb;
  }
  for (int p = 0; p < S.np; ++p) s.vBase[p] = base[p];
  return base;
}

// Section K after its solve: the port currents, the capacitor sums closed with the port terms,
// the new history, and what the next section takes over.
template <int K>
__attribute__((always_inline)) inline void closeFixed(Amp& amp, const double* cPart, double& a,
                                                      double& vg) {
  constexpr Shape S = SHAPES[K];
  constexpr int NIN = S.ns + S.nsrc;
  Sec& s = amp.audio[K];
  AmpState& st = amp.states[K];
  for (int j = 0; j < S.nu; ++j) s.portI[j] = s.i[j];
  if (K > 0) s.portI[S.nu] = a;
  alignas(32) double vc[padTo4(S.ns)];
  prodFixed<S.ns, S.nport>(s.capVT.data(), NIN, s.portI.data(), cPart, vc);
  for (int c = 0; c < S.ns; ++c) {
    st.vcap[c] = vc[c];
    st.hist[c] = s.twoG[c] * vc[c] - st.hist[c];
  }
  handOver(s, K, a, vg, amp.vk);
}

// The history and source terms of all five sections' sums for input u.
struct Partials {
  alignas(32) double vP0[4], vP1[4], vP2[4], vP3[4], vP4[8];
  alignas(32) double cP0[4], cP1[4], cP2[8], cP3[4], cP4[20];
};

__attribute__((always_inline)) inline void partialsAll(const Amp& amp, double u, Partials& q) {
  const double in = amp.inputLow ? 0.0 : u;
  const double low = amp.inputLow ? u : 0.0;
  const double s0[1] = {in}, s1[1] = {amp.rails[0]}, s2[2] = {amp.rails[1], low},
               s3[1] = {amp.rails[2]}, s4[1] = {amp.rails[3]};
  partialsFixed<0>(amp.audio[0], amp.states[0], s0, q.vP0, q.cP0);
  partialsFixed<1>(amp.audio[1], amp.states[1], s1, q.vP1, q.cP1);
  partialsFixed<2>(amp.audio[2], amp.states[2], s2, q.vP2, q.cP2);
  partialsFixed<3>(amp.audio[3], amp.states[3], s3, q.vP3, q.cP3);
  partialsFixed<4>(amp.audio[4], amp.states[4], s4, q.vP4, q.cP4);
}

// Section K's solve and state update, closing the partial sums with the port terms.
template <int K>
__attribute__((always_inline)) inline void finishFixed(Amp& amp, const double* vPart,
                                                       const double* cPart, double& a,
                                                       double& vg) {
  constexpr Shape S = SHAPES[K];
  alignas(32) double vb[padTo4(S.np)];
  const double* base = openFixed<K>(amp, vPart, a, vb);
  newtonBody<S.nu, S.np>(amp, amp.audio[K], vg, 60, base);
  closeFixed<K>(amp, cPart, a, vg);
}

// Section K of two channels' preamps: the same steps as finishFixed for each, the two Newtons
// in lockstep.
template <int K>
__attribute__((always_inline)) inline void finishPair(Amp& A, const double* vPA, const double* cPA,
                                                      double& aA, double& vgA, Amp& B,
                                                      const double* vPB, const double* cPB,
                                                      double& aB, double& vgB) {
  constexpr Shape S = SHAPES[K];
  alignas(32) double vbA[padTo4(S.np)];
  alignas(32) double vbB[padTo4(S.np)];
  const double* baseA = openFixed<K>(A, vPA, aA, vbA);
  const double* baseB = openFixed<K>(B, vPB, aB, vbB);
  Lane<S.nu, S.np> la(A, A.audio[K], vgA, 60, baseA);
  Lane<S.nu, S.np> lb(B, B.audio[K], vgB, 60, baseB);
  newtonPair(la, lb);
  closeFixed<K>(A, cPA, aA, vgA);
  closeFixed<K>(B, cPB, aB, vgB);
}

__attribute__((always_inline)) inline void sampleFixed(Amp& amp, double u) {
  Partials q;
  partialsAll(amp, u, q);
  double a = 0, vg = 0;
  finishFixed<0>(amp, q.vP0, q.cP0, a, vg);
  finishFixed<1>(amp, q.vP1, q.cP1, a, vg);
  finishFixed<2>(amp, q.vP2, q.cP2, a, vg);
  finishFixed<3>(amp, q.vP3, q.cP3, a, vg);
  finishFixed<4>(amp, q.vP4, q.cP4, a, vg);
}

__attribute__((always_inline)) inline void samplePair(Amp& A, double uA, Amp& B, double uB) {
  Partials qa, qb;
  partialsAll(A, uA, qa);
  partialsAll(B, uB, qb);
  double aA = 0, vgA = 0, aB = 0, vgB = 0;
  finishPair<0>(A, qa.vP0, qa.cP0, aA, vgA, B, qb.vP0, qb.cP0, aB, vgB);
  finishPair<1>(A, qa.vP1, qa.cP1, aA, vgA, B, qb.vP1, qb.cP1, aB, vgB);
  finishPair<2>(A, qa.vP2, qa.cP2, aA, vgA, B, qb.vP2, qb.cP2, aB, vgB);
  finishPair<3>(A, qa.vP3, qa.cP3, aA, vgA, B, qb.vP3, qb.cP3, aB, vgB);
  finishPair<4>(A, qa.vP4, qa.cP4, aA, vgA, B, qb.vP4, qb.cP4, aB, vgB);
}

// The unrolled sample, built for baseline x86-64 and for AVX2 from the same source.
void sampleFixedBase(Amp& amp, double u) { sampleFixed(amp, u); }
__attribute__((target("avx2"))) void sampleFixedAvx(Amp& amp, double u) { sampleFixed(amp, u); }
void samplePairBase(Amp& A, double uA, Amp& B, double uB) { samplePair(A, uA, B, uB); }
__attribute__((target("avx2"))) void samplePairAvx(Amp& A, double uA, Amp& B, double uB) {
  samplePair(A, uA, B, uB);
}

// Moves every member; the borrowed reverb and power-amp pointers are left null in the target.
template <class Src, class Fwd>
void assignAll(Amp& d, Src& s, Fwd fwd) {
  d.os = s.os;
  d.fs = s.fs;
  for (int b = 0; b < 3; ++b) d.tubes[b] = s.tubes[b];
  d.inputLow = s.inputLow;
  d.audio = fwd(s.audio);
  d.dc = fwd(s.dc);
  d.states = fwd(s.states);
  for (int k = 0; k < 4; ++k) d.vk[k] = s.vk[k];
  for (int k = 0; k < 5; ++k) {
    d.vgkRest[k] = s.vgkRest[k];
    d.vgkPeak[k] = s.vgkPeak[k];
    d.vgkNow[k] = s.vgkNow[k];
  }
  d.outRest = s.outRest;
  for (int k = 0; k < 3; ++k) d.tv[k] = s.tv[k];
  for (int k = 0; k < 2; ++k) d.gv[k] = s.gv[k];
  for (int k = 0; k < 8; ++k) {
    d.iOld[k] = s.iOld[k];
    d.dx[k] = s.dx[k];
  }
  d.tol = s.tol;
  d.firTaps = fwd(s.firTaps);
  d.firPoly = fwd(s.firPoly);
  d.firLen = s.firLen;
  d.upHistory = fwd(s.upHistory);
  d.downHistory = fwd(s.downHistory);
  d.upPos = s.upPos;
  d.downPos = s.downPos;
  d.eco = s.eco;
  d.rev = nullptr;
  d.pa = nullptr;
  for (int k = 0; k < 4; ++k) d.rails[k] = s.rails[k];
  for (int k = 0; k < 3; ++k) d.railQ[k] = s.railQ[k];
  d.paAcc = s.paAcc;
  d.paLast = s.paLast;
  d.paCount = s.paCount;
  d.blendFrom = fwd(s.blendFrom);
  d.blendTo = fwd(s.blendTo);
  d.rework = fwd(s.rework);
  d.blending = s.blending;
  d.blendCount = s.blendCount;
  d.solves = s.solves;
  d.newtonSteps = s.newtonSteps;
  d.solveFails = s.solveFails;
}

struct CopyFwd {
  template <class T>
  const T& operator()(const T& x) const { return x; }
};
struct MoveFwd {
  template <class T>
  T&& operator()(T& x) const { return std::move(x); }
};

// Grid-to-cathode drive of the five monitored stages from the solved sections.
inline void stageDrives(const std::vector<Sec>& x, double* vgk) {
  vgk[0] = x[0].v[0] - x[1].v[1];
  vgk[1] = x[1].v[2] - x[2].v[1];
  vgk[2] = x[2].v[2] - x[3].v[1];
  vgk[3] = x[3].v[2] - x[4].v[1];
  vgk[4] = x[4].v[3] - x[4].v[5];
}

}  // namespace

// A field added to Amp must be added to assignAll as well.
static_assert(sizeof(void*) != 8 || sizeof(Amp) == 920, "Amp changed: update assignAll");

Amp::Amp() : Amp(1, 48000) {}

Amp::Amp(int os_, double fs_) : os(os_), fs(fs_) {
  for (auto& t : tubes) t = &tubeOf(0);
}

Amp::Amp(const Amp& o) { assignAll(*this, o, CopyFwd{}); }
Amp::Amp(Amp&& o) noexcept { assignAll(*this, o, MoveFwd{}); }
Amp& Amp::operator=(const Amp& o) {
  if (this != &o) assignAll(*this, o, CopyFwd{});
  return *this;
}
Amp& Amp::operator=(Amp&& o) noexcept {
  if (this != &o) assignAll(*this, o, MoveFwd{});
  return *this;
}
Amp::~Amp() = default;

void Amp::compileAll(const Parts& parts, const Setting& setting) {
  for (int b = 0; b < 3; ++b) tubes[b] = &tubeOf(setting.tubeChoice[b]);
  std::vector<Net>& nets = rework.nets;
  defsInto(nets, parts, setting);
  audio.resize(5);
  dc.resize(5);
  for (int k = 0; k < 5; ++k) {
    audio[k] = compileSec(nets[k], fs, false);
    prepSec(audio[k], k);
    dc[k] = compileSec(nets[k], fs, true);
    prepSec(dc[k], k);
  }
  // The room of a retarget: its sections and crossfade ends take the audio sections' sizes.
  rework.next.resize(5);
  blendFrom.resize(5);
  blendTo.resize(5);
  size_t most = 0, mostCaps = 0;
  for (int k = 0; k < 5; ++k) {
    compileInto(rework.next[k], nets[k], fs, false, rework.work);
    prepUnknowns(rework.next[k], k);
    most = std::max(most, size_t(nets[k].nodeCount) + nets[k].sources.size());
    mostCaps = std::max(mostCaps, nets[k].capacitors.size());
    for (Blend* b : {&blendFrom[k], &blendTo[k]}) {
      b->probeV = audio[k].probeV;
      b->capV = audio[k].capV;
      b->probeUnk = audio[k].probeUnk;
    }
  }
  // Held at the largest section's size, so that a copy of this Amp keeps the room too.
  SecWork& w = rework.work;
  w.A.resize(most * most);
  w.caps.resize(mostCaps);
  w.swapRow.resize(most);
  w.held.resize(most);
  w.x.resize(most);
}

void Amp::residual(Sec& s, double vg) {
  if (s.index == 0)
    residual0(*this, s);
  else if (s.index < 4)
    residualMid(*this, s, vg);
  else
    residual4<false>(*this, s, vg);
}

namespace {

// The Newton of a section whose vBase is in place. The unknown count follows the section number
// (prepSec); the probe counts are those of the preamp's own netlists, anything else takes the
// loop with a run-time probe count.
bool solveSection(Amp& amp, Sec& s, double vg, int maxIter) {
  const int nP = s.nProbes;
  switch (s.nUnknown) {
    case 1:
      return nP == 1 ? newtonOn<1, 1>(amp, s, vg, maxIter) : newtonOn<1, 0>(amp, s, vg, maxIter);
    case 2:
      return nP == 3 ? newtonOn<2, 3>(amp, s, vg, maxIter) : newtonOn<2, 0>(amp, s, vg, maxIter);
    case 5:
      return nP == 7 ? newtonOn<5, 7>(amp, s, vg, maxIter) : newtonOn<5, 0>(amp, s, vg, maxIter);
    default:
      assert(false && "a section has 1, 2 or 5 unknowns");
      return false;
  }
}

// The same Newton with the plain scalar probe loop, on the baseline path: the reference that
// the unrolled sample must equal.
bool solvePlain(Amp& amp, Sec& s, double vg, int maxIter) {
  switch (s.nUnknown) {
    case 1:
      return newton<1, 0>(amp, s, vg, maxIter);
    case 2:
      return newton<2, 0>(amp, s, vg, maxIter);
    case 5:
      return newton<5, 0>(amp, s, vg, maxIter);
    default:
      assert(false && "a section has 1, 2 or 5 unknowns");
      return false;
  }
}

}  // namespace

bool Amp::solve(Sec& s, const double* hist, const double* u, double a, double vg, int maxIter) {
  ++solves;
  const int nP = s.nProbes;
  // vBase = probeV [hist; u] + a times the known port's column, each probe summed in that order.
  assert(s.nCols <= MAX_COLS);
  const double* pvT = s.probeVT.data();
  const int ld = padded(nP);
  const int known = s.knownPort >= 0 ? s.nStates + s.nSources + s.knownPort : -1;
  if (hist != nullptr) {
    double x[MAX_COLS];
    for (int k = 0; k < s.nStates; ++k) x[k] = hist[k];
    for (int k = 0; k < s.nSources; ++k) x[s.nStates + k] = u[k];
    colsDot(pvT, ld, nP, 0, s.nStates + s.nSources, x, known, a, s.vBase.data());
  } else {
    // Without a history the state columns take no part.
    colsDot(pvT, ld, nP, s.nStates, s.nSources, u, known, a, s.vBase.data());
  }
  return solveSection(*this, s, vg, maxIter);
}

void Amp::run() {
  double a = 0, vg = 0;
  for (int k = 0; k < 5; ++k) {
    double u[2] = {k == 0 ? 0.0 : rails[k - 1], 0.0};
    Sec& s = dc[k];
    solve(s, nullptr, u, a, vg, 300);
    handOver(s, k, a, vg, vk);
  }
  stageDrives(dc, vgkNow);
}

namespace {

// Points the bottles back at their bank records however the homotopy is left.
struct BankValves {
  Amp& amp;
  int choice[3];
  ~BankValves() {
    for (int b = 0; b < 3; ++b) amp.tubes[b] = &tubeOf(choice[b]);
  }
};

void restRails(Amp& a) {
  for (int k = 0; k < 4; ++k) a.rails[k] = UB[k];
  a.railQ[0] = a.audio[1].i[0];
  a.railQ[1] = a.audio[2].i[0] + a.audio[3].i[0];
  a.railQ[2] = a.audio[4].i[0] + a.audio[4].i[1] + a.audio[4].i[3];
  a.paAcc = 0;
  a.paLast = 0;
  a.paCount = 0;
}

}  // namespace

void Amp::init(const Parts& parts, const Setting& setting) {
  // The DC passes and the capacitor weights below both assume the nominal rails, whatever a
  // previous run's supply sag left behind.
  for (int k = 0; k < 4; ++k) rails[k] = UB[k];
  compileAll(parts, setting);
  states.assign(5, AmpState{});
  for (int k = 0; k < 5; ++k) {
    states[k].hist.assign(audio[k].nStates, 0.0);
    states[k].vcap.assign(audio[k].nStates, 0.0);
  }
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < audio[k].nUnknown; ++j) audio[k].i[j] = dc[k].i[j] = START_I[k][j];
  for (int k = 0; k < 4; ++k) vk[k] = START_VK[k];

  const int choice[3] = {safeTube(setting.tubeChoice[0]), safeTube(setting.tubeChoice[1]),
                         safeTube(setting.tubeChoice[2])};
  if (choice[0] != 0 || choice[1] != 0 || choice[2] != 0) {
    // Walk the valve laws from the stock valve to the chosen ones, so that every DC pass
    // starts next to the solution of the previous blend.
    BankValves restore{*this, {choice[0], choice[1], choice[2]}};
    Tube local[3];
    for (int n = 1; n <= 8; ++n) {
      const double f = n * 0.125;
      for (int b = 0; b < 3; ++b) {
        local[b] = tubeOf(0);
        local[b].blendTo = &tubeOf(choice[b]);
        local[b].blendFrac = f;
        tubes[b] = &local[b];
      }
      for (int pass = 0; pass < 3; ++pass) run();
    }
  }
  for (int pass = 0; pass < 4; ++pass) run();

  double h = 0;
  std::vector<double> x;
  for (int k = 0; k < 5; ++k) {
    const Sec& d = dc[k];
    x.assign(d.dcResp.empty() ? 0 : d.dcResp[0].size(), 0.0);
    auto add = [&](int col, double w) {
      const std::vector<double>& r = d.dcResp[col];
      for (size_t n = 0; n < x.size(); ++n) x[n] += w * r[n];
    };
    int col = 0;
    for (int src = 0; src < d.nSources; ++src, ++col)
      add(col, src == 0 && k > 0 ? UB[k - 1] : 0.0);
    for (int j = 0; j < d.nUnknown; ++j, ++col) add(col, d.i[j]);
    if (k > 0) add(col, h);
    Sec& au = audio[k];
    for (int c = 0; c < au.nStates; ++c) {
      const int na = int(au.capNodes[c][0]);
      const int nb = int(au.capNodes[c][1]);
      const double vc = (na >= 0 ? x[na] : 0.0) - (nb >= 0 ? x[nb] : 0.0);
      states[k].hist[c] = 0.5 * au.twoG[c] * vc;
      states[k].vcap[c] = vc;
    }
    au.i = d.i;
    h = k == 0 ? d.i[0] : d.i[1];
  }
  for (int j = 0; j < 5; ++j) {
    vgkRest[j] = vgkNow[j];
    vgkPeak[j] = 0;
  }
  outRest = dc[4].v[6];
  restRails(*this);
}

namespace {

// The snapshot's cathodes, rest voltages and rails, once its states and unknowns are in place.
void restOthers(Amp& a, const Snapshot& snap) {
  for (int k = 0; k < 4; ++k) a.vk[k] = snap.vk[k];
  for (int j = 0; j < 5; ++j) {
    a.vgkRest[j] = snap.vgkRest[j];
    a.vgkPeak[j] = 0;
  }
  a.outRest = snap.outRest;
  restRails(a);
}

}  // namespace

void Amp::initFrom(const Parts& parts, const Setting& setting, const Snapshot& snap) {
  compileAll(parts, setting);
  states = snap.states;
  for (int k = 0; k < 5; ++k) audio[k].i = snap.unknowns[k];
  restOthers(*this, snap);
}

void Amp::restFrom(const Snapshot& snap) {
  states = snap.states;
  for (size_t k = 0; k < audio.size(); ++k) {
    // The solver's scratch as a fresh compile leaves it, the prediction restarted.
    Sec& s = audio[k];
    for (std::vector<double>* w : {&s.vBase, &s.v, &s.J, &s.F, &s.portI}) std::fill(w->begin(), w->end(), 0.0);
    s.iPrev.clear();
    if (k < snap.unknowns.size()) s.i = snap.unknowns[k];
  }
  restOthers(*this, snap);
  if (blending) {
    // The fade's last step writes exactly the target matrices.
    blendCount = 512;
    blendNow();
  }
}

double Amp::subSample(double u) {
  if (standardShapes(audio)) {
    if (dk::isa() == dk::Isa::avx2)
      sampleFixedAvx(*this, u);
    else
      sampleFixedBase(*this, u);
    return finishSample();
  }
  return subSamplePlain(u);
}

void Amp::subSamplePair(Amp& a, double ua, Amp& b, double ub, double* y) {
  assert(&a != &b);
  if (!standardShapes(a.audio) || !standardShapes(b.audio)) {
    y[0] = a.subSample(ua);
    y[1] = b.subSample(ub);
    return;
  }
  if (dk::isa() == dk::Isa::avx2)
    samplePairAvx(a, ua, b, ub);
  else
    samplePairBase(a, ua, b, ub);
  y[0] = a.finishSample();
  y[1] = b.finishSample();
}

double Amp::subSamplePlain(double u) {
  double a = 0, vg = 0;
  for (int k = 0; k < 5; ++k) {
    Sec& s = audio[k];
    AmpState& st = states[k];
    double src[2];
    if (k == 0) {
      src[0] = inputLow ? 0.0 : u;
    } else {
      src[0] = rails[k - 1];
      src[1] = inputLow ? u : 0.0;
    }
    // Linear prediction from the last two samples; the first sample after a compile starts
    // from the unknowns as they stand.
    if (s.iPrev.empty()) s.iPrev.assign(s.i.begin(), s.i.end());
    for (int j = 0; j < s.nUnknown; ++j) {
      const double t = s.i[j];
      s.i[j] = 2 * t - s.iPrev[j];
      s.iPrev[j] = t;
    }
    ++solves;
    const int nS = s.nStates;
    assert(s.nCols <= MAX_COLS);
    double x[MAX_COLS];
    for (int q = 0; q < nS; ++q) x[q] = st.hist[q];
    for (int q = 0; q < s.nSources; ++q) x[nS + q] = src[q];
    const int known = s.knownPort >= 0 ? nS + s.nSources + s.knownPort : -1;
    colsDotPlain(s.probeV.data(), s.nCols, s.nProbes, 0, nS + s.nSources, x, known, a,
                 s.vBase.data());
    solvePlain(*this, s, vg, 60);
    for (int j = 0; j < s.nUnknown; ++j) s.portI[j] = s.i[j];
    if (k > 0) s.portI[s.nUnknown] = a;
    // vcap = capV [hist; sources; ports].
    for (int q = 0; q < s.nPorts; ++q) x[nS + s.nSources + q] = s.portI[q];
    colsDotPlain(s.capV.data(), s.nCols, nS, 0, s.nCols, x, -1, 0.0, st.vcap.data());
    for (int c = 0; c < nS; ++c) st.hist[c] = s.twoG[c] * st.vcap[c] - st.hist[c];
    handOver(s, k, a, vg, vk);
  }
  return finishSample();
}

double Amp::finishSample() {
  stageDrives(audio, vgkNow);
  for (int j = 0; j < 5; ++j) {
    // A non-finite drive leaves the peak as it was.
    const double d = std::fabs(vgkNow[j] - vgkRest[j]);
    if (d > vgkPeak[j]) vgkPeak[j] = d;
  }
  return audio[4].v[6] - outRest;
}

void Amp::runBuffer(const double* in, double* out, int n) {
  for (int t = 0; t < n; ++t) out[t] = subSample(in[t]);
}

Snapshot snapshotOf(const Amp& amp) {
  Snapshot s;
  s.states = amp.states;
  for (const Sec& sec : amp.audio) s.unknowns.push_back(sec.i);
  for (int k = 0; k < 4; ++k) s.vk[k] = amp.vk[k];
  for (int j = 0; j < 5; ++j) s.vgkRest[j] = amp.vgkRest[j];
  s.outRest = amp.outRest;
  return s;
}

}  // namespace vkt
