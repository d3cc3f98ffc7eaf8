// Checks of the valve laws: analytic Jacobians against central differences across every law's
// switch points, the tables against the closed forms, and the laws' limiting cases.
#include "circuit/valve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The stock preamp triode, with G * C^-gamma precomputed.
const b15::TriodeD TRIODE{0.002019059, 2.02928, 100, 1.26, 0.0008277479640861842};

// A beam power valve of the output stage.
const b15::PentodeD PENTODE{12.5,   1.363, 217.7, 50.5, 1282.7, 1950.2, 0.00034831999999999994,
                            0.105,  6.09,  0.022, 0.033, 64.0,   2.91,   4.23,
                            1.1853654250061119, 1.2192711945050816, 0, 0.882};

double softplusRef(double x) { return x > 700 ? x : std::log1p(std::exp(x)); }

// Largest analytic/difference mismatch of a law with n inputs and n outputs, relative to the
// size of the analytic entry, with a floor for entries that vanish.
// The floor covers the rounding noise of the difference quotient, about eps |i| / h.
template <class F>
void expectJacobian(F law, int n, const double* v, const double* Jan, double floor, const char* what) {
  const double h = 1e-6;
  std::vector<double> i0(n);
  law(v, i0.data());
  double big = 0;
  for (double x : i0) big = std::fmax(big, std::fabs(x));
  floor += 1e-9 * big;
  for (int c = 0; c < n; ++c) {
    std::vector<double> vp(v, v + n), vm(v, v + n), ip(n), im(n);
    vp[c] += h;
    vm[c] -= h;
    law(vp.data(), ip.data());
    law(vm.data(), im.data());
    for (int r = 0; r < n; ++r) {
      const double fd = (ip[r] - im[r]) / (2 * h);
      const double an = Jan[r * n + c];
      EXPECT_NEAR(fd, an, 1e-6 * std::fabs(an) + floor)
          << what << " d" << r << "/d" << c << " at v[" << c << "] = " << v[c];
    }
  }
}

TEST(ValveLaw, DempwolfJacobianMatchesDifferencesAcrossSwitchPoints) {
  // Drive values a = C (Vak/mu + Vgk) on both sides of the cut-off and of the table's top end;
  // plate voltages on both sides of Vak = 0.
  const double as[] = {-45, -40.01, -39.99, -20, -3, 0, 2.5, 17.3, 34.99, 35.01, 60};
  const double vaks[] = {-2, -0.01, 0.01, 0.7, 5, 120, 300};
  b15::TriodeD closed = TRIODE;
  closed.gamma = 1.3;
  const b15::TriodeD* recs[] = {&TRIODE, &closed};
  for (const b15::TriodeD* t : recs) {
    for (double a : as) {
      for (double vak : vaks) {
        const double v[2] = {a / t->C - vak / t->mu, vak};
        double out[3];
        b15::dempwolf(*t, v[0], v[1], out);
        const double J[4] = {0, 0, out[1], out[2]};
        auto law = [t](const double* x, double* i) {
          double o[3];
          b15::dempwolf(*t, x[0], x[1], o);
          i[0] = 0;
          i[1] = o[0];
        };
        expectJacobian(law, 2, v, J, 1e-12, t->gamma == 1.26 ? "table triode" : "closed triode");
      }
    }
  }
}

TEST(ValveLaw, GridJacobianMatchesDifferencesAcrossSwitchPoints) {
  const double as[] = {-31, -29.99, -10, 0, 1, 34.99, 35.01, 80};
  for (double a : as) {
    const double v[1] = {a / 9.901};
    double ig, dig;
    b15::gridD(v[0], ig, dig);
    auto law = [](const double* x, double* i) {
      double d;
      b15::gridD(x[0], i[0], d);
    };
    expectJacobian(law, 1, v, &dig, 1e-12, "grid");
  }
}

