#pragma once
// One running power amp: the circuit compiled at a rate through the incremental compiler, its
// Newton runner with all circuit state, the mains phase and the last outputs.
#include "amp/power_amp/circuit.h"
#include "circuit/compiler.h"
#include "circuit/net.h"
#include "circuit/runner.h"

namespace vpa {

struct Core {
  double fs = 48000;
  Fixed fixed;
  Vals vals;
  dk::Net net;
  dk::Runner runner;
  Built built;
  double mainsPhase = 0;
  double mainsStep = 0;
  double outPeak = 0;
  double outLast = 0;
  dk::Compiler compiler;
  double railOut[3] = {0, 0, 0};
  // Compiles that failed; each left the last good system running.
  int compileFailures = 0;
  // What apply works in, sized by init: the next circuit, its system, the devices it replaces.
  Built next;
  dk::Sys nextSys;
  std::vector<dk::Dev> oldDevs;

  // Rebuilds and recompiles for new values, keeping the circuit state. A failed compile
  // changes nothing (values, circuit and runner stay as they were), is counted and gives false.
  bool apply(const Vals& v);
  // A fresh, unsettled power amp at the rate with node voltages preset near the operating
  // point. False when its circuit could not be compiled: the core then has no system.
  bool init(double rate, const Vals& v);
};

// Drives the core for one sample with the audio u0 and the three rail loads (amperes drawn
// from R240, R252, R260); supply and bias come from the fixed values. y, when given, receives
// the six outputs. Allocates nothing.
void drive(Core& c, double u0, double u2, double u3, double u4, double* y = nullptr);

// drive(a, u0a, ...) followed by drive(b, u0b, ...), bit for bit, with the two cores' samples
// solved side by side (dk::stepPair).
void drivePair(Core& a, double u0a, double u2a, double u3a, double u4a, double* ya, Core& b,
               double u0b, double u2b, double u3b, double u4b, double* yb);

}  // namespace vpa
