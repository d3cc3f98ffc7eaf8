#pragma once
// The bit-comparison programs' --baseline option: the plain x86-64 kernels for the whole run,
// taken out of the argument list so that each program reads the rest as before. Built against
// every revision the comparison meets, so it uses only the path switch they all have.
#include <cstring>

#include "circuit/dispatch.h"

inline void takeBaselineArg(int& argc, char** argv) {
  int kept = 1;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--baseline") == 0)
      dk::forceIsa(dk::Isa::base);
    else
      argv[kept++] = argv[a];
  }
  argc = kept;
  argv[argc] = nullptr;
}
