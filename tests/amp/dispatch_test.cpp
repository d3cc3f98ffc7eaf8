// The instruction-set switch end to end: a fixed set of amp settings rendered on the baseline and
// the AVX2 path in one process must give identical bytes, the power amp identical doubles, and
// the kernels identical results on operands recorded from the running power amp.
#include "circuit/dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "amp/power_amp/cache.h"
#include "circuit/lu.h"
#include "circuit/wide.h"
#include "tests/support/render.h"
#include "tests/support/isa_paths.h"

namespace {

using Dispatch = testsupport::BothIsaPaths;

bool sameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

struct Setting {
  const char* name;
  double fs;
  std::function<void(vkt::Target&)> edit;
};

TEST_F(Dispatch, SettingsRenderToIdenticalBytesOnBothPaths) {
  const Setting SETTINGS[] = {
      {"default 2x", 48000, [](vkt::Target&) {}},
      {"linear", 48000, [](vkt::Target& t) { t.distortion = false; }},
      {"nonlinear 1x", 48000, [](vkt::Target& t) { t.oversampling = 1; }},
      {"2x eco", 48000, [](vkt::Target& t) { t.eco = true; }},
      {"4x", 48000, [](vkt::Target& t) { t.oversampling = 4; }},
      {"power amp off", 48000, [](vkt::Target& t) { t.tapAmp = false; }},
      {"reverb on", 48000, [](vkt::Target& t) { t.reverbLevel = 0.5; }},
      {"swapped valve", 48000, [](vkt::Target& t) { t.setting.tubeChoice[1] = 0; }},
      {"96 kHz", 96000, [](vkt::Target&) {}},
  };
  for (const Setting& s : SETTINGS) {
    SCOPED_TRACE(s.name);
    vkt::Target t = testsupport::defaultTarget();
    s.edit(t);
    // Loud enough to clip the power valves, so every Newton path is exercised.
    const std::vector<float> in = testsupport::guitarLike(static_cast<int>(0.3 * s.fs), s.fs, 0.8);
    dk::forceIsa(dk::Isa::base);
    const std::vector<float> base = testsupport::render(t, in, s.fs);
    dk::forceIsa(dk::Isa::avx2);
    const std::vector<float> wide = testsupport::render(t, in, s.fs);
    ASSERT_EQ(base.size(), wide.size());
    EXPECT_TRUE(sameBytes(base.data(), wide.data(), base.size() * sizeof(float)));
    double energy = 0;
    for (float v : base) energy += double(v) * v;
    EXPECT_GT(energy, 0.0);
  }
}

// Drives a settled power amp with a clipping tone; records every output and port voltage.
std::vector<double> drivePowerAmp(vpa::Core c, int n) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n) * 19);
  for (int k = 0; k < n; ++k) {
    const double t = k / c.fs;
    double y[6];
    vpa::drive(c, 3.0 * std::sin(2 * M_PI * 196 * t) * std::exp(-3 * t), 1e-3, 5e-4, 2e-4, y);
    out.insert(out.end(), y, y + 6);
    out.insert(out.end(), c.runner.v.begin(), c.runner.v.end());
  }
  return out;
}

TEST_F(Dispatch, PowerAmpDoublesAreIdenticalOnBothPaths) {
  for (double fs : {48000.0, 96000.0, 192000.0}) {
    SCOPED_TRACE(fs);
    const vpa::Core c = vkt::PaDk::settled(fs, vpa::stockVals(0.08), true, nullptr);
    dk::forceIsa(dk::Isa::base);
    const std::vector<double> base = drivePowerAmp(c, 3000);
    dk::forceIsa(dk::Isa::avx2);
    const std::vector<double> wide = drivePowerAmp(c, 3000);
    ASSERT_EQ(base.size(), wide.size());
    EXPECT_TRUE(sameBytes(base.data(), wide.data(), base.size() * sizeof(double)));
  }
}

// Operands taken from the running power amp: its group Newton matrices, factors and solves,
// and its four operators applied to the sample's packed vector.
TEST_F(Dispatch, KernelsAgreeOnRecordedPowerAmpOperands) {
  vpa::Core c = vkt::PaDk::settled(48000, vpa::stockVals(0.08), true, nullptr);
  dk::forceIsa(dk::Isa::base);
  dk::Runner& r = c.runner;
  int checked = 0;
  for (int k = 0; k < 2400; ++k) {
    vpa::drive(c, 3.0 * std::sin(2 * M_PI * 110 * k / 48000.0), 0, 0, 0);
    if (k % 97 != 0) continue;
    for (std::size_t g = 0; g < r.groupPorts.size(); ++g) {
      const int m = static_cast<int>(r.groupPorts[g].size());
      if (m < 4 || m > 16 || r.groupRun[g] < 0) continue;
      SCOPED_TRACE(testing::Message() << "sample " << k << " group " << g);
      std::vector<double> A(static_cast<std::size_t>(m) * m);
      r.buildA(static_cast<int>(g), A.data());
      const int S = dk::wide::colStride(m);
      std::vector<double> C(static_cast<std::size_t>(S) * m);
      dk::wide::newtonCols(m, r.groupRun[g], r.sys.np, r.sys.ppT.v.data(), r.J.data(),
                           reinterpret_cast<const int*>(r.blocks[g].data()),
                           static_cast<int>(r.blocks[g].size()), C.data());
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) ASSERT_EQ(C[static_cast<std::size_t>(j) * S + i], A[static_cast<std::size_t>(i) * m + j]);
      std::vector<int> piv(m), pivG(m);
      std::vector<double> G = A;
      ASSERT_TRUE(dk::luGeneric(m, G.data(), pivG.data()));
      ASSERT_TRUE(dk::wide::luCols(m, C.data(), piv.data()));
      ASSERT_EQ(piv, pivG);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) ASSERT_EQ(C[static_cast<std::size_t>(j) * S + i], G[static_cast<std::size_t>(i) * m + j]);
      std::vector<double> b(m), bG(m);
      for (int i = 0; i < m; ++i) b[i] = bG[i] = r.v[r.groupPorts[g][i]] - r.q[r.groupPorts[g][i]] + 1e-3 * i;
      dk::wide::lusCols(m, C.data(), piv.data(), b.data());
      dk::lusGeneric(m, G.data(), pivG.data(), bG.data());
      ASSERT_TRUE(sameBytes(b.data(), bG.data(), m * sizeof(double)));
      ++checked;
    }
    const dk::Sys::Csr* OPS[4] = {&r.sys.csrP, &r.sys.csrPP, &r.sys.csrX, &r.sys.csrY};
    for (const dk::Sys::Csr* op : OPS) {
      const int rows = static_cast<int>(op->rp.size()) - 1;
      std::vector<double> x(op->cols), yb(rows), yw(rows);
      for (int j = 0; j < op->cols; ++j) x[j] = j < static_cast<int>(r.z.size()) ? r.z[j] : 0.0;
      dk::forceIsa(dk::Isa::base);
      op->apply(x.data(), yb.data());
      dk::forceIsa(dk::Isa::avx2);
      op->apply(x.data(), yw.data());
      dk::forceIsa(dk::Isa::base);
      ASSERT_TRUE(sameBytes(yb.data(), yw.data(), rows * sizeof(double)));
    }
  }
  // The valve-and-core group of the power amp is one such group.
  EXPECT_GT(checked, 0);
}

}  // namespace
