// Control-rate smoothing shared by the nonlinear and linear cores, and the part of applying a
// target that both do the same way: the effects-loop reverb.
#include "amp/core.h"

#include <cmath>

#include "amp/reverb/rev.h"

namespace vkt {

namespace {

// The smoothed values, in the order they are stepped.
double Setting::*const SMOOTHED[13] = {
    &Setting::pre1Volume, &Setting::pre2Volume, &Setting::treble,    &Setting::bass,
    &Setting::middle,     &Setting::master,     &Setting::pre1Level, &Setting::midBoost,
    &Setting::topBoost,   &Setting::bassBoost,  &Setting::late,      &Setting::soft,
    &Setting::bassMod,
};

}  // namespace

double smoothCoef(double rate, double tau) { return 1 - std::exp(-256 / (tau * rate)); }

bool approach(double& cur, double target, double c) {
  const double d = target - cur;
  if (d == 0) return false;
  if (std::fabs(d) > 1e-5)
    cur += c * d;
  else
    cur = target;
  return true;
}

bool smoothSetting(Setting& cur, const Setting& target, double c) {
  bool moved = false;
  for (double Setting::*m : SMOOTHED)
    if (approach(cur.*m, target.*m, c)) moved = true;
  return moved;
}

int channelOf(const Setting& s) { return s.channel1 > 0.5 ? 1 : 2; }

void targetReverb(vrev::Rev& rev, bool& ready, double rate, const Target& t) {
  if (!ready) {
    rev.init(rate, t.reverbLevel, t.tankLinear, t.tankStrength);
    ready = true;
    return;
  }
  const double oldStrength = rev.strength;
  rev.levelTarget = t.reverbLevel > 0 ? std::fmin(t.reverbLevel, 1.0) : 0.0;
  rev.strength = t.tankStrength;
  if (t.tankLinear != rev.linear) {
    rev.linear = t.tankLinear;
    rev.tank.nonlinear = !rev.linear;
    rev.build();
    if (rev.linear) return;
  } else if (rev.linear || rev.strength == oldStrength) {
    return;
  }
  rev.tank.setStrength(rev.strength);
}

}  // namespace vkt
