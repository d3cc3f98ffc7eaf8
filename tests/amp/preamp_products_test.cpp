// Section products with rows in vector lanes: bit for bit against the plain row loops on random,
// special and recorded operands, on every instruction-set path.
#include "amp/preamp/products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "amp/preamp/amp.h"
#include "amp/preamp/section.h"
#include "circuit/dispatch.h"
#include "tests/support/bits.h"

namespace {

using testsupport::bitsOf;
using testsupport::same;

// Both paths the CPU can run; the choice is put back afterwards.
std::vector<dk::Isa> paths() {
  std::vector<dk::Isa> p{dk::Isa::base};
  if (dk::bestIsa() == dk::Isa::avx2) p.push_back(dk::Isa::avx2);
  return p;
}

struct IsaGuard {
  dk::Isa was = dk::isa();
  ~IsaGuard() { dk::forceIsa(was); }
};

// Compares both kernels with the plain loops for one matrix and one operand vector.
void checkAll(const std::vector<double>& M, int rows, int cols, const std::vector<double>& x,
              const std::vector<double>& base, const char* what) {
  std::vector<double> MT;
  vkt::transposeInto(M, rows, cols, MT);
  const int ld = vkt::padded(rows);
  ASSERT_EQ(MT.size(), size_t(ld) * cols);
  std::vector<double> basePad(ld, 0.0);
  for (int r = 0; r < rows; ++r) basePad[r] = base[r];
  IsaGuard guard;
  for (dk::Isa isa : paths()) {
    dk::forceIsa(isa);
    // Column windows: all of them, a leading part, a trailing part, with and without an extra.
    struct Window {
      int c0, n, extra;
    } windows[] = {{0, cols, -1}, {0, cols / 2, cols - 1}, {cols / 3, cols - cols / 3, 0},
                   {0, 0, cols / 2}, {0, 0, -1}};
    for (const Window& w : windows) {
      std::vector<double> want(rows + 1, -7.0), got(rows + 1, -7.0);
      const double xe = x[cols];
      vkt::colsDotPlain(M.data(), cols, rows, w.c0, w.n, x.data(), w.extra, xe, want.data());
      vkt::colsDot(MT.data(), ld, rows, w.c0, w.n, x.data(), w.extra, xe, got.data());
      for (int r = 0; r < rows; ++r)
        ASSERT_TRUE(same(got[r], want[r]))
            << got[r] << " vs " << want[r] << " " << what << " isa " << int(isa) << " rows "
            << rows << " cols " << cols << " c0 "
            << w.c0 << " n " << w.n << " extra " << w.extra << " row " << r;
      // Nothing is written past the rows.
      EXPECT_EQ(got[rows], -7.0) << what;
    }
    for (const Window& w : windows) {
      std::vector<double> want(rows + 1, -7.0), got(rows + 1, -7.0);
      vkt::colsDotFromPlain(M.data(), cols, rows, w.c0, w.n, x.data(), base.data(), want.data());
      vkt::colsDotFrom(MT.data(), ld, rows, w.c0, w.n, x.data(), basePad.data(), got.data());
      for (int r = 0; r < rows; ++r)
        ASSERT_TRUE(same(got[r], want[r]))
            << got[r] << " vs " << want[r] << " " << what << " from-base isa " << int(isa)
            << " rows " << rows << " c0 " << w.c0
            << " n " << w.n << " row " << r;
      EXPECT_EQ(got[rows], -7.0) << what;
    }
  }
}

TEST(PreampProducts, RandomAndSpecialOperandsMatchThePlainLoops) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> mag(-30, 30);
  std::uniform_int_distribution<int> pick(0, 15);
  const double specials[] = {0.0,  -0.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 4.9e-324, -2.2e-308,
                             1e300, -1e300};
  // Sizes around the vector widths and pass lengths, and the preamp's own section shapes.
  for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 23, 33}) {
    for (int cols : {1, 2, 3, 7, 18, 24, 40}) {
      for (int trial = 0; trial < 4; ++trial) {
        auto draw = [&]() {
          // Mostly wide-range finite values, sometimes a special, so that cancellation,
          // overflow, signed zeros and NaN all reach the sums.
          const int p = pick(rng);
          if (trial > 1 && p == 0) return specials[pick(rng) % 8];
          return std::ldexp(mag(rng) / 30, int(mag(rng)));
        };
        std::vector<double> M(size_t(rows) * cols), x(cols + 1), base(rows);
        for (double& e : M) e = draw();
        for (double& e : x) e = draw();
        for (double& e : base) e = draw();
        checkAll(M, rows, cols, x, base, "random");
      }
    }
  }
}

TEST(PreampProducts, RecordedSectionOperandsMatchThePlainLoops) {
  // The matrices and state vectors of a running preamp, taken mid-signal.
  vkt::Setting s;
  s.tubeChoice[0] = 1;
  s.tubeChoice[2] = 3;
  vkt::Amp amp(2, 96000);
  amp.init(vkt::stockParts(), s);
  for (int n = 0; n < 3000; ++n) amp.subSample(0.3 * std::sin(n * 0.01));
  for (int k = 0; k < 5; ++k) {
    const vkt::Sec& sec = amp.audio[k];
    const vkt::AmpState& st = amp.states[k];
    std::vector<double> x(sec.nCols + 1);
    for (int c = 0; c < sec.nStates; ++c) x[c] = st.hist[c];
    for (int c = sec.nStates; c < sec.nCols; ++c)
      x[c] = c < sec.nStates + sec.nSources ? 252.0 : 1e-3;
    x[sec.nCols] = sec.i[0];
    checkAll(sec.capV, sec.nStates, sec.nCols, x, st.vcap, "capV");
    checkAll(sec.probeV, sec.nProbes, sec.nCols, x, sec.vBase, "probeV");
    std::vector<double> xi(sec.i.begin(), sec.i.end());
    xi.push_back(0.0);
    checkAll(sec.probeUnk, sec.nProbes, sec.nUnknown, xi, sec.vBase, "probeUnk");
  }
}

// The column-major copies must follow every write of the row-major matrices: a missed refresh
// after a compile or a crossfade step would run the sections on stale responses.
TEST(PreampProducts, ColumnCopiesFollowCompileAndCrossfade) {
  vkt::Amp amp(1, 48000);
  amp.init(vkt::stockParts(), vkt::Setting{});
  vkt::Setting other;
  other.treble = 0.2;
  other.pre1Volume = 0.4;
  amp.retarget(vkt::stockParts(), other);
  auto check = [&](const char* when) {
    for (const vkt::Sec& sec : amp.audio) {
      std::vector<double> t;
      vkt::transposeInto(sec.probeV, sec.nProbes, sec.nCols, t);
      EXPECT_EQ(t, sec.probeVT) << when << " section " << sec.index;
      vkt::transposeInto(sec.capV, sec.nStates, sec.nCols, t);
      EXPECT_EQ(t, sec.capVT) << when << " section " << sec.index;
      vkt::transposeInto(sec.probeUnk, sec.nProbes, sec.nUnknown, t);
      EXPECT_EQ(t, sec.probeUnkT) << when << " section " << sec.index;
    }
  };
  check("after retarget");
  for (int n = 1; n <= 512; ++n) {
    if (++amp.blendCount % 32 == 0) amp.blendNow();
    amp.subSample(0.01);
    if (n == 64) check("mid fade");
  }
  EXPECT_FALSE(amp.blending);
  check("after fade");
}

}  // namespace