TEST(ValveLaw, PentodeJacobianMatchesDifferencesAcrossSwitchPoints) {
  b15::PentodeD expKnee = PENTODE;
  expKnee.expKnee = 1;
  b15::PentodeD noTanh = PENTODE;
  noTanh.lam = 0;
  const b15::PentodeD* recs[] = {&PENTODE, &expKnee, &noTanh};
  // Screen voltages on both sides of the 1 V hold, plate voltages on both sides of 0, and grid
  // voltages that put the screen drive w on both sides of -40 and of the softplus switch at 35.
  const double vg2s[] = {0.3, 0.99, 1.01, 60, 250};
  const double vas[] = {-5, -0.01, 0.01, 3, 80, 400};
  const double ws[] = {-41, -39.99, -12, -1, 0.4, 6, 34.99, 35.01, 50};
  for (const b15::PentodeD* p : recs) {
    for (double vg2 : vg2s) {
      for (double va : vas) {
        for (double w : ws) {
          const double vs = vg2 > 1 ? vg2 : 1.0;
          const double u = std::sqrt(vs * vs + p->kvb);
          const double v[3] = {(w / p->kp - 1 / p->mu) * u, vg2, va};
          double i[3], J[9];
          b15::pentodeD(*p, v, i, J);
          for (double x : i) ASSERT_TRUE(std::isfinite(x));
          auto law = [p](const double* x, double* o) {
            double Jx[9];
            b15::pentodeD(*p, x, o, Jx);
          };
          expectJacobian(law, 3, v, J, 1e-12, "pentode");
        }
      }
    }
  }
}

TEST(ValveLaw, TablesFollowTheirClosedFormsOverTheirRanges) {
  struct Case {
    const b15::Tab1* tab;
    double ex;
    double lo;
    double hi;
  } cases[] = {{&b15::tabGrid(), 1.314, -30, 35}};
  for (const Case& c : cases) {
    for (double x = c.lo; x <= c.hi; x += 0.01234) {
      double y, dy;
      c.tab->eval(x, y, dy);
      const double s = softplusRef(x);
      const double yRef = std::pow(s, c.ex);
      const double dyRef = c.ex * std::pow(s, c.ex - 1) / (1 + std::exp(-x));
      EXPECT_NEAR(y, yRef, 1e-8 * yRef) << x;
      EXPECT_NEAR(dy, dyRef, 1e-6 * dyRef) << x;
    }
  }
  // The triode table, seen through the law: table path against G (sp(a)/C)^1.26 (1 - e^-Vak).
  for (double a = -40; a <= 35; a += 0.01234) {
    const double vak = 150;
    const double vgk = a / TRIODE.C - vak / TRIODE.mu;
    const double aIn = TRIODE.C * (vak / TRIODE.mu + vgk);
    double out[3];
    b15::dempwolf(TRIODE, vgk, vak, out);
    const double ref = TRIODE.G * std::pow(softplusRef(aIn) / TRIODE.C, 1.26) * (1 - std::exp(-vak));
    EXPECT_NEAR(out[0], ref, 1e-8 * ref) << a;
  }
  // Grid current against 6.177e-4 (sp(9.901 Vgk) / 9.901)^1.314 on both paths.
  for (double vgk = -30 / 9.901; vgk <= 8; vgk += 0.00789) {
    double ig, dig;
    b15::gridD(vgk, ig, dig);
    const double ref = 6.177e-4 * std::pow(softplusRef(9.901 * vgk) / 9.901, 1.314);
    EXPECT_NEAR(ig, ref, 1e-8 * ref) << vgk;
  }
}

