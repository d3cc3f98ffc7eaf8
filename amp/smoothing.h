#pragma once
// Control-rate smoothing: knob and component values glide toward their targets in steps taken
// every 256 samples, as the cores and the power amp's settled-state holder step them.
#include "amp/records.h"

namespace vkt {

// Weight of one control-rate step (every 256 samples at rate) for time constant tau seconds.
double smoothCoef(double rate, double tau);

// One control-rate step of cur toward target with weight c; a remaining difference of at most
// 1e-5 is closed exactly. False when nothing moved: cur already held target's bits or differed
// from it by exactly 0, so that a value that reached a NaN or infinite target stays at rest.
bool approach(double& cur, double target, double c);

// The step above for the 13 smoothed setting values; true when any of them moved.
bool smoothSetting(Setting& cur, const Setting& target, double c);

}  // namespace vkt
