// The preamp as one linear small-signal network: the section circuits joined again, rail at
// signal ground, triodes replaced by their small-signal models at the operating point.
#include "amp/linear/lin_net.h"

#include <cassert>
#include <cmath>

#include "amp/preamp/netlist.h"
#include "amp/preamp/sections.h"

namespace vkt {

// Returns the node's index, giving each new name the next free number in order of first use.
// Ground "0" is -1 and is never stored, so the numbering survives a refill and the same call
// sequence gives the same indices.
int LinNet::N(const std::string& name) {
  if (name == "0") return -1;
  auto it = nodes.find(name);
  if (it != nodes.end()) return it->second;
  nodes.emplace(name, nodeCount);
  return nodeCount++;
}

// Stores the node indices as doubles beside the conductance. Any resistance under 0.001 ohm
// becomes a 1000 S link, so a pot at its end (for example (1 - 1) * potVol1 = 0 ohm) never divides
// by zero.
void LinNet::R(const std::string& a, const std::string& b, double ohms) {
  int ia = N(a);
  int ib = N(b);
  conductances.push_back({double(ia), double(ib), ohms < 0.001 ? 1000.0 : 1.0 / ohms});
}

// Keeps the capacitor as its companion conductance 2 C fs. For example, 47e-6 F at 48000 Hz is
// stored as 4.512 S. The position of this entry in the capacitor list is the state index it gets
// in the compiled system.
void LinNet::C(const std::string& a, const std::string& b, double farads, double rate) {
  int ia = N(a);
  int ib = N(b);
  capacitors.push_back({double(ia), double(ib), 2.0 * farads * rate});
  fs = rate;
}

// Puts R and C in series through a fresh internal node "rc" plus the counter. Because refill
// resets rcCount, the same call order reuses the same names and indices.
void LinNet::RC(const std::string& a, const std::string& b, double ohms, double farads,
                double rate) {
  std::string mid = "rc" + std::to_string(rcCount);
  ++rcCount;
  R(a, mid, ohms);
  C(mid, b, farads, rate);
}

// Away from the two ends, the shunt is found by bisection on its logarithm. The aim is a 1 kHz
// gain whose logarithm is gOff's plus c times the log distance to gOn. With c = 0.5 the target is
// the geometric mean of the two gains. Sixty halvings between ln ron and ln 1e12 leave a
// negligible bracket.
double channelShunt(const Parts& p, double channel1) {
  const double c = 1.0 - channel1;
  const double ron = p.rShunt1 + p.rSwitch;
  if (c >= 1) return ron;
  if (c <= 0) return 1e12;
  const double gpot = 1.0 / p.potVol1;
  // Reactance of the V101A coupling capacitor at 1 kHz, in series with the source: the series
  // resistor plus the stage's output resistance (77.9k fallback plate resistance || 100k load).
  const double x = -1.0 / (6283.185307179586 * p.cCouple1);
  const double rsrc = p.rSeries1 + 43788.645306351886;
  // This is the divider magnitude reff / |rsrc + reff + j x|, with x the negative capacitive
  // reactance.
  auto gainOf = [&](double reff) { return reff / std::hypot(rsrc + reff, x); };
  const double gOn = gainOf(1.0 / (1.0 / ron + gpot));
  const double gOff = gainOf(1.0 / (1e-12 + gpot));
  const double target = std::exp(std::log(gOff) + c * (std::log(gOn) - std::log(gOff)));
  double lo = std::log(ron);
  double hi = 27.631021115928547;
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) * 0.5;
    // A gain above the target means the shunt is still too large, so the upper bound comes down.
    if (gainOf(1.0 / (1.0 / std::exp(mid) + gpot)) > target)
      hi = mid;
    else
      lo = mid;
  }
  return std::exp((lo + hi) * 0.5);
}

