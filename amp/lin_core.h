#pragma once
// The linear amp core used with tube distortion off: the whole preamp as one small-signal
// state-space system at the base rate, then optionally the linearised power amp and the reverb.
#include <vector>

#include "amp/core.h"
#include "amp/linear/lin_net.h"
#include "amp/linear/lin_sys.h"
#include "amp/linear/small_signal.h"
#include "amp/power_amp/linear.h"
#include "amp/reverb/rev.h"

namespace vkt {

// Runs a LinSys sample by sample, fading from a previous system after a rebuild.
struct LinRunner {
  LinSys sys;
  LinSys prev;
  bool blending = false;
  double blendPos = 1;  // weight of sys; 1 is sys alone
  std::vector<double> state;
  std::vector<double> vcap;
  int blendLen = 256;
};

struct LinCore : CoreBase {
  LinRunner runner;
  Setting settingCur;
  Setting settingTarget;
  Parts parts;
  bool initialised = false;
  int tickCount = 0;
  bool tapAmp = false;
  PaLin paLin;
  double level = 0.1;
  // Always six entries, used or not, so that a copy between two linear cores allocates nothing.
  std::vector<TriSS> triss;
  bool useTriss = false;
  vrev::Rev rev;
  bool reverbReady = false;
  // What a rebuild works in: the network, the compile's storage and the system it compiles
  // into, all sized by the first build, so that a knob move allocates nothing.
  LinNet net;
  LinWork work;
  LinSys next;
  // The history conductances before a parts or valve change, sized with the system.
  std::vector<double> twoGBefore;

  explicit LinCore(double fs);
  LinCore(const LinCore& o) = default;
  LinCore& operator=(const LinCore&) = default;
  ~LinCore() override = default;

  void setTarget(const Target& t) override;
  void tick() override;
  double step(double x) override;
  bool isNl() const override { return false; }
  int osOf() const override { return 1; }
  bool lowOf() const override { return settingCur.inputLow > 0.5; }
  int chOf() const override { return channelOf(settingCur); }
  CoreBase* clone() const override;
  bool assignFrom(const CoreBase& o) override;
  void reset() override;
  bool restart() override;
  void keepOwn(Target& t) const override;

  // Rebuilds the system from parts, settingCur and the kept valve figures; with blend set the
  // output fades from the old system over blendLen samples.
  void rebuild(bool blend);

 private:
  void valveStep(const Setting& s);
};

}  // namespace vkt
