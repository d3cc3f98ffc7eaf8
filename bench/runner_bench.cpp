// Costs of the Newton runner: one Newton iteration of a 4-port and a 10-port device group on
// the inline elimination and on stored LU factors, and whole samples of the same circuits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "circuit/compile.h"
#include "circuit/net.h"
#include "circuit/runner.h"

namespace {

// Smooth two-port valve stand-in: grid current on port 0, a three-halves-power plate law on
// port 1 driven by mu vg + vp; square roots only, like the cheap paths of the real laws.
void stageFn(const dk::Dev&, const double* v, double* i, double* J) {
  const double MU = 100, K = 1.5e-6, KG = 1e-3;
  const double vg = v[0], vp = v[1];
  const double rg = std::sqrt(vg * vg + 0.01);
  // Smooth ramps 0.5 (x + sqrt(x^2 + c)), in the form that does not cancel for x < 0.
  const double sg = vg > 0 ? 0.5 * (vg + rg) : 0.005 / (rg - vg);
  i[0] = KG * sg * sg;
  const double dsg = 0.5 * (1 + vg / rg);
  const double x = MU * vg + vp;
  const double rx = std::sqrt(x * x + 1);
  const double s = x > 0 ? 0.5 * (x + rx) : 0.5 / (rx - x);
  const double rs = std::sqrt(s);
  i[1] = K * s * rs;
  const double dp = 1.5 * K * rs * 0.5 * (1 + x / rx);
  J[0] = 2 * KG * sg * dsg;
  J[1] = 0;
  J[2] = dp * MU;
  J[3] = dp;
}

// `stages` triode-like stages in cascade: 2 ports each, all in one group.
dk::Runner stagesRunner(int stages, double fs) {
  dk::Net n;
  n.src("g0", 33e3, 0);     // V1 with R1
  n.src("bp", 1000.0, 1);   // B+ with its dropper
  n.c("bp", "0", 10e-6);    // C supply
  for (int k = 0; k < stages; ++k) {
    const std::string g = "g" + std::to_string(k), p = "p" + std::to_string(k);
    n.r(g, "0", 1e6);      // Rg
    n.r(p, "bp", 100e3);   // Ra
    n.c(p, "0", 100e-12);  // Cmiller stand-in
    if (k + 1 < stages) {
      const std::string g2 = "g" + std::to_string(k + 1);
      n.c(p, g2, 22e-9);  // Ccoupling
    }
    n.port(g, "0");  // grid port
    n.port(p, "0");  // plate port
  }
  n.out("p" + std::to_string(stages - 1), "0");
  dk::Runner r;
  for (int k = 0; k < stages; ++k) {
    dk::Dev d;
    d.first = 2 * k;
    d.nports = 2;
    r.devs.push_back(d);
  }
  r.devFn = stageFn;
  r.set(dk::compile(n, fs));
  return r;
}

enum Mode { INLINE = 0, REUSE_STORED = 1, REUSE_FRESH = 2 };

// One Newton iteration of group 0 from a fixed off-solution state, restored every time.
void BM_GroupNewtonIteration(benchmark::State& st) {
  const int stages = static_cast<int>(st.range(0)) / 2;
  const Mode mode = static_cast<Mode>(st.range(1));
  dk::Runner r = stagesRunner(stages, 192000);
  for (int k = 0; k < 2000; ++k) {
    const double u[2] = {0.5 * std::sin(0.01 * k), 300};
    double y;
    r.step(u, &y);
  }
  for (int a : r.groupPorts[0]) r.v[a] += 0.05;
  r.evalGroup(0);
  const std::vector<double> v0 = r.v, i0 = r.i, q0 = r.q;
  r.opt.reuseAlways = mode != INLINE;
  r.opt.maxIter = 1;
  r.opt.tol = 0;
  const int np = static_cast<int>(v0.size());
  for (auto _ : st) {
    for (int k = 0; k < np; ++k) {
      r.v[k] = v0[k];
      r.i[k] = i0[k];
      r.q[k] = q0[k];
    }
    if (mode == REUSE_FRESH) r.luValid[0] = 0;
    benchmark::DoNotOptimize(r.solveGroup(0));
  }
}
BENCHMARK(BM_GroupNewtonIteration)
    ->ArgNames({"ports", "mode"})
    ->Args({4, INLINE})
    ->Args({4, REUSE_STORED})
    ->Args({4, REUSE_FRESH})
    ->Args({10, INLINE})
    ->Args({10, REUSE_STORED})
    ->Args({10, REUSE_FRESH});

// Whole samples of a sine through the stages; reports Newton iterations per sample.
void BM_Sample(benchmark::State& st) {
  const int stages = static_cast<int>(st.range(0)) / 2;
  dk::Runner r = stagesRunner(stages, 192000);
  if (st.range(1)) {
    r.opt.reuseLarge = true;
    r.opt.reuseMinSize = 4;
    r.opt.contraction = 0.1;
  }
  long k = 0, iters = 0;
  for (auto _ : st) {
    const double u[2] = {2.0 * std::sin(2 * M_PI * 440.0 * k / 192000.0), 300};
    double y;
    r.step(u, &y);
    iters += r.iters;
    ++k;
    benchmark::DoNotOptimize(y);
  }
  st.counters["iters/sample"] = static_cast<double>(iters) / static_cast<double>(k);
  st.counters["failures"] = static_cast<double>(r.failures);
}
BENCHMARK(BM_Sample)->ArgNames({"ports", "reuse"})->Args({4, 0})->Args({4, 1})->Args({10, 0})->Args({10, 1});

}  // namespace
