// Netlist builders: names become node numbers in order of first mention, "0" is ground.
// Elements are appended to public lists that the compilers read.
#include "circuit/net.h"

namespace dk {

// The source is left as a valid empty netlist, with nn reset to agree with its emptied node map;
// cplAt is copied and left as it was.
Net::Net(Net&& o) noexcept
    : nodes(std::move(o.nodes)),
      nn(o.nn),
      rs(std::move(o.rs)),
      cs(std::move(o.cs)),
      cpls(std::move(o.cpls)),
      srcs(std::move(o.srcs)),
      ports(std::move(o.ports)),
      outs(std::move(o.outs)),
      vcs(std::move(o.vcs)),
      iss(std::move(o.iss)),
      cplAt(o.cplAt) {
  o.nodes.clear();
  o.nn = 0;
  o.rs.clear();
  o.cs.clear();
  o.cpls.clear();
  o.srcs.clear();
  o.ports.clear();
  o.outs.clear();
  o.vcs.clear();
  o.iss.clear();
}

Net& Net::operator=(Net&& o) noexcept {
  if (this == &o) return *this;
  nodes = std::move(o.nodes);
  nn = o.nn;
  rs = std::move(o.rs);
  cs = std::move(o.cs);
  cpls = std::move(o.cpls);
  srcs = std::move(o.srcs);
  ports = std::move(o.ports);
  outs = std::move(o.outs);
  vcs = std::move(o.vcs);
  iss = std::move(o.iss);
  cplAt = o.cplAt;
  // A moved-from netlist is a valid empty one, so nn must agree with its (empty) map.
  o.nodes.clear();
  o.nn = 0;
  o.rs.clear();
  o.cs.clear();
  o.cpls.clear();
  o.srcs.clear();
  o.ports.clear();
  o.outs.clear();
  o.vcs.clear();
  o.iss.clear();
  return *this;
}

int Net::n(const std::string& name) {
  // Ground is never entered in the map, so it always keeps number 0.
  if (name == "0") return 0;
  auto it = nodes.find(name);
  if (it != nodes.end()) return it->second;
  // New names are numbered 1, 2, ... in order of first mention. For example, r("in","out") and
  // then r("out","0") give in = 1 and out = 2.
  ++nn;
  nodes.emplace(name, nn);
  return nn;
}

void Net::r(const std::string& a, const std::string& b, double ohms) {
  int na = n(a);
  int nb = n(b);
  // Written so that a NaN resistance stays NaN instead of turning into the floor.
  double v = ohms < 0.001 ? 0.001 : ohms;
  rs.push_back({na, nb, v});
}

void Net::c(const std::string& a, const std::string& b, double farads) {
  int na = n(a);
  int nb = n(b);
  cs.push_back({na, nb, farads});
}

void Net::coupled(const std::vector<std::pair<std::string, std::string>>& windings, const Mat& L) {
  Cpl g;
  g.w.reserve(windings.size());
  for (const auto& p : windings) {
    int na = n(p.first);
    int nb = n(p.second);
    g.w.emplace_back(na, nb);
  }
  g.L = L;
  cpls.push_back(std::move(g));
}

void Net::couple(std::initializer_list<std::pair<const char*, const char*>> windings,
                 std::initializer_list<double> L) {
  // While refilling, the group at cplAt is overwritten in place, keeping its storage; past the
  // kept groups a new one is appended. Outside a refill cplAt is -1, so a group is always appended
  // and cplAt stays -1.
  const bool over = cplAt >= 0 && cplAt < static_cast<int>(cpls.size());
  if (!over) cpls.emplace_back();
  Cpl& g = over ? cpls[static_cast<std::size_t>(cplAt)] : cpls.back();
  if (cplAt >= 0) ++cplAt;
  g.w.clear();
  for (const auto& p : windings) {
    int na = n(p.first);
    int nb = n(p.second);
    g.w.emplace_back(na, nb);
  }
  // The matrix is square in the winding count, with its entries taken row by row.
  g.L.rows = g.L.cols = static_cast<int>(windings.size());
  g.L.v.assign(L.begin(), L.end());
}

void Net::refill() {
  // cpls is kept so that couple can write over its groups, and nodes and nn are kept so that names
  // map to the same numbers.
  rs.clear();
  cs.clear();
  srcs.clear();
  ports.clear();
  outs.clear();
  vcs.clear();
  iss.clear();
  cplAt = 0;
}

void Net::endRefill() {
  // Groups that were not rewritten are dropped. For example, with 3 kept groups and 2 couple
  // calls, cplAt is 2 and the list shrinks to 2.
  if (cplAt >= 0 && cplAt < static_cast<int>(cpls.size())) cpls.resize(static_cast<std::size_t>(cplAt));
  cplAt = -1;
}

void Net::src(const std::string& node, double r, int in) { srcs.push_back({n(node), r, in}); }

int Net::port(const std::string& a, const std::string& b) {
  int na = n(a);
  int nb = n(b);
  ports.push_back({na, nb});
  // The returned index is the port's position in ports.
  return static_cast<int>(ports.size()) - 1;
}

void Net::out(const std::string& a, const std::string& b) {
  int na = n(a);
  int nb = n(b);
  outs.push_back({na, nb});
}

}  // namespace dk
