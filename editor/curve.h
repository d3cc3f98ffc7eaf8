#pragma once
// The response-curve worker: the small-signal response of a setting from 20 Hz to 20 kHz in dB
// re 1 kHz, with the linearised power amp and the speaker when they are in use.
#include <vector>

#include "amp/records.h"

struct Plugin;

namespace vktgui {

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
// state is not cached a background job is started and the cache's best stand-in is used.
void responseCurve(const CurveEnv& env, const vkt::Parts& parts, const vkt::Setting& setting,
                   bool withPowerAmp, std::vector<double>& out);

// The stock reference the current setting is compared with: stock parts and valves, controls
// at mid travel through the taper, switches off, channel and input jack kept from t.
vkt::Setting referenceSetting(const vkt::Target& t);

// The editor's curves callback: current setting and stock reference for p's parameters.
void curves(Plugin* p, std::vector<double>& current, std::vector<double>& reference);

}  // namespace vktgui
