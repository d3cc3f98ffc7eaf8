#pragma once
// The speaker response the engine adds after the core: three fixed filter sections, designed for
// the sample rate.

namespace vkt {

// One filter section in transposed direct form II; order 0 passes the signal unchanged.
struct SpeakerIir {
  int order = 0;
  double b[5] = {};
  double a[5] = {};
  double state[5] = {};

  double run(double x) {
    if (order <= 0) return x;
    const double y = b[0] * x + state[0];
    for (int k = 0; k + 1 < order; ++k) state[k] = b[k + 1] * x + state[k + 1] - a[k + 1] * y;
    state[order - 1] = b[order] * x - a[order] * y;
    return y;
  }
};

// Section k of the speaker response designed for rate fs through the bilinear transform.
SpeakerIir speakerSection(int k, double fs);

}  // namespace vkt
