// Small-signal AC response: complex nodal matrix of the netlist with capacitors as jwC, coupled
// windings as (jwL)^-1 and device blocks as controlled sources, solved by Gaussian elimination.
#include "circuit/ac.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace dk {

namespace {

using cd = std::complex<double>;

// Dense complex matrix over the non-ground nodes; node 0 is ground and takes no stamp.
struct CMat {
  // n counts the non-ground nodes; node a maps to row and column a - 1 of the row-major v.
  int n;
  std::vector<cd> v;
  void add(int a, int j, cd x) {
    // Dropping ground entries means pair(a, 0, x) leaves only x on a's diagonal.
    if (a == 0 || j == 0) return;
    v[static_cast<std::size_t>(a - 1) * n + (j - 1)] += x;
  }
  // Two-terminal admittance x between a and b.
  void pair(int a, int b, cd x) {
    // For example, 1 kOhm between nodes 1 and 2 adds 1e-3 at (1,1) and (2,2) and -1e-3 at (1,2)
    // and (2,1).
    add(a, a, x);
    add(b, b, x);
    add(a, b, -x);
    add(b, a, -x);
  }
  // Controlled-source pattern: current x (V(c) - V(d)) flowing from a to b.
  void quad(int a, int b, int c, int d, cd x) {
    add(a, c, x);
    add(a, d, -x);
    add(b, c, -x);
    add(b, d, x);
  }
};

// Used only inside asserts, hence the attribute for builds where assert expands to nothing.
[[maybe_unused]] bool validNode(int a, int nn) { return a >= 0 && a <= nn; }

// Gauss-Jordan inverse of the m x m row-major A (destroyed); first maximum modulus pivots.
std::vector<cd> invertComplex(std::vector<cd> A, int m) {
  // inv starts as the identity and receives every row operation applied to A, so it holds the
  // inverse of A once A reaches the identity.
  std::vector<cd> inv(static_cast<std::size_t>(m) * m, cd(0, 0));
  for (int i = 0; i < m; ++i) inv[static_cast<std::size_t>(i) * m + i] = cd(1, 0);
  for (int k = 0; k < m; ++k) {
    int p = k;
    // The strict > keeps the earlier row on ties.
    double best = std::abs(A[static_cast<std::size_t>(k) * m + k]);
    for (int r = k + 1; r < m; ++r) {
      const double mag = std::abs(A[static_cast<std::size_t>(r) * m + k]);
      if (mag > best) {
        best = mag;
        p = r;
      }
    }
    if (p != k) {
      for (int c = 0; c < m; ++c) {
        std::swap(A[static_cast<std::size_t>(k) * m + c], A[static_cast<std::size_t>(p) * m + c]);
        std::swap(inv[static_cast<std::size_t>(k) * m + c], inv[static_cast<std::size_t>(p) * m + c]);
      }
    }
    // No zero test is made here: a zero pivot yields inf or NaN in the result.
    const cd q = cd(1, 0) / A[static_cast<std::size_t>(k) * m + k];
    for (int c = 0; c < m; ++c) {
      A[static_cast<std::size_t>(k) * m + c] *= q;
      inv[static_cast<std::size_t>(k) * m + c] *= q;
    }
    // Every other row is cleared, both above and below, so no back substitution is needed.
    for (int r = 0; r < m; ++r) {
      if (r == k) continue;
      const cd f = A[static_cast<std::size_t>(r) * m + k];
      for (int c = 0; c < m; ++c) {
        A[static_cast<std::size_t>(r) * m + c] -= f * A[static_cast<std::size_t>(k) * m + c];
        inv[static_cast<std::size_t>(r) * m + c] -= f * inv[static_cast<std::size_t>(k) * m + c];
      }
    }
  }
  return inv;
}

}  // namespace

