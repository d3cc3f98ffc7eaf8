#pragma once
// Compiler that keeps the nodal inverse of the last netlist and corrects it by rank-1 updates
// when only resistor values changed.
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

  Sys compile(const Net& net, double fs);
  // True when the two netlists differ at most in resistor values.
  static bool sameTopo(const Net& a, const Net& b);
};

}  // namespace dk