namespace {

// These are the grid, plate and cathode node names of one triode stage, in the order the triode()
// calls consume them.
struct Stage {
  const char* g;
  const char* p;
  const char* k;
  double iq;  // quiescent plate current of the fallback law
};

static const Stage STAGES[6] = {
    {"g1", "p1", "k1", 6.2e-4},   // V101A
    {"g2", "p2", "k2", 6.9e-4},   // V101B
    {"g3", "p3", "k3", 3.1e-4},   // V102A
    {"g4", "p4", "k4", 1.1e-3},   // V102B
    {"p4", "0", "k5", 1.5e-3},    // V103A: plate on the rail, which is signal ground here
    {"g6", "p6", "k6", 1.18e-3},  // V103B
};

// Stamps one triode: plate resistance, a current gm (Vg - Vk) from plate to cathode, and the two
// grid capacitances.
void stampTriode(LinNet& net, const Parts& parts, double rate, const std::vector<TriSS>* tss,
                 int stage) {
  const Stage& s = STAGES[stage];
  double rp, gm, cgk, cgp;
  if (tss != nullptr) {
    const TriSS& t = (*tss)[stage];
    rp = t.rp;
    gm = t.gm;
    cgk = t.cgk;
    cgp = t.cgp;
  } else {
    // An all-zero record would give rp 0 and gm 0/0: the fallback needs real values.
    assert(parts.rpDefault > 0 && parts.ipRef > 0 && parts.muDefault > 0);
    // The fallback scales rpDefault by the cube root of ipRef / iq. For example, ipRef / iq = 8
    // gives e = 2, so rp doubles and gm = mu / rp halves.
    double e = std::pow(parts.ipRef / s.iq, 0.3333333333333333);
    rp = e * parts.rpDefault;
    gm = parts.muDefault / rp;
    cgk = parts.cgkDefault;
    cgp = parts.cgpDefault;
  }
  net.R(s.p, s.k, rp);
  int g = net.N(s.g);
  int p = net.N(s.p);
  int k = net.N(s.k);
  net.transconductances.push_back({double(g), double(p), double(k), gm});
  net.C(s.g, s.k, cgk, rate);
  net.C(s.g, s.p, cgp, rate);
}

}  // namespace

// The node map and nodeCount are kept, so names called again reuse their numbers.
void LinNet::refill() {
  conductances.clear();
  capacitors.clear();
  transconductances.clear();
  rcCount = 0;
}

LinNet netLin(const Parts& parts, const Setting& st, double rate, const std::vector<TriSS>* tss) {
  LinNet n;
  netLinInto(n, parts, st, rate, tss);
  return n;
}