TEST(ValveLaw, TriodeTakesTheTableOnlyForGammaExactly126AndDriveUpTo35) {
  // The table path multiplies by GCg and the closed form ignores it, so a doubled GCg shows
  // which path ran.
  struct Case {
    double gamma;
    double a;
    bool table;
  } cases[] = {{1.26, -39.5, true},  {1.26, 0.5, true},   {1.26, 34.999, true},
               {1.26, 35.01, false}, {1.2600000000000002, 0.5, false},
               {1.2600000000000002, -20, false}, {1.25, 0.5, false}};
  for (const Case& c : cases) {
    b15::TriodeD t = TRIODE;
    t.gamma = c.gamma;
    t.GCg = t.G * std::pow(t.C, -t.gamma);
    b15::TriodeD twice = t;
    twice.GCg = 2 * t.GCg;
    const double vak = 200;
    const double vgk = c.a / t.C - vak / t.mu;
    double o1[3], o2[3];
    b15::dempwolf(t, vgk, vak, o1);
    b15::dempwolf(twice, vgk, vak, o2);
    if (c.table) {
      EXPECT_DOUBLE_EQ(o2[0], 2 * o1[0]) << c.gamma << " " << c.a;
      EXPECT_DOUBLE_EQ(o2[1], 2 * o1[1]) << c.gamma << " " << c.a;
    } else {
      EXPECT_EQ(o2[0], o1[0]) << c.gamma << " " << c.a;
      EXPECT_EQ(o2[1], o1[1]) << c.gamma << " " << c.a;
    }
  }
  // Either side of the switch, both paths agree to interpolation accuracy.
  b15::TriodeD closed = TRIODE;
  closed.gamma = 1.2600000000000002;
  for (double a : {-30.0, -2.0, 3.3, 34.9}) {
    const double vgk = a / TRIODE.C - 1;
    double ot[3], oc[3];
    b15::dempwolf(TRIODE, vgk, 100, ot);
    b15::dempwolf(closed, vgk, 100, oc);
    EXPECT_NEAR(ot[0], oc[0], 1e-8 * oc[0]) << a;
    for (int k = 1; k < 3; ++k) EXPECT_NEAR(ot[k], oc[k], 1e-6 * std::fabs(oc[k])) << a << " " << k;
  }
}

TEST(ValveLaw, TriodeIsZeroWithoutPlateVoltageOrBeyondCutoff) {
  struct Case {
    double vgk;
    double vak;
  } cases[] = {{0, 0}, {1, -0.5}, {5, -300}, {-40.001 / TRIODE.C - 1, 100}, {-100, 250}};
  for (const Case& c : cases) {
    double out[3] = {7, 7, 7};
    b15::dempwolf(TRIODE, c.vgk, c.vak, out);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], 0.0) << c.vgk << " " << c.vak;
  }
  // Just inside the cut-off the current is positive.
  double out[3];
  b15::dempwolf(TRIODE, -39.99 / TRIODE.C - 1, 100, out);
  EXPECT_GT(out[0], 0.0);
}

TEST(ValveLaw, GridCurrentVanishesBelowCutoffAndIsContinuousAt35) {
  double ig = 1, dig = 1;
  b15::gridD(-30.0001 / 9.901, ig, dig);
  EXPECT_EQ(ig, 0.0);
  EXPECT_EQ(dig, 0.0);
  b15::gridD(-5, ig, dig);
  EXPECT_EQ(ig, 0.0);
  b15::gridD(-29.999 / 9.901, ig, dig);
  EXPECT_GT(ig, 0.0);

  const double at = 35 / 9.901;
  double igL, digL, igR, digR;
  b15::gridD(std::nextafter(at, 0.0), igL, digL);
  b15::gridD(std::nextafter(at, 10.0), igR, digR);
  EXPECT_NEAR(igL, igR, 1e-9 * igR);
  EXPECT_NEAR(digL, digR, 1e-7 * digR);
}

// A two-interval table: zero on [0, 1], (x - 1)^3 on [1, 2], so each end cubic is known.
b15::Tab1 twoPieces() { return b15::Tab1{0, 1, 3, {0, 0, 1}, {0, 0, 3}}; }

