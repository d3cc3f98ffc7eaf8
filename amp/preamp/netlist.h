#pragma once
// Netlist of one preamp section: named nodes, linear conductances and capacitors, ideal sources
// against ground, solver-driven current ports and probed nodes; plus the switch-to-resistance taper.
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vkt {

struct Net {
  std::map<std::string, int> nodes;                   // name -> index; ground "0" is never entered
  int nodeCount = 0;                                  // also the next free index
  std::vector<std::array<double, 3>> conductances;    // {a, b, siemens}, ground = -1
  std::vector<std::array<double, 3>> capacitors;      // {a, b, farads}, ground = -1
  std::vector<int> sources;                           // node held by source k
  std::vector<std::pair<int, int>> ports;             // current from a to b, supplied by the solver
  std::vector<int> probes;                            // node read by probe k
  int rcCount = 0;                                    // names the internal node of each rcs branch
  int shape = -1;                                     // the topology the node numbering belongs to

  // Empties the element lists for the same calls again, keeping their room and the numbering.
  void refill();

  // Index of a node, numbering it on first mention; "0" is ground (-1).
  int node(const std::string& name);

  void r(const std::string& a, const std::string& b, double ohms);
  void c(const std::string& a, const std::string& b, double farads);
  // Resistor from a to a fresh internal node, capacitor from there to b.
  void rcs(const std::string& a, const std::string& b, double ohms, double farads);
  void port(const std::string& a, const std::string& b);
  void probe(const std::string& a);
  void source(const std::string& a);
};

// Resistance for a switch value c in 0..1 such that the divider ratio rRef / (R + rRef) moves
// linearly from its value at r0 (c <= 0) to its value at r1 (c >= 1).
double ratioTaper(double c, double rRef, double r0, double r1);

}  // namespace vkt
