// The power-amp circuit written stage by stage like its schematic, from the fixed values and
// the per-amp values; also the one mapping from the component record to those values.
#include "amp/power_amp/circuit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "amp/power_amp/laws.h"

namespace vpa {

static_assert(sizeof(Vals) == 12 * sizeof(double), "Vals is a cache key of twelve doubles");
static_assert(std::is_trivially_copyable<Vals>::value, "Vals is compared byte by byte");
static_assert(sizeof(Fixed) == 62 * sizeof(double) + 4 * sizeof(int), "Fixed has 66 fields");

namespace {

const double TWO_PI = 6.283185307179586;
const double ACC_LIM[6] = {1.0 / 12, 3.0 / 12, 5.0 / 12, 7.0 / 12, 9.0 / 12, 11.0 / 12};

struct Builder {
  Built& b;
  dk::Net& n;
  explicit Builder(Built& into) : b(into), n(into.net) {}

  void devices(int kind, int first, int nports, double scale) {
    dk::Dev d;
    d.kind = kind;
    d.first = first;
    d.nports = nports;
    d.scale = scale;
    b.devs.push_back(d);
  }
  void diode(const char* anode, const char* cathode) {
    const int p = n.port(anode, cathode);
    devices(KIND_DIODE, p, 1, 1.0);
  }
  int pentode(const char* g, const char* s, const char* a, double scale) {
    const int first = n.port(g, "0");
    n.port(s, "0");
    n.port(a, "0");
    devices(KIND_PENTODE, first, 3, scale);
    return first;
  }
  void group(int id) {
    while (b.groups.size() < b.devs.size()) b.groups.push_back(id);
  }
  void winding(const char* a, const char* bn, double henries) {
    n.couple({{a, bn}}, {henries});
  }
  void vc(const char* a, const char* bn, const char* c, const char* d, double g) {
    const int na = n.n(a), nb = n.n(bn), nc = n.n(c), nd = n.n(d);
    n.vcs.push_back({na, nb, nc, nd, g});
  }
  void is(const char* a, const char* bn, int in, double g) {
    const int na = n.n(a), nb = n.n(bn);
    n.iss.push_back({na, nb, in, g});
  }
};

}  // namespace

Built build(const Fixed& f, const Vals& v) {
  Built b;
  buildInto(b, f, v);
  return b;
}

void buildInto(Built& into, const Fixed& f, const Vals& v) {
  // The fixed values alone decide the topology: with the same ones the netlist is refilled.
  if (into.filled && std::memcmp(&into.from, &f, sizeof(Fixed)) == 0) {
    into.net.refill();
    into.devs.clear();
    into.groups.clear();
  } else {
    into = Built();
    into.from = f;
    into.filled = true;
  }
  Builder B(into);
  dk::Net& n = B.n;

  // Input network, then a unity buffer so the phase inverter does not load it.
  n.src("fa", f.rSrc, 0);
  n.c("fa", "fc", v.cIn1 * v.cIn2 / (v.cIn1 + v.cIn2));
  n.r("fc", "0", f.rLoad);
  B.vc("0", "bb", "fc", "0", 1.0);
  n.r("bb", "0", 1.0);
  n.r("bb", "ga0", 1000);
  n.c("ga0", "ga", v.cPi);

  // Long-tailed-pair phase inverter with presence and global feedback into the tail.
  n.r("ga", "n", f.rGrid);
  n.r("gb", "n", f.rGrid);
  {
    const int first = n.port("ga", "k");
    n.port("pa", "k");
    B.devices(KIND_TRIODE, first, 2, 1.0);  // inverter triode A
  }
  {
    const int first = n.port("gb", "k");
    n.port("pb", "k");
    B.devices(KIND_TRIODE, first, 2, 1.0);  // inverter triode B
  }
  n.r("k", "n", f.rCath);
  n.r("n", "x", f.rTail);
  n.r("x", "0", v.rTailLow);
  // Argument order matters: std::max(1, NaN) is 1, so a NaN presence still gives 1 ohm.
  n.r("x", "px", std::max(1.0, (1 - v.presence) * v.rPresence));
  n.c("px", "0", v.cPresence);
  n.c("gb", "x", v.cGridB);
  n.r("pa", "B3", f.rPlateA);
  n.r("pb", "B3", f.rPlateB);
  n.c("pa", "pb", v.cPlates);
  if (f.noFeedback == 0) n.r("s8", "x", v.rFeedback);
  B.group(0);

  // Fixed-bias push-pull power pentodes.
  n.c("pa", "c5", v.cCouple);
  n.r("c5", "BIAS", f.rBiasFeed);
  n.r("c5", "g5", f.rGridStop);
  n.c("pb", "c6", v.cCouple);
  n.r("c6", "BIAS", f.rBiasFeed);
  n.r("c6", "g6", f.rGridStop);
  n.r("s5", "B2", f.rScreen);
  n.r("s6", "B2", f.rScreen);
  B.b.valve5Port = B.pentode("g5", "s5", "a5", 1 + 0.5 * v.mismatch);
  B.b.valve6Port = B.pentode("g6", "s6", "a6", 1 - 0.5 * v.mismatch);

  // Output transformer: two half primaries wound through the centre tap "B1", one secondary.
  {
    const double tr = std::sqrt(8 / f.zPrimary);
    const double Lp = f.lPrimary, kh = f.kHalves, ks = f.kPriSec;
    const std::initializer_list<double> L{
                    0.25 * Lp, 0.5 * kh * 0.5 * Lp, 0.5 * ks * tr * Lp,  //
                     0.5 * kh * 0.5 * Lp, 0.25 * Lp, 0.5 * ks * tr * Lp,  //
                     ks * tr * 0.5 * Lp, ks * tr * 0.5 * Lp, tr * tr * Lp};
    n.r("a5", "a5w", 0.5 * f.rPrimary);
    n.r("a6", "a6w", 0.5 * f.rPrimary);
    n.r("s8w", "s8", f.rSecondary);
    if (f.flipSecondary != 0)
      n.couple({{"a5w", "B1"}, {"B1", "a6w"}, {"0", "s8w"}}, L);
    else
      n.couple({{"a5w", "B1"}, {"B1", "a6w"}, {"s8w", "0"}}, L);
    n.c("a5w", "a6w", f.cPrimary);
    n.r("a5w", "a6w", f.rPrimaryShunt);
    if (f.coreModel != 0) {
      dk::Dev d;
      d.kind = KIND_CORE;
      d.first = n.port("a5w", "a6w");
      d.nports = 1;
      d.params = &OT_SAT;
      d.integrates = true;
      d.nacc = 6;
      for (int k = 0; k < 6; ++k) d.accLim[k] = ACC_LIM[k];
      B.b.devs.push_back(d);
    }
  }
  B.group(0);

  // Speaker: voice coil, motional branch resonating at spkFs, box branch at spkFb.
  {
    const double ws = TWO_PI * f.spkFs;
    const double wb = TWO_PI * f.spkFb;
    const double rMot = f.spkQms * f.spkRe / f.spkQes;
    const double cMot = f.spkQes / (f.spkRe * ws);
    const double lMot = 1 / (ws * ws * cMot);
    const double lBox = f.spkVb * lMot / f.spkVas;
    const double cBox = 1 / (wb * wb * lBox);
    const double rBox = std::sqrt(lBox / cBox) / f.spkQb;
    n.r("s8", "sl", f.spkRe);
    B.winding("sl", "sm", f.spkLe);
    n.r("sl", "sm", f.spkRLe);
    n.r("sm", "0", rMot);
    n.c("sm", "0", cMot);
    B.winding("sm", "0", lMot);
    B.winding("sm", "sv", lBox);
    n.r("sv", "sw", rBox);
    n.c("sw", "0", cBox);
  }

  // HT source and rectifiers, bias source and its rectifier.
  if (f.simpleSupply != 0) {
    n.src("ha", f.rSupply, 1);
    B.diode("ha", "B1");  // HT rectifier
    n.src("bs", f.rBiasSrc, 5);
    B.diode("bm", "bs");  // bias rectifier
  } else {
    const double rH = f.vHt / f.vMains, rB = f.vBiasWinding / f.vMains;
    const double Lmp = f.lMainsPrimary, km = f.kMains, kh = f.kHtHalves, kb = f.kBias;
    const std::initializer_list<double> L{
                    Lmp, rH * km * Lmp, rH * km * Lmp, km * rB * Lmp,                            //
                     rH * km * Lmp, rH * rH * Lmp, kh * rH * rH * Lmp, rH * kb * rB * Lmp,        //
                     rH * km * Lmp, kh * rH * rH * Lmp, rH * rH * Lmp, rH * kb * rB * Lmp,        //
                     km * rB * Lmp, kb * rB * rH * Lmp, kb * rB * rH * Lmp, rB * rB * Lmp};
    n.src("mp", f.rMains, 1);
    n.couple({{"mp", "0"}, {"haw", "0"}, {"0", "hbw"}, {"bsw", "0"}}, L);
    n.r("haw", "ha", f.rHtWinding);
    n.r("hbw", "hb", f.rHtWinding);
    B.diode("ha", "B1");  // full-wave rectifier, first half
    B.diode("hb", "B1");  // second half
    n.r("ha", "0", 100000);
    n.r("hb", "0", 100000);
    n.r("bs", "0", 100000);
    n.r("bsw", "bs", f.rBiasSrc);
    B.diode("bm", "bs");  // bias rectifier
  }

  // HT filter and the three preamp rail taps; each current source is the preamp's load.
  n.c("B1", "0", f.cB1);
  B.winding("B1", "chk", f.lChoke);
  n.r("chk", "B2", f.rChoke);
  n.c("B2", "0", f.cB2);
  n.r("B2", "B3", f.rB3);
  n.c("B3", "0", f.cB3);
  n.r("B3", "R260", f.rR260);
  n.c("R260", "0", f.cR260);
  n.r("R260", "0", f.rLoadR260);
  B.is("R260", "0", 4, 1.0);
  n.r("R260", "R252", f.rR252);
  n.c("R252", "0", f.cR252);
  n.r("R252", "0", f.rLoadR252);
  B.is("R252", "0", 3, 1.0);
  n.r("R252", "R240", f.rR240);
  n.c("R240", "0", f.cR240);
  n.r("R240", "0", f.rLoadR240);
  B.is("R240", "0", 2, 1.0);

  // Bias filter down to the grid-feed node.
  n.r("bm", "b48", f.rBias1);
  n.c("b48", "0", f.cBias1);
  n.r("b48", "BIAS", f.rBias2);
  n.c("BIAS", "0", f.cBias2);
  n.r("BIAS", "0", f.rBias3);
  B.group(1);

  n.out("s8", "0");
  n.out("B1", "0");
  n.out("BIAS", "0");
  n.out("R240", "0");
  n.out("R252", "0");
  n.out("R260", "0");
  n.endRefill();
}

Vals valsOf(const vkt::Parts& p, double presence, double mismatch) {
  Vals v;
  v.cIn1 = p.cIn1;
  v.cIn2 = p.cIn2;
  v.cPi = p.cPi;
  v.cGridB = p.cGridB;
  v.cPlates = p.cPlates;
  v.cCouple = p.cCouple;
  v.rTailLow = p.rTailLow;
  v.rPresence = p.rPresence;
  v.cPresence = p.cPresence;
  v.rFeedback = p.rFeedback;
  v.presence = presence;
  v.mismatch = mismatch;
  return v;
}

Vals stockVals(double mismatch) { return valsOf(vkt::stockParts(), 0.5, mismatch); }

}  // namespace vpa
