#pragma once
// The response-curve worker: the small-signal response of a setting from 20 Hz to 20 kHz in dB
// re 1 kHz, with the linearised power amp and the speaker when they are in use.
#include <functional>
#include <vector>

#include "amp/records.h"

struct Plugin;

namespace vktgui {

struct CurvePair;

// Points of a curve and the frequency of point k: 20 * 1000^(k / 119) hertz.
constexpr int CURVE_POINTS = 120;
double curveFreq(int k);

// What one curve is computed with besides the parts and the setting.
struct CurveEnv {
  Plugin* plugin = nullptr;  // for the background settling job; none is started when null
  double rate = 48000;
  bool speaker = false;
  double mismatch = 0;  // power-valve mismatch fraction
};

// Fills out with CURVE_POINTS values. Never simulates the power amp here: when its settled
// state is not cached a background job is started (when env has a plugin), the cache's best
// stand-in is used, and standIn, when given, is set.
void responseCurve(const CurveEnv& env, const vkt::Parts& parts, const vkt::Setting& setting,
                   bool withPowerAmp, std::vector<double>& out, bool* standIn = nullptr);

// The stock reference the current setting is compared with: stock parts and valves, controls
// at mid travel through the taper, switches off, channel and input jack kept from t.
vkt::Setting referenceSetting(const vkt::Target& t);

// The editor's curves callback: current setting and stock reference for p's parameters.
void curves(Plugin* p, std::vector<double>& current, std::vector<double>& reference);

// The same pair as work for the curve thread: the target and rate are taken now, on the main
// thread; the work itself reads nothing of p. A pair drawn from a power-amp stand-in comes
// back provisional, its settle starting the background settling on the main thread.
std::function<void(CurvePair&)> curveTask(Plugin* p);

}  // namespace vktgui
