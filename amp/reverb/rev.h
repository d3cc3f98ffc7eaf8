#pragma once
// Effects-loop spring reverb as a copyable value: send stage, driver and follower op-amps into
// the drive coil, the spring tank, the pickup and the recovery stage with the level pot.
#include <cstdint>
#include <vector>

#include "amp/reverb/tank.h"
#include "circuit/compile.h"
#include "circuit/net.h"
#include "circuit/runner.h"

namespace vrev {

// Soft output rail of the op-amp model: a one-port device whose params point at the clip level.
void devFn(const dk::Dev& d, const double* v, double* i, double* J);

// Every field of the reverb. Kept apart from the operations so the copy and move operations of
// Rev can take all of them at once and then re-point the devices.
struct RevData {
  double rSendIn = 1e6;
  double rSendFb = 3.3e5;
  double cSend1 = 2.2e-6;
  double rSendSrc = 1e3;
  double cSend2 = 2.2e-6;
  double rIn = 3.9e4;
  double rRet = 1.5e5;
  double rWetLoad = 2.2e5;
  double rDiv1 = 3.3e4;
  double rDiv2 = 2.2e4;
  double rFbGnd = 1e3;
  double rFbDc = 3.9e4;
  double cFbDc = 2.2e-8;
  double rFb = 1.5e5;
  double cFb = 2.7e-10;
  double rDrvA = 1e2;
  double rDrvB = 1e2;
  double rCoil = 28;
  double lCoil = 0.024;
  double rPickup = 2e2;
  double lPickup = 0.357;
  double rRecIn = 1e5;
  double cRecIn = 4.7e-11;
  double rRecFb = 2.2e5;
  double cRecFb = 2.7e-10;
  double rRecGnd = 3.3e3;
  double cRecGnd = 2.2e-7;
  double cOut = 2.2e-6;
  double rOut = 1e3;
  double rLevel = 2.2e4;
  double ampGain = 1e4;
  double ampRout = 1e2;
  double clipV = 10.5;

  springrev::Params tankParams;
  double fs = 48000;
  double level = 0;
  double levelTarget = 0;
  double strength = 5.0;
  bool linear = false;
  bool active = false;
  std::int32_t counter = 0;
  dk::Net net;
  dk::Runner runner;
  std::vector<dk::Dev> devs;
  double clipLevel = 10.5;
  // What a rebuild works in, sized by init: the netlist and devices it writes over, its system
  // and the compile's scratch, so that a level move allocates nothing.
  dk::Net nextNet;
  std::vector<dk::Dev> nextDevs;
  dk::Sys nextSys;
  dk::CompileWork work;
  springrev::Tank tank;
  double outScale = 0;

  // Successful compilations, and compilations that failed and kept the previous system.
  std::int64_t builds = 0;
  std::int64_t buildFailures = 0;
};

struct Rev : RevData {
  Rev() = default;
  Rev(const Rev& o);
  Rev(Rev&& o) noexcept;
  Rev& operator=(const Rev& o);
  Rev& operator=(Rev&& o) noexcept;
  ~Rev() = default;

  // Full set-up at rate fs; the runner restarts from zero states.
  void init(double fs, double level, bool linear, double strength);
  // Rebuilds, recompiles and re-sets the circuit for the current level and linear flag. A
  // failed compilation keeps the previous system and counts in buildFailures.
  void build();
  // One sample: preamp signal in, wet signal out.
  double step(double x);
  // Silence: circuit and tank states at zero, in place; the settings stay.
  void clear();

 private:
  void repoint();
};

}  // namespace vrev
