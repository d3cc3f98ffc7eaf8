#pragma once
// The nonlinear preamp as five section netlists, cut at the triode grids: section k holds the
// plate and cathode circuit of one triode and the grid circuit of the next.
#include <vector>

#include "amp/preamp/netlist.h"
#include "amp/records.h"

namespace vkt {

// Section 0 first. Sources, ports and probes are added in the order the solver relies on.
std::vector<Net> defs(const Parts& parts, const Setting& setting);

}  // namespace vkt
