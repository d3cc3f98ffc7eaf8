#pragma once
// The nonlinear preamp: five compiled sections (audio and DC), the valve models, the capacitor
// states and the damped Newton that finds the operating point and solves every sample.
#include <vector>

#include "amp/preamp/section.h"
#include "amp/records.h"
#include "amp/tubes.h"

namespace vrev {
struct Rev;
}
namespace vkt {
struct PaDk;
}

namespace vkt {

// Capacitor history of one section: trapezoidal history current and voltage per capacitor.
struct AmpState {
  std::vector<double> hist;
  std::vector<double> vcap;
};

// A solved operating point, restorable without a DC solve.
struct Snapshot {
  std::vector<AmpState> states;
  std::vector<std::vector<double>> unknowns;  // `i` of each audio section
  double vk[4] = {};
  double vgkRest[5] = {};
  double outRest = 0;
};

struct Amp {
  // The matrices of one audio section that change with the setting, for a crossfade.
  struct Blend {
    std::vector<double> probeV;
    std::vector<double> capV;
    std::vector<double> probeUnk;
  };

  int os = 1;
  double fs = 48000;
  const Tube* tubes[3];
  bool inputLow = false;
  std::vector<Sec> audio;
  std::vector<Sec> dc;
  std::vector<AmpState> states;
  double vk[4] = {};       // cathodes of V101A, V101B, V102A, V102B from the last solve
  double vgkRest[5] = {};
  double vgkPeak[5] = {};
  double outRest = 0;
  double vgkNow[5] = {};
  // Scratch of the solve: one plate-law result, one grid-law result, saved unknowns, the step.
  double tv[3] = {};
  double gv[2] = {};
  double iOld[8] = {};
  double dx[8] = {};
  double tol = 1e-9;
  // Resampling state of the oversampling core that drives this preamp.
  std::vector<double> firTaps;
  std::vector<double> firPoly;
  int firLen = 0;
  std::vector<double> upHistory;
  std::vector<double> downHistory;
  int upPos = 0;
  int downPos = 0;
  bool eco = false;
  // Borrowed, never owned. A copy starts with both null: the owner of the copy points them at
  // its own reverb and power amp (the nonlinear core does so at the start of every sample).
  vrev::Rev* rev = nullptr;
  PaDk* pa = nullptr;
  double rails[4] = {240, 252, 252, 260};
  double railQ[3] = {};
  double paAcc = 0;
  double paLast = 0;
  int paCount = 0;
  std::vector<Blend> blendFrom;
  std::vector<Blend> blendTo;
  // What a retarget works in, sized by compileAll: the netlists, the next sections and the
  // compile's own storage, so that a knob move on the audio thread allocates nothing.
  struct Rework {
    std::vector<Net> nets;
    std::vector<Sec> next;
    SecWork work;
  };
  Rework rework;
  bool blending = false;
  int blendCount = 0;
  // Solver counters: sections solved, Newton steps taken, solves abandoned on a non-finite value.
  long long solves = 0;
  long long newtonSteps = 0;
  long long solveFails = 0;

  Amp();
  Amp(int os, double fs);
  Amp(const Amp& o);
  Amp(Amp&& o) noexcept;
  Amp& operator=(const Amp& o);
  Amp& operator=(Amp&& o) noexcept;
  ~Amp();

  void compileAll(const Parts& parts, const Setting& setting);
  // Operating-point search (homotopy from the stock valves when any valve differs) and states.
  void init(const Parts& parts, const Setting& setting);
  // Compile, then restore a stored operating point without solving.
  void initFrom(const Parts& parts, const Setting& setting, const Snapshot& snap);
  // The stored operating point restored in place (the sections' storage already sized for
  // it) and any crossfade of the matrices completed: no compile, no allocation.
  void restFrom(const Snapshot& snap);
  // One DC pass over the five DC sections.
  void run();
  // Damped Newton on the section's unknown port currents. false: a non-finite step or residual
  // ended the solve, the last finite estimate was kept and solveFails counted.
  bool solve(Sec& s, const double* hist, const double* u, double a, double vg, int maxIter);
  // F and J of the section for its current `i` and `v`.
  void residual(Sec& s, double vg);
  // One simulated sample of the five audio sections at fs with input u (volts at the jack);
  // returns the output's deviation from its rest voltage. Allocates nothing.
  double subSample(double u);
  // The same sample through the plain loops, for sections of any size; subSample takes an
  // unrolled path for the preamp's own section sizes, which must give the same bits.
  double subSamplePlain(double u);
  // One sample of two channels' preamps (two distinct Amps) at once, their section solves
  // interleaved: each gets the bits and state that subSample gives it alone. y receives both.
  static void subSamplePair(Amp& a, double ua, Amp& b, double ub, double* y);
  // Drive monitors and output of a sample whose sections are solved.
  double finishSample();
  // subSample over a buffer.
  void runBuffer(const double* in, double* out, int n);

  // Starts a crossfade of the audio sections' setting-dependent matrices to a new setting.
  void retarget(const Parts& parts, const Setting& setting);
  // Writes the crossfaded matrices for blendCount; ends the crossfade when complete.
  void blendNow();
  // Hands one preamp output sample to the reverb and power amp; every n-th call steps them.
  double paSub(double x, int n);
  // paSub of two channels' preamps (two distinct Amps) at once, y receiving both results: power
  // amps due on the same call are driven side by side, each with its own bits.
  static void paSubPair(Amp& a, double xa, Amp& b, double xb, int n, double* y);
  // The accumulating half of paSub: false until the n-th call, which gives the power amp's
  // inputs (audio with the reverb, three rail loads) in u.
  bool paIn(double x, int n, double* u);
  // The other half: the power amp's outputs y taken up, the rails moved; returns the output.
  double paOut(const double* y);
};

// The stored form of an Amp's operating point.
Snapshot snapshotOf(const Amp& amp);

}  // namespace vkt
