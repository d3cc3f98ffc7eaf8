// The automatic input reference: every sample above the peak raises it at once; a raise the
// playing confirms is learned, one it does not (a burst: a plug-in upstream blowing up for a
// few blocks, a click, a stray sample) is undone about 100 ms later.
#include "plugin/input_ref.h"

#include <algorithm>
#include <cmath>

namespace {

// A quarter of a decibel: more than the sampled peaks of a steady note creep up, less than the
// cycles of a note played louder rise above the peak of the playing before.
constexpr double MARGIN = 1.0292005271944282;  // 10^(0.25/20)

// Slices are a millisecond long, within what any rate allows.
int sliceLength(double fs) {
  const double w = std::round(fs * 0.001);
  if (!(w >= 1)) return 1;
  return w < 1e6 ? static_cast<int>(w) : 1000000;
}

// A sample's size; a non-finite one counts as silence.
double magnitude(float x) {
  const double m = std::fabs(static_cast<double>(x));
  return std::isfinite(m) ? m : 0.0;
}

InputRef::Raise& newest(InputRef& r) {
  return r.raises[(r.first + r.count - 1) % InputRef::WAITING];
}

void dropOldest(InputRef& r) {
  r.first = (r.first + 1) % InputRef::WAITING;
  --r.count;
}

// The peak the gain follows: the newest raise still waiting, else the confirmed one.
double current(InputRef& r, double peak) { return r.count > 0 ? newest(r).level : peak; }

// The end of the running slice: raises it confirms are learned, raises too old to be confirmed
// any more are undone. A slice confirms a raise when its loudest sample is at least a quarter
// of the raised level (a note 20 ms on is far less than 12 dB down, even plucked hard or
// muted) and, unless the raise itself was within the margin, louder by the margin than the
// peak confirmed when the raise came: the playing that was there before confirms nothing new,
// while a steady note whose sampled peaks creep up a little is still learned. Waiting raises climb,
// in level and in that earlier peak, from the oldest to the newest, so the raises a slice
// confirms are the oldest ones old enough; the first it does not confirm ends the search, and
// each slice costs only the raises it ends.
double closeSlice(InputRef& r, double peak) {
  const double m = r.loudest;
  while (r.count > 0) {
    const InputRef::Raise& e = r.raises[r.first];
    const double louder = e.before * MARGIN;
    const bool back = 4 * m >= e.level && (m > louder || e.level <= louder);
    if (e.slice + InputRef::EARLY > r.slice || !back) break;
    peak = std::max(peak, e.level);
    dropOldest(r);
  }
  while (r.count > 0 && r.raises[r.first].slice + InputRef::LATE <= r.slice) dropOldest(r);
  ++r.slice;
  r.filled = 0;
  r.loudest = 0;
  return peak;
}

}  // namespace

void inputRefRestart(InputRef& r) {
  r.count = 0;
  r.filled = 0;
  r.loudest = 0;
}

double inputRefBlock(InputRef& r, double peak, float* L, float* R, std::size_t frames,
                     bool stereo, double fs) {
  if (!(peak >= 0)) peak = 0;
  if (peak != r.learned) r.count = 0;
  const int slice = sliceLength(fs);
  double cur = current(r, peak);
  for (std::size_t i = 0; i < frames; ++i) {
    double m = magnitude(L[i]);
    if (stereo) m = std::max(m, magnitude(R[i]));
    const double up = std::min(m, 1000.0);
    if (up > cur) {
      cur = up;
      if (r.count > 0 && newest(r).slice == r.slice) {
        newest(r).level = cur;
      } else {
        if (r.count == InputRef::WAITING) dropOldest(r);
        ++r.count;
        newest(r) = InputRef::Raise{r.slice, peak, cur};
      }
    }
    const double gain = cur < 0.01 ? 100.0 : 1.0 / cur;
    L[i] = static_cast<float>(L[i] * gain);
    if (stereo) R[i] = static_cast<float>(R[i] * gain);
    r.loudest = std::max(r.loudest, m);
    if (++r.filled >= slice) {
      peak = closeSlice(r, peak);
      cur = current(r, peak);
    }
  }
  r.learned = peak;
  return peak;
}
