// Nodal analysis with trapezoidal companion models: builds the nodal matrix, inverts it, and
// reads every state-space coefficient off the inverse as a short sum of its entries.
#include "circuit/compile.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cmath>
#include <limits>

namespace dk {

namespace {

// Adds x at node pair (a, j); ground (0) has no row or column.
inline void add(Mat& M, int a, int j, double x) {
  if (a == 0 || j == 0) return;
  M.v[static_cast<std::size_t>(a - 1) * M.cols + (j - 1)] += x;
}

inline void stampG(Mat& M, int a, int b, double g) {
  add(M, a, a, g);
  add(M, b, b, g);
  add(M, a, b, -g);
  add(M, b, a, -g);
}

// Z with a leading zero row and column for ground, so that every lookup is branch-free.
struct Padded {
  int w = 0;
  std::vector<double>& v;
  Padded(const Mat& Z, std::vector<double>& buf) : w(Z.rows + 1), v(buf) {
    v.assign(static_cast<std::size_t>(w) * w, 0.0);
    for (int i = 0; i < Z.rows; ++i)
      for (int j = 0; j < Z.rows; ++j)
        v[static_cast<std::size_t>(i + 1) * w + (j + 1)] = Z.v[static_cast<std::size_t>(i) * Z.cols + j];
  }
  double at(int a, int j) const { return v[static_cast<std::size_t>(a) * w + j]; }
  const double* row(int a) const { return v.data() + static_cast<std::size_t>(a) * w; }
};

void sized(Mat& m, int rows, int cols) {
  m.rows = rows;
  m.cols = cols;
  m.v.assign(static_cast<std::size_t>(rows) * cols, 0.0);
}

// Entry -K(P, Q): the voltage across row branch P per unit current through column branch Q.
void couplingBlock(Mat& m, const Padded& Z, const std::vector<std::pair<int, int>>& rowsAB,
                   const std::vector<std::pair<int, int>>& colsCD) {
  sized(m, static_cast<int>(rowsAB.size()), static_cast<int>(colsCD.size()));
  const std::size_t nc = colsCD.size();
  for (std::size_t r = 0; r < rowsAB.size(); ++r) {
    const double* za = Z.row(rowsAB[r].first);
    const double* zb = Z.row(rowsAB[r].second);
    double* out = m.v.data() + r * nc;
    for (std::size_t q = 0; q < nc; ++q) {
      const int c = colsCD[q].first, d = colsCD[q].second;
      out[q] = -(za[c] - za[d] - zb[c] + zb[d]);
    }
  }
}

void driveBlock(Mat& m, const Padded& Z, const Net& net, int nu,
                const std::vector<std::pair<int, int>>& rowsAB) {
  sized(m, static_cast<int>(rowsAB.size()), nu);
  for (std::size_t r = 0; r < rowsAB.size(); ++r) {
    const double* za = Z.row(rowsAB[r].first);
    const double* zb = Z.row(rowsAB[r].second);
    double* row = m.v.data() + r * nu;
    // Each entry sums its sources in list order, then its input-driven current sources.
    for (const Net::Src& s : net.srcs) {
      if (s.node == 0) continue;
      assert(s.in >= 0 && s.in < nu);
      row[s.in] += (za[s.node] - zb[s.node]) / s.r;
    }
    for (const Net::IS& s : net.iss) {
      assert(s.in >= 0 && s.in < nu);
      row[s.in] += s.g * (za[s.b] - za[s.a] - zb[s.b] + zb[s.a]);
    }
  }
}

bool finite(const Mat& m) {
  for (double x : m.v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

void compileHead(const Net& net, double fs, Sys& s, std::vector<std::pair<int, int>>& br, Mat& M,
                 std::vector<double>* acc) {
  const int n = net.nn;
  s.ok = false;
  s.nu = 0;
  s.lOff.clear();
  s.gl.resize(net.cpls.size());
  s.n = n;
  s.np = static_cast<int>(net.ports.size());
  s.ny = static_cast<int>(net.outs.size());
  s.nc = static_cast<int>(net.cs.size());
  s.T = 1.0 / fs;
  for (const Net::Src& x : net.srcs)
    if (x.in + 1 > s.nu) s.nu = x.in + 1;
  for (const Net::IS& x : net.iss)
    if (x.in + 1 > s.nu) s.nu = x.in + 1;

  br.clear();
  for (const Net::R2& c : net.cs) br.emplace_back(c.a, c.b);
  for (const Net::Cpl& g : net.cpls) {
    s.lOff.push_back(static_cast<int>(br.size()));
    for (const auto& w : g.w) br.push_back(w);
  }
  s.nx = static_cast<int>(br.size());

  sized(M, n, n);
  for (const Net::R2& r : net.rs) stampG(M, r.a, r.b, 1.0 / r.v);
  for (const Net::Src& x : net.srcs)
    if (x.node != 0) add(M, x.node, x.node, 1.0 / x.r);
  for (const Net::VC& x : net.vcs) {
    add(M, x.a, x.c, x.g);
    add(M, x.a, x.d, -x.g);
    add(M, x.b, x.c, -x.g);
    add(M, x.b, x.d, x.g);
  }
  s.gc.assign(net.cs.size(), 0.0);
  for (std::size_t k = 0; k < net.cs.size(); ++k) {
    const Net::R2& c = net.cs[k];
    s.gc[k] = (c.v + c.v) / s.T;
    stampG(M, c.a, c.b, s.gc[k]);
  }
  for (std::size_t gi = 0; gi < net.cpls.size(); ++gi) {
    const Net::Cpl& g = net.cpls[gi];
    const int m = g.L.rows;
    assert(g.L.cols == m && static_cast<int>(g.w.size()) == m);
    Mat& G = s.gl[gi];
    G = g.L;
    // A singular inductance matrix (perfect coupling) is refused: its conductances become NaN,
    // which makes the nodal inverse or the finiteness check of the blocks fail.
    if (!(acc != nullptr ? invert(G, *acc) : invert(G))) {
      G.rows = m;
      G.cols = m;
      G.v.assign(static_cast<std::size_t>(m) * m, std::numeric_limits<double>::quiet_NaN());
    }
    for (double& x : G.v) x *= (s.T * 0.5);
    for (int r = 0; r < m; ++r) {
      const int ar = g.w[r].first, brn = g.w[r].second;
      for (int c = 0; c < m; ++c) {
        const int ac = g.w[c].first, bc = g.w[c].second;
        const double x = G.v[static_cast<std::size_t>(r) * m + c];
        add(M, ar, ac, x);
        add(M, ar, bc, -x);
        add(M, brn, ac, -x);
        add(M, brn, bc, x);
      }
    }
  }
  // A node touched by no conductance (only ports, outputs, current sources) gets a 1 TOhm leak.
  for (int j = 0; j < n; ++j) {
    double& d = M.v[static_cast<std::size_t>(j) * n + j];
    if (d == 0.0) d = 1e-12;
  }
}

bool invert(Mat& m) {
  std::vector<double> acc;
  return invert(m, acc);
}

bool invert(Mat& m, std::vector<double>& acc) {
  const int k = m.rows;
  if (k < 1) {
    m.rows = k;
    m.cols = k;
    m.v.clear();
    return true;
  }
  assert(m.cols == k && m.v.size() == static_cast<std::size_t>(k) * k);
  const std::size_t K = static_cast<std::size_t>(k);
  // The buffer only grows, so one serves inverses of every size and a copy keeps its room.
  if (acc.size() < K * K) acc.resize(K * K);
  std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(K * K), 0.0);
  for (std::size_t i = 0; i < K; ++i) acc[i * K + i] = 1.0;
  double* a = m.v.data();
  double* e = acc.data();
  for (std::size_t j = 0; j < K; ++j) {
    std::size_t p = j;
    double best = std::fabs(a[j * K + j]);
    for (std::size_t r = j + 1; r < K; ++r) {
      const double x = std::fabs(a[r * K + j]);
      if (x > best) {
        best = x;
        p = r;
      }
    }
    // NaN and infinite pivots count as singular: they would only spread through the inverse.
    if (!(best >= 1e-300) || !std::isfinite(best)) return false;
    if (p != j) {
      for (std::size_t c = 0; c < K; ++c) {
        std::swap(a[j * K + c], a[p * K + c]);
        std::swap(e[j * K + c], e[p * K + c]);
      }
    }
    const double inv = 1.0 / a[j * K + j];
    for (std::size_t c = 0; c < K; ++c) {
      a[j * K + c] *= inv;
      e[j * K + c] *= inv;
    }
    for (std::size_t r = 0; r < K; ++r) {
      if (r == j) continue;
      const double f = a[r * K + j];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < K; ++c) {
        a[r * K + c] -= f * a[j * K + c];
        e[r * K + c] -= f * e[j * K + c];
      }
    }
  }
  std::copy(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(K * K), m.v.begin());
  m.rows = k;
  m.cols = k;
  return true;
}

void compileTail(const Net& net, Sys& s, const std::vector<std::pair<int, int>>& br, const Mat& Zm) {
  CompileWork w;
  compileTail(net, s, br, Zm, w);
}

void compileTail(const Net& net, Sys& s, const std::vector<std::pair<int, int>>& br, const Mat& Zm,
                 CompileWork& w) {
  assert(Zm.rows == net.nn && Zm.cols == net.nn);
  const Padded Z(Zm, w.padded);
  std::vector<std::pair<int, int>>& ports = w.ports;
  std::vector<std::pair<int, int>>& outs = w.outs;
  ports.clear();
  outs.clear();
  ports.reserve(net.ports.size());
  outs.reserve(net.outs.size());
  for (const Net::Port& p : net.ports) ports.emplace_back(p.a, p.b);
  for (const Net::Out& o : net.outs) outs.emplace_back(o.a, o.b);

  couplingBlock(s.xx, Z, br, br);
  driveBlock(s.xu, Z, net, s.nu, br);
  couplingBlock(s.xp, Z, br, ports);
  couplingBlock(s.px, Z, ports, br);
  driveBlock(s.pu, Z, net, s.nu, ports);
  couplingBlock(s.pp, Z, ports, ports);
  couplingBlock(s.yx, Z, outs, br);
  driveBlock(s.yu, Z, net, s.nu, outs);
  couplingBlock(s.yp, Z, outs, ports);
  s.finish();

  // A system with an infinite or NaN coefficient would only produce garbage: report it.
  bool good = finite(s.xx) && finite(s.xu) && finite(s.xp) && finite(s.px) && finite(s.pu) &&
              finite(s.pp) && finite(s.yx) && finite(s.yu) && finite(s.yp);
  for (double g : s.gc) good = good && std::isfinite(g);
  for (const Mat& g : s.gl) good = good && finite(g);
  s.ok = good;
}

Sys compile(const Net& net, double fs) {
  Sys s;
  std::vector<std::pair<int, int>> br;
  Mat M;
  compileHead(net, fs, s, br, M);
  Mat Z = M;
  if (invert(Z)) compileTail(net, s, br, Z);
  return s;
}

void compileInto(const Net& net, double fs, Sys& s, CompileWork& w) {
  compileHead(net, fs, s, w.br, w.M, &w.acc);
  w.Z = w.M;
  if (invert(w.Z, w.acc)) compileTail(net, s, w.br, w.Z, w);
}

}  // namespace dk
