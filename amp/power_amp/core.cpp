// The power-amp core: apply (build, incremental compile, re-adopt keeping state), init with
// the operating-point seed, and the one-sample drive shared by settling and audio.
#include "amp/power_amp/core.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "amp/power_amp/laws.h"

namespace vpa {

namespace {

const double TWO_PI = 6.283185307179586;

struct Seed {
  const char* node;
  double v;
};

// Node voltages near the quiescent state; nodes not listed start at 0 V.
static const Seed SEED[] = {
    {"B1", 400},   {"x", 10.8},  {"b48", -48},
    {"B2", 398},   {"ga", 35.3}, {"bm", -48},
    {"B3", 326},   {"gb", 35.3}, {"s5", 395},
    {"pa", 225},   {"c5", -36},  {"s6", 395},
    {"pb", 209},   {"c6", -36},  {"a5", 400},
    {"k", 36.4},   {"g5", -36},  {"a6", 400},
    {"n", 35.3},   {"g6", -36},  {"a5w", 400},
    {"chk", 399},  {"BIAS", -36}, {"a6w", 400},
    {"R260", 280}, {"R252", 265}, {"R240", 255},
};

}  // namespace

bool Core::apply(const Vals& v) {
  buildInto(next, fixed, v);
  // Compile before anything is replaced, so a failure leaves the running circuit intact.
  dk::Sys& sys = nextSys;
  compiler.compileInto(next.net, fs, sys);
  if (!sys.ok) {
    ++compileFailures;
    return false;
  }
  vals = v;
  // Swapped, not moved: the next apply writes into the storage given up here, and the
  // netlist lives in net alone.
  std::swap(built, next);
  std::swap(net, built.net);
  std::swap(built.net, next.net);

  std::vector<dk::Dev>& old = oldDevs;
  std::swap(old, runner.devs);
  runner.devs = built.devs;
  // The transformer's flux and stop states survive every change of values.
  const size_t nk = std::min(old.size(), runner.devs.size());
  for (size_t k = 0; k < nk; ++k) {
    dk::Dev& d = runner.devs[k];
    const dk::Dev& o = old[k];
    if (!d.integrates || !o.integrates) continue;
    d.integral = o.integral;
    d.vprev = o.vprev;
    for (int a = 0; a < 8; ++a) d.acc[a] = o.acc[a];
  }
  runner.groupOf = built.groups;
  runner.devFn = devFn;
  runner.groupFn = groupFn;
  runner.set(sys);
  return true;
}

bool Core::init(double rate, const Vals& v) {
  fs = rate;
  runner = dk::Runner();
  runner.opt.reuseLarge = true;
  runner.opt.contraction = 0.1;
  next = Built();
  if (!apply(v)) return false;
  // Room for the applies of a knob move: a netlist and devices to write over.
  next = built;
  next.net = net;
  mainsPhase = 0;
  mainsStep = TWO_PI * fixed.fMains / fs;

  std::vector<double> V(net.nn + 1, 0.0);
  for (const Seed& s : SEED) {
    auto it = net.nodes.find(s.node);
    if (it != net.nodes.end()) V[it->second] = s.v;
  }
  // A capacitor that has held its voltage for ever: the trapezoidal history of that state.
  const std::vector<double>& gc = runner.sys.gc;
  for (size_t k = 0; k < net.cs.size(); ++k) {
    const dk::Net::R2& c = net.cs[k];
    runner.x[k] = -gc[k] * (V[c.a] - V[c.b]);
  }
  for (size_t k = 0; k < net.ports.size(); ++k) {
    const dk::Net::Port& p = net.ports[k];
    runner.v[k] = V[p.a] - V[p.b];
  }
  runner.vprev = runner.v;
  return true;
}

namespace {

// The six runner inputs of one sample; advances the mains phase.
void inputs(Core& c, double u0, double u2, double u3, double u4, double* u) {
  const Fixed& f = c.fixed;
  u[0] = u0;
  u[1] = f.simpleSupply != 0 ? f.vSupply : 1.4142135623730951 * f.vMains * std::sin(c.mainsPhase);
  u[2] = u2;
  u[3] = u3;
  u[4] = u4;
  u[5] = f.vBiasSupply;
  c.mainsPhase += c.mainsStep;
  if (c.mainsPhase > TWO_PI) c.mainsPhase -= TWO_PI;
}

void takeOutputs(Core& c, const double* y, double* yOut) {
  c.outLast = y[0];
  c.railOut[0] = y[3];
  c.railOut[1] = y[4];
  c.railOut[2] = y[5];
  c.outPeak = std::max(c.outPeak, std::fabs(y[0]));
  if (yOut)
    for (int k = 0; k < 6; ++k) yOut[k] = y[k];
}

}  // namespace

void drive(Core& c, double u0, double u2, double u3, double u4, double* yOut) {
  double u[6];
  inputs(c, u0, u2, u3, u4, u);
  // A core whose values never compiled has no system to step; it reads as silent.
  double y[6] = {0, 0, 0, 0, 0, 0};
  if (c.runner.sys.ok) c.runner.step(u, y);
  takeOutputs(c, y, yOut);
}

void drivePair(Core& a, double u0a, double u2a, double u3a, double u4a, double* ya, Core& b,
               double u0b, double u2b, double u3b, double u4b, double* yb) {
  if (&a == &b || !a.runner.sys.ok || !b.runner.sys.ok) {
    drive(a, u0a, u2a, u3a, u4a, ya);
    drive(b, u0b, u2b, u3b, u4b, yb);
    return;
  }
  double ua[6], ub[6];
  inputs(a, u0a, u2a, u3a, u4a, ua);
  inputs(b, u0b, u2b, u3b, u4b, ub);
  double y1[6] = {0, 0, 0, 0, 0, 0};
  double y2[6] = {0, 0, 0, 0, 0, 0};
  dk::stepPair(a.runner, ua, y1, b.runner, ub, y2);
  takeOutputs(a, y1, ya);
  takeOutputs(b, y2, yb);
}

}  // namespace vpa
