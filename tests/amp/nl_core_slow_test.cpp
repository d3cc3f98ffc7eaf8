// Nonlinear core with the power amp over a second of audio: a loud burst sags the preamp
// rails through the supply and they come back once it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "tests/support/render.h"

namespace {

const double PI = 3.141592653589793;
const double FS = 48000;

TEST(NlCoreSlow, LoudBurstSagsTheRailsAndTheyRecover) {
  vkt::Target t = testsupport::defaultTarget();
  t.oversampling = 1;
  vkt::PaDk::settled(FS, vpa::valsOf(t.parts, t.setting.presence, t.mismatch), true, nullptr, nullptr);
  // The quiet twin carries the power amp's own drift, which the comparison takes out.
  vkt::NlCore loud(FS, 1, false), quiet(FS, 1, false);
  loud.setTarget(t);
  quiet.setTarget(t);
  const int start = int(0.05 * FS), end = int(0.55 * FS), total = int(1.6 * FS);
  double deepest[4] = {0, 0, 0, 0}, atEnd[4] = {0, 0, 0, 0};
  for (int i = 0; i < total; ++i) {
    const double x = i >= start && i < end ? 0.1 * std::sin(2 * PI * 110 * i / FS) : 0.0;
    loud.tick();
    loud.step(x);
    quiet.tick();
    quiet.step(0);
    for (int k = 0; k < 4; ++k) {
      const double d = loud.amp.rails[k] - quiet.amp.rails[k];
      deepest[k] = std::min(deepest[k], d);
      atEnd[k] = d;
    }
  }
  for (int k = 0; k < 4; ++k) EXPECT_LT(deepest[k], -0.02) << "rail " << k;
  // The last rail sits closest to the power supply and recovers first.
  EXPECT_GT(atEnd[3], 0.6 * deepest[3]);
  EXPECT_LT(loud.paDk.core.outPeak, 1e3);
}

}  // namespace
