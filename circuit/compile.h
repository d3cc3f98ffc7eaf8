#pragma once
// Trapezoidal compilation of a netlist into a state-space system by nodal analysis with
// companion models; the three steps are exposed so a caller can keep the nodal inverse.
#include <utility>
#include <vector>

#include "circuit/net.h"
#include "circuit/sys.h"

namespace dk {

// Working storage of a compile, kept so that a recompile of the same circuit finds its room.
struct CompileWork {
  std::vector<std::pair<int, int>> br;
  Mat M;
  Mat Z;
  std::vector<double> acc;     // the inverse being built, as large as the largest yet
  std::vector<double> padded;  // Z with a ground row and column
  std::vector<std::pair<int, int>> ports;
  std::vector<std::pair<int, int>> outs;
};

// Counts, T, gc, gl, lOff into s (ok false); state branches into br; nodal matrix into M.
// With acc, the inverses of the coupled groups are built there.
void compileHead(const Net& net, double fs, Sys& s, std::vector<std::pair<int, int>>& br, Mat& M,
                 std::vector<double>* acc = nullptr);
// Gauss-Jordan inverse in place; false when a pivot is below 1e-300 or not finite.
bool invert(Mat& m);
// The same building the inverse in acc (grown to fit, never shrunk) and copying it back.
bool invert(Mat& m, std::vector<double>& acc);
// Writes the nine blocks from the nodal inverse Z, builds the operators, sets ok.
void compileTail(const Net& net, Sys& s, const std::vector<std::pair<int, int>>& br, const Mat& Z);
// The same with its scratch in w.
void compileTail(const Net& net, Sys& s, const std::vector<std::pair<int, int>>& br, const Mat& Z,
                 CompileWork& w);
Sys compile(const Net& net, double fs);
// The same into s, whose storage (and w's) is reused.
void compileInto(const Net& net, double fs, Sys& s, CompileWork& w);

}  // namespace dk
