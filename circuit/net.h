#pragma once
// Netlist of a linear circuit with open nonlinear device ports, written one builder call per
// element with named nodes; also the dense matrix type used throughout the circuit core.
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dk {

// Dense row-major matrix: entry (i, j) is v[i * cols + j].
struct Mat {
  int rows = 0;
  int cols = 0;
  std::vector<double> v;
};

struct Net {
  // Two-terminal element: resistance in ohms (rs) or capacitance in farads (cs).
  struct R2 {
    int a;
    int b;
    double v;
  };
  // Coupled-inductor group: one (first, second) node pair per winding, inductance matrix in henries.
  struct Cpl {
    std::vector<std::pair<int, int>> w;
    Mat L;
  };
  // Input voltage u[in] in series with r ohms, from ground to node.
  struct Src {
    int node;
    double r;
    int in;
  };
  // Nonlinear device port: voltage V(a) - V(b).
  struct Port {
    int a;
    int b;
  };
  // Output y = V(a) - V(b).
  struct Out {
    int a;
    int b;
  };
  // Current g * (V(c) - V(d)) leaves a, passes through the source, enters b.
  struct VC {
    int a;
    int b;
    int c;
    int d;
    double g;
  };
  // Current g * u[in] leaves a, passes through the source, enters b.
  struct IS {
    int a;
    int b;
    int in;
    double g;
  };

  std::map<std::string, int> nodes;
  int nn = 0;
  std::vector<R2> rs;
  std::vector<R2> cs;
  std::vector<Cpl> cpls;
  std::vector<Src> srcs;
  std::vector<Port> ports;
  std::vector<Out> outs;
  std::vector<VC> vcs;
  std::vector<IS> iss;
  // While refilling: the next coupled group to be written over, else -1.
  int cplAt = -1;

  Net() = default;
  Net(const Net&) = default;
  Net& operator=(const Net&) = default;
  Net(Net&& o) noexcept;
  Net& operator=(Net&& o) noexcept;
  ~Net() = default;

  int n(const std::string& name);
  void r(const std::string& a, const std::string& b, double ohms);
  void c(const std::string& a, const std::string& b, double farads);
  void coupled(const std::vector<std::pair<std::string, std::string>>& windings, const Mat& L);
  // The same with the inductances row by row; written over a kept group while refilling.
  void couple(std::initializer_list<std::pair<const char*, const char*>> windings,
              std::initializer_list<double> L);
  // Empties the element lists for the same builder calls again, keeping their room and the
  // node numbering; endRefill after the last call drops coupled groups left over.
  void refill();
  void endRefill();
  void src(const std::string& node, double r, int in);
  int port(const std::string& a, const std::string& b);
  void out(const std::string& a, const std::string& b);
};

}  // namespace dk
