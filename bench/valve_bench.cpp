// Cost of one valve-law evaluation: the triode on its table path and in closed form, the grid
// current, the power pentode and a Koren record of the valve bank; and five independent laws.
#include <benchmark/benchmark.h>

#include "amp/tubes.h"
#include "circuit/valve.h"

namespace {

const b15::TriodeD TRIODE{0.002019059, 2.02928, 100, 1.26, 0.0008277479640861842};
const b15::PentodeD PENTODE{12.5,  1.363, 217.7, 50.5,  1282.7, 1950.2, 0.00034831999999999994,
                            0.105, 6.09,  0.022, 0.033, 64.0,   2.91,   4.23,
                            1.1853654250061119, 1.2192711945050816, 0, 0.882};

// Operating points spread over the working range so no branch is always predicted one way.
constexpr int NPTS = 64;
struct Points {
  double vgk[NPTS];
  double vpk[NPTS];
  Points() {
    for (int i = 0; i < NPTS; ++i) {
      vgk[i] = -3.5 + 4.0 * ((i * 37) % NPTS) / NPTS;
      vpk[i] = 40 + 260.0 * ((i * 19) % NPTS) / NPTS;
    }
  }
};
const Points PTS;

void triode(benchmark::State& st, const b15::TriodeD& t) {
  double out[3];
  int i = 0;
  for (auto _ : st) {
    b15::dempwolf(t, PTS.vgk[i], PTS.vpk[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (NPTS - 1);
  }
}

void BM_DempwolfTable(benchmark::State& st) { triode(st, TRIODE); }

void BM_DempwolfClosedForm(benchmark::State& st) {
  b15::TriodeD t = TRIODE;
  t.gamma = 1.2600000000000002;
  triode(st, t);
}

void BM_GridD(benchmark::State& st) {
  double ig, dig;
  int i = 0;
  for (auto _ : st) {
    b15::gridD(PTS.vgk[i] + 3.0, ig, dig);
    benchmark::DoNotOptimize(ig);
    benchmark::DoNotOptimize(dig);
    i = (i + 1) & (NPTS - 1);
  }
}

void BM_PentodeD(benchmark::State& st) {
  double v[3], cur[3], J[9];
  int i = 0;
  for (auto _ : st) {
    v[0] = PTS.vgk[i] * 8;
    v[1] = PTS.vpk[i];
    v[2] = PTS.vpk[(i + 7) & (NPTS - 1)] * 1.5;
    b15::pentodeD(PENTODE, v, cur, J);
    benchmark::DoNotOptimize(cur);
    benchmark::DoNotOptimize(J);
    i = (i + 1) & (NPTS - 1);
  }
}

void BM_TubeKoren(benchmark::State& st) {
  const vkt::Tube& t = vkt::tubeOf(1);
  double out[3];
  int i = 0;
  for (auto _ : st) {
    t.tube(PTS.vgk[i], PTS.vpk[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (NPTS - 1);
  }
}

// The five laws of the last preamp section at one Newton step: three plate currents and two grid
// currents on independent operands. Per iteration; what overlaps here is what the inliner buys.
void BM_FiveLawsOneResidual(benchmark::State& st) {
  double out[3][3], g[2][2];
  int i = 0;
  for (auto _ : st) {
    const int j = (i + 11) & (NPTS - 1), k = (i + 29) & (NPTS - 1);
    b15::dempwolf(TRIODE, PTS.vgk[i], PTS.vpk[i], out[0]);
    b15::dempwolf(TRIODE, PTS.vgk[j], PTS.vpk[j], out[1]);
    b15::gridD(PTS.vgk[j] + 3.0, g[0][0], g[0][1]);
    b15::dempwolf(TRIODE, PTS.vgk[k], PTS.vpk[k], out[2]);
    b15::gridD(PTS.vgk[k] + 3.2, g[1][0], g[1][1]);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(g);
    i = (i + 1) & (NPTS - 1);
  }
}

}  // namespace

BENCHMARK(BM_DempwolfTable);
BENCHMARK(BM_DempwolfClosedForm);
BENCHMARK(BM_GridD);
BENCHMARK(BM_PentodeD);
BENCHMARK(BM_TubeKoren);
BENCHMARK(BM_FiveLawsOneResidual);
