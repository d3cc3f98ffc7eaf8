// Checks of the small-signal AC response against circuit theory: RC and RLC transfer functions,
// a transformer's two-winding equations, and a triode gain stage built from a device block.
#include "circuit/ac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

namespace {

using cd = std::complex<double>;
const double TWO_PI = 6.283185307179586;
const double FREQS[] = {1, 20, 318.3, 1000, 4567, 20000, 1e5};
const std::vector<std::vector<double>> NO_BLOCKS;
const std::vector<std::pair<int, int>> NO_RANGES;

void expectClose(cd got, cd want, double rel, const char* what, double f) {
  EXPECT_NEAR(std::abs(got - want), 0.0, rel * std::abs(want)) << what << " at " << f << " Hz: got "
                                                                 << got << " want " << want;
}

dk::Mat mat(int rows, int cols, std::vector<double> v) { return dk::Mat{rows, cols, std::move(v)}; }

TEST(AcResponse, RcAndRlcFollowTheirTransferFunctions) {
  const double r = 1000, c = 100e-9, L = 0.05, cl = 220e-9, rs = 150;
  dk::Net rc;
  rc.src("a", r, 0);
  rc.c("a", "0", c);
  dk::Net rlc;
  rlc.src("a", rs, 0);
  rlc.coupled({{"a", "b"}}, mat(1, 1, {L}));  // series inductor
  rlc.c("b", "0", cl);
  for (double f : FREQS) {
    const double w = TWO_PI * f;
    const cd hRc = 1.0 / cd(1, w * r * c);
    expectClose(dk::acResponse(rc, NO_BLOCKS, NO_RANGES, f, 0, 1, 0), hRc, 1e-12, "RC", f);
    // The same response read as a difference against ground the other way round.
    expectClose(dk::acResponse(rc, NO_BLOCKS, NO_RANGES, f, 0, 0, 1), -hRc, 1e-12, "RC reversed", f);
    const cd hRlc = 1.0 / cd(1 - w * w * L * cl, w * rs * cl);
    expectClose(dk::acResponse(rlc, NO_BLOCKS, NO_RANGES, f, 0, 2, 0), hRlc, 1e-10, "RLC", f);
    // Across the inductor: V(a) - V(b) = jwL I, I = jwC V(b).
    const cd hL = cd(0, w * L) * cd(0, w * cl) * hRlc;
    expectClose(dk::acResponse(rlc, NO_BLOCKS, NO_RANGES, f, 0, 1, 2), hL, 1e-9, "RLC inductor", f);
  }
}

TEST(AcResponse, DividerSourcesAndCurrentSources) {
  dk::Net net;
  net.src("a", 250, 0);
  net.r("a", "0", 1000);
  net.src("b", 10, 1);
  net.r("b", "0", 40);
  // Input-driven current sources are not part of the small-signal drive.
  net.iss.push_back(dk::Net::IS{0, net.n("a"), 0, 3.0});
  for (double f : {0.0, 50.0, 12345.0}) {
    EXPECT_NEAR(std::abs(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, 1, 0) - cd(0.8, 0)), 0, 1e-15);
    EXPECT_NEAR(std::abs(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 1, 2, 0) - cd(0.8, 0)), 0, 1e-15);
    EXPECT_EQ(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 1, 1, 0), cd(0, 0));
    EXPECT_EQ(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 7, 1, 0), cd(0, 0));
    EXPECT_EQ(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, 1, 1), cd(0, 0));
  }
  EXPECT_EQ(dk::acResponse(dk::Net{}, NO_BLOCKS, NO_RANGES, 1000, 0, 0, 0), cd(0, 0));
}

TEST(AcResponse, CoupledWindingsFollowTheTransformerEquations) {
  const double r = 600, L1 = 2.0, L2 = 0.125, k = 0.97, RL = 8;
  const double M = k * std::sqrt(L1 * L2);
  dk::Net net;
  net.src("p", r, 0);
  net.coupled({{"p", "0"}, {"s", "0"}}, mat(2, 2, {L1, M, M, L2}));
  net.r("s", "0", RL);
  for (double f : FREQS) {
    const double w = TWO_PI * f;
    // Secondary loaded by RL: i2 = -V2 / RL, so the primary sees jwL1 + (wM)^2 / (RL + jwL2).
    const cd zIn = cd(0, w * L1) + (w * M) * (w * M) / cd(RL, w * L2);
    const cd i1 = 1.0 / (r + zIn);
    const cd v1 = zIn * i1;
    const cd v2 = cd(0, w * M) * i1 * RL / cd(RL, w * L2);
    expectClose(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, 1, 0), v1, 1e-10, "primary", f);
    expectClose(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, 2, 0), v2, 1e-10, "secondary", f);
  }
  // At DC jwL is singular and nothing finite comes out.
  const cd dc = dk::acResponse(net, NO_BLOCKS, NO_RANGES, 0, 0, 2, 0);
  EXPECT_FALSE(std::isfinite(dc.real()) && std::isfinite(dc.imag()));
}

// Common-cathode stage with a cathode resistor and bypass capacitor; the valve is a two-port
// block (grid-cathode, plate-cathode): ip = gm vgk + vpk / rp, no grid current.
struct Stage {
  dk::Net net;
  std::vector<std::vector<double>> blocks;
  std::vector<std::pair<int, int>> ranges;
};

