// Spring tank: design of the dispersive loops, the strength law of the nonlinear mode and the
// per-sample update of all springs, linear or nonlinear.
#include "amp/reverb/tank.h"

#include <algorithm>
#include <cmath>

namespace springrev {

namespace {

const double PI = 3.14159265358979323846;

// Builds n copies of one SAP section with zeroed xr and yr of K entries; a negative n gives an
// empty cascade that passes signals through.
std::vector<SAP> cascade(int n, int32_t K, double a) {
  SAP s;
  s.K = K;
  s.a = a;
  s.xr.assign(static_cast<size_t>(K), 0.0);
  s.yr.assign(static_cast<size_t>(K), 0.0);
  s.pos = 0;
  return std::vector<SAP>(static_cast<size_t>(std::max(0, n)), s);
}

double runCascade(std::vector<SAP>& c, double s) {
  for (SAP& sec : c) s = sec.process(s);
  return s;
}

void clearCascade(std::vector<SAP>& c) {
  for (SAP& sec : c) {
    std::fill(sec.xr.begin(), sec.xr.end(), 0.0);
    std::fill(sec.yr.begin(), sec.yr.end(), 0.0);
    sec.pos = 0;
  }
}

// Clamps the spring count to 1..3: zero or negative counts give one spring, 2 gives two, and
// anything above 2 gives three.
int springCount(int32_t count) { return count < 2 ? 1 : (count == 2 ? 2 : 3); }

}  // namespace

void Spring::design(double fs, const Params& P, int index) {
  const double d = P.delay[index];
  // K is half a period at fTransition in samples, at least 1; at 48 kHz and 4 kHz it is 6.
  const int32_t K = std::max<int32_t>(1, static_cast<int32_t>(std::lround(fs / (2.0 * P.fTransition))));
  const int nHi = std::max(0, static_cast<int>(P.nHigh));
  low = cascade(P.nLow, K, P.aLow);
  high = cascade(nHi, 1, P.aHigh);

  // The lines are shortened by each cascade's group delay at 0 Hz, so the loop delay at low
  // frequencies is the designed one.
  const double lowCascade = static_cast<double>(K * P.nLow) * (1.0 - P.aLow) / (1.0 + P.aLow);
  // Each allpass section adds (1 - a)/(1 + a) samples at 0 Hz; with a = 0.5 that is a third of a
  // sample per section.
  const double highCascade = (1.0 - P.aHigh) * P.nHigh / (1.0 + P.aHigh);
  // Both lines keep at least 8 samples, however short the delay or long the cascades.
  lowLen = std::max<int32_t>(8, static_cast<int32_t>(std::lround(fs * d - lowCascade)));
  highLen = std::max<int32_t>(8, static_cast<int32_t>(std::lround(fs * d - highCascade)));
  lowLine.assign(static_cast<size_t>(lowLen), 0.0);
  highLine.assign(static_cast<size_t>(highLen), 0.0);
  lowPos = highPos = 0;
  // lowLen0 keeps the designed length as the base the nonlinear read shortens from; lowLen itself
  // stays fixed after design.
  lowLen0 = lowLen;

  // Per-pass gains for a 60 dB decay over t60: d = 0.05 s and t60 = 2 s give 10^-0.075, about
  // 0.84.
  gLow = std::pow(10.0, (-3.0 * d) / P.t60Low);
  gHigh = std::pow(10.0, (-3.0 * d) / P.t60High);
  hiMix = P.hiMix;

  lpfB = std::exp(-2.0 * PI * P.fLp / fs);
  lpfA = 1.0 - lpfB;
  inB = std::exp(-2.0 * PI * P.fTransition / fs);
  inA = 1.0 - inB;
  hpLoopC = std::exp(-2.0 * PI * P.fHpLoop / fs);
  hpInC = std::exp(-2.0 * PI * P.fHpIn / fs);
  hpHiC = std::exp(-2.0 * PI * P.fTransition / fs);

  // Envelope coefficients: each sample the envelope closes 1 - atk of the gap while rising and 1 -
  // rel while falling.
  atk = std::exp(-1.0 / (fs * P.attack));
  rel = std::exp(-1.0 / (fs * P.release));

  w0 = w1 = P.strDisp;
  l = P.strDelay;
  u = P.strDamp;
  o = P.strSat;
  env = fb = emfPart = 0;
  lpfY = inY = 0;
  hpLoopX = hpLoopY = hpInX = hpInY = hpHiX = hpHiY = 0;
}

void Spring::clear() {
  clearCascade(low);
  clearCascade(high);
  std::fill(lowLine.begin(), lowLine.end(), 0.0);
  std::fill(highLine.begin(), highLine.end(), 0.0);
  lowPos = highPos = 0;
  lpfY = inY = 0;
  hpLoopX = hpLoopY = hpInX = hpInY = hpHiX = hpHiY = 0;
  env = fb = emfPart = 0;
}

void Tank::setup(double fs, const Params& P, bool nonlinearMode) {
  params = P;
  drive = P.driveLim;
  const int n = springCount(P.count);
  springs.assign(static_cast<size_t>(n), Spring());
  double sum = 0;
  for (int k = 0; k < n; ++k) {
    springs[static_cast<size_t>(k)].design(fs, P, k);
    const double g = springs[static_cast<size_t>(k)].gLow;
    // Each loop's energy gain to an impulse is 1/(1 - g^2); normalising by the amplitude sum
    // keeps the tank level independent of the spring count and decay time.
    sum += 1.0 / std::sqrt(1.0 - g * g);
  }
  // With one spring of gLow 0.6 the sum is 1/0.8 = 1.25, so norm is tankGain/1.25.
  norm = P.tankGain / sum;
  nonlinear = nonlinearMode;
  out = 0;
}

void Tank::setStrength(double x) {
  if (!(x > 0)) {
    // With the nonlinear path off nothing refreshes the back-EMF any more; a stale value would
    // keep driving the coil.
    nonlinear = false;
    emf = 0;
    return;
  }
  nonlinear = true;
  // Maps strength onto s in -1..1: 5 gives s = 0 and the stock values, below 5 gives negative s,
  // and 10 or more gives 1.
  const double s = x < 10 ? (x - 5.0) / 5.0 : 1.0;
  const Params& P = params;
  double w0v, w1v, lv, uv, ov, dv;
  // At x = 2.5, s = -0.5: both dispersion widths and saturation grow fourfold, delay and damping
  // scale by 0.71, and the drive limit doubles.
  if (s < 0) {
    w0v = std::pow(16.0, -s) * P.strDisp;
    w1v = std::pow(16.0, -s) * P.strDisp;
    lv = std::pow(2.0, s) * P.strDelay;
    uv = std::min(0.5, std::pow(2.0, s) * P.strDamp);
    ov = std::pow(16.0, -s) * P.strSat;
    dv = std::pow(4.0, -s) * P.driveLim;
  } else {
    w0v = std::pow(2.0, -s) * P.strDisp;
    w1v = std::pow(16.0, -s) * P.strDisp;
    lv = std::pow(4.0, s) * P.strDelay;
    uv = std::min(0.5, std::pow(3.0, s) * P.strDamp);
    ov = std::pow(2.0, -s) * P.strSat;
    dv = P.driveLim;
  }
  for (Spring& sp : springs) {
    sp.w0 = w0v;
    sp.w1 = w1v;
    sp.l = lv;
    sp.u = uv;
    sp.o = ov;
  }
  drive = dv;
}

void Tank::process(double d) {
  double outSum = 0;
  if (!nonlinear) {
    for (Spring& sp : springs) {
      // One-pole highpass, y = c(y + x - previous x), the same form used for the loop and the high
      // line.
      const double g = sp.hpInC * (sp.hpInY + d - sp.hpInX);
      sp.hpInX = d;
      sp.hpInY = g;
      // Read before the write below, so each sample comes round once every lowLen samples.
      const double B = sp.lowLine[static_cast<size_t>(sp.lowPos)];
      sp.inY = sp.inB * sp.inY + sp.inA * g;
      sp.lpfY = sp.lpfB * sp.lpfY + sp.lpfA * B;
      const double h = sp.hpLoopC * (sp.hpLoopY + sp.lpfY - sp.hpLoopX);
      sp.hpLoopX = sp.lpfY;
      sp.hpLoopY = h;
      const double s = runCascade(sp.low, sp.gLow * h + sp.inY);
      sp.lowLine[static_cast<size_t>(sp.lowPos)] = s;
      if (++sp.lowPos == sp.lowLen) sp.lowPos = 0;

      const double H = sp.highLine[static_cast<size_t>(sp.highPos)];
      const double I = sp.hpHiC * (sp.hpHiY + g - sp.hpHiX);
      sp.hpHiX = g;
      sp.hpHiY = I;
      const double t = runCascade(sp.high, sp.gHigh * H + I);
      sp.highLine[static_cast<size_t>(sp.highPos)] = t;
      if (++sp.highPos == sp.highLen) sp.highPos = 0;

      outSum += sp.hiMix * H + B;
    }
    out = norm * outSum;
    return;
  }

  // Soft limit of the coil current: small d passes almost unchanged and |f| stays below drive; d =
  // drive gives about 0.76 drive.
  const double f = drive * std::tanh(d / drive);
  double emfSum = 0;
  for (Spring& sp : springs) {
    // e is the squared envelope relative to w1, capped at 1 once env reaches w1.
    const double er = sp.env / sp.w1;
    const double e = std::min(er * er, 1.0);

    // The low delay shortens with the envelope; the read interpolates towards the older sample.
    const double D = std::max((1.0 - sp.l * e) * sp.lowLen0, 1.0);
    int32_t w;
    double phi;
    if (sp.lowLen > D) {
      w = static_cast<int32_t>(D);
      phi = D - w;
    } else {
      w = sp.lowLen;
      phi = 0;
    }
    // E.g. lowLen 1000, lowPos 10 and D 900.25 give w 900, j 110 and phi 0.25.
    int32_t j = sp.lowPos - w;
    if (j < 0) j += sp.lowLen;
    double R = sp.lowLine[static_cast<size_t>(j)];
    if (phi != 0) {
      int32_t j1 = j - 1;
      if (j1 < 0) j1 += sp.lowLen;
      R += phi * (sp.lowLine[static_cast<size_t>(j1)] - R);
    }

    const double F = sp.hpInC * (sp.hpInY + f - sp.hpInX);
    sp.hpInX = f;
    sp.hpInY = F;
    sp.lpfY = sp.lpfB * sp.lpfY + sp.lpfA * R;
    const double h = sp.hpLoopC * (sp.hpLoopY + sp.lpfY - sp.hpLoopX);
    sp.hpLoopX = sp.lpfY;
    sp.hpLoopY = h;

    // sigma takes fb and inY from the previous sample before both are overwritten; sigma equal to
    // w0 gives G 0.5 and emfPart -0.5 sigma.
    const double sigma = sp.fb + sp.inY;
    const double sw = sigma / sp.w0;
    const double G = 1.0 / (sw * sw + 1.0);
    const double hp = h * (1.0 - e * sp.u) * sp.gLow;
    sp.emfPart = (G - 1.0) * sigma;
    sp.fb = hp;
    const double FG = F * G;
    sp.inY = sp.inB * sp.inY + sp.inA * FG;

    const double s = runCascade(sp.low, sp.o * std::tanh((hp + sp.inY) / sp.o));
    sp.lowLine[static_cast<size_t>(sp.lowPos)] = s;
    if (++sp.lowPos == sp.lowLen) sp.lowPos = 0;

    const double H = sp.highLine[static_cast<size_t>(sp.highPos)];
    const double I = sp.hpHiC * (sp.hpHiY + FG - sp.hpHiX);
    sp.hpHiX = FG;
    sp.hpHiY = I;
    const double t = runCascade(sp.high, sp.gHigh * H + I);
    sp.highLine[static_cast<size_t>(sp.highPos)] = t;
    if (++sp.highPos == sp.highLen) sp.highPos = 0;

    const double aR = std::fabs(R);
    const double c = aR > sp.env ? sp.atk : sp.rel;
    sp.env = c * sp.env + (1.0 - c) * aR;

    const double rw = R / sp.w0;
    // The low read is compressed by the same 1/(1 + (x/w0)^2) law as sigma.
    outSum += sp.hiMix * H + R / (rw * rw + 1.0);
    emfSum += sp.emfPart;
  }
  // emf keeps this sample's back-EMF until the next process or clear; emfGain scales the sum over
  // all springs.
  emf = params.emfGain * emfSum;
  out = norm * outSum;
}

void Tank::clear() {
  for (Spring& sp : springs) sp.clear();
  emf = 0;
  out = 0;
}

}  // namespace springrev
