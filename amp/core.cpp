// What the nonlinear and linear cores share: the channel a setting selects, and the part of
// applying a target that both do the same way, the effects-loop reverb.
#include "amp/core.h"

#include <cmath>

#include "amp/reverb/rev.h"

namespace vkt {

int channelOf(const Setting& s) { return s.channel1 > 0.5 ? 1 : 2; }

void keepOwnOf(const Parts& parts, const Setting& cur, const Setting& target, Target& t) {
  t.parts = parts;
  for (int b = 0; b < 3; ++b) t.setting.tubeChoice[b] = cur.tubeChoice[b];
  t.setting.channel1 = target.channel1;
  t.setting.inputLow = target.inputLow;
}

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
