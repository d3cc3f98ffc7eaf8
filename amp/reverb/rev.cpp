// Reverb drive and recovery circuit: netlist of the send, driver, coil, pickup and recovery
// stages, the op-amp rail law, level smoothing and the per-sample coupling to the spring tank.
#include "amp/reverb/rev.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "circuit/compile.h"

namespace vrev {

namespace {

// Softplus and logistic with the asymptotes the rail law is defined with.
double softplus(double x) {
  if (x > 35) return x;
  if (x < -40) return 0;
  return std::log1p(std::exp(x));
}

double logistic(double x) {
  if (x > 35) return 1;
  if (x < -40) return 0;
  const double e = std::exp(x);
  return e / (1 + e);
}

}  // namespace

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
  const double L = *static_cast<const double*>(d.params);
  const double x1 = (v[0] - L) / 0.002;
  const double x2 = (-v[0] - L) / 0.002;
  i[0] = 20 * (softplus(x1) - softplus(x2));
  J[0] = (logistic(x1) + logistic(x2)) / 1e-4;
}

Rev::Rev(const Rev& o) : RevData(o) { repoint(); }

Rev::Rev(Rev&& o) noexcept : RevData(std::move(o)) { repoint(); }

Rev& Rev::operator=(const Rev& o) {
  if (this != &o) {
    RevData::operator=(o);
    repoint();
  }
  return *this;
}

Rev& Rev::operator=(Rev&& o) noexcept {
  if (this != &o) {
    RevData::operator=(std::move(o));
    repoint();
  }
  return *this;
}

void Rev::repoint() {
  for (dk::Dev& d : runner.devs) d.params = &clipLevel;
  for (dk::Dev& d : devs) d.params = &clipLevel;
}

void Rev::init(double rate, double lvl, bool lin, double str) {
  fs = rate;
  // A level that is not a number would never settle; it counts as 0.
  if (std::isnan(lvl)) lvl = 0;
  level = levelTarget = lvl;
  strength = str;
  linear = lin;
  runner = dk::Runner();
  // The jack of the drive coil follows the tank's law: a new netlist for it.
  nextNet = dk::Net();
  build();
  nextNet = net;
  nextDevs = devs;

  tank.setup(fs, tankParams, !linear);

  // Undoes the send stage's inversion and input divider and the return stage's scaling, so
  // the wet signal sits at the level of the preamp signal it came from.
  const double rPar = 1.0 / (1.0 / (rDiv1 + rDiv2) + 1.0 / rIn);
  outScale = (rSendSrc / rPar + 1.0) * (-(rRet / rWetLoad) / ((rSendFb / rSendIn) * (rRet / rIn)));

  if (!linear) {
    if (str > 0) {
      tank.setStrength(str);
    } else {
      tank.nonlinear = false;
    }
  }
  active = level > 0;
}