Stage gainStage(double gm, double rp, double RL, double Rk, double Ck, double Rg, double rs) {
  Stage s;
  dk::Net& n = s.net;
  n.src("in", rs, 0);
  n.r("in", "g", 1);  // grid stopper, small against Rg
  n.r("g", "0", Rg);
  n.r("p", "0", RL);  // plate load to the AC-grounded supply
  n.r("k", "0", Rk);
  n.c("k", "0", Ck);
  const int first = n.port("g", "k");
  n.port("p", "k");
  s.blocks.push_back({0, 0, gm, 1 / rp});
  s.ranges.push_back({first, 2});
  return s;
}

TEST(AcResponse, DeviceBlockGivesTheGainOfATransconductanceStage) {
  const double gm = 1.6e-3, rp = 62500, RL = 100e3, Rk = 1500, Ck = 1e-6, Rg = 1e6, rs = 1000;
  const Stage s = gainStage(gm, rp, RL, Rk, Ck, Rg, rs);
  const int p = s.net.nodes.at("p"), k = s.net.nodes.at("k"), g = s.net.nodes.at("g");
  const double mu = gm * rp;
  for (double f : FREQS) {
    const double w = TWO_PI * f;
    const cd vg = Rg / (Rg + 1 + rs);
    const cd zk = Rk / cd(1, w * Rk * Ck);
    const cd gain = -mu * RL / (RL + rp + (mu + 1) * zk);
    expectClose(dk::acResponse(s.net, s.blocks, s.ranges, f, 0, p, 0), gain * vg, 1e-10, "plate", f);
    // Cathode follows the plate current: V(k) = -V(p) zk / RL.
    expectClose(dk::acResponse(s.net, s.blocks, s.ranges, f, 0, k, 0), -gain * vg * zk / RL, 1e-10,
                "cathode", f);
    expectClose(dk::acResponse(s.net, s.blocks, s.ranges, f, 0, g, k),
                vg * (1.0 + gain * zk / RL), 1e-10, "grid-cathode", f);
  }
}

TEST(AcResponse, PortsOutsideEveryRangeAreOpen) {
  const Stage s = gainStage(2e-3, 50e3, 100e3, 1000, 10e-6, 1e6, 600);
  const int p = s.net.nodes.at("p");
  // Without the range the stage is a bare divider network: the plate node sits at 0.
  const std::vector<std::pair<int, int>> skipped = {{0, 0}};
  const std::vector<std::vector<double>> oneBlock = {s.blocks[0]};
  EXPECT_EQ(dk::acResponse(s.net, NO_BLOCKS, NO_RANGES, 1000, 0, p, 0), cd(0, 0));
  EXPECT_EQ(dk::acResponse(s.net, oneBlock, skipped, 1000, 0, p, 0), cd(0, 0));
  // An all-zero block stamps nothing.
  const std::vector<std::vector<double>> zeros = {{0, 0, 0, 0}};
  EXPECT_EQ(dk::acResponse(s.net, zeros, s.ranges, 1000, 0, p, 0), cd(0, 0));
  // A NaN entry is not zero, so it is stamped and reaches the result.
  const std::vector<std::vector<double>> nan = {{0, 0, std::numeric_limits<double>::quiet_NaN(), 0}};
  EXPECT_TRUE(std::isnan(dk::acResponse(s.net, nan, s.ranges, 1000, 0, p, 0).real()));
}

TEST(AcResponse, NodeReachedOnlyByAnOpenPortStaysSolvable) {
  dk::Net net;
  net.src("a", 100, 0);
  net.r("a", "0", 300);
  net.port("a", "floating");
  const int fl = net.nodes.at("floating");
  for (double f : {0.0, 1000.0}) {
    const cd va = dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, 1, 0);
    EXPECT_NEAR(std::abs(va - cd(0.75, 0)), 0, 1e-15);
    EXPECT_EQ(dk::acResponse(net, NO_BLOCKS, NO_RANGES, f, 0, fl, 0), cd(0, 0));
  }
}

#ifndef NDEBUG
TEST(AcResponseDeathTest, IndicesOutsideTheCallersDataAreCaught) {
  const Stage s = gainStage(2e-3, 50e3, 100e3, 1000, 10e-6, 1e6, 600);
  const std::vector<std::pair<int, int>> pastPorts = {{1, 2}};
  const std::vector<std::vector<double>> shortBlock = {{0, 0, 1}};
  EXPECT_DEATH(dk::acResponse(s.net, s.blocks, s.ranges, 1000, 0, s.net.nn + 1, 0), "");
  EXPECT_DEATH(dk::acResponse(s.net, s.blocks, s.ranges, 1000, 0, 1, -1), "");
  EXPECT_DEATH(dk::acResponse(s.net, s.blocks, pastPorts, 1000, 0, 1, 0), "");
  EXPECT_DEATH(dk::acResponse(s.net, shortBlock, s.ranges, 1000, 0, 1, 0), "");
  EXPECT_DEATH(dk::acResponse(s.net, NO_BLOCKS, s.ranges, 1000, 0, 1, 0), "");
}
#endif

}  // namespace
