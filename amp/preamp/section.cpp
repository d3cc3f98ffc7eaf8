// Section compiler of the preamp: one dense factorisation per compile, then a solve per input
// column, so that the per-sample work is a few small products and a Newton over the ports.
#include "amp/preamp/section.h"

#include <cmath>
#include <utility>

#include "amp/preamp/products.h"

namespace vkt {

const double UB[4] = {240, 252, 252, 260};
const int UNKN[5] = {1, 2, 2, 2, 5};
const int KNOWN[5] = {-1, 2, 2, 2, 5};
// clang-format off
const int UNK[5][5] = {
  {0, 0, 0, 0, 0},
  {0, 1, 0, 0, 0},
  {0, 1, 0, 0, 0},
  {0, 1, 0, 0, 0},
  {0, 1, 2, 3, 4},
};
// clang-format on

namespace {

// Smallest pivot treated as a node that has a DC path at all.
constexpr double HELD_PIVOT = 1e-300;

}  // namespace

Sec compileSec(const Net& net, double fs, bool dc) {
  Sec s;
  SecWork w;
  compileInto(s, net, fs, dc, w);
  return s;
}

void compileInto(Sec& s, const Net& net, double fs, bool dc, SecWork& w) {
  const int nn = net.nodeCount;
  const int ns = int(net.sources.size());
  const int N = nn + ns;
  std::vector<double>& A = w.A;
  A.assign(size_t(N) * N, 0.0);
  auto at = [&](int r, int c) -> double& { return A[size_t(r) * N + c]; };
  auto stamp = [&](int a, int b, double g) {
    if (a >= 0) at(a, a) += g;
    if (b >= 0) at(b, b) += g;
    if (a >= 0 && b >= 0) {
      at(a, b) -= g;
      at(b, a) -= g;
    }
  };
  for (const auto& e : net.conductances) stamp(int(e[0]), int(e[1]), e[2]);
  std::vector<SecWork::Stamp>& caps = w.caps;
  caps.clear();
  if (!dc) {
    for (const auto& e : net.capacitors) {
      caps.push_back({int(e[0]), int(e[1]), 2 * e[2] * fs});
      stamp(caps.back().a, caps.back().b, caps.back().g);
    }
  }
  for (int k = 0; k < ns; ++k) {
    at(net.sources[k], nn + k) = 1;
    at(nn + k, net.sources[k]) = 1;
  }

  // Gaussian elimination with partial pivoting; the first maximum wins.
  std::vector<int>& swapRow = w.swapRow;
  swapRow.assign(N, 0);
  std::vector<char>& held = w.held;
  held.assign(N, 0);
  int nHeld = 0;
  for (int k = 0; k < N; ++k) {
    int piv = k;
    double best = std::fabs(at(k, k));
    for (int r = k + 1; r < N; ++r) {
      const double m = std::fabs(at(r, k));
      if (m > best) {
        best = m;
        piv = r;
      }
    }
    // With the capacitors open a node may have no DC path at all (the tone network's island);
    // its pivot is zero or a rounding residue. Below 1e-300 the node is held at 0 V: its
    // column takes no part in the elimination and its equation is replaced by x = 0.
    if (dc && best < HELD_PIVOT) {
      // The equation that drops out is the island's redundant one: the remaining row that is
      // smallest everywhere, which need not be the row standing at position k.
      int drop = k;
      double dropMax = -1;
      for (int r = k; r < N; ++r) {
        double m = 0;
        for (int c = k; c < N; ++c) m = std::fmax(m, std::fabs(at(r, c)));
        if (dropMax < 0 || m < dropMax) {
          dropMax = m;
          drop = r;
        }
      }
      swapRow[k] = drop;
      if (drop != k)
        for (int c = 0; c < N; ++c) std::swap(at(k, c), at(drop, c));
      held[k] = 1;
      ++nHeld;
      for (int r = k + 1; r < N; ++r) at(r, k) = 0;
      for (int c = k + 1; c < N; ++c) at(k, c) = 0;
      at(k, k) = 1;
      continue;
    }
    swapRow[k] = piv;
    if (piv != k)
      for (int c = 0; c < N; ++c) std::swap(at(k, c), at(piv, c));
    const double d = at(k, k);
    for (int r = k + 1; r < N; ++r) {
      const double m = at(r, k) / d;
      at(r, k) = m;
      if (m == 0) continue;
      for (int c = k + 1; c < N; ++c) at(r, c) -= m * at(k, c);
    }
  }

  s.nStates = int(caps.size());
  s.nSources = ns;
  s.nPorts = int(net.ports.size());
  s.nProbes = int(net.probes.size());
  s.nCols = s.nStates + s.nSources + s.nPorts;
  s.nHeld = nHeld;
  s.capV.assign(size_t(s.nStates) * s.nCols, 0.0);
  s.probeV.assign(size_t(s.nProbes) * s.nCols, 0.0);

  std::vector<double>& x = w.x;
  x.assign(N, 0.0);
  s.dcResp.clear();
  for (int col = 0; col < s.nCols; ++col) {
    std::fill(x.begin(), x.end(), 0.0);
    if (col < s.nStates) {
      // History current of the companion: into node a, out of node b.
      if (caps[col].a >= 0) x[caps[col].a] += 1;
      if (caps[col].b >= 0) x[caps[col].b] -= 1;
    } else if (col < s.nStates + ns) {
      x[nn + col - s.nStates] = 1;
    } else {
      // A port current flows from a through the device to b: drawn from a, delivered to b.
      const auto& pt = net.ports[col - s.nStates - ns];
      if (pt.first >= 0) x[pt.first] -= 1;
      if (pt.second >= 0) x[pt.second] += 1;
    }
    for (int k = 0; k < N; ++k)
      if (swapRow[k] != k) std::swap(x[k], x[swapRow[k]]);
    for (int k = 0; k < N; ++k) {
      if (held[k]) {
        x[k] = 0;
        continue;
      }
      const double xk = x[k];
      for (int r = k + 1; r < N; ++r) x[r] -= at(r, k) * xk;
    }
    for (int k = N - 1; k >= 0; --k) {
      double sum = x[k];
      for (int c = k + 1; c < N; ++c) sum -= at(k, c) * x[c];
      x[k] = sum / at(k, k);
    }
    for (int st = 0; st < s.nStates; ++st) {
      const double va = caps[st].a >= 0 ? x[caps[st].a] : 0.0;
      const double vb = caps[st].b >= 0 ? x[caps[st].b] : 0.0;
      s.capV[size_t(st) * s.nCols + col] = va - vb;
    }
    for (int p = 0; p < s.nProbes; ++p) {
      const int n = net.probes[p];
      s.probeV[size_t(p) * s.nCols + col] = n >= 0 ? x[n] : 0.0;
    }
    if (dc) s.dcResp.push_back(x);
  }
  s.twoG.resize(s.nStates);
  for (int st = 0; st < s.nStates; ++st) s.twoG[st] = 2 * caps[st].g;
  s.capNodes.clear();
  for (const auto& e : net.capacitors) s.capNodes.push_back({e[0], e[1]});
}

void prepUnknowns(Sec& s, int k) {
  s.nUnknown = UNKN[k];
  s.probeUnk.assign(size_t(s.nProbes) * s.nUnknown, 0.0);
  for (int p = 0; p < s.nProbes; ++p)
    for (int j = 0; j < s.nUnknown; ++j)
      s.probeUnk[size_t(p) * s.nUnknown + j] =
          s.probeV[size_t(p) * s.nCols + s.nStates + s.nSources + UNK[k][j]];
}

void prepSec(Sec& s, int k) {
  prepUnknowns(s, k);
  s.knownPort = KNOWN[k];
  s.vBase.assign(s.nProbes, 0.0);
  s.v.assign(s.nProbes, 0.0);
  s.J.assign(size_t(s.nUnknown) * s.nUnknown, 0.0);
  s.F.assign(s.nUnknown, 0.0);
  s.i.assign(s.nUnknown, 0.0);
  s.portI.assign(s.nPorts, 0.0);
  s.index = k;
  // Emptied for the prediction restart, but with room so the first audio sample allocates nothing.
  s.iPrev.clear();
  s.iPrev.reserve(s.nUnknown);
  refreshCols(s);
}

void refreshCols(Sec& s) {
  transposeInto(s.probeV, s.nProbes, s.nCols, s.probeVT);
  transposeInto(s.capV, s.nStates, s.nCols, s.capVT);
  transposeInto(s.probeUnk, s.nProbes, s.nUnknown, s.probeUnkT);
}

}  // namespace vkt
