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

// out = {Ia, dIa/dVgk, dIa/dVak}.
void dempwolf(const TriodeD& t, double vgk, double vak, double* out);

// Control-grid current and its slope dIg/dVgk, before the caller's grid scale.
void gridD(double vgk, double& ig, double& dig);

// v = {Vg1k, Vg2k, Vak}; i = {Ig1, Ig2, Ia} into the valve; J row-major 3x3, J[r][c] = di_r/dv_c.
void pentodeD(const PentodeD& p, const double* v, double* i, double* J);

}  // namespace b15
