// Control-rate smoothing of single values and of the smoothed part of a setting.
#include "amp/smoothing.h"

#include <cmath>
#include <cstring>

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
  if (std::memcmp(&cur, &target, sizeof cur) == 0) return false;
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

}  // namespace vkt
