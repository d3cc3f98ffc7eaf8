// The speaker response: three filter sections designed from the vented cabinet's analog
// prototypes through the bilinear transform, and one section's step.
#include "amp/speaker.h"

namespace vkt {

namespace {

// Analog prototypes of the vented cabinet's response: numerator and denominator coefficients
// of s^0 .. s^order.
struct Proto {
  int order;
  double num[5];
  double den[5];
};

// clang-format off
const Proto SPEAKER[3] = {
  {4, {0, 0, 0, 0, 2.1942611091199713e-10},
      {1, 0.01414194401701212, 8.165862157705583e-05, 1.485283094480904e-07, 2.1942611091199713e-10}},
  {1, {1, 0},                   {1, 5.365853658536585e-05}},
  {2, {631654681.6697189, 0, 0}, {631654681.6697189, 35903.916041026205, 1}},
};
// clang-format on

}  // namespace

SpeakerIir speakerSection(int k, double fs) {
  const Proto& p = SPEAKER[k];
  const int N = p.order;
  SpeakerIir f;
  f.order = N;
  const double c = 2 * fs;
  double ck = 1;
  for (int j = 0; j <= N; ++j) f.b[j] = f.a[j] = 0;
  for (int term = 0; term <= N; ++term, ck *= c) {
    // (1 - z^-1)^term (1 + z^-1)^(N - term), by repeated multiplication.
    double poly[5] = {1, 0, 0, 0, 0};
    for (int m = 0; m < N; ++m) {
      const double sgn = m < term ? -1.0 : 1.0;
      for (int j = m + 1; j >= 1; --j) poly[j] += sgn * poly[j - 1];
    }
    for (int j = 0; j <= N; ++j) {
      f.b[j] += p.num[term] * ck * poly[j];
      f.a[j] += p.den[term] * ck * poly[j];
    }
  }
  const double a0 = f.a[0];
  for (int j = 0; j <= N; ++j) {
    f.b[j] /= a0;
    f.a[j] /= a0;
  }
  return f;
}

}  // namespace vkt