std::complex<double> acResponse(const Net& net, const std::vector<std::vector<double>>& devBlocks,
                                const std::vector<std::pair<int, int>>& devRanges, double f, int in,
                                int nodeP, int nodeN) {
  const int n = net.nn;
  assert(validNode(nodeP, n) && validNode(nodeN, n));
  assert(devBlocks.size() == devRanges.size());
  // A net without nodes has no voltages and answers 0.
  if (n <= 0) return cd(0, 0);
  // Angular frequency: f = 1000 gives w of about 6283 rad/s.
  const double w = 6.283185307179586 * f;

  CMat Y{n, std::vector<cd>(static_cast<std::size_t>(n) * n, cd(0, 0))};
  std::vector<cd> b(n, cd(0, 0));

  for (const Net::R2& r : net.rs) {
    assert(validNode(r.a, n) && validNode(r.b, n));
    Y.pair(r.a, r.b, cd(1 / r.v, 0));
  }
  for (const Net::R2& c : net.cs) {
    assert(validNode(c.a, n) && validNode(c.b, n));
    // For example, a capacitance of 10 uF at 1 kHz stamps j * 0.0628 S.
    Y.pair(c.a, c.b, cd(0, w * c.v));
  }
  for (const Net::Src& s : net.srcs) {
    assert(validNode(s.node, n));
    if (s.node == 0) continue;
    // Every source loads its node through r. Undriven sources sit at 0 V AC and act as plain
    // resistors to ground.
    Y.add(s.node, s.node, cd(1 / s.r, 0));
    // The driven source is 1 V behind r, entered as its Norton current.
    if (s.in == in) b[s.node - 1] += cd(1 / s.r, 0);
  }
  for (const Net::VC& v : net.vcs) {
    assert(validNode(v.a, n) && validNode(v.b, n) && validNode(v.c, n) && validNode(v.d, n));
    Y.quad(v.a, v.b, v.c, v.d, cd(v.g, 0));
  }
  for (const Net::Cpl& g : net.cpls) {
    const int m = g.L.rows;
    if (m <= 0) continue;
    assert(g.L.cols == m && g.L.v.size() >= static_cast<std::size_t>(m) * m);
    assert(g.w.size() >= static_cast<std::size_t>(m));
    std::vector<cd> A(static_cast<std::size_t>(m) * m);
    for (std::size_t i = 0; i < A.size(); ++i) A[i] = cd(0, w * g.L.v[i]);
    // G is the admittance matrix (jwL)^-1 of the coupled windings, and G[r][c] turns the voltage
    // of winding c into current in winding r.
    const std::vector<cd> G = invertComplex(std::move(A), m);
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) {
        const auto& wr = g.w[r];
        const auto& wc = g.w[c];
        assert(validNode(wr.first, n) && validNode(wr.second, n));
        Y.quad(wr.first, wr.second, wc.first, wc.second, G[static_cast<std::size_t>(r) * m + c]);
      }
    }
  }
  for (std::size_t l = 0; l < devRanges.size(); ++l) {
    const int first = devRanges[l].first;
    const int m = devRanges[l].second;
    if (m <= 0) continue;
    assert(first >= 0 && static_cast<std::size_t>(first) + m <= net.ports.size());
    assert(devBlocks[l].size() >= static_cast<std::size_t>(m) * m);
    for (int s = 0; s < m; ++s) {
      const Net::Port& ps = net.ports[first + s];
      assert(validNode(ps.a, n) && validNode(ps.b, n));
      for (int u = 0; u < m; ++u) {
        // Entry (s, u) is di_s/dv_u, stamped as a current in port s controlled by port u's
        // voltage; zero entries add nothing and are skipped.
        const double R = devBlocks[l][static_cast<std::size_t>(s) * m + u];
        if (R == 0) continue;
        const Net::Port& pu = net.ports[first + u];
        Y.quad(ps.a, ps.b, pu.a, pu.b, cd(R, 0));
      }
    }
  }

  // A node touched only by open ports would leave the matrix structurally singular.
  for (int i = 0; i < n; ++i) {
    cd& d = Y.v[static_cast<std::size_t>(i) * n + i];
    // A conductance of 1e-12 S, that is 1 TOhm to ground.
    if (d == cd(0, 0)) d = cd(1e-12, 0);
  }

  std::vector<cd>& M = Y.v;
  auto at = [&M, n](int r, int c) -> cd& { return M[static_cast<std::size_t>(r) * n + c]; };
  // Forward elimination is done in place with partial pivoting, and b is swapped along with its
  // rows. Columns left of k are already zero below the diagonal, so updates start at column k.
  for (int k = 0; k < n; ++k) {
    int p = k;
    double best = std::abs(at(k, k));
    for (int r = k + 1; r < n; ++r) {
      const double mag = std::abs(at(r, k));
      if (mag > best) {
        best = mag;
        p = r;
      }
    }
    if (p != k) {
      for (int c = 0; c < n; ++c) std::swap(at(k, c), at(p, c));
      std::swap(b[k], b[p]);
    }
    const cd q = cd(1, 0) / at(k, k);
    for (int r = k + 1; r < n; ++r) {
      const cd t = at(r, k) * q;
      // A zero multiplier leaves the row unchanged, which saves the inner loop on sparse rows.
      if (t == cd(0, 0)) continue;
      for (int c = k; c < n; ++c) at(r, c) -= t * at(k, c);
      b[r] -= t * b[k];
    }
  }
  std::vector<cd> V(n);
  // Back substitution solves the upper triangle from the last row up.
  for (int k = n - 1; k >= 0; --k) {
    cd s = b[k];
    for (int c = k + 1; c < n; ++c) s -= at(k, c) * V[c];
    V[k] = s / at(k, k);
  }
  // Ground reads 0 V, so nodeN = 0 gives the single-ended voltage at nodeP.
  const cd vp = nodeP == 0 ? cd(0, 0) : V[nodeP - 1];
  const cd vn = nodeN == 0 ? cd(0, 0) : V[nodeN - 1];
  return vp - vn;
}

}  // namespace dk
