// Entry points of the section eliminations for a size known only at run time: the unrolled
// kernel on the path chosen at load, and the plain loop it must equal.
#include "amp/preamp/elim.h"

#include "circuit/dispatch.h"

namespace vkt {

namespace {

template <int N>
void fixedBase(const double* A, double* b) {
  gaussFixed<N>(A, b);
}
template <int N>
__attribute__((target("avx2"))) void fixedAvx(const double* A, double* b) {
  gaussFixed<N>(A, b);
}

template <int N>
void fixedOn(const double* A, double* b) {
  if (dk::isa() == dk::Isa::avx2)
    fixedAvx<N>(A, b);
  else
    fixedBase<N>(A, b);
}

}  // namespace

bool gaussFixedOf(int n, const double* A, double* b) {
  switch (n) {
    case 1: fixedOn<1>(A, b); return true;
    case 2: fixedOn<2>(A, b); return true;
    case 3: fixedOn<3>(A, b); return true;
    case 4: fixedOn<4>(A, b); return true;
    case 5: fixedOn<5>(A, b); return true;
    default: return false;
  }
}

bool gaussPlainOf(int n, double* A, double* b) {
  switch (n) {
    case 1: gaussPlain<1>(A, b); return true;
    case 2: gaussPlain<2>(A, b); return true;
    case 3: gaussPlain<3>(A, b); return true;
    case 4: gaussPlain<4>(A, b); return true;
    case 5: gaussPlain<5>(A, b); return true;
    default: return false;
  }
}

}  // namespace vkt