void Rev::build() {
  clipLevel = clipV;
  const double L = std::isnan(level) ? 0.0 : std::fmin(1.0, std::fmax(0.0, level));

  dk::Net& nt = nextNet;
  std::vector<dk::Dev>& dv = nextDevs;
  if (nt.nn > 0) nt.refill();
  dv.clear();
  // The three names are looked up output first, so each op-amp's output node is numbered
  // before its inputs where both are new.
  auto opAmp = [&](const std::string& plus, const std::string& minus, const std::string& outN) {
    const int o = nt.n(outN);
    const int p = nt.n(plus);
    const int m = nt.n(minus);
    nt.vcs.push_back(dk::Net::VC{0, o, p, m, ampGain / ampRout});
    nt.r(outN, "0", ampRout);
    dk::Dev d;
    d.kind = 0;
    d.first = nt.port(outN, "0");
    d.nports = 1;
    d.params = &clipLevel;
    d.scale = 1.0;
    d.integrates = false;
    dv.push_back(d);
  };

  nt.src("S", rSendSrc, 0);                              // send source, input 0
  nt.c("S", "RN", cSend1 * cSend2 / (cSend1 + cSend2));  // send coupling pair
  nt.r("RN", "0", rIn);
  nt.r("RN", "Pd", rDiv1);
  nt.r("Pd", "0", rDiv2);
  opAmp("Pd", "Nd", "Od");  // driver
  nt.r("DR", "Nd", rFb);
  nt.c("DR", "Nd", cFb);
  nt.r("Nd", "E", rFbGnd);
  nt.r("E", "0", rFbDc);
  nt.c("E", "0", cFbDc);
  opAmp("Od", "Oa", "Oa");  // follower
  nt.r("Od", "DR", rDrvA);
  nt.r("Oa", "DR", rDrvB);
  nt.r("DR", "Lt", rCoil);  // drive coil resistance
  nt.couple({{"Lt", linear ? "0" : "Lb"}}, {lCoil});  // drive coil
  if (!linear) nt.src("Lb", 0.001, 2);             // tank back-EMF, input 2
  nt.src("Po", rPickup, 1);                        // pickup, input 1
  nt.couple({{"Po", "RO"}}, {lPickup});  // pickup coil
  nt.r("RO", "0", rRecIn);
  nt.c("RO", "0", cRecIn);
  opAmp("RO", "N1", "O1");  // recovery
  nt.r("O1", "N1", rRecFb);
  nt.c("O1", "N1", cRecFb);
  nt.r("N1", "E1", rRecGnd);
  nt.c("E1", "0", cRecGnd);
  nt.c("O1", "T", cOut);
  nt.r("T", "Tp", rOut);
  nt.r("Tp", "W", std::fmax(1.0, rLevel * (1 - L)));  // level pot, upper leg
  nt.r("W", "0", std::fmax(1.0, rLevel * L));         // level pot, lower leg
  nt.r("W", "0", rWetLoad);
  nt.out("W", "0");   // wet voltage
  nt.out("DR", "Lt");  // voltage across the coil resistance
  nt.endRefill();

  dk::Sys& sys = nextSys;
  dk::compileInto(nt, fs, sys, work);
  if (!sys.ok) {
    // Keep running the last good circuit rather than hand the runner a system without blocks.
    ++buildFailures;
    devs = runner.devs;
    return;
  }
  // Swapped, not moved: the next rebuild writes over the netlist and devices given up here.
  std::swap(net, nt);
  std::swap(devs, dv);
  runner.devs = devs;
  runner.devFn = devFn;
  runner.set(sys);
  runner.opt.maxStep = 8;
  repoint();
  ++builds;
}

void Rev::clear() {
  for (std::vector<double>* s : {&runner.x, &runner.v, &runner.i, &runner.vprev}) std::fill(s->begin(), s->end(), 0.0);
  tank.clear();
  counter = 0;
}

double Rev::step(double x) {
  if (levelTarget != levelTarget) levelTarget = 0;
  if (++counter > 255) {
    counter = 0;
    if (level != levelTarget) {
      const double diff = levelTarget - level;
      if (std::fabs(diff) > 1e-5) {
        level += (1 - std::exp(-256.0 / (0.015 * fs))) * diff;
      } else {
        level = levelTarget;
      }
      if (level <= 0 && levelTarget <= 0) level = 0;
      build();
    }
  }

  if (level <= 0 && levelTarget <= 0) {
    if (active) {
      active = false;
      std::fill(runner.x.begin(), runner.x.end(), 0.0);
      std::fill(runner.v.begin(), runner.v.end(), 0.0);
      runner.vprev = runner.v;
      tank.clear();
    }
    return 0;
  }
  // A circuit that never compiled has no outputs to read.
  if (!runner.sys.ok) return 0;

  active = true;
  const double u[3] = {-(rSendFb / rSendIn) * x, tank.out, tank.emf};
  double y[2];
  runner.step(u, y);
  tank.process(y[1] / rCoil);
  return outScale * y[0];
}

}  // namespace vrev
