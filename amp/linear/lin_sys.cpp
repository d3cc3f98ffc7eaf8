// Reduction of the linear preamp network to its discrete state-space form, and the complex
// nodal solve that gives its response at one frequency.
#include "amp/linear/lin_sys.h"

#include <cmath>
#include <limits>

#include "amp/linear/lin_net.h"

namespace vkt {

const NodePairs MON = {{"g1", "k1"}, {"g2", "k2"}, {"g3", "k3"}, {"g4", "k4"}, {"g6", "k6"}};

namespace {

// Index of a numbered node, or -2 when the name is ground or not in the network; a map
// look-up that cannot throw, so a misspelt name is a failed result rather than an exception.
int find(const LinNet& net, const std::string& name) {
  auto it = net.nodes.find(name);
  return it == net.nodes.end() ? -2 : it->second;
}

// Dense nodal system of the network: node voltages, then the current of the 1 V source at
// "in". T is double for the companion-conductance form, complex for the response.
template <class T>
struct Nodal {
  const LinNet& net;
  int m;
  int in;
  T capScale;  // admittance of a capacitor per unit of its stored companion conductance
  std::vector<T> M;
  std::vector<int> perm;

  Nodal(const LinNet& n, int inNode, T scale)
      : net(n), m(n.nodeCount + 1), in(inNode), capScale(scale), M(size_t(m) * m, T(0)), perm(m) {}
  // The same in storage handed over (and handed back by the caller).
  Nodal(const LinNet& n, int inNode, T scale, std::vector<T>&& mBuf, std::vector<int>&& permBuf)
      : net(n), m(n.nodeCount + 1), in(inNode), capScale(scale), M(std::move(mBuf)),
        perm(std::move(permBuf)) {
    M.assign(size_t(m) * m, T(0));
    perm.assign(size_t(m), 0);
  }

  void pair(int a, int b, T y) {
    if (a >= 0) M[a * m + a] += y;
    if (b >= 0) M[b * m + b] += y;
    if (a >= 0 && b >= 0) {
      M[a * m + b] -= y;
      M[b * m + a] -= y;
    }
  }

  void stamp() {
    for (const auto& e : net.conductances) pair(int(e[0]), int(e[1]), T(e[2]));
    for (const auto& c : net.capacitors) pair(int(c[0]), int(c[1]), capScale * c[2]);
    for (const auto& t : net.transconductances) {
      int g = int(t[0]), p = int(t[1]), k = int(t[2]);
      T gm(t[3]);
      // The controlling grid is never ground; plate or cathode may be.
      if (p >= 0) {
        M[p * m + g] += gm;
        if (k >= 0) M[p * m + k] -= gm;
      }
      if (k >= 0) {
        M[k * m + g] -= gm;
        M[k * m + k] += gm;
      }
    }
    M[in * m + net.nodeCount] = T(1);
    M[net.nodeCount * m + in] = T(1);
  }

  // In-place LU with partial pivoting (the first strictly largest magnitude wins). Returns the
  // smallest pivot magnitude met, so that the caller may judge a singular matrix.
  double factor() {
    double smallest = std::numeric_limits<double>::infinity();
    for (int c = 0; c < m; ++c) {
      int r = c;
      double best = std::abs(M[c * m + c]);
      for (int row = c + 1; row < m; ++row) {
        double v = std::abs(M[row * m + c]);
        if (v > best) {
          best = v;
          r = row;
        }
      }
      if (!(best >= smallest)) smallest = best;
      perm[c] = r;
      if (r != c)
        for (int j = 0; j < m; ++j) std::swap(M[c * m + j], M[r * m + j]);
      const T piv = M[c * m + c];
      for (int row = c + 1; row < m; ++row) {
        T f = M[row * m + c] / piv;
        if (f == T(0)) continue;
        M[row * m + c] = f;
        for (int j = c + 1; j < m; ++j) M[row * m + j] -= f * M[c * m + j];
      }
    }
    return smallest;
  }

  void solve(std::vector<T>& x) const {
    for (int c = 0; c < m; ++c)
      if (perm[c] != c) std::swap(x[c], x[perm[c]]);
    for (int c = 0; c < m; ++c) {
      if (x[c] == T(0)) continue;
      for (int row = c + 1; row < m; ++row) x[row] -= M[row * m + c] * x[c];
    }
    for (int r = m - 1; r >= 0; --r) {
      T acc = x[r];
      for (int j = r + 1; j < m; ++j) acc -= M[r * m + j] * x[j];
      x[r] = acc / M[r * m + r];
    }
  }

  // rhs - K x, evaluated branch by branch from the element list. Summed into the matrix, the
  // 1000 S links of pots at an end swamp the small conductances on the same node; a branch
  // current g (x_a - x_b) keeps them, so one correction step recovers the lost digits.
  void residual(const std::vector<T>& x, const std::vector<T>& rhs, std::vector<T>& r) const {
    r = rhs;
    auto at = [&](int i) { return i >= 0 ? x[i] : T(0); };
    auto branch = [&](int a, int b, T i) {
      if (a >= 0) r[a] -= i;
      if (b >= 0) r[b] += i;
    };
    for (const auto& e : net.conductances)
      branch(int(e[0]), int(e[1]), T(e[2]) * (at(int(e[0])) - at(int(e[1]))));
    for (const auto& c : net.capacitors)
      branch(int(c[0]), int(c[1]), capScale * c[2] * (at(int(c[0])) - at(int(c[1]))));
    for (const auto& t : net.transconductances)
      branch(int(t[1]), int(t[2]), T(t[3]) * (at(int(t[0])) - at(int(t[2]))));
    r[in] -= x[net.nodeCount];
    r[net.nodeCount] -= x[in];
  }