TEST(ValveLaw, TableExtrapolatesItsEndCubicsAndPassesNaN) {
  const b15::Tab1 t = twoPieces();
  struct Case {
    double x;
    double y;
    double dy;
  } cases[] = {
      {2, 1, 3},          {2.5, 0.125 * 27, 3 * 2.25}, {1.5, 0.125, 0.75},
      {7, 216, 108},      {1e10, std::pow(1e10 - 1, 3), 3 * std::pow(1e10 - 1, 2)},
      {1e19, 1e57, 3e38}, {-0.5, 0, 0},                {-1e10, 0, 0},
      {-1e19, 0, 0},      {0.25, 0, 0},                {-3, 0, 0},
      {-1e5, 0, 0},
  };
  for (const Case& c : cases) {
    double y, dy;
    t.eval(c.x, y, dy);
    EXPECT_NEAR(y, c.y, 1e-12 * std::fabs(c.y)) << c.x;
    EXPECT_NEAR(dy, c.dy, 1e-12 * std::fabs(c.dy)) << c.x;
  }
  double y = 0, dy = 0;
  t.eval(NaN, y, dy);
  EXPECT_TRUE(std::isnan(y));
  EXPECT_TRUE(std::isnan(dy));

  // Exactly at the last node the stored values come back unchanged.
  const b15::Tab1& g = b15::tabGrid();
  g.eval(35, y, dy);
  EXPECT_EQ(y, g.y[g.n - 1]);
  EXPECT_EQ(dy, g.dy[g.n - 1]);
  EXPECT_EQ(g.n, 2081);
}

TEST(ValveLaw, PentodeLimitingCases) {
  const double vg1 = -12, vg2 = 250;
  const double u = std::sqrt(vg2 * vg2 + PENTODE.kvb);
  const double w = PENTODE.kp * (1 / PENTODE.mu + vg1 / u);
  const double P = std::pow(vg2 / PENTODE.kp * softplusRef(w), PENTODE.ex);

  // No plate voltage: no plate current, and the whole knee goes to the screen.
  for (double va : {0.0, -30.0}) {
    const double v[3] = {vg1, vg2, va};
    double i[3], J[9];
    b15::pentodeD(PENTODE, v, i, J);
    EXPECT_EQ(i[2], 0.0);
    EXPECT_EQ(J[8], 0.0);
    const double screen = PENTODE.screenScale * P * (PENTODE.alphaS + 1) / PENTODE.kg2;
    EXPECT_NEAR(i[1], screen, 1e-12 * screen);
  }

  // Screen below 1 V: held at 1 V, no screen derivatives.
  {
    const double v1[3] = {-2, 1, 200}, v0[3] = {-2, 0.2, 200}, vn[3] = {-2, -40, 200};
    double i1[3], J1[9], i0[3], J0[9], in[3], Jn[9];
    b15::pentodeD(PENTODE, v1, i1, J1);
    b15::pentodeD(PENTODE, v0, i0, J0);
    b15::pentodeD(PENTODE, vn, in, Jn);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(i0[r], i1[r]);
      EXPECT_EQ(in[r], i1[r]);
      EXPECT_EQ(J0[r * 3 + 1], 0.0);
      EXPECT_EQ(J1[r * 3 + 1], 0.0);
    }
  }

  // Screen drive below -40: only the grid row is left (grid current is positive here).
  {
    const double wCut = -40.5;
    const double v[3] = {(wCut / PENTODE.kp - 1 / PENTODE.mu) * u + 0, vg2, 300};
    double i[3], J[9];
    b15::pentodeD(PENTODE, v, i, J);
    EXPECT_EQ(i[1], 0.0);
    EXPECT_EQ(i[2], 0.0);
    for (int k = 3; k < 9; ++k) EXPECT_EQ(J[k], 0.0) << k;
    EXPECT_EQ(J[1], 0.0);
    EXPECT_EQ(J[2], 0.0);
  }

  // A positive grid draws the grid current of the shared law, times the record's grid scale.
  {
    const double v[3] = {0.4, vg2, 300};
    double i[3], J[9], ig, dig;
    b15::pentodeD(PENTODE, v, i, J);
    b15::gridD(0.4, ig, dig);
    EXPECT_GT(ig, 0.0);
    EXPECT_EQ(i[0], PENTODE.gridScale * ig);
    EXPECT_EQ(J[0], PENTODE.gridScale * dig);
  }

  // Without the tanh term its parameters are never touched: NaN ones change nothing.
  {
    b15::PentodeD off = PENTODE;
    off.lam = 0;
    b15::PentodeD poisoned = off;
    poisoned.slope = NaN;
    poisoned.off = NaN;
    poisoned.g1c = NaN;
    poisoned.g2d = NaN;
    const double v[3] = {-8, 240, 150};
    double ia[3], Ja[9], ib[3], Jb[9];
    b15::pentodeD(off, v, ia, Ja);
    b15::pentodeD(poisoned, v, ib, Jb);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ia[k], ib[k]);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(Ja[k], Jb[k]);
  }
}

