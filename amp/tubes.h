#pragma once
// The five preamp valve types: their constant table, and the process-wide bank of evaluable
// records with the Dempwolf or Koren plate law, optionally blended toward a partner record.
#include "circuit/valve.h"

namespace vkt {

// One row of the valve-type table: Koren parameters, capacitances, Dempwolf parameters.
struct TubeModel {
  const char* name;
  double mu;
  double ex;
  double kg1;
  double kp;
  double kvb;
  double cgk;  // farads
  double cgp;  // farads
  int dempwolf;  // 1: Dempwolf plate law
  double G;
  double C;
  double gamma;
  double gridScale;
};

// Row number = tube index of Setting::tubeChoice; row 0 is the stock valve.
extern const TubeModel TUBE_MODELS[5];

struct Tube {
  double kp;
  double mu;
  double ex;
  double kg1;
  double kvb;
  int index;
  int dempwolf;
  b15::TriodeD triode;
  const Tube* blendTo;
  double blendFrac;
  double gridScale;

  // out = {Ip, dIp/dVgk, dIp/dVpk}, blended toward blendTo by blendFrac when it is set.
  inline void tube(double vgk, double vpk, double* out) const;
};

// The Koren plate law of a record (its library calls stay out of line).
void koren(const Tube& t, double vgk, double vpk, double* out);
// Blends out toward the partner record's law.
void blendTube(const Tube& t, double vgk, double vpk, double* out);

__attribute__((always_inline)) inline void Tube::tube(double vgk, double vpk,
                                                     double* out) const {
  if (dempwolf == 1)
    b15::dempwolf(triode, vgk, vpk, out);
  else
    koren(*this, vgk, vpk, out);
  if (blendTo != nullptr) blendTube(*this, vgk, vpk, out);
}

// Bank record of a tube index; any index outside 0..4 gives record 0.
const Tube& tubeOf(int index);

// The grid-current multiplier of a record, blended like its plate law.
inline double effectiveGridScale(const Tube& t) {
  return t.blendTo == nullptr ? t.gridScale
                              : t.gridScale + (t.blendTo->gridScale - t.gridScale) * t.blendFrac;
}

}  // namespace vkt
