// Power amp under load: a 1 kHz sine swept up into clipping, with the output power into the
// speaker at 1 % and 10 % total harmonic distortion.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "amp/power_amp/cache.h"

namespace {

const double PI = 3.141592653589793;

struct Level {
  double drive, vrms, thd;
};

// Fundamental and harmonics 2..15 of y0 over whole cycles, after letting the supply sag in.
Level measure(vpa::Core& c, double amp, int per, int skip, int cycles) {
  std::vector<double> y0(per * cycles);
  double y[6];
  for (int n = 0; n < per * (skip + cycles); ++n) {
    vpa::drive(c, amp * std::sin(2 * PI * n / per), 0, 0, 0, y);
    if (n >= per * skip) y0[n - per * skip] = y[0];
  }
  double h[16] = {0};
  for (int k = 1; k < 16; ++k) {
    std::complex<double> acc = 0;
    for (size_t n = 0; n < y0.size(); ++n) acc += y0[n] * std::polar(1.0, -2 * PI * k * n / per);
    h[k] = std::abs(acc) * 2 / y0.size();
  }
  double harm = 0;
  for (int k = 2; k < 16; ++k) harm += h[k] * h[k];
  return {amp, h[1] / std::sqrt(2.0), std::sqrt(harm) / h[1]};
}

// Real part of the speaker's admittance at f, from its element values.
double conductanceAt(const vpa::Fixed& f, double hz) {
  typedef std::complex<double> Cx;
  const double w = 2 * PI * hz, ws = 2 * PI * f.spkFs, wb = 2 * PI * f.spkFb;
  const double rMot = f.spkQms * f.spkRe / f.spkQes, cMot = f.spkQes / (f.spkRe * ws);
  const double lMot = 1 / (ws * ws * cMot), lBox = f.spkVb * lMot / f.spkVas;
  const double cBox = 1 / (wb * wb * lBox), rBox = std::sqrt(lBox / cBox) / f.spkQb;
  const Cx j(0, 1);
  const Cx coil = 1.0 / (1.0 / (j * w * f.spkLe) + 1.0 / f.spkRLe);
  const Cx box = j * w * lBox + rBox + 1.0 / (j * w * cBox);
  const Cx motional = 1.0 / (1.0 / rMot + j * w * cMot + 1.0 / (j * w * lMot) + 1.0 / box);
  return std::real(1.0 / (f.spkRe + coil + motional));
}

TEST(PowerAmpPower, OutputPowerAtOneAndTenPercentDistortion) {
  const double rate = 48000;
  bool ok = false;
  vpa::Core c = vkt::PaDk::settled(rate, vpa::stockVals(0), true, nullptr, &ok);
  ASSERT_TRUE(ok);
  const int per = 48;
  std::vector<Level> sweep;
  for (double a = 0.05; a < 20; a *= 1.12) sweep.push_back(measure(c, a, per, 100, 50));

  const double g = conductanceAt(c.fixed, 1000);
  auto crossing = [&](double limit, double& vrms) {
    for (size_t k = 1; k < sweep.size(); ++k) {
      if (sweep[k - 1].thd < limit && sweep[k].thd >= limit) {
        const double t =
            std::log(limit / sweep[k - 1].thd) / std::log(sweep[k].thd / sweep[k - 1].thd);
        vrms = sweep[k - 1].vrms + t * (sweep[k].vrms - sweep[k - 1].vrms);
        return true;
      }
    }
    return false;
  };
  double v1 = 0, v10 = 0;
  ASSERT_TRUE(crossing(0.01, v1));
  ASSERT_TRUE(crossing(0.10, v10));
  for (const Level& l : sweep)
    std::printf("drive %7.3f V peak: %7.3f V rms, THD %6.3f %%\n", l.drive, l.vrms, 100 * l.thd);
  std::printf("1%% THD: %.2f V rms, %.1f W into 8 ohm nominal, %.1f W into the speaker\n", v1,
              v1 * v1 / 8, v1 * v1 * g);
  std::printf("10%% THD: %.2f V rms, %.1f W into 8 ohm nominal, %.1f W into the speaker\n", v10,
              v10 * v10 / 8, v10 * v10 * g);
  ::testing::Test::RecordProperty("watts_1pct_8ohm", std::to_string(v1 * v1 / 8));
  ::testing::Test::RecordProperty("watts_10pct_8ohm", std::to_string(v10 * v10 / 8));
  double vMax = 0;
  for (const Level& l : sweep) vMax = std::max(vMax, l.vrms);
  std::printf("most output: %.2f V rms, %.1f W into 8 ohm nominal\n", vMax, vMax * vMax / 8);
  // A 50 W design: the output clips near 50 W and 10 % distortion is reached close to it.
  EXPECT_GT(vMax * vMax / 8, 40.0);
  EXPECT_LT(vMax * vMax / 8, 70.0);
  EXPECT_GT(v10 * v10 / 8, 30.0);
  EXPECT_LT(v10 * v10 / 8, 70.0);
  // The pentodes idle at the knee of their law (class AB), so odd-order distortion grows
  // from the first watt: 1 % comes well before clipping, but not at a whisper.
  EXPECT_GT(v1 * v1 / 8, 0.3);
  EXPECT_LT(v1, v10);
  EXPECT_LT(sweep.front().thd, 0.001);
}

}  // namespace
