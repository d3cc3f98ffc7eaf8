// Costs of the circuit core's hot spots: full against incremental recompilation of a
// power-amp-sized netlist, and one per-sample operator product.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include "circuit/compile.h"
#include "circuit/compiler.h"
#include "circuit/net.h"
#include "circuit/sys.h"

namespace {

// About 40 nodes: a resistive ladder with cross links, capacitors, one output transformer,
// a few device ports and sources.
dk::Net benchNet() {
  // A fixed seed builds the same netlist on every run, so timings from different builds compare
  // the same circuit.
  std::mt19937 rng(42);
  // Resistances are log-uniform, 10^2 to 10^5.5 ohms (100 Ω to about 316 kΩ).
  std::uniform_real_distribution<double> logR(2.0, 5.5);
  std::uniform_int_distribution<int> node(1, 40);
  auto name = [](int k) { return "n" + std::to_string(k); };
  dk::Net n;
  // Series chain n1 through n40: 39 resistors.
  for (int k = 1; k < 40; ++k) n.r(name(k), name(k + 1), std::pow(10.0, logR(rng)));
  // Every third node to ground, k = 1, 4, …, 40: 14 resistors.
  for (int k = 1; k <= 40; k += 3) n.r(name(k), "0", std::pow(10.0, logR(rng)));
  for (int k = 0; k < 20; ++k) n.r(name(node(rng)), name(node(rng)), std::pow(10.0, logR(rng)));
  // Odd k go to ground, even k join two random nodes; values step from 1 nF to 10 nF.
  for (int k = 0; k < 10; ++k) n.c(name(node(rng)), k % 2 ? "0" : name(node(rng)), 1e-9 * (k + 1));
  // Coupling coefficient 0.98: M = 0.98 · √(10 · 0.05) ≈ 0.693.
  const double L1 = 10, L2 = 0.05, M = 0.98 * std::sqrt(L1 * L2);
  n.coupled({{"n20", "n21"}, {"n30", "0"}}, dk::Mat{2, 2, {L1, M, M, L2}});
  n.src("n1", 1000, 0);
  n.src("n40", 10, 1);
  // Eight ports: n2–n4, n7–n9, … up to n37–n39.
  for (int k = 0; k < 8; ++k) n.port(name(2 + 5 * k), name(4 + 5 * k));
  n.out("n30", "0");
  n.out("n15", "n16");
  return n;
}

void BM_FullCompile(benchmark::State& st) {
  dk::Net net = benchNet();
  for (auto _ : st) {
    dk::Sys s = dk::compile(net, 96000.0);
    benchmark::DoNotOptimize(s.ok);
  }
}
BENCHMARK(BM_FullCompile)->Unit(benchmark::kMicrosecond);

void BM_IncrementalThreeResistors(benchmark::State& st) {
  dk::Net net = benchNet();
  dk::Compiler comp;
  // Measure the rank-1 path alone, not the periodic full inversion of the update budget.
  comp.maxUpd = 1 << 30;
  // The first compile is a full one; the timed compiles below can then update from it.
  comp.compile(net, 96000.0);
  const int IDX[3] = {3, 17, 45};
  double base[3];
  for (int k = 0; k < 3; ++k) base[k] = net.rs[IDX[k]].v;
  long flip = 0;
  for (auto _ : st) {
    // The factor alternates between 1.3 and 1.0, so each timed compile sees three values changed
    // since the previous one.
    const double f = (++flip & 1) ? 1.3 : 1.0;
    for (int k = 0; k < 3; ++k) net.rs[IDX[k]].v = base[k] * f;
    dk::Sys s = comp.compile(net, 96000.0);
    benchmark::DoNotOptimize(s.ok);
  }
  // If updates is still zero, every compile went the full way and the figure would not measure the
  // incremental path.
  if (comp.updates == 0) st.SkipWithError("incremental path not taken");
}
BENCHMARK(BM_IncrementalThreeResistors)->Unit(benchmark::kMicrosecond);

void BM_IncrementalWithBudget(benchmark::State& st) {
  dk::Net net = benchNet();
  dk::Compiler comp;
  // Here maxUpd keeps its default, so the periodic full inversions fall into the mean.
  comp.compile(net, 96000.0);
  const int IDX[3] = {3, 17, 45};
  double base[3];
  for (int k = 0; k < 3; ++k) base[k] = net.rs[IDX[k]].v;
  long flip = 0;
  for (auto _ : st) {
    const double f = (++flip & 1) ? 1.3 : 1.0;
    for (int k = 0; k < 3; ++k) net.rs[IDX[k]].v = base[k] * f;
    dk::Sys s = comp.compile(net, 96000.0);
    benchmark::DoNotOptimize(s.ok);
  }
}
BENCHMARK(BM_IncrementalWithBudget)->Unit(benchmark::kMicrosecond);

// Each entry of the 30×40 operator is stored with probability fill, row by row in CSR form.
dk::Sys::Csr op30x40(double fill, bool dense) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> val(-1, 1), pick(0, 1);
  dk::Sys::Csr op;
  // rp starts at 0 and gets one end offset per row: 31 entries.
  op.rp.push_back(0);
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 40; ++c)
      if (pick(rng) < fill) {
        op.ci.push_back(c);
        op.val.push_back(val(rng));
      }
    op.rp.push_back(static_cast<int>(op.val.size()));
  }
  op.fin(40, dense);
  return op;
}

void BM_CsrApply30x40(benchmark::State& st) {
  // Percent to fraction, e.g. 80 → 0.8.
  const double fill = st.range(0) / 100.0;
  const bool dense = st.range(1) != 0;
  dk::Sys::Csr op = op30x40(fill, dense);
  if (op.dense != dense) st.SkipWithError("operator did not take the requested form");
  std::vector<double> x(40), y(30);
  for (int k = 0; k < 40; ++k) x[k] = 0.01 * k - 0.2;
  for (auto _ : st) {
    op.apply(x.data(), y.data());
    // Without these the unused product could be optimized away.
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}
// Arguments: percent of entries stored, dense form allowed.
BENCHMARK(BM_CsrApply30x40)->Args({30, 0})->Args({80, 0})->Args({80, 1})->Args({100, 1});

}  // namespace
