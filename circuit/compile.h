#pragma once
// Trapezoidal compilation of a netlist into a state-space system by nodal analysis with
// companion models; the three steps are exposed so a caller can keep the nodal inverse.
#include <utility>
#include <vector>

#include "circuit/net.h"
#include "circuit/sys.h"

namespace dk {

// Counts, T, gc, gl, lOff into s; state branches into br; nodal matrix into M.
void compileHead(const Net& net, double fs, Sys& s, std::vector<std::pair<int, int>>& br, Mat& M);
// Gauss-Jordan inverse in place; false when a pivot is below 1e-300 or not finite.
bool invert(Mat& m);
// Writes the nine blocks from the nodal inverse Z, builds the operators, sets ok.
void compileTail(const Net& net, Sys& s, const std::vector<std::pair<int, int>>& br, const Mat& Z);
Sys compile(const Net& net, double fs);

}  // namespace dk
