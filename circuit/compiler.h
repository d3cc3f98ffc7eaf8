#pragma once
// Compiler that keeps the nodal inverse of the last netlist and corrects it by rank-1 updates
// when only resistor values changed.
#include <vector>

#include "circuit/compile.h"
#include "circuit/net.h"
#include "circuit/sys.h"

namespace dk {

struct Compiler {
  Net net;
  Mat Z;
  double fs = 0;
  bool valid = false;
  int updates = 0;
  int maxUpd = 16;
  int maxChg = 12;
  // Scratch of a compile, kept so that a recompile of the same circuit allocates nothing.
  CompileWork work;
  std::vector<int> changed;  // one entry per resistor, the first count of them in use
  std::vector<double> u;
  std::vector<double> w;

  Sys compile(const Net& net, double fs);
  // The same into s, reusing its storage.
  void compileInto(const Net& net, double fs, Sys& s);
  // True when the two netlists differ at most in resistor values.
  static bool sameTopo(const Net& a, const Net& b);
};

}  // namespace dk
