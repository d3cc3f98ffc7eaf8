// Device laws of the power-amp circuit: phase-inverter triodes, power pentodes with their
// mismatch scale, the soft rectifier diode and the saturating, hysteretic transformer core.
#include "amp/power_amp/laws.h"

#include <cmath>
#include <cstddef>

namespace vpa {

const b15::TriodeD T12AX7 = {0.002019059, 2.02928, 100, 1.26, 0.0008277479640861842};

const b15::PentodeD DEL34 = {
    12.5,                  // mu
    1.363,                 // ex
    217.7,                 // kg1
    50.5,                  // kp
    1282.7,                // kvb
    1950.2,                // kg2
    0.00034831999999999994,  // a
    0.105,                 // beta
    6.09,                  // alphaS
    0.022,                 // lam
    0.033,                 // slope
    64.0,                  // off
    2.91,                  // g1c
    4.23,                  // g2d
    1.1853654250061119,    // plateScale
    1.2192711945050816,    // screenScale
    0,                     // expKnee: 1 / (1 + beta Va)
    0.882,                 // gridScale
};

const OtSat OT_SAT = {40, 2, 0.15};

namespace {

// Jacobian rows S doubles apart: 2 for devFn's packed block, 16 in the runner's rows.
template <int S>
void triode(const double* v, double* i, double* J) {
  double ig, dig;
  b15::gridD(v[0], ig, dig);
  double pl[3];
  b15::dempwolf(T12AX7, v[0], v[1], pl);
  i[0] = ig;
  i[1] = pl[0];
  J[0] = dig;
  J[1] = 0;
  J[S] = pl[1];
  J[S + 1] = pl[2];
}

void pentode(const dk::Dev& d, const double* v, double* i, double* J) {
  b15::pentodeD(DEL34, v, i, J);
  if (d.scale == 1.0) return;
  // Mismatch scales the cathode stream that screen and plate share; the grid is untouched.
  i[1] *= d.scale;
  i[2] *= d.scale;
  for (int k = 3; k < 9; ++k) J[k] *= d.scale;
}

void core(const dk::Dev& d, const double* v, double* i, double* J) {
  const OtSat& P = *static_cast<const OtSat*>(d.params);
  const int n = d.nacc;
  // Flux at the trial voltage: the runner's integral extended by this sample's trapezoid.
  const double lam = (v[0] + d.vprev) * d.halfT + d.integral;
  const double u = lam / P.phi0;
  const double u3 = u * u * u;
  const double s6 = u3 * u3;
  double cur = (lam / P.l0) * s6;
  double g = 7 * s6 / P.l0;
  if (n > 0) {
    const double w = 0.5 * P.hyst / 1.5 / P.l0;
    cur -= lam * (n * w);
    g -= n * w;
    const double delta = lam - d.integral;
    for (int k = 0; k < n; ++k) {
      const double t = d.acc[k] + delta;
      const double lim = d.accLim[k];
      if (t > lim) {
        cur += w * lim;
      } else if (t < -lim) {
        cur += w * (-lim);
      } else {
        // A stop that follows the flux cancels its share of -n w lambda, slope included.
        cur += w * t;
        g += w;
      }
    }
  }
  i[0] = cur;
  J[0] = g * d.halfT;
}

// The diode law in two halves, so that a run of diodes can issue every exp before any log1p:
// the argument with its exp (where the soft knee applies), then current and slope.
inline bool diodeKnee(double vd, double& x, double& z, double& e) {
  x = vd - 0.62;
  z = x / 0.025;
  const bool knee = !(z > 35) && !(z < -40);
  if (knee) e = std::exp(z);
  return knee;
}

inline void diodeFinish(double x, double z, double e, double& i, double& J) {
  if (z > 35) {
    i = 2 * x;
    J = 2;
  } else if (z < -40) {
    i = 0;
    J = 0;
  } else {
    i = 0.05 * std::log1p(e);
    J = 2 * e / (1 + e);
  }
}

void diode(const double* v, double* i, double* J) {
  double x, z, e = 0;
  diodeKnee(v[0], x, z, e);
  diodeFinish(x, z, e, i[0], J[0]);
}

typedef double V2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

inline V2 splat(double x) { return V2{x, x}; }

// The two pentodes of the push-pull pair in the lanes of one vector: lane-wise products,
// quotients and roots are the scalar IEEE operations and the library calls stay one per lane
// with the scalar arguments, so each lane keeps pentodeD's bits, operation for operation.
// Their chain of four library calls is the longest in the circuit: fill(0), fill(1) and
// fill(2) put the other devices' work between its links, where it runs in the calls' shadow.
template <class Fill>
void pentodePair(const dk::Dev& da, const dk::Dev& db, const double* v, double* i, double* J,
                 Fill&& fill) {
  const b15::PentodeD& p = DEL34;
  const double* xa = v + da.first;
  const double* xb = v + db.first;
  const V2 vg1 = {xa[0], xb[0]}, vg2 = {xa[1], xb[1]}, va = {xa[2], xb[2]};
  const V2 zero = splat(0.0), one = splat(1.0);

  double g[2], dg[2];
  b15::gridD(xa[0], g[0], dg[0]);
  b15::gridD(xb[0], g[1], dg[1]);

  const M2 screenLive = vg2 > 1.0;
  const V2 vs = vg2 < 1.0 ? one : vg2;
  const V2 u = __builtin_ia32_sqrtpd(vs * vs + p.kvb);
  const V2 w = p.kp * (1 / p.mu + vg1 / u);
  const bool live[2] = {!(w[0] < -40), !(w[1] < -40)};

  const M2 plateLive = va > 0.0;
  const V2 x = p.beta * va;
  V2 F, dF;
  if (p.expKnee != 0) {
    for (int l = 0; l < 2; ++l) {
      F[l] = 1;
      dF[l] = 0;
      if (plateLive[l]) b15::detail::pentodeExpKnee(p.beta, x[l], F[l], dF[l]);
    }
  } else {
    const V2 Fl = 1 / (1 + x);
    F = plateLive ? Fl : one;
    dF = plateLive ? -p.beta * Fl * Fl : zero;
  }
  const V2 vaE = plateLive ? va : zero;

  // Both lanes' calls side by side, the two chains overlapping. The tanh, long but off the
  // chain, comes after log1p: any earlier, its length would fill the window fill(0) needs.
  V2 e = zero;
  const bool soft[2] = {live[0] && !(w[0] > 35), live[1] && !(w[1] > 35)};
  V2 q = zero;
  V2 spw = w;
  const V2 targ = -p.slope * (vaE - (vs / p.g2d - vg1 * p.g1c - p.off));
  for (int l = 0; l < 2; ++l)
    if (soft[l]) e[l] = __builtin_exp(w[l]);
  fill(0);
  for (int l = 0; l < 2; ++l)
    if (soft[l]) spw[l] = __builtin_log1p(e[l]);
  for (int l = 0; l < 2; ++l)
    if (p.lam != 0 && live[l]) q[l] = __builtin_tanh(targ[l]);
  fill(1);
  const M2 softM = {soft[0] ? -1LL : 0LL, soft[1] ? -1LL : 0LL};
  const V2 sgw = softM ? e / (1 + e) : one;

  V2 T = zero, Ta = zero, T1 = zero, T2 = zero;
  if (p.lam != 0) {
    T = p.lam * vaE * (1 + q);
    const V2 m = p.lam * vaE * (1 - q * q) * p.slope;
    Ta = plateLive ? p.lam * (1 + q) - m : zero;
    T1 = -m * p.g1c;
    T2 = screenLive ? m / p.g2d : zero;
  }

  const V2 e1 = (vs / p.kp) * spw;
  V2 lg = zero;
  for (int l = 0; l < 2; ++l)
    if (live[l]) lg[l] = __builtin_log(e1[l]);
  const V2 parg = p.ex * lg;
  fill(2);
  V2 P = zero;
  for (int l = 0; l < 2; ++l)
    if (live[l]) P[l] = __builtin_exp(parg[l]);
  const V2 dPdE1 = p.ex * P / e1;
  const V2 dE1dVg1 = vs * sgw / u;
  const V2 dE1dVg2 = screenLive ? spw / p.kp - vg1 * sgw * (vs * vs) / (u * u * u) : zero;
  const V2 Pg1 = dPdE1 * dE1dVg1;
  const V2 Pg2 = dPdE1 * dE1dVg2;

  const V2 Qs = (p.alphaS * F + 1 + T) / p.kg2;
  const double R = 1 / p.kg1 - 1 / p.kg2;
  const V2 O = vaE * p.a / p.kg1 + (1 - F) * R - T / p.kg2;
  const V2 A = plateLive ? splat(p.a / p.kg1) : zero;

  // A cut-off lane carries nothing on screen and plate; the mismatch scale of 1 is exact.
  const M2 liveM = {live[0] ? -1LL : 0LL, live[1] ? -1LL : 0LL};
  const V2 sc = {da.scale, db.scale};
  const V2 out[8] = {
      p.screenScale * P * Qs,
      p.plateScale * P * O,
      p.screenScale * (P * T1 / p.kg2 + Pg1 * Qs),
      p.screenScale * (P * T2 / p.kg2 + Pg2 * Qs),
      p.screenScale * P * (p.alphaS * dF + Ta) / p.kg2,
      p.plateScale * (Pg1 * O - P * T1 / p.kg2),
      p.plateScale * (Pg2 * O - P * T2 / p.kg2),
      p.plateScale * P * (A - R * dF - Ta / p.kg2),
  };
  V2 o[8];
  for (int k = 0; k < 8; ++k) o[k] = (liveM ? out[k] : zero) * sc;

  const int fa[2] = {da.first, db.first};
  for (int l = 0; l < 2; ++l) {
    double* il = i + fa[l];
    double* Jl = J + static_cast<std::size_t>(fa[l]) * 16;
    il[0] = p.gridScale * g[l];
    il[1] = o[0][l];
    il[2] = o[1][l];
    Jl[0] = p.gridScale * dg[l];
    Jl[1] = 0;
    Jl[2] = 0;
    for (int c = 0; c < 3; ++c) {
      Jl[16 + c] = o[2 + c][l];
      Jl[32 + c] = o[5 + c][l];
    }
  }
}

// b15::detail::hermite's arithmetic in two lanes, for abscissae on the table's range.
__attribute__((always_inline)) inline void hermite2(const b15::detail::TabData& d, double x0,
                                                   double k, double h, int n, V2 x, V2& yo,
                                                   V2& dyo) {
  const V2 t = (x - x0) * k;
  int j[2];
  for (int l = 0; l < 2; ++l) j[l] = t[l] >= n - 1 ? n - 2 : t[l] < 0 ? 0 : static_cast<int>(t[l]);
  const V2 s = t - V2{static_cast<double>(j[0]), static_cast<double>(j[1])};
  const V2 y0 = {d.y[j[0]], d.y[j[1]]}, y1 = {d.y[j[0] + 1], d.y[j[1] + 1]};
  const V2 m0 = {d.dy[j[0]], d.dy[j[1]]}, m1 = {d.dy[j[0] + 1], d.dy[j[1] + 1]};
  const V2 s2 = s * s, s3 = s2 * s;
  yo = (2 * s3 - 3 * s2 + 1) * y0 + (s3 - 2 * s2 + s) * h * m0 + (3 * s2 - 2 * s3) * y1 +
       (s3 - s2) * h * m1;
  dyo = k * ((6 * s2 - 6 * s) * (y0 - y1) + (3 * s2 - 4 * s + 1) * h * m0 +
             (3 * s2 - 2 * s) * h * m1);
}

// The two inverter triodes in two lanes while both sit on the tables of gridD and dempwolf,
// which they leave only when driven far out; otherwise each goes alone.
void triodePair(const dk::Dev& da, const dk::Dev& db, const double* v, double* i, double* J) {
  const b15::TriodeD& t = T12AX7;
  const double* xa = v + da.first;
  const double* xb = v + db.first;
  const V2 vgk = {xa[0], xb[0]}, vak = {xa[1], xb[1]};
  const V2 ag = 9.901 * vgk;
  const V2 ap = t.C * (vak / t.mu + vgk);
  bool onTables = t.gamma == 1.26;
  for (int l = 0; l < 2; ++l)
    onTables = onTables && ag[l] >= -30 && ag[l] <= 35 && vak[l] > 0 && ap[l] >= -40 && ap[l] <= 35;
  if (!onTables) {
    triode<16>(xa, i + da.first, J + static_cast<std::size_t>(da.first) * 16);
    triode<16>(xb, i + db.first, J + static_cast<std::size_t>(db.first) * 16);
    return;
  }
  namespace bd = b15::detail;
  V2 gy, gdy, phi, dphi;
  hermite2(bd::gridData(), bd::GRID_X0, bd::GRID_K, 1 / bd::GRID_K, bd::GRID_N, ag, gy, gdy);
  hermite2(bd::phiData(), bd::PHI_X0, bd::PHI_K, 1 / bd::PHI_K, bd::PHI_N, ap, phi, dphi);
  const V2 ig = 3.0370735940579828e-05 * gy;
  const V2 dig = 0.00030070065654768085 * gdy;
  const V2 ik = t.GCg * phi;
  const V2 gk = t.GCg * t.C * dphi;
  const V2 gm = gk / t.mu;
  const int fa[2] = {da.first, db.first};
  for (int l = 0; l < 2; ++l) {
    double pl[3];
    const double ab = __builtin_fabs(gm[l]);
    // dempwolf's test for a plate factor that cannot move the result.
    if (vak[l] > 100 && ab > 1e-280 && __builtin_fabs(ik[l]) * 1e-43 < ab * 2e-17) {
      pl[0] = ik[l];
      pl[1] = gk[l];
      pl[2] = gm[l];
    } else {
      bd::dempwolfPlate(t, vak[l], ik[l], gk[l], pl);
    }
    double* il = i + fa[l];
    double* Jl = J + static_cast<std::size_t>(fa[l]) * 16;
    il[0] = ig[l];
    il[1] = pl[0];
    Jl[0] = dig[l];
    Jl[1] = 0;
    Jl[16] = pl[1];
    Jl[17] = pl[2];
  }
}

// A run of diodes, each diode's exp issued before any log1p so their chains overlap.
void diodes(const dk::Dev* devs, const int* idx, int n, const double* v, double* i, double* J) {
  while (n > 0) {
    const int c = n < 4 ? n : 4;
    double x[4], z[4], e[4] = {};
    for (int k = 0; k < c; ++k) diodeKnee(v[devs[idx[k]].first], x[k], z[k], e[k]);
    for (int k = 0; k < c; ++k) {
      const int f = devs[idx[k]].first;
      diodeFinish(x[k], z[k], e[k], i[f], J[static_cast<std::size_t>(f) * 16]);
    }
    idx += c;
    n -= c;
  }
}

// The listed devices one after the other, neighbouring pentodes as pairs, runs of diodes
// together.
void evalSeq(const dk::Dev* devs, const int* idx, int n, const double* v, double* i, double* J) {
  int k = 0;
  while (k < n) {
    const dk::Dev& d = devs[idx[k]];
    const int kind = d.kind;
    if (kind == KIND_PENTODE) {
      if (k + 1 < n && devs[idx[k + 1]].kind == KIND_PENTODE) {
        pentodePair(d, devs[idx[k + 1]], v, i, J, [](int) {});
        k += 2;
        continue;
      }
      double s[9];
      pentode(d, v + d.first, i + d.first, s);
      double* Jr = J + static_cast<std::size_t>(d.first) * 16;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Jr[r * 16 + c] = s[r * 3 + c];
      ++k;
    } else if (kind == KIND_TRIODE) {
      if (k + 1 < n && devs[idx[k + 1]].kind == KIND_TRIODE) {
        triodePair(d, devs[idx[k + 1]], v, i, J);
        k += 2;
        continue;
      }
      triode<16>(v + d.first, i + d.first, J + static_cast<std::size_t>(d.first) * 16);
      ++k;
    } else if (kind == KIND_CORE) {
      core(d, v + d.first, i + d.first, J + static_cast<std::size_t>(d.first) * 16);
      ++k;
    } else {
      int e = k + 1;
      while (e < n && devs[idx[e]].kind != KIND_TRIODE && devs[idx[e]].kind != KIND_PENTODE &&
             devs[idx[e]].kind != KIND_CORE)
        ++e;
      diodes(devs, idx + k, e - k, v, i, J);
      k = e;
    }
  }
}

}  // namespace

void groupFn(const dk::Dev* devs, const int* idx, int n, const double* v, double* i, double* J) {
  constexpr int MAXLIST = 32;
  int pair = -1;
  for (int k = 0; k + 1 < n && pair < 0; ++k)
    if (devs[idx[k]].kind == KIND_PENTODE && devs[idx[k + 1]].kind == KIND_PENTODE) pair = k;
  if (pair < 0 || n > MAXLIST) {
    evalSeq(devs, idx, n, v, i, J);
    return;
  }
  // Triodes in the first gap, cores in the second, the rest in the third.
  int slot[3][MAXLIST];
  int count[3] = {0, 0, 0};
  for (int k = 0; k < n; ++k) {
    if (k == pair || k == pair + 1) continue;
    const int kind = devs[idx[k]].kind;
    const int s = kind == KIND_TRIODE ? 0 : kind == KIND_CORE ? 1 : 2;
    slot[s][count[s]++] = idx[k];
  }
  pentodePair(devs[idx[pair]], devs[idx[pair + 1]], v, i, J,
              [&](int s) { evalSeq(devs, slot[s], count[s], v, i, J); });
}

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
  switch (d.kind) {
    case KIND_TRIODE:
      triode<2>(v, i, J);
      break;
    case KIND_PENTODE:
      pentode(d, v, i, J);
      break;
    case KIND_CORE:
      core(d, v, i, J);
      break;
    default:
      diode(v, i, J);
      break;
  }
}

}  // namespace vpa
