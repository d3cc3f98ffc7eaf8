#pragma once
// Which instruction set the hot kernels run on. Chosen once at load: AVX2 where the CPU has it,
// the baseline x86-64 path otherwise. Every path gives the same bits; tests switch between them
// in one process to prove it, and the tools and benchmarks can keep to the baseline path.

namespace dk {

enum class Isa { base, avx2 };

// The path in use now (a plain read; kernels may call it per call).
Isa isa();
// The best path this CPU can run.
Isa bestIsa();
// Tests and benchmarks: run every kernel on the given path (clamped to what the CPU can run).
void forceIsa(Isa which);
// Tools, tests and benchmarks: the baseline path from now on, and from the library's own load
// when called earlier than that (from a static initialiser of the program or module).
void forceBaseline();

}  // namespace dk
