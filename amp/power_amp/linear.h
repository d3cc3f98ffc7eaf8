#pragma once
// The power amp frozen at its settled operating point: the same netlist with every valve
// replaced by its small-signal transconductances and the diodes and core device left open.
#include <cstdint>

#include "amp/power_amp/core.h"
#include "amp/power_amp/settle_slot.h"
#include "amp/records.h"
#include "circuit/runner.h"

namespace vkt {

struct PaLin {
  double rate = 48000;
  // Runs the linear circuit: step(u, y) with u = {x, 0, 0, 0, 0, 0}, y0 the speaker volts.
  dk::Runner runner;
  vpa::Core core;
  vpa::Vals vals;
  vpa::Vals applied;
  bool ready = false;
  int presenceTick = 0;
  // The held core is settled; false while it is an unsettled stand-in to be replaced.
  bool settledOk = false;
  // Cache generation seen by the last look-up.
  std::uint64_t seenGen = 0;
  // Linear circuits that failed to compile; each left the last good one running.
  int compileFailures = 0;
  // What build works in: the linear netlist, its system and the compile's scratch, kept so
  // that a presence move allocates nothing.
  dk::Net net;
  dk::Sys sys;
  dk::CompileWork work;
  // A move of the values the held core is settled for (a mismatch or the parts) waiting for a
  // worker to bring that core; the running circuit stays as it is until then.
  bool moving = false;
  vpa::Vals want;
  // The hand-off the look-ups and moves go through where workers run.
  SlotHold hand;

  // A move of the values the core is settled for takes the settled state for them. Where
  // workers run (and the thread does not settle on demand), a worker fetches it and a later
  // tick adopts it: the caller then never touches the cache.
  void setTarget(const Parts& parts, double presence, double mismatch);
  // Applies `applied` to the core and rebuilds the linear circuit around the core's held
  // port voltages. False when the linear circuit did not compile.
  bool build();
  // While the held core is unsettled: a look-up when the cache has changed, then a rebuild
  // around the settled state. True when it adopted one.
  bool recheck();
  // A hand-off result that came back: adopted when it is still wanted.
  bool takeBack();
  // The linear core's control-rate step, once per base-rate sample: every 256th call re-asks
  // the cache if needed and moves the built presence toward vals (15 ms), rebuilding; every
  // call takes a settled state a worker has brought back.
  void tick();
};

}  // namespace vkt
