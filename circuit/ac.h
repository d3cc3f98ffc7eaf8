#pragma once
// Small-signal transfer of a netlist at one frequency by complex nodal analysis, with every
// nonlinear device replaced by its conductance block around an operating point.
#include <complex>
#include <utility>
#include <vector>

#include "circuit/net.h"

namespace dk {

// V(nodeP) - V(nodeN) for a unit sine on input `in` at f hertz. devBlocks[l] is the m x m
// row-major block di/dv (siemens) of the device whose ports are devRanges[l] = (first, m);
// ports outside every range are open. The solve does not test its pivots: a singular system
// gives inf or NaN.
std::complex<double> acResponse(const Net& net, const std::vector<std::vector<double>>& devBlocks,
                                const std::vector<std::pair<int, int>>& devRanges, double f, int in,
                                int nodeP, int nodeN);

}  // namespace dk
