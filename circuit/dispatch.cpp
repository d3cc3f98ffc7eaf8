// The instruction-set choice of the hot kernels, made once when the library loads.
#include "circuit/dispatch.h"

#include <atomic>
#include <cstdlib>

namespace dk {

namespace {

Isa detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
  return Isa::base;
}

Isa initial() {
  const char* e = std::getenv("VKT_BASELINE");
  if (e != nullptr && *e != '\0' && *e != '0') return Isa::base;
  return detect();
}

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

}  // namespace dk
