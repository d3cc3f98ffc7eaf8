// Linked only into the tools' plain-kernel copy of the plug-in module: every kernel of that copy
// runs the baseline x86-64 loops, so a render through it can be held against the default path.
#include "circuit/dispatch.h"

namespace {

struct PlainKernels {
  PlainKernels() { dk::forceBaseline(); }
} const g_plainKernels;

}  // namespace
