#pragma once
// Device laws of the power-amp circuit: which valve law each device kind obeys, the rectifier
// diodes and the output-transformer core (saturation plus play-operator hysteresis).
#include "circuit/runner.h"
#include "circuit/valve.h"

namespace vpa {

// Device kinds as the power-amp circuit writes them into dk::Dev::kind.
enum : int { KIND_TRIODE = 0, KIND_PENTODE = 1, KIND_DIODE = 2, KIND_CORE = 3 };

// Output-transformer core: inductance scale of the saturation current (H), flux scale (V s)
// and hysteresis strength.
struct OtSat {
  double l0;
  double phi0;
  double hyst;
};

extern const b15::TriodeD T12AX7;
extern const b15::PentodeD DEL34;
extern const OtSat OT_SAT;

// Device callback of the power-amp runner (contract of dk::DevFn).
void devFn(const dk::Dev& d, const double* v, double* i, double* J);
// Group callback of the power-amp runner (contract of dk::GroupFn): devFn's bits, with the two
// power pentodes evaluated together and the diodes' library calls issued side by side.
void groupFn(const dk::Dev* devs, const int* idx, int n, const double* v, double* i, double* J);

}  // namespace vpa