TEST(ValveLaw, PentodeMatchesAnIndependentEvaluation) {
  // Plate and screen currents written out from the law's definition with pow and tanh.
  const b15::PentodeD& p = PENTODE;
  struct Case {
    double vg1, vg2, va;
  } cases[] = {{-10, 250, 200}, {-25, 300, 40}, {-2, 120, 350}, {0.5, 260, 15}};
  for (const Case& c : cases) {
    const double v[3] = {c.vg1, c.vg2, c.va};
    double i[3], J[9];
    b15::pentodeD(p, v, i, J);
    const double u = std::sqrt(c.vg2 * c.vg2 + p.kvb);
    const double e1 = c.vg2 / p.kp * softplusRef(p.kp * (1 / p.mu + c.vg1 / u));
    const double P = std::pow(e1, p.ex);
    const double F = 1 / (1 + p.beta * c.va);
    const double T = p.lam * c.va * (1 + std::tanh(-p.slope * (c.va - c.vg2 / p.g2d + c.vg1 * p.g1c + p.off)));
    const double ig2 = p.screenScale * P * (p.alphaS * F + 1 + T) / p.kg2;
    const double ia = p.plateScale * P * (c.va * p.a / p.kg1 + (1 - F) * (1 / p.kg1 - 1 / p.kg2) - T / p.kg2);
    EXPECT_NEAR(i[1], ig2, 1e-12 * ig2);
    EXPECT_NEAR(i[2], ia, 1e-12 * ia);
  }
}

// The inlined laws fold the table geometry into constants and skip e^-Vak above 100 V; written
// out here from the law's steps with the general table look-up and exp, they must agree bit for
// bit on operating points across every branch, and on random ones.
void dempwolfSteps(const b15::TriodeD& t, double vgk, double vak, double* out) {
  out[0] = out[1] = out[2] = 0;
  if (vak <= 0) return;
  const double a = t.C * (vak / t.mu + vgk);
  if (a < -40) return;
  double ik, gk;
  if (t.gamma == 1.26 && a <= 35) {
    double phi, dphi;
    b15::detail::tabPhi126().eval(a, phi, dphi);
    ik = t.GCg * phi;
    gk = t.GCg * t.C * dphi;
  } else {
    const double e = std::exp(a);
    const double sp = a > 35 ? a : std::log1p(e);
    const double sg = a > 35 ? 1 : e / (1 + e);
    const double r = sp / t.C;
    const double u = std::exp((t.gamma - 1) * std::log(r));
    ik = t.G * u * r;
    gk = t.gamma * t.G * u * sg;
  }
  const double e = std::exp(-vak);
  out[0] = (1 - e) * ik;
  out[1] = (1 - e) * gk;
  out[2] = (1 - e) * gk / t.mu + ik * e;
}

