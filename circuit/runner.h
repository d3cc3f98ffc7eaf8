#pragma once
// Newton runner: steps a compiled circuit with nonlinear device ports one sample at a time,
// solving the ports group by group with damped Newton iterations, then jointly, then in rescue.
#include <cstdint>
#include <vector>

#include "circuit/sys.h"

namespace dk {

// One nonlinear device attached to consecutive ports first .. first + nports - 1.
struct Dev {
  std::int32_t kind = 0;
  std::int32_t first = 0;
  std::int32_t nports = 1;
  const void* params = nullptr;
  double scale = 1.0;
  bool integrates = false;
  double integral = 0;
  double vprev = 0;
  double halfT = 0;
  std::int32_t nacc = 0;
  double acc[8] = {};
  double accLim[8] = {};
};

// Device callback: writes the d.nports currents into i and the row-major Jacobian
// J[r * nports + c] = di_r / dv_c into the 16-double scratch J.
typedef void (*DevFn)(const Dev& d, const double* v, double* i, double* J);

// Group callback: evaluates devs[idx[0]] .. devs[idx[n - 1]] at the port voltages v, writing
// each device's currents at i + d.first and its Jacobian row r at J + (d.first + r) * 16. One
// call per group lets a circuit overlap its independent devices and skip the scratch copy.
typedef void (*GroupFn)(const Dev* devs, const int* idx, int n, const double* v, double* i,
                        double* J);

// How a runner solves a sample: the Newton limits and tolerance, and when LU factors are
// reused. Runners with equal options take the same path through a sample.
struct RunnerOptions {
  std::int32_t maxIter = 12;    // Newton iterations of one group solve
  std::int32_t jointTries = 4;  // attempts on the all-devices group after the sweeps
  std::int32_t sweeps = 6;      // block Gauss-Seidel sweeps over the client groups
  double tol = 1e-5;            // on the largest residual, volts
  double maxStep = 30;          // on the largest Newton step component, volts
  // Factors kept within a sample for groups of at least reuseMinSize ports.
  bool reuseLarge = false;
  std::int32_t reuseMinSize = 8;
  // Factors kept for every group, across samples.
  bool reuseAlways = false;
  // Residual ratio above which a kept factorisation is dropped.
  double contraction = 0.25;

  bool operator==(const RunnerOptions& o) const;
  bool operator!=(const RunnerOptions& o) const { return !(*this == o); }
};

struct Runner {
  // One device's port block inside a group.
  struct Blk {
    std::int32_t first;
    std::int32_t nports;
  };

  // Settings, changed by clients before set() or between samples.
  RunnerOptions opt;

  // Topology: the compiled system, the devices and their callbacks, given by the client.
  Sys sys;
  std::vector<Dev> devs;
  DevFn devFn = nullptr;
  // Takes the place of devFn where set; it must give each device devFn's bits.
  GroupFn groupFn = nullptr;
  std::vector<int> groupOf;
  // Derived from it by set(): per group the devices, their ports and port blocks (the last group
  // holds every device), and the integrating devices.
  std::vector<std::vector<int>> groupDevs;
  std::vector<std::vector<int>> groupPorts;
  // First port of a group whose ports are consecutive, else -1.
  std::vector<int> groupRun;
  std::vector<std::vector<Blk>> blocks;
  std::vector<int> integrators;

  // State carried from sample to sample.
  std::vector<double> x;
  std::vector<double> v;
  std::vector<double> i;
  std::vector<double> vprev;
  // Stored LU factors per group, and whether they are usable.
  std::vector<std::vector<double>> luStore;
  std::vector<std::vector<int>> luPiv;
  std::vector<unsigned char> luValid;
  // The AVX2 reuse path keeps its factors in column panels instead of luStore; luInPanels[g]
  // tells which of the two holds the stored factors of group g.
  std::vector<std::vector<double>> luPanels;
  std::vector<unsigned char> luInPanels;

  // Counters.
  std::int32_t iters = 0;
  std::int32_t tries = 0;
  // Cumulative and never reset, so wide enough that it cannot wrap in any session.
  std::int64_t failures = 0;

  // Working values of one sample, sized by set(). J keeps the device Jacobian rows of the last
  // evaluation, 16 doubles per port, for clients that read them after a step.
  std::vector<double> vx;
  std::vector<double> p;
  std::vector<double> J;
  std::vector<double> A;
  std::vector<double> dv;
  std::vector<double> r;
  std::vector<double> q;
  std::vector<double> iSave;
  std::vector<double> vSave;
  std::vector<double> z;
  std::vector<double> ppi;
  // Line search in the group solves, on during the rescue.
  bool rescue = false;

  // Adopts a compiled system; keeps x, v, i when the sizes agree.
  void set(const Sys& s);
  // Advances one sample: u holds nu inputs, y receives ny outputs. Allocates nothing.
  void step(const double* u, double* y);

  // Damped Newton iterations on group g; returns the group residual at entry, or a
  // figure of at least 1e30 when the solve met an overflow or a non-finite value.
  double solveGroup(int g);
  // Re-evaluates the devices of group g and keeps q = p + pp i current.
  void evalGroup(int g);
  // Newton matrix of group g, m x m row-major.
  void buildA(int g, double* A) const;
};

// a.step(ua, ya) followed by b.step(ub, yb), with every output, state double and counter of
// both bit for bit as those two calls leave them, but with the two samples' Newton iterations
// run side by side so that their dependent chains overlap. Runners of different layouts or
// settings (or one runner twice) take the two lone steps. Allocates nothing.
void stepPair(Runner& a, const double* ua, double* ya, Runner& b, const double* ub, double* yb);

// In-place Gaussian elimination with partial pivoting and back substitution of the m x m
// row-major A against the right-hand side b (overwritten by the solution), as the inline
// group solve does it: specialised bodies for m = 1..16, the generic loop otherwise.
// False when a pivot magnitude is below 1e-300 or not finite.
bool groupElim(int m, double* A, double* b);
// The generic loop alone, for any m; gives the same bits as groupElim.
bool groupElimGeneric(int m, double* A, double* b);

}  // namespace dk
