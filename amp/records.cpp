// Stock component values of the amplifier, written once.
#include "amp/records.h"

#include <type_traits>

namespace vkt {

// The size check fails if a field is added, removed or retyped, or if padding appears; any of
// these would change the bytes that comparisons and cache keys read.
static_assert(sizeof(Parts) == 47 * sizeof(double), "Parts must hold exactly 47 doubles");
static_assert(std::is_trivially_copyable<Parts>::value, "Parts is compared byte by byte");
static_assert(std::is_trivially_copyable<Setting>::value, "Setting is a plain record");
static_assert(std::is_trivially_copyable<Target>::value, "Target is a plain record");

// Starts from the all-zero defaults and sets each of the 47 fields, so a field left out here would
// stay 0 in the stock record.
Parts stockParts() {
  Parts p;
  p.rGrid1 = 68e3;
  p.rSeries1 = 100e3;
  p.rShunt1 = 1e3;
  p.potVol1 = 100e3;
  p.potVol2 = 1e6;
  p.rSwitch = 200;
  p.rBoostOff = 250;
  p.muDefault = 100;
  p.rpDefault = 62.5e3;
  p.ipRef = 0.0012;
  p.cgkDefault = 1.6 * 1e-12;
  p.cgpDefault = 1.7 * 1e-12;
  p.rPresence = 22e3;
  p.cPresence = 100 * 1e-9;
  p.cGridB = 10 * 1e-9;
  p.cPlates = 47 * 1e-12;
  p.rFeedback = 100e3;
  p.rTailLow = 4.7e3;
  p.cCouple1 = 22 * 1e-9;
  p.cBypass2 = 680 * 1e-9;
  p.cCouple2 = 22 * 1e-9;
  p.cCouple3 = 22 * 1e-9;
  p.cBright4 = 470 * 1e-12;
  p.cCfOut = 220 * 1e-9;
  p.rSlope = 33e3;
  p.cTreble = 470 * 1e-12;
  p.cMidBoost = 22 * 1e-9;
  p.cBass = 22 * 1e-9;
  p.cMid = 22 * 1e-9;
  p.potTreble = 220e3;
  p.potBass = 1e6;
  p.potMid = 22e3;
  p.cToneOut = 10 * 1e-9;
  p.cFeedback6 = 22 * 1e-9;
  p.cBypass6 = 2.2 * 1e-6;
  p.cCouple6 = 22 * 1e-9;
  p.cBoostQ = 15 * 1e-9;
  p.cBoostN2 = 220 * 1e-9;
  p.cTopBoost = 1 * 1e-9;
  p.potMaster = 100e3;
  p.potLevel1 = 100e3;
  p.cIn1 = 2.2 * 1e-6;
  p.cIn2 = 2.2 * 1e-6;
  p.cPi = 22 * 1e-9;
  p.cCouple = 22 * 1e-9;
  p.spare = 0.45;
  // Given explicitly even though the sections treat rLate <= 0 as the same 2.2 MOhm, so the stock
  // bytes never rely on that fallback.
  p.rLate = 2.2e6;
  return p;
}

}  // namespace vkt
