#pragma once
// The automatic input reference's rule written out plainly, sample by sample, for tests to hold
// the shell to: the size of a frame is that of its louder channel, where a channel whose sample
// is not a finite number has no size; a frame larger than the peak makes the peak its size, but
// never more than 1000; each frame, the one that raised the peak included, is multiplied by 100
// while the peak is below 0.01 and by one over the peak otherwise.
#include <cmath>
#include <vector>

namespace testsupport {

struct PeakRule {
  std::vector<float> l, r;  // the scaled channels; r empty for mono
  double peak = 0;          // the peak at the end
};

// Scales l (and r unless it is empty) from the peak learned before.
inline PeakRule byPeakRule(std::vector<float> l, std::vector<float> r, double peak = 0) {
  const bool stereo = !r.empty();
  for (std::size_t i = 0; i < l.size(); ++i) {
    double size = -1;
    const float frame[2] = {l[i], stereo ? r[i] : l[i]};
    for (float x : frame) {
      const double a = x < 0 ? -double(x) : double(x);
      if (std::isfinite(a) && a > size) size = a;
    }
    if (size > peak) peak = size > 1000 ? 1000 : size;
    const double gain = peak < 0.01 ? 100 : 1 / peak;
    l[i] = static_cast<float>(double(l[i]) * gain);
    if (stereo) r[i] = static_cast<float>(double(r[i]) * gain);
  }
  return {l, r, peak};
}

}  // namespace testsupport
