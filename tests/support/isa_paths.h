#pragma once
// A fixture for tests that run kernels on both instruction-set paths: skipped on a CPU without
// AVX2, and the load-time choice put back after each test.
#include <gtest/gtest.h>

#include "circuit/dispatch.h"

namespace testsupport {

class BothIsaPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dk::isa();
    if (dk::bestIsa() != dk::Isa::avx2) GTEST_SKIP() << "this CPU has no AVX2";
  }
  void TearDown() override { dk::forceIsa(saved_); }
  dk::Isa saved_ = dk::Isa::base;
};

}  // namespace testsupport
