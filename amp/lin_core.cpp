// Linear core: small-signal preamp system with faded rebuilds on setting changes, capacitor
// states carried across parts and valve changes, and the linearised power amp after it.
#include "amp/lin_core.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "amp/linear/lin_net.h"
#include "amp/smoothing.h"

namespace vkt {

namespace {

// out[k] = init[k] + sum over j of A[k n + j] s[j], summed in the order of j, for k < rows;
// four rows at a time so that their sums advance side by side.
void rows(const double* A, const double* s, int n, int rows, double* out) {
  int k = 0;
  for (; k + 4 <= rows; k += 4) {
    const double* r0 = A + size_t(k) * size_t(n);
    const double* r1 = r0 + n;
    const double* r2 = r1 + n;
    const double* r3 = r2 + n;
    double a0 = out[k], a1 = out[k + 1], a2 = out[k + 2], a3 = out[k + 3];
    for (int j = 0; j < n; ++j) {
      const double sj = s[j];
      a0 += r0[j] * sj;
      a1 += r1[j] * sj;
      a2 += r2[j] * sj;
      a3 += r3[j] * sj;
    }
    out[k] = a0;
    out[k + 1] = a1;
    out[k + 2] = a2;
    out[k + 3] = a3;
  }
  for (; k < rows; ++k) {
    const double* r = A + size_t(k) * size_t(n);
    double acc = out[k];
    for (int j = 0; j < n; ++j) acc += r[j] * s[j];
    out[k] = acc;
  }
}

}  // namespace

LinCore::LinCore(double rate) : CoreBase(rate), triss(6) { paLin.rate = rate; }

CoreBase* LinCore::clone() const { return new LinCore(*this); }

bool LinCore::assignFrom(const CoreBase& o) {
  const auto* same = dynamic_cast<const LinCore*>(&o);
  if (same == nullptr) return false;
  *this = *same;
  return true;
}

void LinCore::reset() {
  std::fill(runner.state.begin(), runner.state.end(), 0.0);
  std::fill(runner.vcap.begin(), runner.vcap.end(), 0.0);
  runner.blending = false;
  runner.blendPos = 1;
  std::fill(paLin.runner.x.begin(), paLin.runner.x.end(), 0.0);
}

bool LinCore::restart() {
  if (!initialised) return false;
  reset();
  dk::Runner& r = paLin.runner;
  for (std::vector<double>* s : {&r.x, &r.v, &r.i, &r.vprev}) std::fill(s->begin(), s->end(), 0.0);
  paLin.presenceTick = 0;
  if (reverbReady) rev.clear();
  tickCount = 0;
  return true;
}

void LinCore::keepOwn(Target& t) const {
  if (!initialised) return;
  keepOwnOf(parts, settingCur, settingTarget, t);
}

void LinCore::valveStep(const Setting& s) {
  for (int b = 0; b < 3; ++b) settingCur.tubeChoice[b] = s.tubeChoice[b];
  useTriss = s.tubeChoice[0] != 0 || s.tubeChoice[1] != 0 || s.tubeChoice[2] != 0;
  if (useTriss) triss = smallSignal(parts, settingCur, fs);
}

void LinCore::rebuild(bool blend) {
  netLinInto(net, parts, settingCur, fs, useTriss ? &triss : nullptr);
  net.compileInto(next, "W3", MON, work);
  LinRunner& r = runner;
  // Swapped, not moved: the next rebuild compiles into the storage given up here.
  if (r.sys.nStates > 0 && blend) {
    // A fade starts from the system as it stands now, never from the mix in progress.
    std::swap(r.prev, r.sys);
    r.blending = true;
    r.blendPos = 0;
  } else {
    r.blending = false;
    r.blendPos = 1;
  }
  std::swap(r.sys, next);
  const size_t n = size_t(r.sys.nStates);
  if (r.state.size() != n) {
    r.state.assign(n, 0.0);
    r.vcap.assign(n, 0.0);
  }

  if (r.blending && r.prev.nStates != r.sys.nStates) r.blending = false;
}

void LinCore::setTarget(const Target& t) {
  const Setting& S = t.setting;
  if (!initialised) {
    settingTarget = S;
    level = t.inputVolts;
    parts = t.parts;
    initialised = true;
    settingCur = S;
    valveStep(S);
    rebuild(true);
    // Room for the rebuilds of a knob move: a system to compile into and a previous one.
    next = runner.sys;
    if (!runner.blending) runner.prev = runner.sys;
    twoGBefore = runner.sys.twoG;
  } else {
    const bool valves = S.tubeChoice[0] != settingCur.tubeChoice[0] ||
                        S.tubeChoice[1] != settingCur.tubeChoice[1] ||
                        S.tubeChoice[2] != settingCur.tubeChoice[2];
    const bool partsChanged = std::memcmp(&t.parts, &parts, sizeof(Parts)) != 0;
    settingTarget = S;
    level = t.inputVolts;
    bool channel = false;
    if (!(S.channel1 == settingCur.channel1)) {
      settingCur.channel1 = S.channel1;
      channel = true;
    }
    if (partsChanged || valves) {
      // Copied into storage of the same size, which copies of the core carry too.
      std::vector<double>& oldTwoG = twoGBefore;
      oldTwoG = runner.sys.twoG;
      parts = t.parts;
      valveStep(S);
      rebuild(false);
      // The history currents stand for the old capacitances; keep the capacitor voltages.
      LinRunner& r = runner;
      if (oldTwoG.size() == size_t(r.sys.nStates))
        for (size_t k = 0; k < oldTwoG.size(); ++k)
          r.state[k] += 0.5 * (r.sys.twoG[k] - oldTwoG[k]) * r.vcap[k];
    } else if (channel) {
      valveStep(S);
      rebuild(true);
    }
  }
  tapAmp = t.tapAmp;
  if (!tapAmp) return;
  paLin.setTarget(t.parts, S.presence, t.mismatch);
  targetReverb(rev, reverbReady, fs, t);
}

void LinCore::tick() {
  if (++tickCount <= 255) return;
  tickCount = 0;
  if (smoothSetting(settingCur, settingTarget, smoothCoef(fs, 0.015))) rebuild(true);
}

double LinCore::step(double x) {
  LinRunner& r = runner;
  const LinSys& s = r.sys;
  const int n = s.nStates;
  const double* st = r.state.data();
  const int nMon = s.mon.size() < 5 ? int(s.mon.size()) : 5;
  double y;
  if (r.blendPos >= 1 || !r.blending) {
    y = s.D * x;
    for (int k = 0; k < n; ++k) r.vcap[k] = s.B[k] * x;
    rows(s.A.data(), st, n, n, r.vcap.data());
    for (int k = 0; k < n; ++k) y += s.Cout[k] * st[k];
    for (int m = 0; m < nMon; ++m) {
      const double* row = s.mon[m].data();
      double v = s.monD[m] * x;
      for (int j = 0; j < n; ++j) v += row[j] * st[j];
      peakMonitors[m] = std::fmax(peakMonitors[m], std::fabs(v));
    }
  } else {
    const LinSys& p = r.prev;
    const double a = r.blendPos;
    const double b = 1 - a;
    y = (a * s.D + b * p.D) * x;
    for (int k = 0; k < n; ++k) {
      const double* rowN = s.A.data() + size_t(k) * n;
      const double* rowO = p.A.data() + size_t(k) * n;
      double vn = s.B[k] * x;
      double vo = p.B[k] * x;
      for (int j = 0; j < n; ++j) {
        vn += rowN[j] * st[j];
        vo += rowO[j] * st[j];
      }
      r.vcap[k] = a * vn + b * vo;
      y += (a * s.Cout[k] + b * p.Cout[k]) * st[k];
    }
    const int nm = p.mon.size() < size_t(nMon) ? int(p.mon.size()) : nMon;
    for (int m = 0; m < nm; ++m) {
      const double* rowN = s.mon[m].data();
      const double* rowO = p.mon[m].data();
      double v = (a * s.monD[m] + b * p.monD[m]) * x;
      for (int j = 0; j < n; ++j) v += (a * rowN[j] + b * rowO[j]) * st[j];
      peakMonitors[m] = std::fmax(peakMonitors[m], std::fabs(v));
    }
    r.blendPos = std::fmin(1.0, a + 1.0 / r.blendLen);
  }
  for (int k = 0; k < n; ++k) r.state[k] = s.twoG[k] * r.vcap[k] - r.state[k];
  const double out = y * level / 20;
  if (!tapAmp) return out;

  paLin.tick();
  const double w = 20 * out;
  const double rv = rev.step(w);
  // A linearised amp that never compiled has no system to step and stays silent.
  if (!paLin.runner.sys.ok) return 0;
  const double u[6] = {w + rv, 0, 0, 0, 0, 0};
  double yp[8] = {};
  assert(paLin.runner.sys.ny <= 8);
  paLin.runner.step(u, yp);
  return 0.00579406058 * yp[0];
}

}  // namespace vkt
