// Valve laws with exact partial derivatives, and the two softplus-power tables that keep
// exp, log1p and pow out of the triode and grid-current hot paths.
#include "circuit/valve.h"

#include <cassert>
#include <cmath>

#include "circuit/lasting.h"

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
  static const Tab1& TAB = lasting::make<Tab1>(buildPowTable(PHI_X0, PHI_K, PHI_N, 1.26, 0.26));
  return TAB;
}

}  // namespace detail

void Tab1::eval(double x, double& yo, double& dyo) const {
  assert(n >= 2);
  detail::hermite(y.data(), dy.data(), x0, k, 1 / k, n, x, yo, dyo);
}

const Tab1& tabGrid() {
  static const Tab1& TAB = lasting::make<Tab1>(
      buildPowTable(detail::GRID_X0, detail::GRID_K, detail::GRID_N, 1.314, 0.31400000000000006));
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

namespace detail {

void pentodeExpKnee(double beta, double x, double& F, double& dF) {
  const double rx = std::sqrt(x);
  F = std::exp(-x * rx);
  dF = -1.5 * beta * rx * F;
}

}  // namespace detail

}  // namespace b15
