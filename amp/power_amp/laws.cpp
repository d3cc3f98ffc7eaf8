// Device laws of the power-amp circuit: phase-inverter triodes, power pentodes with their
// mismatch scale, the soft rectifier diode and the saturating, hysteretic transformer core.
#include "amp/power_amp/laws.h"

#include <cmath>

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

void triode(const double* v, double* i, double* J) {
  double ig, dig;
  b15::gridD(v[0], ig, dig);
  double pl[3];
  b15::dempwolf(T12AX7, v[0], v[1], pl);
  i[0] = ig;
  i[1] = pl[0];
  J[0] = dig;
  J[1] = 0;
  J[2] = pl[1];
  J[3] = pl[2];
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

void diode(const double* v, double* i, double* J) {
  const double x = v[0] - 0.62;
  const double z = x / 0.025;
  if (z > 35) {
    i[0] = 2 * x;
    J[0] = 2;
  } else if (z < -40) {
    i[0] = 0;
    J[0] = 0;
  } else {
    const double e = std::exp(z);
    i[0] = 0.05 * std::log1p(e);
    J[0] = 2 * e / (1 + e);
  }
}

}  // namespace

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
  switch (d.kind) {
    case KIND_TRIODE:
      triode(v, i, J);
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
