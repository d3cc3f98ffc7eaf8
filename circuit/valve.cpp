// Valve laws with exact partial derivatives, and the two softplus-power tables that keep
// exp, log1p and pow out of the triode and grid-current hot paths.
#include "circuit/valve.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace b15 {

namespace {

// softplus(x) and its slope, the logistic, from one exponential.
inline void softplusSigmoid(double x, double& sp, double& sg) {
  if (x > 35) {
    sp = x;
    sg = 1;
    return;
  }
  const double e = std::exp(x);
  sp = std::log1p(e);
  sg = e / (1 + e);
}

// Nodes use the library functions directly, with no asymptote switch, so the table is smooth
// across its whole range; exm1 is the exponent minus one as a double.
Tab1 buildPowTable(double x0, double k, int n, double ex, double exm1) {
  Tab1 t;
  t.x0 = x0;
  t.k = k;
  t.n = n;
  t.y.resize(n);
  t.dy.resize(n);
  for (int i = 0; i < n; ++i) {
    const double x = x0 + i / k;
    const double e = std::exp(x);
    const double s = std::log1p(e);
    const double p = std::pow(s, exm1);
    t.y[i] = s * p;
    t.dy[i] = ex * p * (e / (1 + e));
  }
  return t;
}

}  // namespace

namespace detail {

const Tab1& tabPhi126() {
  static const Tab1 TAB = buildPowTable(PHI_X0, PHI_K, PHI_N, 1.26, 0.26);
  return TAB;
}

}  // namespace detail

void Tab1::eval(double x, double& yo, double& dyo) const {
  assert(n >= 2);
  detail::hermite(y.data(), dy.data(), x0, k, 1 / k, n, x, yo, dyo);
}

const Tab1& tabGrid() {
  static const Tab1 TAB =
      buildPowTable(detail::GRID_X0, detail::GRID_K, detail::GRID_N, 1.314, 0.31400000000000006);
  return TAB;
}

namespace detail {

void dempwolfClosed(const TriodeD& t, double a, double& ik, double& gk) {
  double sp, sg;
  softplusSigmoid(a, sp, sg);
  const double r = sp / t.C;
  const double u = std::exp((t.gamma - 1) * std::log(r));
  ik = t.G * u * r;
  gk = t.gamma * t.G * u * sg;
}

void dempwolfPlate(const TriodeD& t, double vak, double ik, double gk, double* out) {
  const double e = std::exp(-vak);
  out[0] = (1 - e) * ik;
  out[1] = (1 - e) * gk;
  out[2] = (1 - e) * gk / t.mu + ik * e;
}

void gridAbove(double a, double& ig, double& dig) {
  const double s = a / 9.901;
  const double p = std::pow(s, 0.31400000000000006);
  ig = 6.177e-4 * p * s;
  dig = 0.0008116578000000001 * p;
}

}  // namespace detail

void pentodeD(const PentodeD& p, const double* v, double* i, double* J) {
  for (int k = 0; k < 9; ++k) J[k] = 0;
  const double vg1 = v[0], vg2 = v[1], va = v[2];

  double g, dg;
  gridD(vg1, g, dg);
  i[0] = p.gridScale * g;
  J[0] = p.gridScale * dg;

  // Below 1 V the screen voltage is held, so every screen derivative vanishes there.
  const bool screenLive = vg2 > 1;
  const double vs = std::max(vg2, 1.0);
  const double u = std::sqrt(vs * vs + p.kvb);
  const double w = p.kp * (1 / p.mu + vg1 / u);
  if (w < -40) {
    i[1] = 0;
    i[2] = 0;
    return;
  }

  double spw, sgw;
  softplusSigmoid(w, spw, sgw);
  const double e1 = (vs / p.kp) * spw;
  const double P = std::exp(p.ex * std::log(e1));
  const double dPdE1 = p.ex * P / e1;
  const double dE1dVg1 = vs * sgw / u;
  const double dE1dVg2 = screenLive ? spw / p.kp - vg1 * sgw * (vs * vs) / (u * u * u) : 0.0;
  const double Pg1 = dPdE1 * dE1dVg1;
  const double Pg2 = dPdE1 * dE1dVg2;

  const bool plateLive = va > 0;
  double F = 1, dF = 0, vaE = 0;
  if (plateLive) {
    const double x = p.beta * va;
    if (p.expKnee != 0) {
      const double rx = std::sqrt(x);
      F = std::exp(-x * rx);
      dF = -1.5 * p.beta * rx * F;
    } else {
      F = 1 / (1 + x);
      dF = -p.beta * F * F;
    }
    vaE = va;
  }

  double T = 0, Ta = 0, T1 = 0, T2 = 0;
  if (p.lam != 0) {
    const double q = std::tanh(-p.slope * (vaE - (vs / p.g2d - vg1 * p.g1c - p.off)));
    T = p.lam * vaE * (1 + q);
    const double m = p.lam * vaE * (1 - q * q) * p.slope;
    Ta = plateLive ? p.lam * (1 + q) - m : 0.0;
    T1 = -m * p.g1c;
    T2 = screenLive ? m / p.g2d : 0.0;
  }

  const double Qs = (p.alphaS * F + 1 + T) / p.kg2;
  i[1] = p.screenScale * P * Qs;
  const double R = 1 / p.kg1 - 1 / p.kg2;
  const double O = vaE * p.a / p.kg1 + (1 - F) * R - T / p.kg2;
  i[2] = p.plateScale * P * O;

  const double A = plateLive ? p.a / p.kg1 : 0.0;
  J[3] = p.screenScale * (P * T1 / p.kg2 + Pg1 * Qs);
  J[4] = p.screenScale * (P * T2 / p.kg2 + Pg2 * Qs);
  J[5] = p.screenScale * P * (p.alphaS * dF + Ta) / p.kg2;
  J[6] = p.plateScale * (Pg1 * O - P * T1 / p.kg2);
  J[7] = p.plateScale * (Pg2 * O - P * T2 / p.kg2);
  J[8] = p.plateScale * P * (A - R * dF - Ta / p.kg2);
}

}  // namespace b15
