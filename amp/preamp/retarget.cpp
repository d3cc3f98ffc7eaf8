// The preamp's two running-time operations: following a setting change by recompiling the
// audio sections and crossfading their matrices, and the hand-over to reverb and power amp.
#include <cassert>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/core.h"
#include "amp/preamp/amp.h"
#include "amp/preamp/sections.h"
#include "amp/reverb/rev.h"

namespace vkt {

namespace {

// Crossfade weight steps of 1/16 every 32 samples reach the new matrices after 512 samples.
constexpr double BLEND_STEP = 0.001953125;

// The speaker voltage scaled to the level a full-scale output sample stands for.
constexpr double SPEAKER_SCALE = 0.00579406058;

void mix(std::vector<double>& out, const std::vector<double>& from, const std::vector<double>& to,
         double d, double a) {
  assert(out.size() == from.size() && out.size() == to.size());
  for (size_t e = 0; e < out.size(); ++e) out[e] = d * from[e] + a * to[e];
}

}  // namespace

void Amp::retarget(const Parts& parts, const Setting& setting) {
  for (int b = 0; b < 3; ++b) tubes[b] = &tubeOf(setting.tubeChoice[b]);
  std::vector<Net>& nets = rework.nets;
  defsInto(nets, parts, setting);
  rework.next.resize(5);
  blendFrom.resize(5);
  blendTo.resize(5);
  for (int k = 0; k < 5; ++k) {
    Sec& t = rework.next[k];
    compileInto(t, nets[k], fs, false, rework.work);
    prepUnknowns(t, k);
    // From the matrices as they stand, so a retarget during a fade starts from mid-fade.
    blendFrom[k].probeV = audio[k].probeV;
    blendFrom[k].capV = audio[k].capV;
    blendFrom[k].probeUnk = audio[k].probeUnk;
    // Swapped, not moved: the next retarget compiles into the storage given up here.
    blendTo[k].probeV.swap(t.probeV);
    blendTo[k].capV.swap(t.capV);
    blendTo[k].probeUnk.swap(t.probeUnk);
  }
  blending = true;
  blendCount = 0;
  blendNow();
}

void Amp::blendNow() {
  if (!blending) return;
  double a = blendCount * BLEND_STEP;
  double d;
  if (a >= 1) {
    a = 1;
    d = 0;
  } else {
    d = 1 - a;
  }
  for (size_t k = 0; k < audio.size() && k < blendTo.size(); ++k) {
    Sec& s = audio[k];
    mix(s.probeV, blendFrom[k].probeV, blendTo[k].probeV, d, a);
    mix(s.capV, blendFrom[k].capV, blendTo[k].capV, d, a);
    mix(s.probeUnk, blendFrom[k].probeUnk, blendTo[k].probeUnk, d, a);
    refreshCols(s);
  }
  if (a >= 1) blending = false;
}

bool Amp::paIn(double x, int n, double* u) {
  paAcc += x;
  paCount += 1;
  if (paCount < n) return false;
  // The nonlinear core attaches the power amp whenever its signal tap is at the amp.
  assert(pa != nullptr);
  double w = paAcc / n;
  u[1] = audio[1].i[0] - railQ[0];
  u[2] = audio[2].i[0] + audio[3].i[0] - railQ[1];
  u[3] = audio[4].i[0] + audio[4].i[1] + audio[4].i[3] - railQ[2];
  if (rev != nullptr) w += rev->step(w);
  u[0] = w;
  return true;
}

double Amp::paOut(const double* y) {
  paAcc = 0;
  paCount = 0;
  paLast = y[0] * SPEAKER_SCALE;
  // A power amp without a compiled circuit has no supply to follow: the rails stay put.
  if (pa->core.runner.sys.ok) {
    rails[0] = 240 + y[3] - pa->refs[3];
    rails[1] = 252 + y[4] - pa->refs[4];
    rails[2] = 252 + y[4] - pa->refs[4];
    rails[3] = 260 + y[5] - pa->refs[5];
  }
  return paLast;
}

double Amp::paSub(double x, int n) {
  double u[4];
  if (!paIn(x, n, u)) return paLast;
  double y[6];
  vpa::drive(pa->core, u[0], u[1], u[2], u[3], y);
  return paOut(y);
}

void Amp::paSubPair(Amp& a, double xa, Amp& b, double xb, int n, double* y) {
  double ua[4], ub[4];
  const bool dueA = a.paIn(xa, n, ua);
  const bool dueB = b.paIn(xb, n, ub);
  double ya[6], yb[6];
  if (dueA && dueB) {
    vpa::drivePair(a.pa->core, ua[0], ua[1], ua[2], ua[3], ya, b.pa->core, ub[0], ub[1], ub[2],
                   ub[3], yb);
  } else if (dueA) {
    vpa::drive(a.pa->core, ua[0], ua[1], ua[2], ua[3], ya);
  } else if (dueB) {
    vpa::drive(b.pa->core, ub[0], ub[1], ub[2], ub[3], yb);
  }
  y[0] = dueA ? a.paOut(ya) : a.paLast;
  y[1] = dueB ? b.paOut(yb) : b.paLast;
}

}  // namespace vkt
