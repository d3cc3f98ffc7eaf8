// Section netlists of the preamp: input, both channels, tone network with its boosts, cathode
// follower, master and level. Switches keep their elements at every value; only the jack moves nodes.
#include "amp/preamp/sections.h"

#include <algorithm>

#include "amp/tubes.h"

namespace vkt {

namespace {

// A tube index outside 0..4 (negatives included) stands for the stock valve.
int safeTube(int index) { return static_cast<unsigned>(index) < 5u ? index : 0; }

}  // namespace

double x100(double farads) { return 1 / (farads * 628.3185307179587); }
double x1k(double farads) { return 1 / (farads * 6283.185307179586); }

ModCaps modCaps(const Parts& p) {
  ModCaps m;
  m.bassMod1 = std::max(1e-12, 1.0000000000000001e-07 - p.cCouple1);
  m.fixed2 = std::min(p.cBypass2, 1e-9);
  m.soft2 = std::max(1e-12, p.cBypass2 - m.fixed2);
  m.bassMod2 = std::max(1e-12, 2.2e-05 - p.cBypass2);
  m.bassMod6 = std::max(1e-12, 2.2e-07 - p.cCouple6);
  return m;
}

std::vector<Net> defs(const Parts& p, const Setting& s) {
  std::vector<Net> nets;
  defsInto(nets, p, s);
  return nets;
}

void defsInto(std::vector<Net>& nets, const Parts& p, const Setting& s) {
  const ModCaps mc = modCaps(p);
  const double cBassMod1 = mc.bassMod1;
  const double cFixed2 = mc.fixed2;
  const double cSoft2 = mc.soft2;
  const double cBassMod2 = mc.bassMod2;
  const double cBassMod6 = mc.bassMod6;
  const int t0 = safeTube(s.tubeChoice[0]);
  const int t1 = safeTube(s.tubeChoice[1]);
  const int t2 = safeTube(s.tubeChoice[2]);
  const bool stock = t0 == 0 && t1 == 0 && t2 == 0;
  // Both V103 triodes take the V103 valve's capacitances once any valve differs from stock.
  const double cgk3 = stock ? p.cgkDefault : TUBE_MODELS[t2].cgk;
  const double cgp3 = stock ? p.cgpDefault : TUBE_MODELS[t2].cgp;
  const bool low = s.inputLow != 0;

  // Only the jack moves nodes: any other setting renumbers nothing.
  const int shape = low ? 1 : 0;
  if (nets.size() == 5 && nets[0].shape == shape) {
    for (Net& n : nets) n.refill();
  } else {
    nets.assign(5, Net());
    for (Net& n : nets) n.shape = shape;
  }

  Net& n0 = nets[0];
  n0.source("in");                  // instrument signal
  n0.r("in", "g1", p.rGrid1);       // grid resistor
  n0.c("g1", "0", 81 * 1e-12);      // V101A input capacitance
  n0.port("g1", "0");               // V101A grid current
  n0.probe("g1");

  Net& n1 = nets[1];
  n1.source("B");                   // rail 1
  n1.r("B", "p1", 100e3);           // V101A plate load
  n1.r("k1", "0", 2.7e3);           // V101A cathode resistor
  n1.c("k1", "0", 47 * 1e-6);       // V101A cathode bypass
  n1.c("p1", "n5", p.cCouple1);     // coupling capacitor
  n1.rcs("p1", "n5", ratioTaper(s.bassMod, x100(cBassMod1), 1e12, 0.01), cBassMod1);  // Bass mod
  n1.r("n5", "t1", p.rSeries1);
  n1.r("t1", "0", ratioTaper(1 - s.channel1, 50000, 1e12, p.rShunt1 + p.rSwitch));  // Preamp 2 shunt
  n1.r("t1", "g2", (1 - s.pre1Volume) * p.potVol1);  // Preamp 1 Volume, upper part
  n1.r("g2", "0", s.pre1Volume * p.potVol1);         // Preamp 1 Volume, lower part
  n1.c("g2", "0", 97 * 1e-12);      // V101B input capacitance
  n1.port("p1", "k1");              // V101A plate current
  n1.port("g2", "0");               // V101B grid current
  n1.port("0", "k1");               // V101A grid current, handed over
  n1.probe("p1");
  n1.probe("k1");
  n1.probe("g2");

  Net& n2 = nets[2];
  n2.source("B");                   // rail 2
  n2.r("B", "p2", 100e3);           // V101B plate load
  n2.r("k2", "0", 2.7e3);           // V101B cathode resistor
  n2.c("k2", "0", cFixed2);         // fixed part of the cathode bypass
  n2.rcs("k2", "0", ratioTaper(1 - s.soft, x100(cSoft2), 1e12, 0.01), cSoft2);  // Soft mod
  n2.rcs("k2", "0", ratioTaper((1 - s.soft) * s.bassMod, x100(cBassMod2), 1e12, 0.01),
         cBassMod2);                // Bass mod
  n2.source("lin");                 // LOW jack
  n2.r("lin", "t2", low ? 0.001 : 1e12);
  if (!low) {
    n2.c("p2", "t2p", p.cCouple2);  // coupling capacitor
    n2.r("t2p", "t2", ratioTaper(s.late, 1e6, 1, p.rLate <= 0 ? 2.2e6 : p.rLate));  // Late mod
  } else {
    n2.c("p2", "0", p.cCouple2);    // coupling capacitor, grounded by the LOW jack
  }
  n2.r("t2", "w2", (1 - s.pre2Volume) * p.potVol2);  // Preamp 2 Volume, upper part
  n2.r("w2", "0", s.pre2Volume * p.potVol2);         // Preamp 2 Volume, lower part
  n2.r("w2", "g3", 68e3);           // V102A grid resistor
  n2.c("g3", "0", 16 * 1e-12);      // V102A input capacitance
  n2.port("p2", "k2");              // V101B plate current
  n2.port("g3", "0");               // V102A grid current
  n2.port("0", "k2");               // V101B grid current, handed over
  n2.probe("p2");
  n2.probe("k2");
  n2.probe("g3");

  Net& n3 = nets[3];
  n3.source("B");                   // rail 3
  n3.r("B", "p3", 100e3);           // V102A plate load
  n3.r("k3", "0", 10e3);            // V102A cathode resistor, unbypassed
  n3.c("p3", "n12", p.cCouple3);    // coupling capacitor
  n3.r("n12", "g4", 470e3);
  n3.c("n12", "g4", p.cBright4);
  n3.r("g4", "0", 470e3);           // V102B grid resistor
  n3.c("g4", "0", 72 * 1e-12);      // V102B input capacitance
  n3.port("p3", "k3");              // V102A plate current
  n3.port("g4", "0");               // V102B grid current
  n3.port("0", "k3");               // V102A grid current, handed over
  n3.probe("p3");
  n3.probe("k3");
  n3.probe("g4");

  Net& n4 = nets[4];
  n4.source("B");                   // rail 4
  n4.r("B", "p4", 100e3);           // V102B plate load
  n4.r("k4", "0", 820);             // V102B cathode resistor
  n4.r("k5", "0", 100e3);           // cathode-follower load
  n4.c("p4", "0", cgp3);            // V103A grid-plate (plate at signal ground)
  n4.c("p4", "k5", cgk3);           // V103A grid-cathode
  n4.c("k5", "X", p.cCfOut);        // cathode-follower output capacitor
  n4.c("X", "Z", p.cTreble);        // treble capacitor
  n4.rcs("X", "Z", ratioTaper(s.midBoost, x1k(p.cMidBoost), 1e7, 0.001), p.cMidBoost);  // Mid Boost
  n4.r("X", "Y", p.rSlope);         // slope resistor
  n4.c("Y", "W", p.cBass);          // bass capacitor
  n4.r("Z", "T", (1 - s.treble) * p.potTreble);  // treble pot, upper part
  n4.r("T", "W", s.treble * p.potTreble);        // treble pot, lower part
  n4.r("W", "P", s.bass * p.potBass);            // bass pot
  n4.r("P", "Mw", (1 - s.middle) * p.potMid);    // middle pot, upper part
  n4.r("Mw", "0", s.middle * p.potMid);          // middle pot, lower part
  n4.c("Y", "Mw", p.cMid);          // middle capacitor
  n4.c("T", "n19", p.cToneOut);     // tone network output capacitor
  n4.r("n19", "g6", 1e6);           // V103B series resistor
  n4.r("g6", "0", 1e6);             // V103B grid resistor
  n4.r("g6", "n20", 3.3e6);         // feedback resistor
  n4.c("n20", "p6", p.cFeedback6);  // feedback capacitor
  n4.r("B", "p6", 100e3);           // V103B plate load
  n4.r("k6", "0", 820);             // V103B cathode resistor
  n4.c("k6", "0", p.cBypass6);      // V103B cathode bypass
  n4.c("g6", "k6", cgk3);           // V103B grid-cathode
  n4.c("g6", "p6", cgp3);           // V103B grid-plate
  n4.c("p6", "n24", p.cCouple6);    // V103B coupling capacitor
  n4.rcs("p6", "n24", ratioTaper(s.bassMod, x100(cBassMod6), 1e12, 0.01), cBassMod6);  // Bass mod
  n4.r("n24", "J", 68e3);
  n4.r("J", "Q", 33e3);             // bass-boost resistor
  n4.c("Q", "0", p.cBoostQ);        // bass-boost capacitor
  n4.r("Q", "0", ratioTaper(s.bassBoost, 33000, p.rBoostOff, 1e12));  // shunt while boost is off
  n4.r("J", "W4", (1 - s.master) * p.potMaster);  // master pot, upper part
  n4.r("W4", "N2", s.master * p.potMaster);       // master pot, lower part
  n4.r("N2", "0", 22e3);            // under the master pot
  n4.c("N2", "0", p.cBoostN2);      // bass-boost capacitor
  n4.r("N2", "0", ratioTaper(s.bassBoost, 22000, p.rBoostOff, 1e12));  // shunt while boost is off
  n4.rcs("J", "W4", ratioTaper(s.topBoost, 22000, 1e9, 22000), p.cTopBoost);  // Top Boost
  n4.r("W4", "W3", (1 - s.pre1Level) * p.potLevel1);                // Preamp 1 Level, upper part
  n4.r("W3", "B3", std::max(0.001, s.pre1Level * p.potLevel1));     // Preamp 1 Level, lower part
  n4.r("B3", "0", ratioTaper(s.channel1, p.potLevel1, 1e12, p.rSwitch));  // Level ground, channel 1
  n4.r("W3", "0", 1e6);             // output load
  n4.port("p4", "k4");              // V102B plate current
  n4.port("0", "k5");               // V103A plate current, from the rail
  n4.port("p4", "k5");              // V103A grid current
  n4.port("p6", "k6");              // V103B plate current
  n4.port("g6", "k6");              // V103B grid current
  n4.port("0", "k4");               // V102B grid current, handed over
  for (const char* name : {"p4", "k4", "k5", "g6", "p6", "k6", "W3"}) n4.probe(name);
}

}  // namespace vkt
