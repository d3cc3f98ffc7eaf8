#pragma once
// Discrete state-space form of the linear small-signal preamp (one state per capacitor, with
// monitor rows for the stage drives) and its complex response at a single frequency.
#include <complex>
#include <string>
#include <utility>
#include <vector>

namespace vkt {

struct LinNet;

// One sample for input u: v = A s + B u; y = Cout.s + D u; mon[k].s + monD[k] u;
// then s <- twoG * v - s element by element.
struct LinSys {
  int nStates = 0;
  std::vector<double> A;  // n x n, row-major
  std::vector<double> B;
  std::vector<double> twoG;
  std::vector<double> Cout;
  double D = 0;
  std::vector<std::vector<double>> mon;
  std::vector<double> monD;
  // False when a node name was not a numbered node of the network or the nodal matrix was
  // singular; the system is then empty (no states, zero D, zero monitor rows of length 0).
  bool ok = true;
};

using NodePairs = std::vector<std::pair<std::string, std::string>>;

// Working storage of a compile, kept so that a recompile finds its room.
struct LinWork {
  std::vector<double> M;
  std::vector<int> perm;
  std::vector<int> first;
  std::vector<int> second;
  std::vector<double> x;
  std::vector<double> rhs;
  std::vector<double> r;
};

// Grid and cathode of V101A, V101B, V102A, V102B, V103B: the order of the five drive meters.
extern const NodePairs MON;

// Complex voltage at `node` for a 1 V source at "in". Not finite when the node (or "in") is
// not a numbered node of the network. 0 Hz is not a valid request: the tone network's nodes
// joined only through capacitors make the matrix singular there, and depending on rounding the
// answer is 0 or not finite. Callers ask for positive frequencies only and drop any non-finite
// value they get; nothing here throws.
std::complex<double> responseAt(const LinNet& net, double hz, const std::string& node);

}  // namespace vkt