void netLinInto(LinNet& n, const Parts& parts, const Setting& st, double rate,
                const std::vector<TriSS>* tss) {
  assert(tss == nullptr || tss->size() >= 6);
  const Parts& P = parts;
  const ModCaps mc = modCaps(P);
  const double cBassMod1 = mc.bassMod1;
  const double cFixed2 = mc.fixed2;
  const double cSoft2 = mc.soft2;
  const double cBassMod2 = mc.bassMod2;
  const double cBassMod6 = mc.bassMod6;
  const bool low = st.inputLow != 0;
  const double rLate = P.rLate <= 0 ? 2.2e6 : P.rLate;

  // Only the jack moves nodes: any other setting renumbers nothing.
  const int shape = low ? 1 : 0;
  // A jack change starts a fresh network, because the LOW branch first meets the nodes in a
  // different order. No other setting adds or drops an element, so a knob move only changes
  // values.
  if (n.shape == shape) {
    n.refill();
  } else {
    n = LinNet();
    n.shape = shape;
  }
  const double fs = rate;
  int stage = 0;
  // The stage counter advances on each call, so the six triode() calls must stay in STAGES order.
  auto triode = [&]() { stampTriode(n, P, fs, tss, stage++); };

  // "in" is numbered first, so a fresh network gives it index 0 under either jack.
  n.N("in");
  if (!low) {
    n.R("in", "g1", P.rGrid1);
  } else {
    // The LOW jack feeds the Preamp 2 Volume directly; the V101A grid idles on its resistor.
    n.R("g1", "0", P.rGrid1);
    // This is stored as the 1000 S link, tying "in" to "t2".
    n.R("in", "t2", 0.001);
  }
  triode();                                                                  // V101A
  n.R("k1", "0", 2.7e3);
  n.C("k1", "0", 47 * 1e-6, fs);
  n.R("p1", "0", 100e3);
  n.C("p1", "n5", P.cCouple1, fs);
  // The setting reaches only the resistance of this branch. The capacitor is always stamped, so
  // the state count never depends on the knob.
  n.RC("p1", "n5", ratioTaper(st.bassMod, x100(cBassMod1), 1e12, 0.01), cBassMod1, fs);
  n.R("n5", "t1", P.rSeries1);
  n.R("t1", "0", channelShunt(P, st.channel1));
  // The volume pot is two resistors that share its track. At either end, one of them becomes a
  // 1000 S link.
  n.R("t1", "g2", (1 - st.pre1Volume) * P.potVol1);
  n.R("g2", "0", st.pre1Volume * P.potVol1);
  triode();                                                                  // V101B
  n.R("k2", "0", 2.7e3);
  n.C("k2", "0", cFixed2, fs);
  n.RC("k2", "0", ratioTaper(1 - st.soft, x100(cSoft2), 1e12, 0.01), cSoft2, fs);
  n.RC("k2", "0", ratioTaper((1 - st.soft) * st.bassMod, x100(cBassMod2), 1e12, 0.01),
       cBassMod2, fs);
  n.R("p2", "0", 100e3);
  if (!low) {
    n.C("p2", "t2p", P.cCouple2, fs);
    n.R("t2p", "t2", ratioTaper(st.late, 1e6, 1, rLate));  // Late mod
  } else {
    // In LOW the coupling capacitor goes to ground instead of being dropped. Both jacks therefore
    // stamp the same number of capacitors and give the same state count.
    n.C("p2", "0", P.cCouple2, fs);
  }
  n.R("t2", "w2", (1 - st.pre2Volume) * P.potVol2);
  n.R("w2", "0", st.pre2Volume * P.potVol2);
  n.R("w2", "g3", 68e3);
  triode();                                                                  // V102A
  n.R("k3", "0", 10e3);
  n.R("p3", "0", 100e3);
  n.C("p3", "n12", P.cCouple3, fs);
  n.R("n12", "g4", 470e3);
  n.C("n12", "g4", P.cBright4, fs);
  n.R("g4", "0", 470e3);
  triode();                                                                  // V102B
  n.R("k4", "0", 820);
  n.R("p4", "0", 100e3);
  triode();                                                                  // V103A
  n.R("k5", "0", 100e3);
  n.C("k5", "X", P.cCfOut, fs);
  n.C("X", "Z", P.cTreble, fs);
  n.RC("X", "Z", ratioTaper(st.midBoost, x1k(P.cMidBoost), 1e7, 0.001), P.cMidBoost, fs);
  n.R("X", "Y", P.rSlope);
  n.C("Y", "W", P.cBass, fs);
  n.R("Z", "T", (1 - st.treble) * P.potTreble);
  n.R("T", "W", st.treble * P.potTreble);
  n.R("W", "P", st.bass * P.potBass);
  n.R("P", "Mw", (1 - st.middle) * P.potMid);
  n.R("Mw", "0", st.middle * P.potMid);
  n.C("Y", "Mw", P.cMid, fs);
  n.C("T", "n19", P.cToneOut, fs);
  n.R("n19", "g6", 1e6);
  n.R("g6", "0", 1e6);
  n.R("g6", "n20", 3.3e6);
  n.C("n20", "p6", P.cFeedback6, fs);
  triode();                                                                  // V103B
  n.R("k6", "0", 820);
  n.C("k6", "0", P.cBypass6, fs);
  n.R("p6", "0", 100e3);
  n.C("p6", "n24", P.cCouple6, fs);
  n.RC("p6", "n24", ratioTaper(st.bassMod, x100(cBassMod6), 1e12, 0.01), cBassMod6, fs);
  n.R("n24", "J", 68e3);
  n.R("J", "Q", 33e3);
  n.C("Q", "0", P.cBoostQ, fs);
  n.R("Q", "0", ratioTaper(st.bassBoost, 33000, P.rBoostOff, 1e12));
  n.R("J", "W4", (1 - st.master) * P.potMaster);
  n.R("W4", "N2", st.master * P.potMaster);
  n.R("N2", "0", 22e3);
  n.C("N2", "0", P.cBoostN2, fs);
  n.R("N2", "0", ratioTaper(st.bassBoost, 22000, P.rBoostOff, 1e12));
  n.RC("J", "W4", ratioTaper(st.topBoost, 22000, 1e9, 22000), P.cTopBoost, fs);
  n.R("W4", "W3", (1 - st.pre1Level) * P.potLevel1);
  // Clamping to 0.001 ohm at level 0 turns this leg into the 1000 S link.
  n.R("W3", "B3", std::fmax(0.001, st.pre1Level * P.potLevel1));
  n.R("B3", "0", ratioTaper(st.channel1, P.potLevel1, 1e12, P.rSwitch));
  // "W3" is the node that LinCore compiles as the output; this 1 MΩ keeps it tied to ground.
  n.R("W3", "0", 1e6);
}

}  // namespace vkt
