// Power-amp costs: one sample of the settled amp per rate, two amps paired, its group factor and
// solve, one full settling run per rate, one apply (build plus incremental compile) with its allocations, the linear form.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/laws.h"
#include "amp/power_amp/linear.h"
#include "circuit/dispatch.h"
#include "circuit/lu.h"
#include "circuit/wide.h"

namespace {
std::atomic<long> g_allocs{0};

void* countedAlloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Counts every global allocation so the apply benchmarks can report what they allocate.
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const double PI = 3.141592653589793;

void BM_PowerAmpSample(benchmark::State& st) {
  const double rate = static_cast<double>(st.range(0));
  vpa::Core c = vkt::PaDk::settled(rate, vpa::stockVals(0), true, nullptr);
  const double step = 2 * PI * 1000 / rate;
  double ph = 0, y[6];
  long iters = 0, samples = 0;
  for (auto _ : st) {
    // 0.5 V at the input: about 3 V rms on the speaker, the valves working but not clipping.
    vpa::drive(c, 0.5 * std::sin(ph), 0, 0, 0, y);
    ph += step;
    if (ph > 2 * PI) ph -= 2 * PI;
    iters += c.runner.iters;
    ++samples;
    benchmark::DoNotOptimize(y[0]);
  }
  st.counters["newton_per_sample"] = static_cast<double>(iters) / samples;
}
BENCHMARK(BM_PowerAmpSample)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMicrosecond);

// Takes the path that argument 1 names (0 baseline, 1 AVX2); false, with the run skipped, on a
// CPU without AVX2. The caller puts `saved` back.
bool takePath(benchmark::State& st, dk::Isa& saved) {
  saved = dk::isa();
  dk::forceIsa(st.range(1) != 0 ? dk::Isa::avx2 : dk::Isa::base);
  if (st.range(1) != 0 && dk::isa() != dk::Isa::avx2) {
    dk::forceIsa(saved);
    st.SkipWithError("this CPU has no AVX2");
    return false;
  }
  return true;
}

// The same sample on each instruction-set path (0 baseline, 1 AVX2 where the CPU has it).
void BM_PowerAmpSamplePath(benchmark::State& st) {
  const double rate = static_cast<double>(st.range(0));
  dk::Isa saved;
  if (!takePath(st, saved)) return;
  vpa::Core c = vkt::PaDk::settled(rate, vpa::stockVals(0), true, nullptr);
  const double step = 2 * PI * 1000 / rate;
  double ph = 0, y[6];
  for (auto _ : st) {
    vpa::drive(c, 0.5 * std::sin(ph), 0, 0, 0, y);
    ph += step;
    if (ph > 2 * PI) ph -= 2 * PI;
    benchmark::DoNotOptimize(y[0]);
  }
  dk::forceIsa(saved);
}
BENCHMARK(BM_PowerAmpSamplePath)
    ->ArgsProduct({{48000, 96000, 192000}, {0, 1}})
    ->ArgNames({"rate", "avx2"})
    ->Unit(benchmark::kMicrosecond);

// A plucked-string-like test signal: decaying partials of a low note re-plucked every 0.4 s,
// peaking near 2 V so that the valves work into clipping on each attack.
double pluck(int k, double rate, double f0) {
  const double t = std::fmod(k / rate, 0.4);
  double s = 0;
  for (int h = 1; h <= 6; ++h) s += std::sin(2 * PI * f0 * h * t) * std::exp(-t * (3.0 + 2.0 * h)) / h;
  return 1.6 * s;
}

// Two different power amps (presence, valve mismatch, input note) for one sample each: paired
// through drivePair (1) or as the two lone drives (0); the second argument is the path
// (0 baseline, 1 AVX2). The figure is the pair's cost; the ratio of the two is the gain.
void BM_PowerAmpPair(benchmark::State& st) {
  dk::Isa saved;
  if (!takePath(st, saved)) return;
  vpa::Vals vb = vpa::stockVals(0.05);
  vb.presence = 0.8;
  vpa::Core a = vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr);
  vpa::Core b = vkt::PaDk::settled(48000, vb, true, nullptr);
  const bool paired = st.range(0) != 0;
  std::vector<double> ua(48000), ub(48000);
  for (int k = 0; k < 48000; ++k) {
    ua[k] = pluck(k, 48000, 82.4);
    ub[k] = 0.7 * pluck(k + 9000, 48000, 110.0);
  }
  double ya[6], yb[6];
  std::size_t k = 0;
  for (auto _ : st) {
    if (paired)
      vpa::drivePair(a, ua[k], 0, 0, 0, ya, b, ub[k], 0, 0, 0, yb);
    else {
      vpa::drive(a, ua[k], 0, 0, 0, ya);
      vpa::drive(b, ub[k], 0, 0, 0, yb);
    }
    if (++k == ua.size()) k = 0;
    benchmark::DoNotOptimize(ya[0]);
    benchmark::DoNotOptimize(yb[0]);
  }
  dk::forceIsa(saved);
}
BENCHMARK(BM_PowerAmpPair)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"paired", "avx2"})
    ->Unit(benchmark::kMicrosecond);

