// Two runners stepped side by side against the same two runners stepped alone: every output,
// state double and counter bit for bit, on both instruction-set paths, through failing lanes,
// joint and rescue solves, and for runners that cannot be paired.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "circuit/compile.h"
#include "circuit/dispatch.h"
#include "circuit/net.h"
#include "circuit/runner.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/bits.h"
#include "tests/support/isa_paths.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

struct Diode {
  double is;
  double nvt;
};

const Diode D_SI = {2.52e-9, 0.0453};
const Diode D_GE = {1e-6, 0.05};

void diodeFn(const dk::Dev& d, const double* v, double* i, double* J) {
  const Diode& p = *static_cast<const Diode*>(d.params);
  const double e = std::exp(v[0] / p.nvt);
  i[0] = p.is * (e - 1.0);
  J[0] = p.is / p.nvt * e;
}

// The group contract over one-port devices.
void diodeGroupFn(const dk::Dev* devs, const int* idx, int n, const double* v, double* i,
                  double* J) {
  for (int k = 0; k < n; ++k) {
    const dk::Dev& d = devs[idx[k]];
    diodeFn(d, v + d.first, i + d.first, J + static_cast<std::size_t>(d.first) * 16);
  }
}

// An RC ladder with a diode to ground at every node; the first `split` diodes form group 0,
// the rest group 1.
dk::Runner ladder(int stages, int split, double rScale, const Diode& dio, double fs) {
  dk::Net n;
  n.src("n0", 2200.0 * rScale, 0);  // V1 with R1
  for (int k = 0; k < stages; ++k) {
    const std::string a = "n" + std::to_string(k);
    const std::string b = "n" + std::to_string(k + 1);
    n.r(a, b, (4700.0 + 300.0 * k) * rScale);  // Rk
    n.c(b, "0", 2.2e-9);                        // Ck
    n.r(b, "0", 100e3);                         // Rgk
  }
  for (int k = 0; k < stages; ++k) n.port("n" + std::to_string(k + 1), "0");  // Dk
  n.out("n" + std::to_string(stages), "0");
  n.out("n1", "0");
  dk::Runner r;
  for (int k = 0; k < stages; ++k) {
    dk::Dev d;
    d.first = k;
    d.params = &dio;
    r.devs.push_back(d);
    r.groupOf.push_back(k < split ? 0 : 1);
  }
  r.devFn = diodeFn;
  r.groupFn = diodeGroupFn;
  r.opt.reuseLarge = true;
  r.opt.contraction = 0.1;
  r.set(dk::compile(n, fs));
  return r;
}

// Input of one lane at sample k.
typedef double (*Signal)(int k);

double quiet(int k) { return 0.05 * std::sin(0.031 * k); }
double loud(int k) { return 30 * std::sin(0.013 * k) + 4 * std::sin(0.21 * k); }
// Steps of +-4000 V every 300 samples: the sweeps give up and the joint and rescue solves run.
double steps(int k) { return (k / 300) % 2 ? 4000.0 : -4000.0; }
double nanBurst(int k) { return k >= 700 && k < 705 ? NaN : loud(k); }
double infBurst(int k) { return k >= 900 && k < 903 ? (k % 2 ? INF : -INF) : quiet(k); }

struct Snapshot {
  std::vector<double> x, v, i, vprev, q;
  std::vector<unsigned char> luValid, luInPanels;
  std::vector<double> integrals;
  long long iters, tries, failures;
};

Snapshot snap(const dk::Runner& r) {
  Snapshot s{r.x, r.v, r.i, r.vprev, r.q, r.luValid, r.luInPanels, {}, r.iters, r.tries, r.failures};
  for (const dk::Dev& d : r.devs) s.integrals.push_back(d.integral);
  return s;
}

// Empty when the two states agree bit for bit, else the first difference found.
std::string compare(const dk::Runner& a, const dk::Runner& b) {
  const Snapshot s = snap(a), t = snap(b);
  if (!testsupport::sameVectors(s.x, t.x)) return "x";
  if (!testsupport::sameVectors(s.v, t.v)) return "v";
  if (!testsupport::sameVectors(s.i, t.i)) return "i";
  if (!testsupport::sameVectors(s.vprev, t.vprev)) return "vprev";
  if (!testsupport::sameVectors(s.q, t.q)) return "q";
  if (!testsupport::sameVectors(s.integrals, t.integrals)) return "integrals";
  if (s.luValid != t.luValid) return "luValid";
  if (s.luInPanels != t.luInPanels) return "luInPanels";
  if (s.iters != t.iters) return "iters";
  if (s.tries != t.tries) return "tries";
  if (s.failures != t.failures) return "failures";
  return "";
}

// What the lone runs went through, so that a case shows it reached the path it is about.
struct Paths {
  int joint = 0;
  int rescue = 0;
  long long failures = 0;
};