void gridSteps(double vgk, double& ig, double& dig) {
  const double a = 9.901 * vgk;
  ig = dig = 0;
  if (a < -30) return;
  if (a <= 35) {
    double y, dy;
    b15::tabGrid().eval(a, y, dy);
    ig = 3.0370735940579828e-05 * y;
    dig = 0.00030070065654768085 * dy;
    return;
  }
  const double p = std::pow(a / 9.901, 0.31400000000000006);
  ig = 6.177e-4 * p * (a / 9.901);
  dig = 0.0008116578000000001 * p;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ValveLaw, InlinedLawsMatchTheirStepsBitForBit) {
  b15::TriodeD closed = TRIODE;
  closed.gamma = 1.2600000000000002;
  const b15::TriodeD* recs[] = {&TRIODE, &closed};
  std::vector<std::array<double, 2>> pts = {
      // Recorded preamp operating points: idle, swing, cut-off, grid current, plate near 0.
      {-1.6, 180}, {-0.2, 95}, {0.4, 60}, {-3.9, 230}, {-40, 250}, {1.5, 12},
      {-1.0, 100}, {-1.0, 100.00000000000001}, {-1.0, 99.99999999999999}, {0, 1e-9},
      {-19.7, 0.5}, {17.0, 2.0}, {0.3, -5}, {0, 0}, {-39.99 / 2.02928 - 1, 100},
      {NaN, 150}, {-1, NaN}};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> g(-25, 25), p(-10, 420);
  for (int n = 0; n < 20000; ++n) pts.push_back({g(rng), p(rng)});
  for (const b15::TriodeD* t : recs)
    for (const auto& pt : pts) {
      double got[3], want[3];
      b15::dempwolf(*t, pt[0], pt[1], got);
      dempwolfSteps(*t, pt[0], pt[1], want);
      for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(sameBits(got[k], want[k]) || (std::isnan(got[k]) && std::isnan(want[k])))
            << "vgk " << pt[0] << " vak " << pt[1] << " out " << k << ": " << got[k] << " vs "
            << want[k];
    }
  for (const auto& pt : pts) {
    for (double vgk : {pt[0] / 4, pt[0], 35.0 / 9.901, 35.0 / 9.901 + 1e-15, -30 / 9.901}) {
      double ig, dig, wi, wd;
      b15::gridD(vgk, ig, dig);
      gridSteps(vgk, wi, wd);
      ASSERT_TRUE((sameBits(ig, wi) && sameBits(dig, wd)) || (std::isnan(ig) && std::isnan(wi)))
          << "vgk " << vgk;
    }
  }
}

// The pentode law from its steps, with std::max, the library functions and the record read at
// run time; the inlined law, which a caller with a constant record folds, must give its bits.
void pentodeSteps(const b15::PentodeD& p, const double* v, double* i, double* J) {
  for (int k = 0; k < 9; ++k) J[k] = 0;
  double g, dg;
  gridSteps(v[0], g, dg);
  i[0] = p.gridScale * g;
  J[0] = p.gridScale * dg;
  const double vg1 = v[0], vg2 = v[1], va = v[2];
  const double vs = std::max(vg2, 1.0);
  const double u = std::sqrt(vs * vs + p.kvb);
  const double w = p.kp * (1 / p.mu + vg1 / u);
  i[1] = i[2] = 0;
  if (w < -40) return;
  const double e = std::exp(w);
  const double sp = w > 35 ? w : std::log1p(e);
  const double sg = w > 35 ? 1 : e / (1 + e);
  const double e1 = (vs / p.kp) * sp;
  const double P = std::exp(p.ex * std::log(e1));
  const double Pg1 = (p.ex * P / e1) * (vs * sg / u);
  const double Pg2 =
      vg2 > 1 ? (p.ex * P / e1) * (sp / p.kp - vg1 * sg * (vs * vs) / (u * u * u)) : 0.0;
  double F = 1, dF = 0;
  const double vaE = va > 0 ? va : 0.0;
  if (va > 0 && p.expKnee != 0) {
    const double x = p.beta * va;
    F = std::exp(-x * std::sqrt(x));
    dF = -1.5 * p.beta * std::sqrt(x) * F;
  } else if (va > 0) {
    F = 1 / (1 + p.beta * va);
    dF = -p.beta * F * F;
  }
  double T = 0, Ta = 0, T1 = 0, T2 = 0;
  if (p.lam != 0) {
    const double q = std::tanh(-p.slope * (vaE - (vs / p.g2d - vg1 * p.g1c - p.off)));
    const double m = p.lam * vaE * (1 - q * q) * p.slope;
    T = p.lam * vaE * (1 + q);
    Ta = va > 0 ? p.lam * (1 + q) - m : 0.0;
    T1 = -m * p.g1c;
    T2 = vg2 > 1 ? m / p.g2d : 0.0;
  }
  const double Qs = (p.alphaS * F + 1 + T) / p.kg2;
  const double R = 1 / p.kg1 - 1 / p.kg2;
  const double O = vaE * p.a / p.kg1 + (1 - F) * R - T / p.kg2;
  i[1] = p.screenScale * P * Qs;
  i[2] = p.plateScale * P * O;
  J[3] = p.screenScale * (P * T1 / p.kg2 + Pg1 * Qs);
  J[4] = p.screenScale * (P * T2 / p.kg2 + Pg2 * Qs);
  J[5] = p.screenScale * P * (p.alphaS * dF + Ta) / p.kg2;
  J[6] = p.plateScale * (Pg1 * O - P * T1 / p.kg2);
  J[7] = p.plateScale * (Pg2 * O - P * T2 / p.kg2);
  J[8] = p.plateScale * P * ((va > 0 ? p.a / p.kg1 : 0.0) - R * dF - Ta / p.kg2);
}

