#pragma once
// The whole preamp, input "in" to output "W3", as one linear small-signal network: supply rail
// at signal ground, each triode a plate resistance, a transconductance and two capacitances.
#include <array>
#include <map>
#include <string>
#include <vector>

#include "amp/linear/lin_sys.h"
#include "amp/linear/small_signal.h"
#include "amp/records.h"

namespace vkt {

struct LinNet {
  std::map<std::string, int> nodes;  // ground "0" is never entered
  int nodeCount = 0;
  std::vector<std::array<double, 3>> conductances;      // {a, b, siemens}
  std::vector<std::array<double, 3>> capacitors;        // {a, b, 2 * farads * rate}
  std::vector<std::array<double, 4>> transconductances; // {g, p, k, gm}: gm (Vg - Vk) from p to k
  int rcCount = 0;
  double fs = 0;  // rate of the last capacitor added
  int shape = -1; // the topology the node numbering belongs to

  // Empties the element lists for the same calls again, keeping their room and the numbering.
  void refill();

  int N(const std::string& name);
  void R(const std::string& a, const std::string& b, double ohms);
  void C(const std::string& a, const std::string& b, double farads, double rate);
  void RC(const std::string& a, const std::string& b, double ohms, double farads, double rate);

  // State-space form for a 1 V source at "in", output outName, one monitor row per pair.
  // A name that is not a numbered node gives a system with ok false, never an exception.
  LinSys compile(const std::string& outName, const NodePairs& pairs) const;
  // The same into s, reusing its storage and w's.
  void compileInto(LinSys& s, const std::string& outName, const NodePairs& pairs, LinWork& w) const;
};

// tss: the six stage figures of smallSignal, or null for the fallback law on the Parts (which
// then must be a real record: the stock one or one with positive fallback values).
LinNet netLin(const Parts& parts, const Setting& setting, double rate,
              const std::vector<TriSS>* tss);
// The same into n: a network of the same jack is refilled in its own storage.
void netLinInto(LinNet& n, const Parts& parts, const Setting& setting, double rate,
                const std::vector<TriSS>* tss);

// Resistance at "t1" for the channel value: the 1 kHz level at "t1" moves in decibels in
// proportion to 1 - channel1, from the Preamp 1 end (1e12) to the Preamp 2 end (rShunt1 + rSwitch).
double channelShunt(const Parts& parts, double channel1);

}  // namespace vkt
