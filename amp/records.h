#pragma once
// The three plain records that carry one complete amplifier configuration into the amp model:
// component values, control positions and valve choices, and the engine options.

namespace vkt {

// Component values of preamp and power amp, SI units. The raw bytes of this record are compared
// and used as cache keys, so it holds exactly these 47 doubles and nothing else.
struct Parts {
  double rGrid1 = 0;      // 0  V101A grid resistor "in" -> "g1"
  double rSeries1 = 0;    // 1  "n5" -> "t1"
  double rShunt1 = 0;     // 2  "t1" shunt with rSwitch (Preamp 2 selected)
  double potVol1 = 0;     // 3  Preamp 1 Volume pot
  double potVol2 = 0;     // 4  Preamp 2 Volume pot
  double rSwitch = 0;     // 5  channel switch on-resistance
  double rBoostOff = 0;   // 6  bass-boost shunt while Bass Boost is off
  double muDefault = 0;   // 7  fallback triode law: amplification factor
  double rpDefault = 0;   // 8  fallback triode law: plate resistance at ipRef
  double ipRef = 0;       // 9  fallback triode law: reference plate current
  double cgkDefault = 0;  // 10 fallback grid-cathode capacitance
  double cgpDefault = 0;  // 11 fallback grid-plate capacitance
  double rPresence = 0;   // 12 power amp: presence pot
  double cPresence = 0;   // 13 power amp: presence capacitor
  double cGridB = 0;      // 14 power amp: phase-inverter second grid capacitor
  double cPlates = 0;     // 15 power amp: capacitor between phase-inverter plates
  double rFeedback = 0;   // 16 power amp: global feedback resistor
  double rTailLow = 0;    // 17 power amp: lower tail resistor
  double cCouple1 = 0;    // 18 "p1" -> "n5"
  double cBypass2 = 0;    // 19 "k2" -> ground
  double cCouple2 = 0;    // 20 "p2" -> "t2p"
  double cCouple3 = 0;    // 21 "p3" -> "n12"
  double cBright4 = 0;    // 22 across the 470k "n12" -> "g4"
  double cCfOut = 0;      // 23 "k5" -> "X"
  double rSlope = 0;      // 24 "X" -> "Y"
  double cTreble = 0;     // 25 "X" -> "Z"
  double cMidBoost = 0;   // 26 beside cTreble
  double cBass = 0;       // 27 "Y" -> "W"
  double cMid = 0;        // 28 "Y" -> "Mw"
  double potTreble = 0;   // 29 "Z" -> "W", wiper "T"
  double potBass = 0;     // 30 "W" -> "P"
  double potMid = 0;      // 31 "P" -> ground, wiper "Mw"
  double cToneOut = 0;    // 32 "T" -> "n19"
  double cFeedback6 = 0;  // 33 "n20" -> "p6"
  double cBypass6 = 0;    // 34 V103B cathode bypass
  double cCouple6 = 0;    // 35 "p6" -> "n24"
  double cBoostQ = 0;     // 36 "Q" -> ground
  double cBoostN2 = 0;    // 37 "N2" -> ground
  double cTopBoost = 0;   // 38 "J" -> "W4" through a switched resistor
  double potMaster = 0;   // 39 "J" -> "N2", wiper "W4"
  double potLevel1 = 0;   // 40 "W4" -> "B3", wiper "W3"
  double cIn1 = 0;        // 41 power amp: input capacitor
  double cIn2 = 0;        // 42 power amp: second input capacitor
  double cPi = 0;         // 43 power amp: phase-inverter input coupling
  double cCouple = 0;     // 44 power amp: coupling to the power valves
  double spare = 0;       // 45 in no circuit, but part of every comparison
  double rLate = 0;       // 46 Late mod series resistor; <= 0 stands for 2.2 MOhm
};

// Control positions (pots after the taper, 0..1), switch states (0..1, moved gradually by the
// cores) and the valve types of V101, V102, V103.
struct Setting {
  double pre1Volume = 1.0;
  double pre2Volume = 1.0;
  double treble = 1.0;
  double middle = 1.0;
  double bass = 1.0;
  double master = 0.5;
  double pre1Level = 1.0;
  double presence = 0.15;
  double midBoost = 0;
  double topBoost = 0;
  double bassBoost = 0;
  double channel1 = 1.0;
  double inputLow = 0;
  double soft = 0;
  double bassMod = 0;
  double late = 0;
  int tubeChoice[3] = {0, 0, 0};
};

// Everything the amp model is built from.
struct Target {
  Parts parts;
  Setting setting;
  bool tapAmp = false;
  int taper = 0;
  double inputVolts = 0.1;
  bool distortion = false;
  int oversampling = 2;
  bool speaker = false;
  double mismatch = 0;
  bool eco = false;
  double reverbLevel = 0;
  bool tankLinear = false;
  double tankStrength = 5.0;
};

// The stock component values. Capacitances are number times unit (22 * 1e-9), and every user of
// stock values takes them from here, so that byte comparisons and cache keys agree.
Parts stockParts();

}  // namespace vkt
