// The instruction-set choice of the hot kernels, made once when the library loads.
#include "circuit/dispatch.h"

#include <atomic>

namespace dk {

namespace {

Isa detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
  return Isa::base;
}

// Constant-initialised, so a static initialiser elsewhere may set it before the choice below is
// made: initialisation order across files is not defined.
std::atomic<bool> baselineAsked{false};

Isa initial() { return baselineAsked.load(std::memory_order_relaxed) ? Isa::base : detect(); }

std::atomic<Isa> current{initial()};

}  // namespace

Isa isa() { return current.load(std::memory_order_relaxed); }

Isa bestIsa() {
  static const Isa best = detect();
  return best;
}

void forceIsa(Isa which) {
  current.store(which == Isa::avx2 && bestIsa() == Isa::avx2 ? Isa::avx2 : Isa::base,
                std::memory_order_relaxed);
}

void forceBaseline() {
  baselineAsked.store(true, std::memory_order_relaxed);
  current.store(Isa::base, std::memory_order_relaxed);
}

}  // namespace dk
