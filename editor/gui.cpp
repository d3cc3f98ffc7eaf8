// The editor record: its tables of photographed labels and knobs, the monotonic clock it keeps
// time by, and its teardown.
#include "editor/gui.h"

#include <chrono>

#include "editor/curve_worker.h"
#include "editor/panel_worker.h"

namespace vktgui {

// Parameters by knob index, in the order of KG's ids (v1, v2, pl, mv, t, m, b, pres, rev):
// drawKnob pairs KG[j] with KPARAM[j], so reordering one table without the other turns the wrong
// pointer.
const Param KPARAM[9] = {Param::Pre1Volume, Param::Pre2Volume, Param::Pre1Level,
                         Param::Master,     Param::Treble,     Param::Middle,
                         Param::Bass,       Param::Presence,   Param::Reverb};
// Strip x of each toggle, paired by index with SW_P and with the painter's TITLES; drawToggle
// passes SW_X[i] as the toggle's x.
const double SW_X[6] = {56, 168, 280, 392, 726, 838};
const Param SW_P[6] = {Param::BassMod, Param::SignalTap, Param::Distortion,
                       Param::Speaker, Param::Soft,      Param::Late};
// Indexed by valve 0..2; the painter rounds each value and caps it at 4 before it indexes
// TUBE_SHORT.
const Param VALVE_P[3] = {Param::TubeV101, Param::TubeV102, Param::TubeV103};
const double KN_X[3] = {935, 1035, 1135};
// Only indices 1..4 are read by drawValve; below 1 it prints "12AX7" itself.
const char* const TUBE_SHORT[5] = {"12AX7", "12AT7", "12AU7", "5751", "12AY7"};

// Photograph pixels. An id ties a label to a knob's dimming or a boost parameter; labels with ""
// are never dimmed or lit. The PULL ON box also carries "v1", so labelDim exempts it by its text.
const Label LG[20] = {
    {"PULL BOOST",      "t",    1101, 48,  87,  13},
    {"PULL BOOST",      "m",    1278, 47,  88,  14},
    {"PULL BOOST",      "b",    1455, 48,  86,  13},
    {"INPUTS",          "",     142,  64,  61,  14},
    {"PREAMP 1 VOLUME", "v1",   354,  64,  153, 16},
    {"PREAMP 2 VOLUME", "v2",   534,  64,  154, 16},
    {"PREAMP 1 LEVEL",  "pl",   722,  65,  137, 16},
    {"MASTER VOLUME",   "mv",   897,  66,  139, 16},
    {"TREBLE",          "t",    1112, 66,  65,  15},
    {"MIDDLE",          "m",    1291, 66,  63,  15},
    {"BASS",            "b",    1477, 66,  43,  15},
    {"PRESENCE",        "pres", 1628, 66,  85,  15},
    {"REVERB",          "rev",  1811, 67,  65,  15},
    {"STANDBY",         "",     1966, 67,  72,  15},
    {"POWER",           "",     2120, 68,  60,  14},
    {"SENSITIVITY",     "",     122,  102, 106, 15},
    {"HIGH",            "jh",   78,   154, 43,  15},
    {"LOW",             "jl",   235,  154, 36,  15},
    {"MADE IN ENGLAND", "",     117,  291, 134, 13},
    {"PULL ON",         "v1",   401,  46,  57,  12},
};

// The painter tells caps apart only by kind 0 or not: kind 0 draws a fixed pointer, any other kind
// one between r1 + 3 and r2 - 2.
const KnobGeo KG[9] = {
    {"v1",   434.8,  166.1, 65.5, 417.1,  156.1, 0, 0,    0},
    {"v2",   613.7,  167.1, 65.1, 602.2,  156.8, 0, 0,    0},
    {"pl",   790.7,  167.6, 64.6, 785.3,  157.2, 0, 0,    0},
    {"mv",   967.6,  168.3, 64.4, 973.4,  161.0, 1, 24.5, 42.7},
    {"t",    1145.3, 168.6, 64.5, 1152.1, 157.9, 0, 0,    0},
    {"m",    1321.3, 168.6, 64.1, 1334.2, 157.7, 0, 0,    0},
    {"b",    1495.9, 169.1, 64.1, 1514.9, 158.0, 0, 0,    0},
    {"pres", 1666.9, 167.0, 63.3, 1686.0, 161.4, 2, 23.8, 43.6},
    {"rev",  1839.8, 168.3, 63.5, 1870.6, 156.9, 0, 0,    0},
};

// steady_clock's epoch is unspecified, so only differences of these values mean anything, as in
// comparing against SIZE_REST.
double monoNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The workers are deleted before the surfaces, so no worker thread is left using a surface as it
// is destroyed.
Gui::~Gui() {
  delete curveWorker;
  delete plotWorker;
  if (plotPic != nullptr) cairo_surface_destroy(plotPic);
  // The panel thread may be reading the photograph; it goes first.
  delete panelWorker;
  // Every surface pointer may still be null here when the editor never painted; each is checked.
  if (photo != nullptr) cairo_surface_destroy(photo);
  if (panelCache != nullptr) cairo_surface_destroy(panelCache);
  if (lastFrame != nullptr) cairo_surface_destroy(lastFrame);
  if (held != nullptr) cairo_surface_destroy(held);
  if (filling != nullptr) cairo_surface_destroy(filling);
}

}  // namespace vktgui
