// Builders of the preamp section netlist and the ratio taper that lets every switch of the
// preamp sweep its resistance smoothly instead of changing the circuit's topology.
#include "amp/preamp/netlist.h"

namespace vkt {

int Net::node(const std::string& name) {
  if (name == "0") return -1;
  auto it = nodes.find(name);
  if (it != nodes.end()) return it->second;
  nodes.emplace(name, nodeCount);
  return nodeCount++;
}

void Net::refill() {
  conductances.clear();
  capacitors.clear();
  sources.clear();
  ports.clear();
  probes.clear();
  rcCount = 0;
}

void Net::r(const std::string& a, const std::string& b, double ohms) {
  // Resolved in two statements: the first node must be numbered before the second.
  const int ia = node(a);
  const int ib = node(b);
  // Shorts and non-physical values become a stiff 1 mOhm link rather than an infinity.
  const double g = ohms < 0.001 ? 1000.0 : 1.0 / ohms;
  conductances.push_back({double(ia), double(ib), g});
}

void Net::c(const std::string& a, const std::string& b, double farads) {
  const int ia = node(a);
  const int ib = node(b);
  capacitors.push_back({double(ia), double(ib), farads});
}

void Net::rcs(const std::string& a, const std::string& b, double ohms, double farads) {
  const std::string mid = "_rc" + std::to_string(rcCount);
  ++rcCount;
  r(a, mid, ohms);
  c(mid, b, farads);
}

void Net::port(const std::string& a, const std::string& b) {
  const int ia = node(a);
  const int ib = node(b);
  ports.emplace_back(ia, ib);
}

void Net::probe(const std::string& a) { probes.push_back(node(a)); }

void Net::source(const std::string& a) { sources.push_back(node(a)); }

double ratioTaper(double c, double rRef, double r0, double r1) {
  if (c <= 0) return r0;
  if (c >= 1) return r1;
  const double e0 = rRef / (r0 + rRef);
  const double e1 = rRef / (r1 + rRef);
  return rRef * (1 / (e0 + c * (e1 - e0)) - 1);
}

}  // namespace vkt