// Port voltages of the driven amp, one set per sample, for the device benchmarks.
std::vector<std::vector<double>> recordedPorts(vpa::Core& c, int count) {
  const double step = 2 * PI * 1000 / 48000;
  std::vector<std::vector<double>> out;
  double ph = 0, y[6];
  for (int k = 0; k < count; ++k) {
    vpa::drive(c, 2.0 * std::sin(ph), 0, 0, 0, y);
    ph += step;
    out.push_back(c.runner.v);
  }
  return out;
}

// Every device of the stock amp once at recorded port voltages: device by device through the
// device callback and a 16-double scratch (0), as the runner did before, or one group call (1).
void BM_PowerAmpDevices(benchmark::State& st) {
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0.05), true, nullptr);
  const std::vector<std::vector<double>> V = recordedPorts(c, 512);
  dk::Runner& r = c.runner;
  const std::vector<int>& all = r.groupDevs.back();
  const bool group = st.range(0) != 0;
  std::vector<double> vin(V[0].size());
  std::size_t at = 0;
  for (auto _ : st) {
    // Each set waits for the last one's currents, as a Newton step waits for its devices:
    // the figure is the latency of one evaluation, not the throughput of overlapping ones.
    double sum = 0;
    for (double x : r.i) sum += x;
    const double dep = 0.0 * sum;
    for (std::size_t k = 0; k < vin.size(); ++k) vin[k] = V[at][k] + dep;
    const double* v = vin.data();
    if (++at == V.size()) at = 0;
    if (group) {
      vpa::groupFn(r.devs.data(), all.data(), static_cast<int>(all.size()), v, r.i.data(),
                   r.J.data());
    } else {
      for (const dk::Dev& d : r.devs) {
        double s[16];
        vpa::devFn(d, v + d.first, r.i.data() + d.first, s);
        double* Jr = r.J.data() + static_cast<std::size_t>(d.first) * 16;
        for (int a = 0; a < d.nports; ++a)
          for (int b = 0; b < d.nports; ++b) Jr[a * 16 + b] = s[a * d.nports + b];
      }
    }
    benchmark::DoNotOptimize(r.i.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PowerAmpDevices)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The valve-and-core group's Newton matrices of a driven amp, packed for the column-panel kernels,
// with a right-hand side each: the operands the group solve meets in the default setting.
struct GroupOperands {
  int m = 0;
  std::vector<std::vector<double>> C, b;
};

GroupOperands recordGroup() {
  vpa::Core c = vkt::PaDk::settled(96000, vpa::stockVals(0), true, nullptr);
  dk::Runner& r = c.runner;
  GroupOperands o;
  const int g = 0;
  o.m = static_cast<int>(r.groupPorts[g].size());
  const int S = dk::wide::colStride(o.m);
  for (int k = 0; k < 64 * 37; ++k) {
    vpa::drive(c, 2.0 * std::sin(2 * PI * 110 * k / 96000.0), 0, 0, 0);
    if (k % 37 != 0) continue;
    std::vector<double> C(static_cast<std::size_t>(S) * o.m);
    dk::wide::newtonCols(o.m, r.groupRun[g], r.sys.np, r.sys.ppT.v.data(), r.J.data(),
                         reinterpret_cast<const int*>(r.blocks[g].data()),
                         static_cast<int>(r.blocks[g].size()), C.data());
    std::vector<double> b(o.m);
    for (int i = 0; i < o.m; ++i) b[i] = r.q[r.groupPorts[g][i]] - r.v[r.groupPorts[g][i]];
    o.C.push_back(C);
    o.b.push_back(b);
  }
  return o;
}

// Factor and solve of that group, one after the other with each solve feeding the next
// right-hand side, so the figure is the latency the Newton iteration waits for: 0 the fresh
// factor with its first solve, 1 a solve on stored factors; the second argument is the path
// (0 baseline, 1 AVX2).
void BM_PowerAmpGroupLu(benchmark::State& st) {
  dk::Isa saved;
  if (!takePath(st, saved)) return;
  const bool wide = dk::isa() == dk::Isa::avx2;
  const GroupOperands o = recordGroup();
  const int m = o.m, S = dk::wide::colStride(m);
  const std::size_t n = o.C.size();
  // The row-major form for the baseline path.
  std::vector<std::vector<double>> A(n, std::vector<double>(static_cast<std::size_t>(m) * m));
  for (std::size_t k = 0; k < n; ++k)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) A[k][static_cast<std::size_t>(i) * m + j] = o.C[k][static_cast<std::size_t>(j) * S + i];
  std::vector<std::vector<double>> F = wide ? o.C : A;
  std::vector<std::vector<int>> piv(n, std::vector<int>(m));
  for (std::size_t k = 0; k < n; ++k)
    if (!(wide ? dk::wide::luCols(m, F[k].data(), piv[k].data()) : dk::luAny(m, F[k].data(), piv[k].data()))) {
      dk::forceIsa(saved);
      st.SkipWithError("a recorded matrix did not factor");
      return;
    }
  const bool fresh = st.range(0) == 0;
  std::vector<double> work(F[0].size()), b(m);
  std::vector<int> p(m);
  double carry = 0;
  std::size_t k = 0;
  for (auto _ : st) {
    for (int i = 0; i < m; ++i) b[i] = o.b[k][i];
    // Ties this right-hand side to the last solution without changing its value.
    b[0] += carry * 0.0;
    if (fresh) {
      work = wide ? o.C[k] : A[k];
      if (wide) {
        dk::wide::luCols(m, work.data(), p.data());
        dk::wide::lusCols(m, work.data(), p.data(), b.data());
      } else {
        dk::luAny(m, work.data(), p.data());
        dk::lusAny(m, work.data(), p.data(), b.data());
      }
    } else if (wide) {
      dk::wide::lusCols(m, F[k].data(), piv[k].data(), b.data());
    } else {
      dk::lusAny(m, F[k].data(), piv[k].data(), b.data());
    }
    carry = b[m - 1];
    benchmark::DoNotOptimize(carry);
    if (++k == n) k = 0;
  }
  dk::forceIsa(saved);
}
BENCHMARK(BM_PowerAmpGroupLu)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"stored", "avx2"})
    ->Unit(benchmark::kNanosecond);

