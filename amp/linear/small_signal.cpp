// Small-signal figures of the six preamp triodes: a throw-away nonlinear preamp finds the DC
// operating point as the nonlinear core does, and each stage's valve law is linearised there.
#include "amp/linear/small_signal.h"

#include "amp/preamp/amp.h"

namespace vkt {

TriSS stageSS(const Tube& r, const TubeModel& m, double vgk, double vpk) {
  double out[3];
  r.tube(vgk, vpk, out);
  // A plate current without slope (cut off, or no plate voltage on a Koren valve) has no
  // finite plate resistance; 1e12 keeps the network regular.
  return TriSS{out[1], out[2] < 1e-12 ? 1e12 : 1.0 / out[2], m.cgk, m.cgp};
}

std::vector<TriSS> smallSignal(const Parts& parts, const Setting& setting, double fs) {
  Amp amp(1, fs);
  for (auto& t : amp.tubes) t = &tubeOf(0);
  amp.inputLow = setting.inputLow > 0.5;
  amp.tol = 1e-9;
  static const double RAILS[4] = {240, 252, 252, 260};
  for (int k = 0; k < 4; ++k) amp.rails[k] = RAILS[k];
  amp.init(parts, setting);

  const std::vector<double>& v0 = amp.dc[0].v;
  const std::vector<double>& v1 = amp.dc[1].v;
  const std::vector<double>& v2 = amp.dc[2].v;
  const std::vector<double>& v3 = amp.dc[3].v;
  const std::vector<double>& v4 = amp.dc[4].v;
  // The drive of a triode joins the grid probe of one section to the cathode probe of the
  // next; V103A's plate sits on the fixed 260 V of its rail.
  const struct {
    int bottle;
    double vgk;
    double vpk;
  } stages[6] = {
      {0, v0[0] - v1[1], v1[0] - v1[1]},  // V101A
      {0, v1[2] - v2[1], v2[0] - v2[1]},  // V101B
      {1, v2[2] - v3[1], v3[0] - v3[1]},  // V102A
      {1, v3[2] - v4[1], v4[0] - v4[1]},  // V102B
      {2, v4[0] - v4[2], 260 - v4[2]},    // V103A
      {2, v4[3] - v4[5], v4[4] - v4[5]},  // V103B
  };
  std::vector<TriSS> out;
  out.reserve(6);
  for (const auto& s : stages) {
    const Tube& r = tubeOf(setting.tubeChoice[s.bottle]);
    out.push_back(stageSS(r, TUBE_MODELS[r.index], s.vgk, s.vpk));
  }
  return out;
}

}  // namespace vkt
