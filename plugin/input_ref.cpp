// The automatic input reference.
#include "plugin/input_ref.h"

#include <cmath>

namespace {

// A sample's size; a non-finite one counts as silence.
double magnitude(float x) {
  const double m = std::fabs(static_cast<double>(x));
  return std::isfinite(m) ? m : 0.0;
}

}  // namespace

double inputRefBlock(double peak, float* L, float* R, std::size_t frames, bool stereo) {
  // A peak from outside that is no level at all is taken as nothing learned yet.
  if (!(peak >= 0)) peak = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double m = magnitude(L[i]);
    if (stereo) {
      const double r = magnitude(R[i]);
      if (r > m) m = r;
    }
    if (m > peak) peak = m < 1000 ? m : 1000;
    const double gain = peak < 0.01 ? 100.0 : 1.0 / peak;
    L[i] = static_cast<float>(L[i] * gain);
    if (stereo) R[i] = static_cast<float>(R[i] * gain);
  }
  return peak;
}