void BM_PowerAmpSettlingRun(benchmark::State& st) {
  const double rate = static_cast<double>(st.range(0));
  for (auto _ : st) {
    vpa::Core c;
    c.init(rate, vpa::stockVals(0));
    const int count = static_cast<int>(rate * 0.6);
    for (int i = 0; i < count; ++i) vpa::drive(c, 0, 0, 0, 0);
    benchmark::DoNotOptimize(c.outLast);
  }
}
BENCHMARK(BM_PowerAmpSettlingRun)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMillisecond);

// A presence move every call: the rank-1 path, with a full inversion every 17th call.
void BM_PowerAmpApplyPresence(benchmark::State& st) {
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr);
  vpa::Vals v = c.vals;
  long allocs = 0, calls = 0;
  for (auto _ : st) {
    v.presence = (calls & 1) ? 0.5 : 0.52;
    const long before = g_allocs.load(std::memory_order_relaxed);
    c.apply(v);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  st.counters["allocs_per_apply"] = static_cast<double>(allocs) / calls;
}
BENCHMARK(BM_PowerAmpApplyPresence)->Unit(benchmark::kMicrosecond);

// A mismatch move: no resistor changes, the same netlist compiled again from the cache.
void BM_PowerAmpApplyMismatch(benchmark::State& st) {
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr);
  vpa::Vals v = c.vals;
  long allocs = 0, calls = 0;
  for (auto _ : st) {
    v.mismatch = (calls & 1) ? 0.0 : 0.01;
    const long before = g_allocs.load(std::memory_order_relaxed);
    c.apply(v);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  st.counters["allocs_per_apply"] = static_cast<double>(allocs) / calls;
}
BENCHMARK(BM_PowerAmpApplyMismatch)->Unit(benchmark::kMicrosecond);

// The linear core's presence step: one apply of the held core and a full compile.
void BM_PowerAmpLinearBuild(benchmark::State& st) {
  vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr);
  vkt::PaLin p;
  p.rate = 48000;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  long allocs = 0, calls = 0;
  for (auto _ : st) {
    p.applied.presence = (calls & 1) ? 0.5 : 0.52;
    const long before = g_allocs.load(std::memory_order_relaxed);
    p.build();
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  st.counters["allocs_per_build"] = static_cast<double>(allocs) / calls;
}
BENCHMARK(BM_PowerAmpLinearBuild)->Unit(benchmark::kMicrosecond);

void BM_PowerAmpLinearSample(benchmark::State& st) {
  vkt::PaDk::settled(48000, vpa::stockVals(0), true, nullptr);
  vkt::PaLin p;
  p.rate = 48000;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  const double step = 2 * PI * 1000 / 48000;
  double ph = 0, u[6] = {0, 0, 0, 0, 0, 0}, y[6];
  for (auto _ : st) {
    u[0] = 0.5 * std::sin(ph);
    ph += step;
    p.runner.step(u, y);
    benchmark::DoNotOptimize(y[0]);
  }
}
BENCHMARK(BM_PowerAmpLinearSample)->Unit(benchmark::kMicrosecond);

}  // namespace
