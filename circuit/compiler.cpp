// Compiler with a cached nodal inverse: resistor-only changes are folded into the inverse by
// Sherman-Morrison updates, anything else falls back to a full inversion.
#include "circuit/compiler.h"

#include <cmath>
#include <utility>
#include <vector>

#include "circuit/compile.h"

namespace dk {

// Only resistor values may differ. Node count, every list's size and every terminal must match,
// and so must capacitances, source resistances and inputs, controlled-source gains and inductance
// matrices. The values are compared with !(x == y), so a NaN in any of them counts as a change and
// forces a full inversion.
bool Compiler::sameTopo(const Net& a, const Net& b) {
  if (a.nn != b.nn) return false;
  if (a.rs.size() != b.rs.size() || a.cs.size() != b.cs.size() || a.srcs.size() != b.srcs.size() ||
      a.ports.size() != b.ports.size() || a.outs.size() != b.outs.size() ||
      a.vcs.size() != b.vcs.size() || a.iss.size() != b.iss.size() || a.cpls.size() != b.cpls.size())
    return false;
  for (std::size_t k = 0; k < a.rs.size(); ++k)
    if (a.rs[k].a != b.rs[k].a || a.rs[k].b != b.rs[k].b) return false;
  for (std::size_t k = 0; k < a.cs.size(); ++k)
    if (a.cs[k].a != b.cs[k].a || a.cs[k].b != b.cs[k].b || !(a.cs[k].v == b.cs[k].v)) return false;
  for (std::size_t k = 0; k < a.srcs.size(); ++k)
    if (a.srcs[k].node != b.srcs[k].node || !(a.srcs[k].r == b.srcs[k].r) || a.srcs[k].in != b.srcs[k].in)
      return false;
  for (std::size_t k = 0; k < a.ports.size(); ++k)
    if (a.ports[k].a != b.ports[k].a || a.ports[k].b != b.ports[k].b) return false;
  for (std::size_t k = 0; k < a.outs.size(); ++k)
    if (a.outs[k].a != b.outs[k].a || a.outs[k].b != b.outs[k].b) return false;
  for (std::size_t k = 0; k < a.vcs.size(); ++k) {
    const Net::VC &x = a.vcs[k], &y = b.vcs[k];
    if (x.a != y.a || x.b != y.b || x.c != y.c || x.d != y.d || !(x.g == y.g)) return false;
  }
  for (std::size_t k = 0; k < a.iss.size(); ++k) {
    const Net::IS &x = a.iss[k], &y = b.iss[k];
    if (x.a != y.a || x.b != y.b || x.in != y.in || !(x.g == y.g)) return false;
  }
  for (std::size_t k = 0; k < a.cpls.size(); ++k) {
    const Net::Cpl &x = a.cpls[k], &y = b.cpls[k];
    // The windings are compared as whole vectors of node pairs, and the inductance matrices entry
    // by entry after their sizes agree.
    if (x.w != y.w || x.L.v.size() != y.L.v.size()) return false;
    for (std::size_t i = 0; i < x.L.v.size(); ++i)
      if (!(x.L.v[i] == y.L.v[i])) return false;
  }
  return true;
}

namespace {

// Folds the resistor changes between the cached and the new netlist into Z. False when the
// incremental path must be abandoned (Z and the cache may then be partly updated).
bool rankOneUpdates(Net& cached, const Net& next, Mat& Z, int maxChg, Compiler& c) {
  std::vector<int>& changed = c.changed;
  // Sized to the resistor count so that it can hold any number of changes; only the first count
  // entries are meaningful afterwards.
  changed.resize(next.rs.size());
  int count = 0;
  for (std::size_t k = 0; k < next.rs.size(); ++k)
    if (!(next.rs[k].v == cached.rs[k].v)) changed[static_cast<std::size_t>(count++)] = static_cast<int>(k);
  // When more resistors changed than maxChg allows, the update stops before touching Z, and the
  // caller inverts afresh.
  if (count > maxChg) return false;
  // With no changed value, Z is already the inverse of the new nodal matrix.
  if (count == 0) return true;

  const int n = Z.rows;
  std::vector<double>& u = c.u;
  std::vector<double>& w = c.w;
  u.assign(static_cast<std::size_t>(n), 0.0);
  w.assign(static_cast<std::size_t>(n), 0.0);
  double* z = Z.v.data();
  for (int ci = 0; ci < count; ++ci) {
    const int k = changed[static_cast<std::size_t>(ci)];
    const int a = next.rs[k].a;
    const int b = next.rs[k].b;
    const double R0 = cached.rs[k].v;
    const double R1 = next.rs[k].v;
    // Small resistances make the update ill-conditioned; NaN must never reach Z.
    if (std::isnan(R0) || std::isnan(R1) || R0 < 10.0 || R1 < 10.0) return false;
    // This is the change in conductance. For example, 100 to 200 ohms gives G = 0.005 - 0.01 =
    // -0.005.
    const double G = 1.0 / R1 - 1.0 / R0;
    for (int j = 0; j < n; ++j) {
      const double* row = z + static_cast<std::size_t>(j) * n;
      // Node k sits at row and column k - 1, and ground (0) adds nothing. u is column a minus
      // column b of Z, and w is row a minus row b.
      u[j] = (a ? row[a - 1] : 0.0) - (b ? row[b - 1] : 0.0);
      const double za = a ? z[static_cast<std::size_t>(a - 1) * n + j] : 0.0;
      const double zb = b ? z[static_cast<std::size_t>(b - 1) * n + j] : 0.0;
      w[j] = za - zb;
    }
    const double I = (a ? u[a - 1] : 0.0) - (b ? u[b - 1] : 0.0);
    const double den = 1.0 + G * I;
    // The negated test also rejects a NaN denominator.
    if (!(std::fabs(den) > 1e-9)) return false;
    for (int j = 0; j < n; ++j) {
      const double f = u[j] * G / den;
      if (f == 0.0) continue;
      double* __restrict row = z + static_cast<std::size_t>(j) * n;
      const double* __restrict wv = w.data();
      // Unrolled by hand: every entry is still its own f * w subtraction.
      int c = 0;
      for (; c + 4 <= n; c += 4) {
        const double r0 = row[c] - f * wv[c];
        const double r1 = row[c + 1] - f * wv[c + 1];
        const double r2 = row[c + 2] - f * wv[c + 2];
        const double r3 = row[c + 3] - f * wv[c + 3];
        row[c] = r0;
        row[c + 1] = r1;
        row[c + 2] = r2;
        row[c + 3] = r3;
      }
      for (; c < n; ++c) row[c] -= f * wv[c];
    }
    // The cached value is advanced per resistor, so a later failure leaves net partly updated; the
    // full inversion that follows overwrites it.
    cached.rs[k].v = R1;
  }
  return true;
}

}  // namespace

Sys Compiler::compile(const Net& next, double rate) {
  Sys s;
  compileInto(next, rate, s);
  return s;
}

void Compiler::compileInto(const Net& next, double rate, Sys& s) {
  std::vector<std::pair<int, int>>& br = work.br;
  Mat& M = work.M;
  // This runs on every compile because it fills s and br for compileTail. M is only needed when
  // the inverse must be rebuilt.
  compileHead(next, rate, s, br, M, &work.acc);

  // The cheap checks come first because rankOneUpdates writes into Z and net. After maxUpd
  // incremental compiles in a row, a full inversion follows and resets updates.
  if (valid && rate == fs && updates < maxUpd && sameTopo(net, next) &&
      rankOneUpdates(net, next, Z, maxChg, *this)) {
    ++updates;
    compileTail(next, s, br, Z, work);
    return;
  }

  // A full inversion starts from the fresh nodal matrix and then becomes the new cache.
  Z = M;
  if (invert(Z, work.acc)) {
    net = next;
    valid = true;
    updates = 0;
    fs = rate;
    compileTail(next, s, br, Z, work);
  } else {
    // The cache is marked unusable, so the next compile inverts again; s keeps the ok false that
    // compileHead wrote.
    valid = false;
  }
}

}  // namespace dk
