// The control map of the editor: which screen area is which knob or switch, and how knob
// positions 0..10 and switch actions become parameter values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "editor/gui.h"

namespace vktgui {

static const double PI = 3.14159265358979323846;

// Parameters of the lower-panel knobs 9..12: INPUT, OUTPUT, TUBE MISMATCH, REVERB TANK.
static const Param LOWER_PARAM[4] = {Param::InstrumentLevel, Param::OutputLevel, Param::Mismatch,
                                     Param::TankNonlinearity};

// Knobs 0..8 map through KPARAM and 9..12 through LOWER_PARAM; any other index, such as the -1 of
// a missed hit, returns -1.
int knobParam(int k) {
  if (k >= 0 && k <= 8) return idOf(KPARAM[k]);
  if (k >= 9 && k <= 12) return idOf(LOWER_PARAM[k - 9]);
  return -1;
}

// Any string but "t" or "m", empty included, gives BassBoost.
Param boostParam(const char* id) {
  if (std::strcmp(id, "t") == 0) return Param::TopBoost;
  if (std::strcmp(id, "m") == 0) return Param::MidBoost;
  return Param::BassBoost;
}

// The upper panel is laid out 2430 units wide and the lower 1200 across the same w. Upper knobs
// are tried first, each hit within sqrt(1.1) (about 1.05) times its radius.
int Gui::hitKnob(double x, double y) const {
  const double s = w / 2430.0;
  const double u = w / 1200.0;
  const double px = x / s, py = y / s;
  for (int i = 0; i < 9; ++i) {
    const double dx = px - KG[i].cx, dy = py - KG[i].cy;
    if (dx * dx + dy * dy <= 1.1 * KG[i].R * KG[i].R) return i;
  }
  // The lower panel starts 358 upper units down; 1024 is a radius of 32 lower units. Knob 12 is
  // hit as a rectangle.
  const double ux = x / u, uy = (y - 358 * s) / u;
  for (int i = 0; i < 3; ++i) {
    const double dx = ux - KN_X[i], dy = uy - KN_Y;
    if (dx * dx + dy * dy <= 1024) return 9 + i;
  }
  if (ux >= 630 && ux <= 708 && uy >= 155 && uy <= 191) return 12;
  return -1;
}

// sub is 0 above uy 88 and 1 below, or else the dial position aimed at. Switch bands are tried
// before the dial box, so where the two overlap a switch wins.
int Gui::hitSwitch(double x, double y, int& sub) const {
  const double s = w / 2430.0;
  const double u = w / 1200.0;
  const double ux = x / u, uy = (y - 358 * s) / u;
  sub = -1;
  if (uy >= 26 && uy <= 148) {
    for (int i = 0; i < 6; ++i) {
      if (ux >= SW_X[i] - 32 && ux <= SW_X[i] + 56) {
        sub = uy >= 88 ? 1 : 0;
        return idOf(SW_P[i]);
      }
    }
    if (ux >= 582 && ux <= 702) {
      sub = uy >= 88 ? 1 : 0;
      return idOf(Param::Taper);
    }
  }
  if (ux >= 454 && ux <= 558 && uy >= 32 && uy <= 154) {
    const double dx = ux - 506, dy = uy - 94;
    if (dx * dx + dy * dy <= 400) {
      sub = -1;
    } else {
      // The angle runs from straight up, clockwise as y grows downward: -60, -20, 20 and 60
      // degrees give positions 0..3, and straight up (1.5) rounds away from zero to 2.
      const double th = std::atan2(dx, -dy) * 180 / PI;
      sub = static_cast<int>(std::clamp(std::lround((th + 60) / 40), 0L, 3L));
    }
    return idOf(Param::Oversampling);
  }
  return -1;
}

double Gui::knobVal(int k) const {
  if (k >= 0 && k <= 8) return get(KPARAM[k]);
  if (k == 9) {
    const double mv = std::clamp(get(Param::InstrumentLevel), 1.0, 5000.0);
    return 10 * std::log(mv) / std::log(5000.0);
  }
  if (k == 10) return (get(Param::OutputLevel) + 36) / 6;
  if (k == 11) return get(Param::Mismatch);
  if (k == 12) return get(Param::TankNonlinearity);
  return 0;
}

// Knob 9 is 5000^(v / 10), so v 5 gives round(70.7) = 71. Knob 10 maps 0..10 to -36..24 in half
// steps: v 5.3 gives -4.2, doubled -8.4, rounded -8, halved -4.
void Gui::setKnob(int k, double v) {
  // A position that is not a number leaves the parameter alone instead of storing NaN.
  if (!(v == v)) return;
  v = std::clamp(v, 0.0, 10.0);
  if (k >= 0 && k <= 8) {
    set(KPARAM[k], std::round(10 * v) / 10);
  } else if (k == 9) {
    set(Param::InstrumentLevel, std::round(std::pow(5000.0, v / 10)));
  } else if (k == 10) {
    set(Param::OutputLevel, std::round(2 * (6 * v - 36)) * 0.5);
  } else if (k == 11 || k == 12) {
    set(LOWER_PARAM[k - 9], std::round(10 * v) / 10);
  }
}

// Inverse of the OS and ECO tables in moveSwitch: 1 is one with eco above 0.5, 2 is one without,
// and 3 is two or more.
int dialOf(double oversampling, double eco) {
  const long n = std::lround(oversampling);
  if (n <= 0) return 0;
  if (n == 1) return eco > 0.5 ? 1 : 2;
  return 3;
}

// a 0 steps to the next position with wrap-around (taper 2 goes to 0), and any other a steps by a
// with clamping. For the dial, an a of 100 or more jumps to a - 100, so 102 sets oversampling 1
// and eco 0.
void Gui::moveSwitch(int id, int a) {
  if (id == idOf(Param::Taper)) {
    const long g = std::lround(get(Param::Taper));
    const long t = a == 0 ? (g + 1) % 3 : std::clamp(g + a, 0L, 2L);
    set(Param::Taper, static_cast<double>(t));
    return;
  }
  if (id == idOf(Param::Oversampling)) {
    static const double OS[4] = {0, 1, 1, 2};
    static const double ECO[4] = {0, 1, 0, 0};
    const int c = dialOf(get(Param::Oversampling), get(Param::Eco));
    int t = a >= 100 ? a - 100 : (a == 0 ? (c + 1) % 4 : std::clamp(c + a, 0, 3));
    // A jump outside the four positions is a caller's fault; it lands on the nearest one.
    t = std::clamp(t, 0, 3);
    set(Param::Oversampling, OS[t]);
    set(Param::Eco, ECO[t]);
    return;
  }
  // a 0 flips the value around 0.5, a negative a forces 1 and a positive a forces 0. An id that
  // matches no control changes nothing.
  for (int i = 0; i < 6; ++i) {
    if (idOf(SW_P[i]) != id) continue;
    double nv = getParam(id) <= 0.5 ? 1 : 0;
    if (a < 0) nv = 1;
    if (a > 0) nv = 0;
    setParam(id, nv);
    return;
  }
}

}  // namespace vktgui
