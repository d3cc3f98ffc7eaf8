// Raw power-amp outputs as a hash: settles the stock amp at 48, 96 and 192 kHz, drives it with a
// plucked, clipping test tone and prints an FNV-1a hash of every output double and port voltage.
// Builds against any revision of the library, so two builds can be compared bit for bit; usage:
// power_amp_bits [--baseline] [SAMPLES_AT_48K [RATE]].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baseline_arg.h"
#include "bits_hash.h"
#include "amp/power_amp/cache.h"

int main(int argc, char** argv) {
  takeBaselineArg(argc, argv);
  // Samples per rate at 48 kHz (the higher rates run proportionally more), and optionally one
  // rate alone: two runs that differ only in the count give the cost of a driven sample.
  const long base = argc > 1 ? std::atol(argv[1]) : 48000;
  const double only = argc > 2 ? std::atof(argv[2]) : 0;
  const double RATES[] = {48000, 96000, 192000};
  for (double rate : RATES) {
    if (only > 0 && rate != only) continue;
    vpa::Core c = vkt::PaDk::settled(rate, vpa::stockVals(0.08), true, nullptr);
    const long n = static_cast<long>(base * (rate / 48000));
    BitsHash h;
    double y[6];
    long iters = 0;
    for (long k = 0; k < n; ++k) {
      const double t = k / rate;
      // A decaying pluck every half second, loud enough to drive the output valves into clipping.
      const double env = std::exp(-6.0 * std::fmod(t, 0.5));
      const double u0 = 2.5 * env * (std::sin(2 * 3.141592653589793 * 196 * t) +
                                     0.5 * std::sin(2 * 3.141592653589793 * 392.5 * t));
      vpa::drive(c, u0, 1e-3 * env, 5e-4 * env, 2e-4, y);
      for (double d : y) h.add(d);
      for (double d : c.runner.v) h.add(d);
      iters += c.runner.iters;
    }
    std::printf("%6.0f Hz  %ld samples  newton/sample %.4f  failures %lld  hash %016llx\n", rate,
                n, static_cast<double>(iters) / n, static_cast<long long>(c.runner.failures),
                static_cast<unsigned long long>(h.h));
  }
  return 0;
}
