// The preamp valve bank: five valve types, each evaluated with its own plate law (Dempwolf or
// Koren), and blending toward a partner record for the operating-point search.
#include "amp/tubes.h"

#include <cmath>

namespace vkt {

// clang-format off
const TubeModel TUBE_MODELS[5] = {
  // name             mu     ex     kg1     kp     kvb   cgk      cgp      dw  G           C        gamma gridScale
  {"12AX7 / ECC83",   100,   1.2,   1090.9, 287.3, 300,  1.6e-12, 1.7e-12, 1,  0.002019059, 2.02928, 1.26, 1.0},
  {"12AT7 / ECC81",   63.24, 1.338, 613.4,  208.5, 2363, 2.7e-12, 2.2e-12, 0,  0,           0,       0,    1.52},
  {"12AU7 / ECC82",   20.73, 1.35,  1502.6, 85.3,  992,  2.5e-12, 2e-12,   0,  0,           0,       0,    0.53},
  {"5751",            70,    1.17,  1420,   377,   300,  1.6e-12, 1.4e-12, 1,  0.00141362,  1.7024,  1.26, 0.7},
  {"12AY7",           47.59, 1.135, 1131.2, 244.2, 3024, 1.3e-12, 1.3e-12, 0,  0,           0,       0,    0.67},
};
// clang-format on

void koren(const Tube& t, double vgk, double vpk, double* out) {
  if (vpk <= 1e-6) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const double s = std::sqrt(t.kvb + vpk * vpk);
  const double w = t.kp * (1 / t.mu + vgk / s);
  double sp, sig;
  if (w <= 35) {
    const double e = std::exp(w);
    sp = std::log1p(e);
    sig = e / (1 + e);
  } else {
    sp = w;
    sig = 1;
  }
  const double e1 = (vpk / t.kp) * sp;
  // A deeply cut-off grid would otherwise give a denormal power and a useless slope.
  if (e1 <= 1e-300) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const double P = std::exp((t.ex - 1) * std::log(e1));
  const double g = 2 * t.ex * P / t.kg1;
  out[0] = 2 * P * e1 / t.kg1;
  out[1] = vpk * g * sig / s;
  out[2] = (sp / t.kp - sig * vgk * vpk * vpk / (s * s * s)) * g;
}

void blendTube(const Tube& t, double vgk, double vpk, double* out) {
  double other[3];
  t.blendTo->tube(vgk, vpk, other);
  for (int k = 0; k < 3; ++k) out[k] = out[k] + (other[k] - out[k]) * t.blendFrac;
}

const Tube& tubeOf(int index) {
  struct Bank {
    Tube t[5];
    Bank() {
      for (int r = 0; r < 5; ++r) {
        const TubeModel& m = TUBE_MODELS[r];
        t[r] = Tube{m.kp, m.mu, m.ex, m.kg1, m.kvb, r, m.dempwolf,
                    b15::TriodeD{m.G, m.C, m.mu, m.gamma, m.G * std::pow(m.C, -m.gamma)},
                    nullptr, 0.0, m.gridScale};
      }
    }
  };
  static const Bank BANK;
  // Unsigned compare sends negative indices to the stock valve as well.
  return BANK.t[static_cast<unsigned>(index) < 5u ? index : 0];
}

}  // namespace vkt