// Steps copies of a and b paired and the originals alone for n samples, asserting equal bits
// after every sample; returns what the lone runs of lane 0 and lane 1 went through.
void runBoth(dk::Runner a, dk::Runner b, Signal sa, Signal sb, int n, Paths* seen) {
  dk::Runner pa = a, pb = b;
  const int ny = a.sys.ny;
  std::vector<double> ya(ny), yb(ny), za(ny), zb(ny);
  for (int k = 0; k < n; ++k) {
    const double ua = sa(k), ub = sb(k);
    a.step(&ua, ya.data());
    b.step(&ub, yb.data());
    dk::stepPair(pa, &ua, za.data(), pb, &ub, zb.data());
    ASSERT_TRUE(testsupport::sameVectors(ya, za)) << "lane 0 output, sample " << k;
    ASSERT_TRUE(testsupport::sameVectors(yb, zb)) << "lane 1 output, sample " << k;
    ASSERT_EQ(compare(a, pa), "") << "lane 0, sample " << k;
    ASSERT_EQ(compare(b, pb), "") << "lane 1, sample " << k;
    const dk::Runner* lone[2] = {&a, &b};
    for (int l = 0; l < 2; ++l) {
      if (lone[l]->tries >= lone[l]->opt.sweeps) ++seen[l].joint;
      if (lone[l]->tries >= lone[l]->opt.sweeps + lone[l]->opt.jointTries) ++seen[l].rescue;
      seen[l].failures = lone[l]->failures;
    }
  }
}

class RunnerPair : public testsupport::BothIsaPaths {};

TEST_F(RunnerPair, PairedStepsKeepEachLoneStepsBits) {
  struct Case {
    const char* name;
    double rScaleA, rScaleB;
    const Diode* dioB;
    Signal a, b;
    bool inlineOnly;
    // What lane 0's lone run must have met, so that the case covers its path.
    bool joint0, rescue0, failures0;
  };
  static const Case CASES[] = {
      {"quiet beside loud", 1.0, 1.3, &D_SI, quiet, loud, false, false, false, false},
      {"inline solves", 1.0, 0.7, &D_GE, loud, quiet, true, false, false, false},
      {"steps beside quiet", 1.0, 1.1, &D_SI, steps, quiet, false, true, true, false},
      {"NaN lane beside loud", 1.0, 1.0, &D_GE, nanBurst, loud, false, false, false, true},
      {"infinite lane beside steps", 0.8, 1.0, &D_SI, infBurst, steps, false, false, false, true},
  };
  for (dk::Isa path : {dk::Isa::base, dk::Isa::avx2}) {
    dk::forceIsa(path);
    for (const Case& c : CASES) {
      SCOPED_TRACE(std::string(c.name) + (path == dk::Isa::avx2 ? " avx2" : " base"));
      dk::Runner a = ladder(12, 8, c.rScaleA, D_SI, 96000);
      dk::Runner b = ladder(12, 8, c.rScaleB, *c.dioB, 96000);
      if (c.inlineOnly) a.opt.reuseLarge = b.opt.reuseLarge = false;
      Paths seen[2];
      runBoth(a, b, c.a, c.b, 2400, seen);
      if (HasFatalFailure()) return;
      if (c.joint0) { EXPECT_GT(seen[0].joint, 0); }
      if (c.rescue0) { EXPECT_GT(seen[0].rescue, 0); }
      if (c.failures0) { EXPECT_GT(seen[0].failures, 0); }
      // The quiet lanes never leave the sweeps, so the two lanes took different paths.
      if (c.b == quiet) { EXPECT_EQ(seen[1].joint, 0); }
    }
  }
}

TEST_F(RunnerPair, RunnersThatCannotPairTakeTheLoneSteps) {
  struct Case {
    const char* name;
    void (*spoil)(dk::Runner& b);
  };
  static const Case CASES[] = {
      {"other grouping", [](dk::Runner& b) {
         for (int& g : b.groupOf) g = 0;
         b.set(b.sys);
       }},
      {"other iteration limit", [](dk::Runner& b) { b.opt.maxIter = 5; }},
      {"other tolerance", [](dk::Runner& b) { b.opt.tol = 1e-7; }},
      {"no group callback", [](dk::Runner& b) { b.groupFn = nullptr; }},
      {"other solve path", [](dk::Runner& b) { b.opt.reuseLarge = false; }},
  };
  for (dk::Isa path : {dk::Isa::base, dk::Isa::avx2}) {
    dk::forceIsa(path);
    for (const Case& c : CASES) {
      SCOPED_TRACE(c.name);
      dk::Runner a = ladder(12, 8, 1.0, D_SI, 48000);
      dk::Runner b = ladder(12, 8, 1.2, D_SI, 48000);
      c.spoil(b);
      Paths seen[2];
      runBoth(a, b, loud, steps, 900, seen);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RunnerPairSame, PairedStepsAllocateNothing) {
  dk::Runner a = ladder(12, 8, 1.0, D_SI, 48000);
  dk::Runner b = ladder(12, 8, 1.2, D_GE, 48000);
  double y[2], z[2];
  testsupport::AllocScope scope;
  for (int k = 0; k < 600; ++k) {
    const double ua = steps(k), ub = loud(k);
    dk::stepPair(a, &ua, y, b, &ub, z);
  }
  EXPECT_EQ(scope.count(), 0u);
}

TEST(RunnerPairSame, OneRunnerTwiceStepsTwice) {
  dk::Runner a = ladder(12, 8, 1.0, D_SI, 48000);
  dk::Runner lone = a;
  double y[2], z[2];
  for (int k = 0; k < 400; ++k) {
    const double u1 = loud(2 * k), u2 = loud(2 * k + 1);
    dk::stepPair(a, &u1, y, a, &u2, y);
    lone.step(&u1, z);
    lone.step(&u2, z);
    ASSERT_TRUE(testsupport::same(y[0], z[0]) && testsupport::same(y[1], z[1])) << k;
    ASSERT_EQ(compare(a, lone), "") << k;
  }
}

}  // namespace
