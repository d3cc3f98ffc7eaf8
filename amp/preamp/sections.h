#pragma once
// The nonlinear preamp as five section netlists, cut at the triode grids: section k holds the
// plate and cathode circuit of one triode and the grid circuit of the next.
#include <vector>

#include "amp/preamp/netlist.h"
#include "amp/records.h"

namespace vkt {

// Capacitors that the modifications switch in, derived from the component values. The nonlinear
// sections and the linear network both take them from here.
struct ModCaps {
  double bassMod1;  // beside the V101A coupling capacitor
  double fixed2;    // the part of the V101B bypass that stays in with Soft on
  double soft2;     // the rest of the V101B bypass, switched out by Soft
  double bassMod2;  // added to the V101B bypass by the Bass mod
  double bassMod6;  // beside the V103B coupling capacitor
};
ModCaps modCaps(const Parts& parts);

// Reactance of a capacitor at 100 Hz and at 1 kHz: the reference resistances of the RC switches.
double x100(double farads);
double x1k(double farads);

// Section 0 first. Sources, ports and probes are added in the order the solver relies on.
std::vector<Net> defs(const Parts& parts, const Setting& setting);
// The same into nets: netlists of the same jack are refilled in their own storage.
void defsInto(std::vector<Net>& nets, const Parts& parts, const Setting& setting);

}  // namespace vkt
