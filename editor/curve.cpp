// Response curves for the editor's plot: the linear preamp network's response, times the
// power amp linearised at its settled state and the closed-form speaker, relative to 1 kHz.
#include "editor/curve.h"

#include <cmath>
#include <complex>
#include <string>
#include <utility>

#include "amp/linear/lin_net.h"
#include "amp/linear/lin_sys.h"
#include "amp/linear/small_signal.h"
#include "amp/power_amp/cache.h"
#include "circuit/ac.h"
#include "editor/curve_worker.h"
#include "editor/gui.h"
#include "plugin/editor_link.h"

namespace vktgui {

// Log-spaced from 20 Hz at point 0 to 20 kHz at point 119; point 60 is about 651 Hz.
double curveFreq(int k) { return 20 * std::pow(1000.0, k / 119.0); }

double speakerFactor(double f) {
  const double w = 6.283185307179586 * f;
  const double ts = 0.004653653306780565;
  const double tb = 0.0031830988618379067;
  const double w2 = w * w;
  const double re = (1 - w2 * ts * ts) * (1 - w2 * tb * tb) - (w * ts / 0.34) * (w * tb / 7) -
                    4.3076923076923075 * w2 * tb * tb;
  const double im = (1 - w2 * tb * tb) * (w * ts / 0.34) + (1 - w2 * ts * ts) * (w * tb / 7);
  const double box = w2 * w2 * ts * ts * tb * tb / std::hypot(re, im);
  const double coil = 1 / std::hypot(1.0, w * 3.3e-4 / 6.15);
  const double lowpass =
      631654681.6697189 / std::hypot(631654681.6697189 - w2, w * 25132.741228718343 / 0.7);
  return box * coil * lowpass;
}

namespace {

// The power amp around its settled operating point, as the AC solver wants it.
struct PaSmall {
  dk::Net net;
  // Row-major m x m Jacobian blocks in r.devs order, paired with ranges by index; a block stays
  // zero when no Jacobian is available.
  std::vector<std::vector<double>> blocks;
  std::vector<std::pair<int, int>> ranges;
  // Node index of "s8", or 0 when the net has no such node.
  int s8 = 0;
};

PaSmall paSmall(const CurveEnv& env, const vkt::Parts& parts, const vkt::Setting& setting,
                bool& standIn) {
  const vpa::Vals vals = vpa::valsOf(parts, setting.presence, env.mismatch);
  standIn = !vkt::PaDk::has(env.rate, vals);
  if (standIn && env.plugin != nullptr) shell::settleForCurve(env.plugin, env.rate, vals);
  vpa::Core core = vkt::PaDk::settled(env.rate, vals, false, nullptr);
  core.apply(vals);
  const dk::Runner& r = core.runner;
  PaSmall s;
  for (const dk::Dev& d : r.devs) {
    const int m = d.nports;
    std::vector<double> b(static_cast<std::size_t>(m) * m, 0.0);
    // Rows first .. first + m - 1 must all exist at stride 16: a device at first 2 with 3 ports
    // needs 80 entries.
    const std::size_t need = static_cast<std::size_t>(d.first + m) * 16;
    if (r.J.size() >= need) {
      for (int i = 0; i < m; ++i)
        for (int c = 0; c < m; ++c) b[i * m + c] = r.J[(d.first + i) * 16 + c];
    } else if (r.devFn != nullptr && static_cast<std::size_t>(d.first + m) <= r.v.size() &&
               m <= 4) {
      // A runner that never stepped has no Jacobian rows yet: the device is evaluated at its
      // held port voltages instead of reading past the rows.
      double cur[4], J[16];
      // Only the row-major J is used. A device with more than four ports, or without held
      // voltages, keeps a zero block.
      r.devFn(d, &r.v[d.first], cur, J);
      for (int i = 0; i < m * m; ++i) b[i] = J[i];
    }
    s.blocks.push_back(std::move(b));
    s.ranges.push_back({d.first, m});
  }
  const auto it = core.net.nodes.find("s8");
  s.s8 = it == core.net.nodes.end() ? 0 : it->second;
  s.net = std::move(core.net);
  return s;
}

double paGain(const PaSmall& s, double f) {
  return std::abs(dk::acResponse(s.net, s.blocks, s.ranges, f, 0, s.s8, 0));
}

}  // namespace

void responseCurve(const CurveEnv& env, const vkt::Parts& parts, const vkt::Setting& setting,
                   bool withPowerAmp, std::vector<double>& out, bool* standIn) {
  // Triode small-signal values are computed only when some valve choice differs from 0; otherwise
  // netLin gets null.
  const bool swapped =
      setting.tubeChoice[0] != 0 || setting.tubeChoice[1] != 0 || setting.tubeChoice[2] != 0;
  std::vector<vkt::TriSS> tss;
  if (swapped) tss = vkt::smallSignal(parts, setting, env.rate);
  const vkt::LinNet net = vkt::netLin(parts, setting, env.rate, swapped ? &tss : nullptr);
  PaSmall pa;
  bool unsettled = false;
  if (withPowerAmp) pa = paSmall(env, parts, setting, unsettled);
  if (standIn != nullptr) *standIn = unsettled;

  // The same factors scale this 1 kHz reference and every point, so each point is the response in
  // dB re 1 kHz.
  double h1 = std::abs(vkt::responseAt(net, 1000, "W3"));
  if (withPowerAmp) h1 *= paGain(pa, 1000);
  // With the speaker in use, the reference takes a fixed factor rather than a speakerFactor call.
  if (env.speaker) h1 *= 0.9479718915774841;

  out.resize(CURVE_POINTS);
  for (int k = 0; k < CURVE_POINTS; ++k) {
    const double f = curveFreq(k);
    double h = std::abs(vkt::responseAt(net, f, "W3"));
    if (withPowerAmp) h *= paGain(pa, f);
    if (env.speaker) h *= speakerFactor(f);
    double ratio = h / h1;
    // Not a number (a singular solve) and overflow both land on the plot's floor.
    if (!(ratio > 1e-12) || !std::isfinite(ratio)) ratio = 1e-12;
    // The floor of 1e-12 is -240 dB.
    out[k] = 20 * std::log10(ratio);
  }
}

// Mid travel of a pot through taper t: the position of knob value 5.
static double midTaper(int t) {
  // Taper 0: sqrt(32.11) = 5.667, so (5.667 - 1) / 31.11 = 0.15. Taper 1: (9 - 1) / 80 = 0.1. Any
  // other taper gives 0.5.
  if (t == 0) {
    const double b = 32.111111111111114;
    return (std::pow(b, 0.5) - 1) / (b - 1);
  }
  if (t == 1) return (std::pow(81.0, 0.5) - 1) / 80;
  return 0.5;
}

vkt::Setting referenceSetting(const vkt::Target& t) {
  vkt::Setting s;
  const double m = midTaper(t.taper);
  // middle and presence are set to 0.5 directly, not through the taper.
  s.pre1Volume = s.pre2Volume = s.treble = s.bass = s.master = s.pre1Level = m;
  s.middle = 0.5;
  s.presence = 0.5;
  s.midBoost = s.topBoost = s.bassBoost = s.soft = s.bassMod = s.late = 0;
  s.channel1 = t.setting.channel1;
  s.inputLow = t.setting.inputLow;
  s.tubeChoice[0] = s.tubeChoice[1] = s.tubeChoice[2] = 0;
  return s;
}

// Both curves run on the calling thread with env.plugin set, so a missing settled state starts its
// settling at once.
void curves(Plugin* p, std::vector<double>& current, std::vector<double>& reference) {
  const vkt::Target t = shell::targetOf(p);
  CurveEnv env;
  env.plugin = p;
  env.rate = shell::sampleRateOf(p);
  env.speaker = t.speaker;
  env.mismatch = t.mismatch;
  responseCurve(env, t.parts, t.setting, t.tapAmp, current);
  responseCurve(env, vkt::stockParts(), referenceSetting(t), t.tapAmp, reference);
}


std::function<void(CurvePair&)> curveTask(Plugin* p) {
  const vkt::Target t = shell::targetOf(p);
  CurveEnv env;
  // env.plugin stays null, so the worker never starts settling; t and env are copied into the
  // closure.
  env.rate = shell::sampleRateOf(p);
  env.speaker = t.speaker;
  env.mismatch = t.mismatch;
  return [p, t, env](CurvePair& out) {
    bool curStandIn = false, refStandIn = false;
    responseCurve(env, t.parts, t.setting, t.tapAmp, out.cur, &curStandIn);
    const vkt::Setting ref = referenceSetting(t);
    responseCurve(env, vkt::stockParts(), ref, t.tapAmp, out.ref, &refStandIn);
    if (!curStandIn && !refStandIn) return;
    out.provisional = true;
    const vpa::Vals vals = curStandIn ? vpa::valsOf(t.parts, t.setting.presence, env.mismatch)
                                      : vpa::valsOf(vkt::stockParts(), ref.presence, env.mismatch);
    const double rate = env.rate;
    out.settle = [p, rate, vals] {
      shell::settleForCurve(p, rate, vals);
      return shell::curveBusyOf(p);
    };
  };
}

}  // namespace vktgui
