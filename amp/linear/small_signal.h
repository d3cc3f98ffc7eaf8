#pragma once
// Small-signal figures of the six preamp triodes, linearised at the operating point that a
// throw-away nonlinear preamp finds for the given parts, setting and valve choice.
#include <vector>

#include "amp/records.h"
#include "amp/tubes.h"

namespace vkt {

// One triode stage at its operating point.
struct TriSS {
  double gm;   // dIp/dVgk, A/V
  double rp;   // 1 / (dIp/dVpk), ohms; 1e12 when that slope is below 1e-12
  double cgk;  // farads
  double cgp;  // farads
};

// Six entries, in stage order V101A, V101B, V102A, V102B, V103A, V103B.
std::vector<TriSS> smallSignal(const Parts& parts, const Setting& setting, double fs);

// The figures of one stage: the law of record r at (vgk, vpk) with the capacitances of row m.
TriSS stageSS(const Tube& r, const TubeModel& m, double vgk, double vpk);

}  // namespace vkt
