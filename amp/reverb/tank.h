#pragma once
// Spring tank of the effects-loop reverb: one to three springs, each a low loop dispersed by a
// long stretched-allpass chirp and a high loop with a short one, driven by the coil current.
#include <cstdint>
#include <vector>

namespace springrev {

// Tank design values as the reverb holds them.
struct Params {
  int32_t count = 2;
  double delay[3] = {0.033, 0.037, 0.041};
  double t60Low = 2.75;
  double fTransition = 4200;
  int32_t nLow = 100;
  double aLow = 0.6;
  double fLp = 6000;
  double fHpLoop = 40;
  double fHpIn = 120;
  double hiMix = 0.25;
  double t60High = 1.2;
  double nHigh = 8;
  double aHigh = -0.35;
  double tankGain = 1.0;
  double driveLim = 0.08;
  double strDisp = 0.019;
  double strDelay = 0.03;
  double strDamp = 0.1;
  double strSat = 0.038;
  double attack = 0.001;
  double release = 0.02;
  double emfGain = 2.0;
};

// Stretched allpass section (a + z^-K) / (1 + a z^-K).
struct SAP {
  int32_t K = 1;
  double a = 0;
  std::vector<double> xr;
  std::vector<double> yr;
  int32_t pos = 0;

  double process(double s) {
    const int32_t p = pos;
    const double y = a * s + xr[p] - a * yr[p];
    xr[p] = s;
    yr[p] = y;
    pos = (p + 1 == K) ? 0 : p + 1;
    return y;
  }
};

struct Spring {
  std::vector<SAP> low;
  std::vector<SAP> high;
  std::vector<double> lowLine;
  int32_t lowLen = 0;
  int32_t lowPos = 0;
  std::vector<double> highLine;
  int32_t highLen = 0;
  int32_t highPos = 0;
  double lpfA = 0, lpfB = 0, lpfY = 0;
  double inA = 0, inB = 0, inY = 0;
  double hpLoopC = 0, hpLoopX = 0, hpLoopY = 0;
  double hpInC = 0, hpInX = 0, hpInY = 0;
  double hpHiC = 0, hpHiX = 0, hpHiY = 0;
  double gLow = 0;
  double gHigh = 0;
  double hiMix = 0;
  double env = 0;
  double atk = 0, rel = 0;
  double fb = 0;
  double emfPart = 0;
  double w0 = 0;
  double w1 = 0;
  double l = 0;
  double u = 0;
  double o = 0;
  int32_t lowLen0 = 0;

  // Sizes and sets this spring for delay[index] at rate fs.
  void design(double fs, const Params& P, int index);
  // Zeroes every ring, line, position and filter state; coefficients and lengths stay.
  void clear();
};

struct Tank {
  std::vector<Spring> springs;
  double norm = 1.0;
  Params params;
  bool nonlinear = false;
  double emf = 0;
  double drive = 0.08;
  double out = 0;

  // Copies P, creates and designs the springs, computes norm; out = 0. The strength law is the
  // caller's to apply afterwards.
  void setup(double fs, const Params& P, bool nonlinearMode);
  // Strength knob 0..10; a value that is not above 0 turns the nonlinear path off.
  void setStrength(double x);
  // One sample driven by the coil current d (amperes): new out, and in nonlinear mode new emf.
  void process(double d);
  // Silences the tank: all states, emf and out back to zero.
  void clear();
};

}  // namespace springrev