  void refinedSolve(std::vector<T>& x, std::vector<T>& rhs, std::vector<T>& r) const {
    rhs = x;
    solve(x);
    residual(x, rhs, r);
    solve(r);
    for (int i = 0; i < m; ++i) x[i] += r[i];
  }
};

double across(const std::vector<double>& x, int a, int b) {
  return (a >= 0 ? x[a] : 0.0) - (b >= 0 ? x[b] : 0.0);
}

LinSys failed(size_t pairCount) {
  LinSys s;
  s.ok = false;
  s.mon.assign(pairCount, std::vector<double>());
  s.monD.assign(pairCount, 0.0);
  return s;
}

}  // namespace

LinSys LinNet::compile(const std::string& outName, const NodePairs& pairs) const {
  LinSys s;
  LinWork w;
  compileInto(s, outName, pairs, w);
  return s;
}

void LinNet::compileInto(LinSys& s, const std::string& outName, const NodePairs& pairs,
                         LinWork& w) const {
  const int n = int(capacitors.size());
  const int in = find(*this, "in");
  const int out = find(*this, outName);
  std::vector<int>& first = w.first;
  std::vector<int>& second = w.second;
  first.assign(pairs.size(), 0);
  second.assign(pairs.size(), 0);
  bool named = in >= 0 && out >= 0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    first[k] = find(*this, pairs[k].first);
    second[k] = find(*this, pairs[k].second);
    named = named && first[k] >= 0 && second[k] >= 0;
  }
  if (!named) {
    s = failed(pairs.size());
    return;
  }

  // Capacitors enter as their companion conductances, stored as they are.
  Nodal<double> sys(*this, in, 1.0, std::move(w.M), std::move(w.perm));
  sys.stamp();
  // A node joined to nothing leaves no usable pivot; report it instead of dividing by it.
  const bool pivots = sys.factor() >= 1e-300;
  if (!pivots) {
    w.M = std::move(sys.M);
    w.perm = std::move(sys.perm);
    s = failed(pairs.size());
    return;
  }

  s.ok = true;
  s.nStates = n;
  s.A.assign(size_t(n) * n, 0.0);
  s.B.assign(n, 0.0);
  s.twoG.assign(n, 0.0);
  s.Cout.assign(n, 0.0);
  s.mon.resize(pairs.size());
  for (std::vector<double>& row : s.mon) row.assign(n, 0.0);
  s.monD.assign(pairs.size(), 0.0);

  const int m = sys.m;
  std::vector<double>& x = w.x;
  std::vector<double>& rhs = w.rhs;
  std::vector<double>& r = w.r;
  x.assign(m, 0.0);
  rhs.assign(m, 0.0);
  r.assign(m, 0.0);
  for (int i = 0; i <= n; ++i) {
    std::fill(x.begin(), x.end(), 0.0);
    if (i < n) {
      int a = int(capacitors[i][0]), b = int(capacitors[i][1]);
      if (a >= 0) x[a] += 1.0;
      if (b >= 0) x[b] -= 1.0;
    } else {
      x[nodeCount] = 1.0;
    }
    sys.refinedSolve(x, rhs, r);
    if (i < n) {
      for (int j = 0; j < n; ++j)
        s.A[size_t(j) * n + i] = across(x, int(capacitors[j][0]), int(capacitors[j][1]));
      s.Cout[i] = x[out];
      for (size_t k = 0; k < pairs.size(); ++k) s.mon[k][i] = x[first[k]] - x[second[k]];
    } else {
      for (int j = 0; j < n; ++j) s.B[j] = across(x, int(capacitors[j][0]), int(capacitors[j][1]));
      s.D = x[out];
      for (size_t k = 0; k < pairs.size(); ++k) s.monD[k] = x[first[k]] - x[second[k]];
    }
  }
  for (int j = 0; j < n; ++j) s.twoG[j] = 2.0 * capacitors[j][2];
  w.M = std::move(sys.M);
  w.perm = std::move(sys.perm);
}

std::complex<double> responseAt(const LinNet& net, double hz, const std::string& node) {
  using cd = std::complex<double>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int in = find(net, "in");
  const int at = find(net, node);
  if (in < 0 || at < 0) return cd(nan, nan);

  // The network stores each capacitor as 2 C fs; its admittance is j 2 pi f C.
  const double farads = net.fs > 0 ? 1.0 / (2.0 * net.fs) : 0.0;
  Nodal<cd> sys(net, in, cd(0.0, 6.283185307179586 * hz * farads));
  sys.stamp();
  // No pivot test: a singular matrix (0 Hz) yields a non-finite answer, returned as it is.
  sys.factor();
  std::vector<cd> x(sys.m, cd(0.0, 0.0)), rhs, r;
  x[net.nodeCount] = 1.0;
  sys.refinedSolve(x, rhs, r);
  return x[at];
}

}  // namespace vkt
