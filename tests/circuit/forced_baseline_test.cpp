// The baseline path asked for by a program's static initialiser, which may run before the
// library makes its own choice at load: the choice must not undo it.
#include <gtest/gtest.h>

#include "circuit/dispatch.h"

namespace {

struct AskEarly {
  AskEarly() { dk::forceBaseline(); }
} const g_askEarly;

TEST(ForcedBaselineTest, AnEarlyRequestOutlivesTheChoiceAtLoad) {
  EXPECT_EQ(dk::isa(), dk::Isa::base);
  // The switch between paths still works afterwards, for tests that compare them.
  dk::forceIsa(dk::bestIsa());
  EXPECT_EQ(dk::isa(), dk::bestIsa());
  dk::forceBaseline();
  EXPECT_EQ(dk::isa(), dk::Isa::base);
}

}  // namespace
