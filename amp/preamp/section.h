#pragma once
// One compiled preamp section: the linear network solved once for a unit value of every input
// (capacitor history, source, port), keeping only the responses at capacitors and probes.
#include <array>
#include <vector>

#include "amp/preamp/netlist.h"

namespace vkt {

struct Sec {
  int nStates = 0;    // capacitors in an audio compile, 0 in a DC compile
  int nSources = 0;
  int nPorts = 0;
  int nProbes = 0;
  int nCols = 0;      // nStates + nSources + nPorts input columns, in that order
  int nUnknown = 0;
  int knownPort = -1; // port re-injecting the previous section's grid current, -1 for none
  int index = 0;
  std::vector<double> capV;      // nStates x nCols: capacitor voltage per unit input
  std::vector<double> probeV;    // nProbes x nCols: probe voltage per unit input
  std::vector<double> twoG;      // 4 C fs per capacitor; empty in a DC compile
  std::vector<double> probeUnk;  // nProbes x nUnknown: probe voltage per ampere of unknown
  std::vector<double> vBase;     // probes with the unknowns at zero
  std::vector<double> v;         // probes of the current estimate
  std::vector<double> J;         // nUnknown^2 Newton Jacobian, factorised in place
  std::vector<double> F;         // Newton residual
  std::vector<double> i;         // unknown port currents
  std::vector<double> portI;     // all port currents of the last sample, known port last
  std::vector<double> iPrev;     // previous unknowns for prediction; empty after preparation
  std::vector<std::array<double, 2>> capNodes;  // {a, b} of every netlist capacitor, ground -1
  std::vector<std::vector<double>> dcResp;      // DC compile: full solution per input column
  // DC compile: nodes left without any DC path (a pivot below 1e-300), held at 0 V.
  int nHeld = 0;
  // Column-major copies of probeV, capV and probeUnk (rows padded), read by the per-sample
  // products; refreshed by prepSec and by every write of the crossfade.
  std::vector<double> probeVT;
  std::vector<double> capVT;
  std::vector<double> probeUnkT;
};

// Nominal rail on the first source of sections 1..4.
extern const double UB[4];
// Unknown port currents per section, the port carrying the handed-over grid current, and the
// port number of each unknown.
extern const int UNKN[5];
extern const int KNOWN[5];
extern const int UNK[5][5];

// Working storage of a section compile, kept so that a recompile finds its room.
struct SecWork {
  struct Stamp {
    int a;
    int b;
    double g;
  };
  std::vector<double> A;
  std::vector<Stamp> caps;
  std::vector<int> swapRow;
  std::vector<char> held;
  std::vector<double> x;
};

// Capacitors become trapezoidal companions at fs, or (dc) are left open.
Sec compileSec(const Net& net, double fs, bool dc);
// The same into s, whose storage (and w's) is reused; the fields prepSec sets are left to it.
void compileInto(Sec& s, const Net& net, double fs, bool dc, SecWork& w);

// Unknowns, known port and work vectors of a compiled section used as section k.
void prepSec(Sec& s, int k);
// Only its first part: the unknowns' count and their probe responses.
void prepUnknowns(Sec& s, int k);

// Rebuilds the column-major copies after probeV, capV or probeUnk changed.
void refreshCols(Sec& s);

}  // namespace vkt
