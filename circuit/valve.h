#pragma once
// Valve laws with exact partial derivatives: Dempwolf triode plate current, control-grid
// current and the power pentode, plus the cubic Hermite table that serves their hot paths.
#include <vector>

namespace b15 {

// Uniform table of a function and its slope; node i sits at x0 + i / k.
struct Tab1 {
  double x0 = 0;
  double k = 1;
  int n = 0;
  std::vector<double> y;
  std::vector<double> dy;

  // Hermite value and slope at x; outside the nodes the end cubics extrapolate, NaN gives NaN.
  void eval(double x, double& y, double& dy) const;
};

// Dempwolf triode; gamma == 1.26 exactly selects the table path, which multiplies by GCg.
struct TriodeD {
  double G;
  double C;
  double mu;
  double gamma;
  double GCg;  // G * C^-gamma
};

// Power pentode (screen drive of the Koren form, knee, optional tanh term).
struct PentodeD {
  double mu;
  double ex;
  double kg1;
  double kp;
  double kvb;
  double kg2;
  double a;
  double beta;
  double alphaS;
  double lam;
  double slope;
  double off;
  double g1c;
  double g2d;
  double plateScale;
  double screenScale;
  int expKnee;  // nonzero: exp(-(beta Va)^1.5) knee, zero: 1 / (1 + beta Va)
  double gridScale;
};

// The grid-current table s^1.314 of s = softplus(x) over [-30, 35], built on the first call.
const Tab1& tabGrid();

// Law bodies live here so that callers evaluating several valves at once can overlap them.
namespace detail {

// Table geometries; the look-ups below fold them as constants.
constexpr double PHI_X0 = -40, PHI_K = 32;
constexpr int PHI_N = 2401;
constexpr double GRID_X0 = -30, GRID_K = 32;
constexpr int GRID_N = 2081;

// The s^1.26 table of the Dempwolf triode over [-40, 35].
const Tab1& tabPhi126();

// Node arrays of the two tables, fetched once per process.
struct TabData {
  const double* y;
  const double* dy;
};
inline TabData phiData() {
  static const TabData D{tabPhi126().y.data(), tabPhi126().dy.data()};
  return D;
}
inline TabData gridData() {
  static const TabData D{tabGrid().y.data(), tabGrid().dy.data()};
  return D;
}

// Hermite value and slope on nodes x0 + i h, h = 1 / k: the arithmetic of Tab1::eval.
__attribute__((always_inline)) inline void hermite(const double* ys, const double* dys, double x0,
                                                   double k, double h, int n, double x,
                                                   double& yo, double& dyo) {
  const double t = (x - x0) * k;
  if (__builtin_isnan(t)) {
    yo = __builtin_nan("");
    dyo = yo;
    return;
  }
  // Range first, cast second: t beyond the int range would make the conversion undefined.
  int j;
  if (t >= n - 1)
    j = n - 2;
  else if (t < 0)
    j = 0;
  else
    j = static_cast<int>(t);
  const double s = t - j;
  const double y0 = ys[j], y1 = ys[j + 1], m0 = dys[j], m1 = dys[j + 1];
  const double s2 = s * s, s3 = s2 * s;
  yo = (2 * s3 - 3 * s2 + 1) * y0 + (s3 - 2 * s2 + s) * h * m0 + (3 * s2 - 2 * s3) * y1 +
       (s3 - s2) * h * m1;
  dyo = k * ((6 * s2 - 6 * s) * (y0 - y1) + (3 * s2 - 4 * s + 1) * h * m0 +
             (3 * s2 - 2 * s) * h * m1);
}

// Cathode current and its grid slope in closed form (gamma other than 1.26, or a > 35).
void dempwolfClosed(const TriodeD& t, double a, double& ik, double& gk);
// The plate factor (1 - e^-Vak) applied with exp.
void dempwolfPlate(const TriodeD& t, double vak, double ik, double gk, double* out);
// Grid current above the table.
void gridAbove(double a, double& ig, double& dig);

}  // namespace detail

// out = {Ia, dIa/dVgk, dIa/dVak}.
__attribute__((always_inline)) inline void dempwolf(const TriodeD& t, double vgk, double vak,
                                                   double* out) {
  if (vak <= 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const double a = t.C * (vak / t.mu + vgk);
  if (a < -40) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  double ik, gk;
  if (t.gamma == 1.26 && a <= 35) {
    double phi, dphi;
    const detail::TabData d = detail::phiData();
    detail::hermite(d.y, d.dy, detail::PHI_X0, detail::PHI_K, 1 / detail::PHI_K, detail::PHI_N,
                    a, phi, dphi);
    ik = t.GCg * phi;
    gk = t.GCg * t.C * dphi;
  } else {
    detail::dempwolfClosed(t, a, ik, gk);
  }
  // (1 - e^-Vak) bends the current to zero at the plate; its slope joins the plate derivative.
  // Above 100 V, e < 1e-43: 1 - e rounds to 1, and while |ik| e stays below 2e-17 |gk / mu|
  // (a normal number), under half its ulp, adding it cannot move that term: e is not needed.
  if (vak > 100) {
    const double gm = gk / t.mu;
    const double ag = __builtin_fabs(gm);
    if (ag > 1e-280 && __builtin_fabs(ik) * 1e-43 < ag * 2e-17) {
      out[0] = ik;
      out[1] = gk;
      out[2] = gm;
      return;
    }
  }
  detail::dempwolfPlate(t, vak, ik, gk, out);
}

// Control-grid current and its slope dIg/dVgk, before the caller's grid scale.
__attribute__((always_inline)) inline void gridD(double vgk, double& ig, double& dig) {
  const double a = 9.901 * vgk;
  if (a < -30) {
    ig = 0;
    dig = 0;
    return;
  }
  if (a <= 35) {
    double y, dy;
    const detail::TabData d = detail::gridData();
    detail::hermite(d.y, d.dy, detail::GRID_X0, detail::GRID_K, 1 / detail::GRID_K,
                    detail::GRID_N, a, y, dy);
    // 6.177e-4 * 9.901^-1.314 and 6.177e-4 * 9.901^-0.314, folding the table's scaled abscissa.
    ig = 3.0370735940579828e-05 * y;
    dig = 0.00030070065654768085 * dy;
    return;
  }
  detail::gridAbove(a, ig, dig);
}

namespace detail {

// The knee exp(-(beta Va)^1.5) and its slope; no stock valve takes it.
void pentodeExpKnee(double beta, double x, double& F, double& dF);

}  // namespace detail

// v = {Vg1k, Vg2k, Vak}; i = {Ig1, Ig2, Ia} into the valve; J row-major 3x3, J[r][c] = di_r/dv_c.
// Inline so that a caller with a constant record folds its quotients and its knee choice.
__attribute__((always_inline)) inline void pentodeD(const PentodeD& p, const double* v, double* i,
                                                   double* J) {
  for (int k = 0; k < 9; ++k) J[k] = 0;
  const double vg1 = v[0], vg2 = v[1], va = v[2];

  double g, dg;
  gridD(vg1, g, dg);
  i[0] = p.gridScale * g;
  J[0] = p.gridScale * dg;

  // Below 1 V the screen voltage is held, so every screen derivative vanishes there.
  // Written as std::max(vg2, 1.0) is, so a NaN screen voltage passes through.
  const bool screenLive = vg2 > 1;
  const double vs = vg2 < 1.0 ? 1.0 : vg2;
  const double u = __builtin_sqrt(vs * vs + p.kvb);
  const double w = p.kp * (1 / p.mu + vg1 / u);
  if (w < -40) {
    i[1] = 0;
    i[2] = 0;
    return;
  }

  // The knee and the tanh term need only the port voltages: taken before the screen drive,
  // their chains overlap its long one (square root, division, four library calls).
  const bool plateLive = va > 0;
  double F = 1, dF = 0, vaE = 0;
  if (plateLive) {
    const double x = p.beta * va;
    if (p.expKnee != 0) {
      detail::pentodeExpKnee(p.beta, x, F, dF);
    } else {
      F = 1 / (1 + x);
      dF = -p.beta * F * F;
    }
    vaE = va;
  }

  double T = 0, Ta = 0, T1 = 0, T2 = 0;
  if (p.lam != 0) {
    const double q = __builtin_tanh(-p.slope * (vaE - (vs / p.g2d - vg1 * p.g1c - p.off)));
    T = p.lam * vaE * (1 + q);
    const double m = p.lam * vaE * (1 - q * q) * p.slope;
    Ta = plateLive ? p.lam * (1 + q) - m : 0.0;
    T1 = -m * p.g1c;
    T2 = screenLive ? m / p.g2d : 0.0;
  }

  double spw, sgw;
  if (w > 35) {
    spw = w;
    sgw = 1;
  } else {
    const double e = __builtin_exp(w);
    spw = __builtin_log1p(e);
    sgw = e / (1 + e);
  }
  const double e1 = (vs / p.kp) * spw;
  const double P = __builtin_exp(p.ex * __builtin_log(e1));
  const double dPdE1 = p.ex * P / e1;
  const double dE1dVg1 = vs * sgw / u;
  const double dE1dVg2 = screenLive ? spw / p.kp - vg1 * sgw * (vs * vs) / (u * u * u) : 0.0;
  const double Pg1 = dPdE1 * dE1dVg1;
  const double Pg2 = dPdE1 * dE1dVg2;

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