// Every output of the inlined law against the steps: recorded power-stage operating points
// (idle, drive, cut-off, screen below its hold, plate at and below 0, NaN), the switch points of
// w, and random points; for the stock record, the other knee and no tanh term.
TEST(ValveLaw, InlinedPentodeMatchesItsStepsBitForBit) {
  b15::PentodeD expKnee = PENTODE;
  expKnee.expKnee = 1;
  b15::PentodeD noTanh = PENTODE;
  noTanh.lam = 0;
  const b15::PentodeD* recs[] = {&PENTODE, &expKnee, &noTanh};
  std::vector<std::array<double, 3>> pts = {
      {-38, 395, 420}, {-12, 380, 150}, {0.8, 360, 40},  {-90, 400, 700},  {-400, 400, 400},
      {-2, 0.5, 200},  {-2, 1.0, 200},  {-2, 1.0000000000000002, 200},     {-5, 250, 0},
      {-5, 250, -3},   {-5, 250, 1e-300}, {NaN, 300, 200}, {-5, NaN, 200}, {-5, 300, NaN},
      {3, -20, 5}};
  for (const b15::PentodeD* p : recs)
    for (double w : {-40.0, -39.999999999999993, 35.0, 35.000000000000007, 0.0}) {
      const double u = std::sqrt(300.0 * 300.0 + p->kvb);
      pts.push_back({(w / p->kp - 1 / p->mu) * u, 300, 250});
    }
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> g(-120, 10), s(-20, 450), a(-30, 800);
  for (int n = 0; n < 20000; ++n) pts.push_back({g(rng), s(rng), a(rng)});
  for (const b15::PentodeD* p : recs)
    for (const auto& pt : pts) {
      double gi[3], gJ[9], wi[3], wJ[9];
      b15::pentodeD(*p, pt.data(), gi, gJ);
      pentodeSteps(*p, pt.data(), wi, wJ);
      auto same = [](double x, double y) {
        return sameBits(x, y) || (std::isnan(x) && std::isnan(y));
      };
      for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(same(gi[k], wi[k])) << pt[0] << " " << pt[1] << " " << pt[2] << " i" << k;
      for (int k = 0; k < 9; ++k)
        ASSERT_TRUE(same(gJ[k], wJ[k])) << pt[0] << " " << pt[1] << " " << pt[2] << " J" << k;
    }
}

}  // namespace
