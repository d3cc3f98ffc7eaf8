// Nonlinear preamp solver: operating point against load-line bias solves, quiescence, gain
// against an independent complex nodal analysis, every configuration, and the solver's faults.
#include "amp/preamp/amp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "amp/preamp/sections.h"
#include "amp/tubes.h"
#include "circuit/dispatch.h"
#include "circuit/valve.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/bits.h"

namespace {

const double PI = 3.141592653589793;

vkt::Setting withTubes(int t0, int t1, int t2) {
  vkt::Setting s;
  s.tubeChoice[0] = t0;
  s.tubeChoice[1] = t1;
  s.tubeChoice[2] = t2;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Bias oracle: each stage solved on its own from its resistors and the valve law.

double bisect(const std::function<double(double)>& f, double lo, double hi) {
  // f increasing, f(lo) <= 0 <= f(hi).
  for (int n = 0; n < 80; ++n) {
    // Halves the bracket 80 times, shrinking it by a factor of 2^80 (for example, [-100, 0]
    // narrows to about 1e-22 V), so the loop stops by count and not by a tolerance. When f(mid) >
    // 0 the root lies below mid and hi moves there; otherwise lo does. If f never changes sign,
    // the result drifts silently to one end.
    const double mid = 0.5 * (lo + hi);
    (f(mid) > 0 ? hi : lo) = mid;
  }
  // Returns the midpoint of the last bracket, which need not be the point at which f was last
  // evaluated.
  return 0.5 * (lo + hi);
}

// Only the first of the three values the tube law writes is used here: the plate current at the
// given grid-cathode and plate-cathode voltages.
double plate(const vkt::Tube& t, double vgk, double vpk) {
  double out[3];
  t.tube(vgk, vpk, out);
  return out[0];
}

// The grid law b15::gridD takes no tube, so every valve type shares one curve scaled by its
// gridScale; the derivative it returns is discarded.
double gridI(const vkt::Tube& t, double vgk) {
  double ig, dig;
  b15::gridD(vgk, ig, dig);
  return ig * t.gridScale;
}

// Grid voltage of a grid returned to 0 V through rg, given the cathode voltage.
double gridVolts(const vkt::Tube& t, double rg, double vk) {
  // Solves vg + rg·ig(vg − vk) = 0, the node equation of a grid fed only through rg, by bisection
  // over grid voltages from −100 V to 0 V.
  return bisect([&](double vg) { return vg + rg * gridI(t, vg - vk); }, -100, 0);
}

// Plate and cathode voltages of one stage, both measured from ground.
struct Bias {
  double vp, vk;
};

// Plate load rl from the rail b, cathode resistor rk, grid resistor rg to 0 V.
Bias stage(const vkt::Tube& plateTube, const vkt::Tube& gridTube, double b, double rl, double rk,
           double rg) {
  // This is a nested bisection. For a trial cathode voltage it finds the grid voltage and grid
  // current, then the plate current on the load line. It returns the cathode residual vk − rk·(ip
  // + ig), because plate and grid current both leave through rk. ip and ig are captured by
  // reference so the caller can read them after the last evaluation.
  double ip = 0, ig = 0;
  auto cathode = [&](double vk) {
    const double vg = gridVolts(gridTube, rg, vk);
    ig = gridI(gridTube, vg - vk);
    // Plate current is bracketed between 0 and b/rl, the load-line current with the plate at 0 V;
    // for example, 240 / 100e3 gives 2.4 mA.
    ip = bisect([&](double i) { return i - plate(plateTube, vg - vk, b - rl * i - vk); }, 0, b / rl);
    return vk - rk * (ip + ig);
  };
  // Cathode voltages are searched between 0 V and 60 V.
  const double vk = bisect(cathode, 0, 60);
  // Re-evaluates at the returned root, since bisect's last call ran at an earlier midpoint and
  // left ip and ig from there.
  cathode(vk);
  return {b - rl * ip, vk};
}

double par(double a, double b) { return 1 / (1 / a + 1 / b); }

// One operating point per triode stage, plus the cathode voltage of the cathode follower, which
// has no plate load of its own.
struct Expected {
  Bias v101a, v101b, v102a, v102b;
  double vk5;
  Bias v103b;
};

// The rails are 240, 252, 252 and 260 V, the same values the sag test expects back after
// re-initialisation. Every stage is solved alone, except V102B and the follower V103A, which share
// V102B's plate node.
Expected biasOracle(const vkt::Setting& s) {
  const vkt::Tube& t1 = vkt::tubeOf(s.tubeChoice[0]);
  const vkt::Tube& t2 = vkt::tubeOf(s.tubeChoice[1]);
  const vkt::Tube& t3 = vkt::tubeOf(s.tubeChoice[2]);
  Expected e;
  e.v101a = stage(t1, t1, 240, 100e3, 2.7e3, 68e3);
  // V101B grid: the Preamp 1 Volume pot (wiper at the top) with the 1e12 channel shunt.
  e.v101b = stage(t1, t1, 252, 100e3, 2.7e3, par(100e3, 0.001 + 1e12));
  // V102A grid: 68k, then the Preamp 2 Volume pot beside the open LOW link.
  e.v102a = stage(t2, t2, 252, 100e3, 10e3, 68e3 + par(1e6, 0.001 + 1e12));
  // V102B drives the cathode follower V103A directly; the follower's grid current loads p4.
  double vk4 = 0, vk5 = 0;
  // The outer bisection runs over V102B's plate voltage. For each trial it solves V102B's cathode
  // (820 Ω, grid 470k) and the follower's cathode. It returns the residual of the 100k plate load
  // from the 260 V rail, which carries V102B's plate current plus the follower's grid current.
  const double vp4 = bisect(
      [&](double vp) {
        double ip4 = 0;
        vk4 = bisect(
            [&](double vk) {
              const double vg = gridVolts(t2, 470e3, vk);
              ip4 = plate(t2, vg - vk, vp - vk);
              return vk - 820 * (ip4 + gridI(t2, vg - vk));
            },
            0, 60);
        // The follower has its plate on the 260 V rail and its grid at the trial plate voltage vp.
        // Its cathode goes to ground through 100k, which carries plate plus grid current.
        vk5 = bisect(
            [&](double vk) {
              return vk - 100e3 * (plate(t3, vp - vk, 260 - vk) + gridI(t3, vp - vk));
            },
            0, 260);
        return vp - 260 + 100e3 * (ip4 + gridI(t3, vp - vk5));
      },
      1, 260);
  e.v102b = {vp4, vk4};
  e.vk5 = vk5;
  // V103B: 260 V rail, 100k plate load, 820 Ω cathode and 1M grid resistor.
  e.v103b = stage(t3, t3, 260, 100e3, 820, 1e6);
  return e;
}

// The solver's DC probes must land within 10 mV of the independent load-line solve for stock
// valves, two uniform swaps and one mixed set.
TEST(PreampAmp, OperatingPointMatchesLoadLineBiasOfEveryStage) {
  const vkt::Setting CASES[] = {withTubes(0, 0, 0), withTubes(2, 2, 2), withTubes(1, 1, 1),
                                withTubes(3, 4, 1)};
  for (const vkt::Setting& s : CASES) {
    vkt::Amp amp(1, 48000);
    amp.init(vkt::stockParts(), s);
    const Expected e = biasOracle(s);
    const std::string what = "tubes " + std::to_string(s.tubeChoice[0]) +
                             std::to_string(s.tubeChoice[1]) + std::to_string(s.tubeChoice[2]);
    struct Row {
      const char* name;
      double got, want;
    };
    // Probe layout as read here: sections 1 to 3 hold the plate in v[0] and the cathode in v[1].
    // Section 4 holds p4, k4, k5, g6, p6 and k6 in v[0] to v[5].
    const Row ROWS[] = {
        {"p1", amp.dc[1].v[0], e.v101a.vp}, {"k1", amp.dc[1].v[1], e.v101a.vk},
        {"p2", amp.dc[2].v[0], e.v101b.vp}, {"k2", amp.dc[2].v[1], e.v101b.vk},
        {"p3", amp.dc[3].v[0], e.v102a.vp}, {"k3", amp.dc[3].v[1], e.v102a.vk},
        {"p4", amp.dc[4].v[0], e.v102b.vp}, {"k4", amp.dc[4].v[1], e.v102b.vk},
        {"k5", amp.dc[4].v[2], e.vk5},      {"p6", amp.dc[4].v[4], e.v103b.vp},
        {"k6", amp.dc[4].v[5], e.v103b.vk},
    };
    for (const Row& r : ROWS) EXPECT_NEAR(r.got, r.want, 0.01) << what << " " << r.name;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PreampAmp, QuiescentAfterInit) {
  // With zero input for one second at 48 kHz, the output and every audio probe must stay within
  // 1e-6 of the DC operating point, and no solve may fail.
  struct Case {
    const char* what;
    vkt::Setting s;
  };
  vkt::Setting mid;
  mid.midBoost = 0.075;  // a DC compile with a node held at 0 V
  const Case CASES[] = {{"stock", vkt::Setting{}}, {"mid boost 0.075", mid},
                        {"12AU7", withTubes(2, 2, 2)}};
  for (const Case& c : CASES) {
    vkt::Amp amp(1, 48000);
    amp.init(vkt::stockParts(), c.s);
    // The rest values come from the DC sections but are compared index by index with the audio
    // sections' probes, so both must list their probes in the same order.
    std::vector<std::vector<double>> rest;
    for (const vkt::Sec& d : amp.dc) rest.push_back(d.v);
    double worst = 0;
    for (int n = 0; n < 48000; ++n) {
      const double y = amp.subSample(0.0);
      worst = std::fmax(worst, std::fabs(y));
      for (int k = 0; k < 5; ++k)
        for (int p = 0; p < amp.audio[k].nProbes; ++p)
          worst = std::fmax(worst, std::fabs(amp.audio[k].v[p] - rest[k][p]));
    }
    EXPECT_LT(worst, 1e-6) << c.what;
    EXPECT_EQ(amp.solveFails, 0) << c.what;
  }
}

// After init, each capacitor's history term equals 2·C·fs·v, the trapezoidal companion value with
// zero capacitor current. For example, C = 1e-9 at fs = 96000 gives a history of 1.92e-4 · v.
TEST(PreampAmp, CapacitorStatesAreTheDcVoltagesAfterInit) {
  vkt::Amp amp(2, 96000);
  amp.init(vkt::stockParts(), vkt::Setting{});
  const auto nets = vkt::defs(vkt::stockParts(), vkt::Setting{});
  int checked = 0;
  for (int k = 0; k < 5; ++k) {
    const vkt::Sec& a = amp.audio[k];
    // DC voltage of a node from the DC probes, where the node is probed.
    auto probed = [&](int node, double& v) {
      // A negative node index is ground, at 0 V.
      if (node < 0) {
        v = 0;
        return true;
      }
      for (int p = 0; p < a.nProbes; ++p)
        if (nets[k].probes[p] == node) {
          v = amp.dc[k].v[p];
          return true;
        }
      return false;
    };
    for (int c = 0; c < a.nStates; ++c) {
      const double vc = amp.states[k].vcap[c];
      EXPECT_EQ(amp.states[k].hist[c], 2 * nets[k].capacitors[c][2] * amp.fs * vc);
      double va, vb;
      // Only capacitors with both ends at probed nodes or ground can be checked against the DC
      // voltages; at least eight must qualify.
      if (probed(int(a.capNodes[c][0]), va) && probed(int(a.capNodes[c][1]), vb)) {
        EXPECT_NEAR(vc, va - vb, 1e-9) << "section " << k << " capacitor " << c;
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 8);
}

// ---------------------------------------------------------------------------------------------
// Small-signal gain oracle: the five netlists joined into one complex nodal network with every
// valve replaced by its finite-difference conductances at the operating point.

using cd = std::complex<double>;

// Gaussian elimination with partial pivoting on a row-major n×n matrix. A and b are taken by value
// and overwritten. Each column's pivot is the remaining row of largest magnitude. Back
// substitution leaves the solution in b. A singular matrix is not detected and yields inf or NaN.
std::vector<cd> complexSolve(std::vector<cd> A, std::vector<cd> b) {
  const int n = int(b.size());
  for (int k = 0; k < n; ++k) {
    int piv = k;
    for (int r = k + 1; r < n; ++r)
      if (std::abs(A[r * n + k]) > std::abs(A[piv * n + k])) piv = r;
    for (int c = 0; c < n; ++c) std::swap(A[k * n + c], A[piv * n + c]);
    std::swap(b[k], b[piv]);
    for (int r = k + 1; r < n; ++r) {
      const cd m = A[r * n + k] / A[k * n + k];
      for (int c = k; c < n; ++c) A[r * n + c] -= m * A[k * n + c];
      b[r] -= m * b[k];
    }
  }
  for (int k = n - 1; k >= 0; --k) {
    cd s = b[k];
    for (int c = k + 1; c < n; ++c) s -= A[k * n + c] * b[c];
    b[k] = s / A[k * n + k];
  }
  return b;
}

// gm is the plate current's slope in grid-cathode voltage, and gp its slope in plate-cathode
// voltage.
struct Lin {
  double gm, gp;
};
Lin plateSlopes(const vkt::Tube& t, double vgk, double vpk) {
  // Central differences with a 0.1 mV step on each side.
  const double h = 1e-4;
  return {(plate(t, vgk + h, vpk) - plate(t, vgk - h, vpk)) / (2 * h),
          (plate(t, vgk, vpk + h) - plate(t, vgk, vpk - h)) / (2 * h)};
}
double gridSlope(const vkt::Tube& t, double vgk) {
  const double h = 1e-4;
  return (gridI(t, vgk + h) - gridI(t, vgk - h)) / (2 * h);
}

// |V("W3") / V(input)| at angular frequency w.
double acGain(const vkt::Amp& amp, const vkt::Parts& parts, const vkt::Setting& s, double w) {
  // The five sections' nodes are stacked into one index space, with base[k] as section k's offset.
  // Each voltage source adds one more unknown, its branch current, after all the nodes.
  const auto nets = vkt::defs(parts, s);
  int base[5], nodes = 0, nsrc = 0;
  for (int k = 0; k < 5; ++k) {
    base[k] = nodes;
    nodes += nets[k].nodeCount;
    nsrc += int(nets[k].sources.size());
  }
  const int n = nodes + nsrc;
  std::vector<cd> A(size_t(n) * n), b(n);
  // Row-major entry accessor for the joint matrix.
  auto G = [&](int r, int c) -> cd& { return A[size_t(r) * n + c]; };
  // Maps a node name in section k to its joint index; nets[k].nodes.at throws if the name is
  // absent.
  auto N = [&](int k, const char* name) { return base[k] + nets[k].nodes.at(name); };
  // Stamps admittance y between nodes a and bb: +y on each present diagonal and −y on both
  // off-diagonals. An index below zero is ground and gets no row or column.
  auto admit = [&](int k, double a, double bb, cd y) {
    const int ia = a < 0 ? -1 : base[k] + int(a), ib = bb < 0 ? -1 : base[k] + int(bb);
    if (ia >= 0) G(ia, ia) += y;
    if (ib >= 0) G(ib, ib) += y;
    if (ia >= 0 && ib >= 0) {
      G(ia, ib) -= y;
      G(ib, ia) -= y;
    }
  };
  int src = nodes;
  const bool low = s.inputLow != 0;
  for (int k = 0; k < 5; ++k) {
    for (const auto& e : nets[k].conductances) admit(k, e[0], e[1], e[2]);
    for (const auto& e : nets[k].capacitors) admit(k, e[0], e[1], cd(0, w * e[2]));
    // Each source puts its branch current into its node's equation, and its own row fixes that
    // node's voltage to b[src].
    for (size_t q = 0; q < nets[k].sources.size(); ++q, ++src) {
      const int nd = base[k] + nets[k].sources[q];
      G(nd, src) = 1;
      G(src, nd) = 1;
      // The input is every source of section 0 on the high jack, or only section 2's second source
      // on the low jack. Every other source is a 0 V source and so an AC ground.
      const bool input = (k == 0 && !low) || (k == 2 && q == 1 && low);
      b[src] = input ? 1.0 : 0.0;
    }
  }
  // A port current from node a to node b equal to sum of g * V(m): drawn from a, given to b.
  auto vccs = [&](int a, int bb, std::initializer_list<std::pair<int, double>> terms) {
    // A ground controlling node has zero voltage and contributes nothing. The controlled current
    // is added to row a's sum of currents leaving, and subtracted from row bb's.
    for (const auto& t : terms) {
      if (t.first < 0) continue;
      if (a >= 0) G(a, t.first) += t.second;
      if (bb >= 0) G(bb, t.first) -= t.second;
    }
  };
  const vkt::Tube& T1 = vkt::tubeOf(s.tubeChoice[0]);
  const vkt::Tube& T2 = vkt::tubeOf(s.tubeChoice[1]);
  const vkt::Tube& T3 = vkt::tubeOf(s.tubeChoice[2]);
  const auto& dc = amp.dc;
  // The linearisation point is read from the DC probes: g1 from section 0, and each later grid
  // from v[2] of the section before it, with g6 from section 4's v[3].
  const double g1 = dc[0].v[0], p1 = dc[1].v[0], k1 = dc[1].v[1], g2 = dc[1].v[2];
  const double p2 = dc[2].v[0], k2 = dc[2].v[1], g3 = dc[2].v[2];
  const double p3 = dc[3].v[0], k3 = dc[3].v[1], g4 = dc[3].v[2];
  const double p4 = dc[4].v[0], k4 = dc[4].v[1], k5 = dc[4].v[2], g6 = dc[4].v[3];
  const double p6 = dc[4].v[4], k6 = dc[4].v[5];
  const int G1 = N(0, "g1"), P1 = N(1, "p1"), K1 = N(1, "k1"), G2 = N(1, "g2");
  const int P2 = N(2, "p2"), K2 = N(2, "k2"), G3 = N(2, "g3");
  const int P3 = N(3, "p3"), K3 = N(3, "k3"), G4 = N(3, "g4");
  const int P4 = N(4, "p4"), K4 = N(4, "k4"), K5 = N(4, "k5"), G6 = N(4, "g6");
  const int P6 = N(4, "p6"), K6 = N(4, "k6");
  // Grid currents of V101A, V101B, V102A, V102B: from the grid to ground in one section,
  // re-entering the cathode in the next.
  struct GridStage {
    const vkt::Tube& t;
    double vgk;
    int g, k;
  };
  // The grid of each of these stages is in one section and its cathode in the next.
  const GridStage GRIDS[4] = {{T1, g1 - k1, G1, K1}, {T1, g2 - k2, G2, K2},
                              {T2, g3 - k3, G3, K3}, {T2, g4 - k4, G4, K4}};
  for (const GridStage& gs : GRIDS) {
    const double gg = gridSlope(gs.t, gs.vgk);
    vccs(gs.g, -1, {{gs.g, gg}, {gs.k, -gg}});
    vccs(-1, gs.k, {{gs.g, gg}, {gs.k, -gg}});
  }
  struct PlateStage {
    const vkt::Tube& t;
    double vg, vp, vk;
    int g, p, k;
  };
  const PlateStage PLATES[4] = {{T1, g1, p1, k1, G1, P1, K1}, {T1, g2, p2, k2, G2, P2, K2},
                                {T2, g3, p3, k3, G3, P3, K3}, {T2, g4, p4, k4, G4, P4, K4}};
  for (const PlateStage& ps : PLATES) {
    const Lin l = plateSlopes(ps.t, ps.vg - ps.vk, ps.vp - ps.vk);
    // Linearised plate current gm·(Vg − Vk) + gp·(Vp − Vk) flows from plate to cathode, which
    // gives the three controlling terms gm, gp and −(gm + gp).
    vccs(ps.p, ps.k, {{ps.g, l.gm}, {ps.p, l.gp}, {ps.k, -l.gm - l.gp}});
  }
  // V103A: plate on the rail (signal ground), current from ground into "k5"; its grid current.
  const Lin cf = plateSlopes(T3, p4 - k5, 260 - k5);
  vccs(-1, K5, {{P4, cf.gm}, {K5, -cf.gm - cf.gp}});
  const double gcf = gridSlope(T3, p4 - k5);
  // The follower's grid is the P4 node, so its grid current leaves P4 and enters K5.
  vccs(P4, K5, {{P4, gcf}, {K5, -gcf}});
  // V103B.
  const Lin l6 = plateSlopes(T3, g6 - k6, p6 - k6);
  vccs(P6, K6, {{G6, l6.gm}, {P6, l6.gp}, {K6, -l6.gm - l6.gp}});
  const double g6g = gridSlope(T3, g6 - k6);
  vccs(G6, K6, {{G6, g6g}, {K6, -g6g}});
  const std::vector<cd> x = complexSolve(A, b);
  // With a 1 V input source, the solved W3 voltage is the gain itself.
  return std::abs(x[N(4, "W3")]);
}

// Amplitude of the f component of y over whole cycles.
double toneAmplitude(const std::vector<double>& y, int from, double f, double fs) {
  // A single-bin DFT: 2·|Σ y·e^(−jωn)| / N returns the amplitude A of a sinusoid A·sin when the
  // window spans whole cycles. For example, 4800 samples at 48 kHz hold exactly 100 cycles of 1
  // kHz.
  cd acc = 0;
  for (size_t n = from; n < y.size(); ++n)
    acc += y[n] * std::exp(cd(0, -2 * PI * f * double(n) / fs));
  return 2 * std::abs(acc) / double(y.size() - from);
}

// The simulated 1 kHz gain must match the complex network built at the same operating point to
// within 0.01 dB, which is about 0.12 % in amplitude.
TEST(PreampAmp, SmallSignalGainAgreesWithLinearisedNetwork) {
  struct Case {
    const char* what;
    std::function<void(vkt::Setting&)> set;
    int os;
  };
  const Case CASES[] = {
      {"stock", [](vkt::Setting&) {}, 1},
      {"stock at 2x", [](vkt::Setting&) {}, 2},
      {"channel 2", [](vkt::Setting& s) { s.channel1 = 0; s.pre2Volume = 0.5; }, 1},
      {"boosts on", [](vkt::Setting& s) { s.midBoost = s.topBoost = s.bassBoost = 1; s.treble = 0.4; }, 1},
      {"low input", [](vkt::Setting& s) { s.inputLow = 1; }, 1},
      {"mods on", [](vkt::Setting& s) { s.soft = s.bassMod = s.late = 1; s.master = 0.2; }, 1},
      {"12AU7 V101, 12AT7 V103", [](vkt::Setting& s) { s.tubeChoice[0] = 2; s.tubeChoice[2] = 1; }, 1},
  };
  const double f = 1000;
  for (const Case& c : CASES) {
    vkt::Setting s;
    c.set(s);
    const double fs = 48000.0 * c.os;
    vkt::Amp amp(c.os, fs);
    // The amp's jack flag is set to match the setting before init.
    amp.inputLow = s.inputLow > 0.5;
    amp.init(vkt::stockParts(), s);
    // Trapezoidal companions map the analog frequency 2 fs tan(w / 2 fs) onto w.
    const double wa = 2 * fs * std::tan(PI * f / fs);
    const double want = acGain(amp, vkt::stockParts(), s, wa);
    // Small enough that the output swings a few tens of millivolts, far from any clipping.
    const double amp0 = 0.03 / want;
    // Half a second is run. Only its last tenth is measured, after the start-up transient of the
    // first 0.4 s.
    const int len = int(fs / 2);
    std::vector<double> y(len);
    for (int n = 0; n < len; ++n) y[n] = amp.subSample(amp0 * std::sin(2 * PI * f * n / fs));
    for (double e : y) ASSERT_TRUE(std::isfinite(e)) << c.what;
    const double got = toneAmplitude(y, len - int(fs / 10), f, fs) / amp0;
    EXPECT_NEAR(20 * std::log10(got / want), 0.0, 0.01) << c.what << " got " << got << " want " << want;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PreampAmp, EveryConfigurationInitialisesFinite) {
  // Every switch, each pot at 0, halfway switch values and each socket with each valve index from
  // 1 to 4 must give a finite operating point and a finite, nonzero response to a hot signal.
  struct Case {
    std::string what;
    std::function<void(vkt::Setting&)> set;
  };
  std::vector<Case> cases = {
      {"channel 1", [](vkt::Setting& s) { s.channel1 = 1; }},
      {"channel 2", [](vkt::Setting& s) { s.channel1 = 0; }},
      {"high input", [](vkt::Setting& s) { s.inputLow = 0; }},
      {"low input", [](vkt::Setting& s) { s.inputLow = 1; }},
      {"mid boost", [](vkt::Setting& s) { s.midBoost = 1; }},
      {"top boost", [](vkt::Setting& s) { s.topBoost = 1; }},
      {"bass boost", [](vkt::Setting& s) { s.bassBoost = 1; }},
      {"soft", [](vkt::Setting& s) { s.soft = 1; }},
      {"bass mod", [](vkt::Setting& s) { s.bassMod = 1; }},
      {"late", [](vkt::Setting& s) { s.late = 1; }},
      {"all pots at 0", [](vkt::Setting& s) {
         s.pre1Volume = s.pre2Volume = s.treble = s.middle = s.bass = s.master = s.pre1Level = 0;
       }},
      {"switches halfway", [](vkt::Setting& s) {
         s.midBoost = s.topBoost = s.bassBoost = s.soft = s.bassMod = s.late = s.channel1 = 0.5;
       }},
      {"everything on, low input, channel 2", [](vkt::Setting& s) {
         s.midBoost = s.topBoost = s.bassBoost = s.soft = s.bassMod = s.late = s.inputLow = 1;
         s.channel1 = 0;
       }},
  };
  // Twelve more cases: valve indices 1 to 4 in each of the three sockets, with the other sockets
  // stock.
  for (int socket = 0; socket < 3; ++socket)
    for (int t = 1; t < 5; ++t)
      cases.push_back({"socket " + std::to_string(socket) + " valve " + std::to_string(t),
                       [socket, t](vkt::Setting& s) { s.tubeChoice[socket] = t; }});
  for (const Case& c : cases) {
    vkt::Setting s;
    c.set(s);
    vkt::Amp amp(2, 96000);
    amp.inputLow = s.inputLow > 0.5;
    amp.init(vkt::stockParts(), s);
    bool finite = std::isfinite(amp.outRest);
    for (int k = 0; k < 5; ++k) {
      for (double e : amp.states[k].hist) finite = finite && std::isfinite(e);
      for (double e : amp.audio[k].i) finite = finite && std::isfinite(e);
      for (double e : amp.dc[k].v) finite = finite && std::isfinite(e);
    }
    // Every rest grid-cathode voltage must be finite and below zero.
    for (double e : amp.vgkRest) finite = finite && std::isfinite(e) && e < 0;
    EXPECT_TRUE(finite) << c.what;
    // A hot signal through the configuration stays finite as well.
    double peak = 0;
    // 960 samples at 96 kHz are 10 ms of a 0.5 V, 440 Hz sine.
    for (int n = 0; n < 960; ++n) {
      const double y = amp.subSample(0.5 * std::sin(2 * PI * 440 * n / 96000.0));
      ASSERT_TRUE(std::isfinite(y)) << c.what;
      peak = std::fmax(peak, std::fabs(y));
    }
    EXPECT_GT(peak, 0) << c.what;
    EXPECT_EQ(amp.solveFails, 0) << c.what;
  }
}

// Sweeps midBoost from 0 to 1 in 201 steps of 0.005. Every DC probe, capacitor voltage and outRest
// must stay finite and move by under 1e-6 between neighbouring steps.
TEST(PreampAmp, MidBoostSweepGivesFiniteContinuousOperatingPoints) {
  std::vector<double> prev;
  int held = 0;
  for (int n = 0; n <= 200; ++n) {
    vkt::Setting s;
    s.midBoost = n * 0.005;
    vkt::Amp amp(1, 48000);
    amp.init(vkt::stockParts(), s);
    // Summed over the sweep, at least one setting must compile section 4's DC net with a held
    // node.
    held += amp.dc[4].nHeld;
    std::vector<double> cur;
    for (int k = 0; k < 5; ++k) {
      cur.insert(cur.end(), amp.dc[k].v.begin(), amp.dc[k].v.end());
      cur.insert(cur.end(), amp.states[k].vcap.begin(), amp.states[k].vcap.end());
    }
    cur.push_back(amp.outRest);
    for (double e : cur) ASSERT_TRUE(std::isfinite(e)) << "midBoost " << s.midBoost;
    if (!prev.empty()) {
      for (size_t q = 0; q < cur.size(); ++q)
        EXPECT_NEAR(cur[q], prev[q], 1e-6) << "midBoost " << s.midBoost << " value " << q;
    }
    prev = cur;
  }
  EXPECT_GT(held, 0);
}

// ---------------------------------------------------------------------------------------------

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // Byte comparison, so NaNs with equal bits match while +0 and −0 differ.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Bitwise equality of everything init sets: companion histories, capacitor voltages, audio
// unknowns, cathode voltages, rest bias, rest output and railQ. Both amps must have five sections.
bool sameOperatingPoint(const vkt::Amp& a, const vkt::Amp& b) {
  if (a.states.size() != 5 || b.states.size() != 5) return false;
  for (int k = 0; k < 5; ++k) {
    if (!sameBits(a.states[k].hist, b.states[k].hist)) return false;
    if (!sameBits(a.states[k].vcap, b.states[k].vcap)) return false;
    if (!sameBits(a.audio[k].i, b.audio[k].i)) return false;
  }
  return std::memcmp(a.vk, b.vk, sizeof a.vk) == 0 &&
         std::memcmp(a.vgkRest, b.vgkRest, sizeof a.vgkRest) == 0 &&
         std::memcmp(&a.outRest, &b.outRest, sizeof a.outRest) == 0 &&
         std::memcmp(a.railQ, b.railQ, sizeof a.railQ) == 0;
}

// A 196 Hz sine starting at 0.2 V and decaying by a factor of e every 2000 samples.
std::vector<double> pluck(vkt::Amp& amp, int len) {
  std::vector<double> y(len);
  for (int n = 0; n < len; ++n)
    y[n] = amp.subSample(0.2 * std::exp(-n / 2000.0) * std::sin(2 * PI * 196 * n / amp.fs));
  return y;
}

// An amp built from another's snapshot must match its operating point bitwise and then produce the
// same 2000 output samples bit for bit.
TEST(PreampAmp, InitFromSnapshotReproducesTheOperatingPointBitForBit) {
  for (const vkt::Setting& s : {vkt::Setting{}, withTubes(3, 1, 4)}) {
    vkt::Amp a(2, 96000);
    a.init(vkt::stockParts(), s);
    const vkt::Snapshot snap = vkt::snapshotOf(a);
    vkt::Amp b(2, 96000);
    b.initFrom(vkt::stockParts(), s, snap);
    EXPECT_TRUE(sameOperatingPoint(a, b));
    EXPECT_TRUE(sameBits(pluck(a, 2000), pluck(b, 2000)));
  }
}

// The out-of-range indices 7, −1 and 5 all resolve to valve 0. An equal Newton step count shows
// init did the same work as for stock.
TEST(PreampAmp, TubeIndexAboveFourBehavesAsStock) {
  vkt::Amp stock(1, 48000), odd(1, 48000);
  stock.init(vkt::stockParts(), vkt::Setting{});
  odd.init(vkt::stockParts(), withTubes(7, -1, 5));
  EXPECT_TRUE(sameOperatingPoint(stock, odd));
  for (int b = 0; b < 3; ++b) EXPECT_EQ(odd.tubes[b], &vkt::tubeOf(0));
  EXPECT_EQ(stock.newtonSteps, odd.newtonSteps);  // no homotopy ran
}

// Sets the rails below nominal and runs 100 samples. A second init must restore 240, 252, 252 and
// 260 V and reach the same point as a fresh amp.
TEST(PreampAmp, ReinitAfterSupplySagStartsFromNominalRails) {
  vkt::Amp fresh(2, 96000), sagged(2, 96000);
  fresh.init(vkt::stockParts(), withTubes(0, 2, 0));
  sagged.init(vkt::stockParts(), withTubes(0, 2, 0));
  const double SAG[4] = {205, 214, 213, 221};
  for (int k = 0; k < 4; ++k) sagged.rails[k] = SAG[k];
  pluck(sagged, 100);
  sagged.init(vkt::stockParts(), withTubes(0, 2, 0));
  EXPECT_TRUE(sameOperatingPoint(fresh, sagged));
  const double NOMINAL[4] = {240, 252, 252, 260};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(sagged.rails[k], NOMINAL[k]);
}

// With valid and with failing parts alike, each socket ends on its own bank entry with no blend
// target left set.
TEST(PreampAmp, HomotopyLeavesTheValvesOnTheirBankRecords) {
  vkt::Parts broken = vkt::stockParts();
  broken.rGrid1 = std::nan("");  // every solve of the first section fails
  for (const vkt::Parts& p : {vkt::stockParts(), broken}) {
    vkt::Amp amp(1, 48000);
    amp.init(p, withTubes(1, 2, 3));
    EXPECT_EQ(amp.tubes[0], &vkt::tubeOf(1));
    EXPECT_EQ(amp.tubes[1], &vkt::tubeOf(2));
    EXPECT_EQ(amp.tubes[2], &vkt::tubeOf(3));
    for (int b = 0; b < 3; ++b) EXPECT_EQ(amp.tubes[b]->blendTo, nullptr);
  }
}

// A NaN history makes section 1's solve fail. It must count exactly one failure and leave the
// unknowns bitwise as they were.
TEST(PreampAmp, NonFiniteResidualIsAFailedSolveThatKeepsTheEstimate) {
  vkt::Amp amp(1, 48000);
  amp.init(vkt::stockParts(), vkt::Setting{});
  vkt::Sec& s = amp.audio[1];
  std::vector<double> hist = amp.states[1].hist;
  hist[0] = std::nan("");
  const std::vector<double> before = s.i;
  const double u[1] = {240};
  EXPECT_FALSE(amp.solve(s, hist.data(), u, 0, 0, 60));
  EXPECT_EQ(amp.solveFails, 1);
  EXPECT_TRUE(sameBits(s.i, before));
}

// A plate law that is finite at the start but not where the first Newton step lands.
TEST(PreampAmp, NonFiniteTrialPointRestoresTheLastFiniteEstimate) {
  // The first Newton step from zero unknowns reaches a plate voltage where the plate law has no
  // real value.
  vkt::Amp amp(1, 48000);
  amp.init(vkt::stockParts(), vkt::Setting{});
  vkt::Tube fragile = vkt::tubeOf(1);
  fragile.kvb = -235.0 * 235.0;  // sqrt of a negative number below 235 V plate-cathode
  amp.tubes[0] = &fragile;
  vkt::Sec& s = amp.dc[1];
  // Zero plate and grid currents leave the plate near the rail, where the plate law is still
  // finite.
  s.i[0] = 0;
  s.i[1] = 0;
  const double u[1] = {240};
  // The solve must fail once and restore the zero start, with the probe voltages and residuals
  // still finite.
  EXPECT_FALSE(amp.solve(s, nullptr, u, 0, 0, 300));
  EXPECT_EQ(amp.solveFails, 1);
  EXPECT_EQ(s.i[0], 0.0);
  EXPECT_EQ(s.i[1], 0.0);
  for (double e : s.v) EXPECT_TRUE(std::isfinite(e));
  for (double e : s.F) EXPECT_TRUE(std::isfinite(e));
}

// Section 2's DC solve, started from its own converged point with section 1's solved values as
// coupling inputs, must still count exactly one Newton step.
TEST(PreampAmp, ConvergedSectionStillTakesOneStep) {
  vkt::Amp amp(1, 48000);
  amp.init(vkt::stockParts(), vkt::Setting{});
  const long long before = amp.newtonSteps;
  const double u[2] = {252, 0};
  EXPECT_TRUE(amp.solve(amp.dc[2], nullptr, u, amp.dc[1].i[1], amp.dc[1].v[2], 300));
  EXPECT_EQ(amp.newtonSteps, before + 1);
}

// Control-grid current of a valve type, from the closed form of the grid law (not its table).
double gridLawOf(int type, double vgk) {
  // Softplus log(1 + e^a) equals a to double precision once a > 35, because e^−35 is about 6e-16.
  // Taking a directly also keeps exp from overflowing for large a.
  const double a = 9.901 * vgk;
  const double sp = a > 35 ? a : std::log1p(std::exp(a));
  return vkt::TUBE_MODELS[type].gridScale * 6.177e-4 * std::pow(sp / 9.901, 1.314);
}

// Driven hard, every grid of the preamp conducts on the peaks. Each solved grid current must be
// the law of the valve type in that grid's own socket, at the grid-cathode voltage of its
// solve; with only one bottle swapped the types differ from stage to stage, so a stage that
// took its neighbour's law is off by the ratio of their grid scales. A section reads the
// cathode of the next stage as solved in the previous sample.
TEST(PreampAmp, DrivenGridsDrawTheCurrentOfTheirOwnValveType) {
  // For each grid: the section, the unknown holding its current in sec.i, the probe of its voltage
  // in sec.v, and the socket whose valve type sets its law.
  struct Grid {
    const char* name;
    int section, unknown, gridProbe;
    int cathodeProbe;  // -1: the next section's cathode, vk[section]
    int bottle;
  };
  const Grid GRIDS[] = {
      {"V101A", 0, 0, 0, -1, 0}, {"V101B", 1, 1, 2, -1, 0}, {"V102A", 2, 1, 2, -1, 1},
      {"V102B", 3, 1, 2, -1, 1}, {"V103A", 4, 2, 0, 2, 2},  {"V103B", 4, 4, 3, 5, 2},
  };
  const vkt::Setting CASES[] = {withTubes(0, 1, 0), withTubes(2, 0, 0), withTubes(0, 0, 1)};
  double conducted[6] = {};
  for (const vkt::Setting& s : CASES) {
    const std::string what = "tubes " + std::to_string(s.tubeChoice[0]) +
                             std::to_string(s.tubeChoice[1]) + std::to_string(s.tubeChoice[2]);
    vkt::Amp amp(1, 48000);
    amp.init(vkt::stockParts(), s);
    double worst[6] = {}, peak[6] = {};
    for (int n = 0; n < 2400; ++n) {
      // The cathodes are copied before stepping, since a section's grid current uses the next
      // stage's cathode from the previous sample.
      double vk[4];
      for (int k = 0; k < 4; ++k) vk[k] = amp.vk[k];
      // A 2 V, 200 Hz sine over 2400 samples, ten full cycles at 48 kHz.
      amp.subSample(2.0 * std::sin(2 * PI * 200 * n / 48000.0));
      for (int g = 0; g < 6; ++g) {
        const Grid& G = GRIDS[g];
        const vkt::Sec& sec = amp.audio[size_t(G.section)];
        const double vc = G.cathodeProbe < 0 ? vk[G.section] : sec.v[size_t(G.cathodeProbe)];
        const double want = gridLawOf(s.tubeChoice[G.bottle], sec.v[size_t(G.gridProbe)] - vc);
        const double got = sec.i[size_t(G.unknown)];
        // Relative error with a 0.1 µA floor, so a grid near cut-off passes with an absolute error
        // under about 1 nA.
        worst[g] = std::fmax(worst[g], std::fabs(got - want) / (want + 1e-7));
        peak[g] = std::fmax(peak[g], want);
      }
    }
    // The law's table and the solver's tolerance leave well under 1 %; another valve type's
    // law is off by a third or more.
    for (int g = 0; g < 6; ++g) {
      EXPECT_LT(worst[g], 0.01) << what << " " << GRIDS[g].name;
      conducted[g] = std::fmax(conducted[g], peak[g]);
    }
    // The second bottle's grids conduct in every case: these are the stages whose types differ
    // from their neighbours'.
    EXPECT_GT(peak[2], 1e-5) << what;
    EXPECT_GT(peak[3], 1e-5) << what;
    EXPECT_EQ(amp.solveFails, 0) << what;
  }
  // Across the three cases, every grid must have drawn over 1 µA at some point.
  for (int g = 0; g < 6; ++g) EXPECT_GT(conducted[g], 1e-6) << GRIDS[g].name << " never conducted";
}

// Dummy addresses stand in the borrowed pointers. Copy construction, copy assignment and move
// construction must each leave them null in the new amp while carrying the operating point, and
// the source must keep its own.
TEST(PreampAmp, CopiesLeaveTheBorrowedPointersNull) {
  vkt::Amp a(2, 96000);
  a.init(vkt::stockParts(), vkt::Setting{});
  int reverb = 0, power = 0;
  a.rev = reinterpret_cast<vrev::Rev*>(&reverb);
  a.pa = reinterpret_cast<vkt::PaDk*>(&power);
  vkt::Amp copy(a);
  vkt::Amp assigned;
  assigned = a;
  vkt::Amp source(a);
  source.rev = a.rev;
  vkt::Amp moved(std::move(source));
  for (const vkt::Amp* c : {&copy, &assigned, &moved}) {
    EXPECT_EQ(c->rev, nullptr);
    EXPECT_EQ(c->pa, nullptr);
    EXPECT_TRUE(sameOperatingPoint(a, *c));
  }
  EXPECT_EQ(a.rev, reinterpret_cast<vrev::Rev*>(&reverb));
  // Cleared before running, so the original and the copies step with the same null pointers.
  a.rev = nullptr;
  a.pa = nullptr;
  const std::vector<double> ya = pluck(a, 500);
  EXPECT_TRUE(sameBits(ya, pluck(copy, 500)));
  EXPECT_TRUE(sameBits(ya, pluck(moved, 500)));
}

// The allocation counter is live only around runBuffer, so allocations during init and buffer
// setup are not counted.
TEST(PreampAmp, SamplesAllocateNothing) {
  vkt::Amp amp(4, 192000);
  amp.init(vkt::stockParts(), withTubes(0, 1, 0));
  std::vector<double> in(4000), out(4000);
  for (size_t n = 0; n < in.size(); ++n) in[n] = 0.3 * std::sin(2 * PI * 330 * n / 192000.0);
  testsupport::AllocScope scope;
  amp.runBuffer(in.data(), out.data(), int(in.size()));
  EXPECT_EQ(scope.count(), 0u);
}

// Before init: the constructor's oversampling and rate, stock valves, high jack, a 1e-9 tolerance,
// nominal end rails, null borrowed pointers and no audio sections.
TEST(PreampAmp, FreshAmpDefaults) {
  const vkt::Amp a(4, 176400);
  EXPECT_EQ(a.os, 4);
  EXPECT_EQ(a.fs, 176400);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(a.tubes[b], &vkt::tubeOf(0));
  EXPECT_FALSE(a.inputLow);
  EXPECT_EQ(a.tol, 1e-9);
  EXPECT_EQ(a.rails[0], 240);
  EXPECT_EQ(a.rails[3], 260);
  EXPECT_EQ(a.rev, nullptr);
  EXPECT_EQ(a.pa, nullptr);
  EXPECT_TRUE(a.audio.empty());
}

// ---------------------------------------------------------------------------------------------
// The unrolled sample against the plain loops, on every instruction-set path in one process.

using testsupport::bitsOf;

// One preamp on the test signal: a hard pluck with a DC step, so that grid current, cut-off and
// the line search all take part; optionally a retarget at sample 500 and a NaN at sample nanAt.
// Records output, drives and unknowns of every sample, then the states and counters: a
// sample's bits differ anywhere, the lists differ.
struct Recorder {
  // The amp runs at 48 kHz times os; s0 is the setting the retarget starts from.
  vkt::Amp amp;
  double peak;
  bool retarget;
  int nanAt;
  vkt::Setting s0;
  std::vector<uint64_t> bits;

  Recorder(int os, const vkt::Setting& s, bool low, double pk, bool re, int nan = -1)
      : amp(os, 48000.0 * os), peak(pk), retarget(re), nanAt(nan), s0(s) {
    amp.inputLow = low;
    amp.init(vkt::stockParts(), s0);
  }
  // 1800 samples per unit of oversampling.
  int length() const { return 1800 * amp.os; }
  // The input of sample n, with the retarget and the crossfade step before it.
  double input(int n) {
    // At sample 500, lowers bass, flips the channel and moves the middle socket's valve index up
    // two modulo 5.
    if (retarget && n == 500) {
      vkt::Setting t = s0;
      t.bass = 0.1;
      t.channel1 = 1 - t.channel1;
      t.tubeChoice[1] = (t.tubeChoice[1] + 2) % 5;
      amp.retarget(vkt::stockParts(), t);
    }
    // The counter advances only while blending, and every 32nd such sample takes one crossfade
    // step.
    if (amp.blending && ++amp.blendCount % 32 == 0) amp.blendNow();
    if (n == nanAt) return std::nan("");
    const int os = amp.os;
    // The phase advances 0.03/os rad per sample under an envelope that restarts every 900 samples.
    // A DC step of 0.3·peak starts after sample 1200·os.
    return peak * std::sin(n * 0.03 / os) * std::exp(-0.002 * (n % 900)) +
           (n > 1200 * os ? 0.3 * peak : 0.0);
  }
  // Per sample: the output, each present grid-cathode voltage and every audio section's unknowns,
  // as raw bits.
  void record(double y) {
    bits.push_back(bitsOf(y));
    for (double d : amp.vgkNow) bits.push_back(bitsOf(d));
    for (const vkt::Sec& sec : amp.audio)
      for (double i : sec.i) bits.push_back(bitsOf(i));
  }
  // Appends the final companion histories and capacitor voltages, cathodes, peak grid-cathode
  // voltages and the three solver counters.
  std::vector<uint64_t> finish() {
    for (const vkt::AmpState& st : amp.states)
      for (size_t c = 0; c < st.hist.size(); ++c) {
        bits.push_back(bitsOf(st.hist[c]));
        bits.push_back(bitsOf(st.vcap[c]));
      }
    for (double v : amp.vk) bits.push_back(bitsOf(v));
    for (double v : amp.vgkPeak) bits.push_back(bitsOf(v));
    bits.push_back(uint64_t(amp.solves));
    bits.push_back(uint64_t(amp.newtonSteps));
    bits.push_back(uint64_t(amp.solveFails));
    return bits;
  }
};

// mode 0: the plain loops, 1: the unrolled sample.
std::vector<uint64_t> recordRun(int os, const vkt::Setting& s0, bool low, double peak,
                                bool retarget, int mode, int nanAt = -1) {
  // Input, retarget and crossfade go through Recorder, so the plain and unrolled runs see
  // identical drives.
  Recorder r(os, s0, low, peak, retarget, nanAt);
  for (int n = 0; n < r.length(); ++n) {
    const double x = r.input(n);
    r.record(mode == 0 ? r.amp.subSamplePlain(x) : r.amp.subSample(x));
  }
  return r.finish();
}

// Valves, jack, and with hot the master and the boosts up.
vkt::Setting settingFor(const int* tubes, bool low, bool hot) {
  // Every other field keeps its default.
  vkt::Setting s;
  for (int b = 0; b < 3; ++b) s.tubeChoice[b] = tubes[b];
  s.inputLow = low ? 1 : 0;
  if (hot) {
    s.master = 1.0;
    s.midBoost = 1;
    s.topBoost = 1;
    s.bassBoost = 1;
  }
  return s;
}

// The reference always uses the plain loops on the base path. The unrolled sample must reproduce
// it bit for bit on base and, where the CPU offers it, on AVX2.
TEST(PreampAmp, UnrolledSampleMatchesThePlainLoopsOnEveryPath) {
  struct Case {
    int os;
    int tubes[3];
    bool low;
    bool hot;  // volumes and boosts up
    double peak;
    bool retarget;
  } cases[] = {
      {1, {0, 0, 0}, false, false, 0.5, false}, {2, {1, 2, 4}, false, true, 1.0, true},
      {4, {3, 0, 1}, false, false, 2.0, false}, {2, {0, 0, 0}, true, true, 3.0, false},
      {1, {4, 3, 2}, false, true, 8.0, true},
  };
  // The active path is saved and restored at the end, so later tests see it unchanged.
  const dk::Isa was = dk::isa();
  for (const Case& c : cases) {
    const vkt::Setting s = settingFor(c.tubes, c.low, c.hot);
    dk::forceIsa(dk::Isa::base);
    const std::vector<uint64_t> plain = recordRun(c.os, s, c.low, c.peak, c.retarget, 0);
    std::vector<dk::Isa> paths{dk::Isa::base};
    if (dk::bestIsa() == dk::Isa::avx2) paths.push_back(dk::Isa::avx2);
    for (dk::Isa isa : paths) {
      dk::forceIsa(isa);
      EXPECT_EQ(recordRun(c.os, s, c.low, c.peak, c.retarget, 1), plain)
          << "os " << c.os << " isa " << int(isa) << " low " << c.low;
    }
  }
  dk::forceIsa(was);
}

// Two channels' preamps stepped together give each the bits of its own run: different
// settings, signals, jacks, a crossfade in one lane only, a NaN that fails one lane's solves.
TEST(PreampAmp, TwoPreampsSteppedTogetherKeepTheirOwnBits) {
  // Each lane is run alone first with the unrolled sample on the same path. The paired run must
  // then reproduce both lanes' recordings exactly.
  struct Lane {
    int tubes[3];
    bool low;
    bool hot;
    double peak;
    bool retarget;
    int nanAt;
  };
  struct Case {
    int os;
    Lane a, b;
  } cases[] = {
      {2, {{0, 0, 0}, false, false, 0.5, false, -1}, {{0, 0, 0}, false, false, 3.0, false, -1}},
      {1, {{1, 2, 4}, false, true, 1.0, true, -1}, {{3, 0, 1}, true, false, 2.0, false, 700}},
      {4, {{4, 3, 2}, false, true, 8.0, false, 300}, {{0, 0, 0}, false, true, 0.2, true, -1}},
  };
  auto settingOf = [](const Lane& l) { return settingFor(l.tubes, l.low, l.hot); };
  const dk::Isa was = dk::isa();
  std::vector<dk::Isa> paths{dk::Isa::base};
  if (dk::bestIsa() == dk::Isa::avx2) paths.push_back(dk::Isa::avx2);
  for (const Case& c : cases) {
    for (dk::Isa isa : paths) {
      dk::forceIsa(isa);
      const vkt::Setting sa = settingOf(c.a), sb = settingOf(c.b);
      const std::vector<uint64_t> aloneA =
          recordRun(c.os, sa, c.a.low, c.a.peak, c.a.retarget, 1, c.a.nanAt);
      const std::vector<uint64_t> aloneB =
          recordRun(c.os, sb, c.b.low, c.b.peak, c.b.retarget, 1, c.b.nanAt);
      Recorder ra(c.os, sa, c.a.low, c.a.peak, c.a.retarget, c.a.nanAt);
      Recorder rb(c.os, sb, c.b.low, c.b.peak, c.b.retarget, c.b.nanAt);
      for (int n = 0; n < ra.length(); ++n) {
        const double xa = ra.input(n), xb = rb.input(n);
        double y[2];
        // Steps both amps in one call, writing lane a's output to y[0] and lane b's to y[1].
        vkt::Amp::subSamplePair(ra.amp, xa, rb.amp, xb, y);
        ra.record(y[0]);
        rb.record(y[1]);
      }
      EXPECT_EQ(ra.finish(), aloneA) << "os " << c.os << " isa " << int(isa);
      EXPECT_EQ(rb.finish(), aloneB) << "os " << c.os << " isa " << int(isa);
      // A lane given a NaN input must register failed solves even when stepped alongside a healthy
      // lane.
      if (c.a.nanAt >= 0) {
        EXPECT_GT(ra.amp.solveFails, 0);
      }
    }
  }
  dk::forceIsa(was);
}

}  // namespace
