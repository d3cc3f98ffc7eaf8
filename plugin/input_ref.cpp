// The automatic input reference: a level the playing comes back to is learned, a burst of
// garbage is not, and each sample is scaled so that none goes out louder than full scale.
#include "plugin/input_ref.h"

#include <algorithm>
#include <cmath>

namespace {

// Windows are a millisecond long, within what any rate allows.
int windowLength(double fs) {
  const double w = std::round(fs * 0.001);
  if (!(w >= 1)) return 1;
  return w < 1e6 ? static_cast<int>(w) : 1000000;
}

// A sample's size; a non-finite one counts as silence.
double magnitude(float x) {
  const double m = std::fabs(static_cast<double>(x));
  return std::isfinite(m) ? m : 0.0;
}

}  // namespace

void inputRefRestart(InputRef& r) { r = InputRef(); }

double inputRefBlock(InputRef& r, double peak, float* L, float* R, std::size_t frames,
                     bool stereo, double fs) {
  // The learned peak is a level that one channel reaches in a window and had reached before,
  // in a window at least one whole window earlier and at most WINDOWS back. A note's peaks
  // come back every half period, even the lowest string's; a burst (a plug-in upstream blowing
  // up for a moment, a stray sample) fills at most two neighbouring windows, so it never meets
  // itself. Until a louder level has come back, each of its samples is scaled as if it were
  // the peak, so no sample goes out louder than full scale; that gain stops at 1/1000.
  const int window = windowLength(fs);
  const int channels = stereo ? 2 : 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const double l = magnitude(L[i]);
    double now = l;
    if (l <= CEILING) r.running[0] = std::max(r.running[0], l);
    if (stereo) {
      const double m = magnitude(R[i]);
      now = std::max(now, m);
      if (m <= CEILING) r.running[1] = std::max(r.running[1], m);
    }
    if (++r.filled >= window) {
      for (int c = 0; c < channels; ++c) {
        double before = 0;
        for (int k = 0; k < InputRef::WINDOWS; ++k)
          if (k != r.newest) before = std::max(before, r.done[c][k]);
        const double back = std::min(r.running[c], before);
        if (back > peak) peak = back;
      }
      r.newest = (r.newest + 1) % InputRef::WINDOWS;
      for (int c = 0; c < 2; ++c) {
        r.done[c][r.newest] = r.running[c];
        r.running[c] = 0;
      }
      r.filled = 0;
    }
    const double gain = 1.0 / std::max({0.01, peak, std::min(now, 1000.0)});
    L[i] = static_cast<float>(L[i] * gain);
    if (stereo) R[i] = static_cast<float>(R[i] * gain);
  }
  return peak;
}
