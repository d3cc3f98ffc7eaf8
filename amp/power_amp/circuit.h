#pragma once
// The power-amp circuit as a netlist with device records: phase inverter, push-pull power
// pentodes, output transformer, speaker, HT and bias supplies with the preamp rail taps.
#include <vector>

#include "amp/records.h"
#include "circuit/net.h"
#include "circuit/runner.h"

namespace vpa {

// The twelve values that follow the component record and the controls. The raw bytes are a
// cache key, so the record holds exactly these doubles in this order.
struct Vals {
  double cIn1 = 2.2e-6;
  double cIn2 = 2.2e-6;
  double cPi = 2.2e-8;
  double cGridB = 1e-8;
  double cPlates = 4.7e-11;
  double cCouple = 2.2e-8;
  double rTailLow = 4700;
  double rPresence = 22000;
  double cPresence = 1e-7;
  double rFeedback = 1e5;
  double presence = 0.5;  // pot position 0..1
  double mismatch = 0;    // valve 5 runs at 1 + m/2, valve 6 at 1 - m/2
};

// Values that never change in this system; the switches select the circuit's variants.
struct Fixed {
  double rSrc = 1000;
  double rLoad = 22819.148936170215;
  double rGrid = 1e6;
  double rCath = 470;
  double rTail = 1e4;
  double rPlateA = 82000;
  double rPlateB = 1e5;
  double rBiasFeed = 220000;
  double rGridStop = 5600;
  double rScreen = 470;
  double zPrimary = 4000;
  double lPrimary = 40;
  double rPrimary = 80;
  double rSecondary = 0.25;
  double kHalves = 0.9995;
  double kPriSec = 0.999;
  double cPrimary = 4e-10;
  double rPrimaryShunt = 1e5;
  double vMains = 230;
  double fMains = 50;
  double vHt = 297.5;
  double rMains = 1;
  double rHtWinding = 15;
  double lMainsPrimary = 5;
  double kMains = 0.998;
  double kHtHalves = 0.9995;
  double kBias = 0.997;
  double cB1 = 1e-4;
  double lChoke = 5;
  double rChoke = 100;
  double cB2 = 1e-4;
  double rB3 = 1e4;
  double cB3 = 5e-5;
  double rR260 = 1e4;
  double rR252 = 1e4;
  double rR240 = 1e4;
  double cR260 = 5e-5;
  double cR252 = 5e-5;
  double cR240 = 4.7e-5;
  double rLoadR260 = 1e5;
  double rLoadR252 = 252000;
  double rLoadR240 = 400000;
  double vBiasWinding = 86;
  double rBiasSrc = 50;
  double rBias1 = 22000;
  double cBias1 = 2.2e-5;
  double rBias2 = 15000;
  double cBias2 = 1e-5;
  double rBias3 = 45000;
  int flipSecondary = 0;
  int noFeedback = 0;
  int coreModel = 1;
  int simpleSupply = 1;
  double vSupply = 408.9;
  double rSupply = 97;
  double vBiasSupply = -65.87;
  double spkRe = 6.15;
  double spkLe = 3.3e-4;
  double spkRLe = 20;
  double spkFs = 34.2;
  double spkQms = 5;
  double spkQes = 0.365;
  double spkVas = 336;
  double spkVb = 78;
  double spkFb = 50;
  double spkQb = 7;
};

struct Built {
  dk::Net net;
  std::vector<dk::Dev> devs;
  std::vector<int> groups;
  int valve5Port = 0;
  int valve6Port = 0;
  // The fixed values the netlist was written for, once it was.
  Fixed from{};
  bool filled = false;
};

// Writes the whole circuit; equal arguments give equal results, number for number.
Built build(const Fixed& fixed, const Vals& vals);
// The same into a Built, whose netlist is refilled in its own storage for the same fixed values.
void buildInto(Built& into, const Fixed& fixed, const Vals& vals);

// The only mapping from the component record to the power-amp values.
Vals valsOf(const vkt::Parts& parts, double presence, double mismatch);

// The stock values, taken from vkt::stockParts() through valsOf, presence at mid travel.
Vals stockVals(double mismatch = 0);

}  // namespace vpa
