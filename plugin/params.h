#pragma once
// The 31 parameters: their ids and table, the CLAP params extension, and the exchange of
// parameter events with the host (host events in, editor edits out).
#include "plugin/clap_ext.h"

struct Plugin;

// Parameter ids. Hosts and stored states know a parameter by this number, so an id never
// changes; a new parameter takes the next one.
enum class Param : int {
  InputJack = 0,
  Channel = 1,
  Pre1Volume = 2,
  Pre2Volume = 3,
  Pre1Level = 4,
  Treble = 5,
  Middle = 6,
  Bass = 7,
  Master = 8,
  MidBoost = 9,
  TopBoost = 10,
  BassBoost = 11,
  BassMod = 12,
  SignalTap = 13,
  Taper = 14,
  OutputLevel = 15,
  Distortion = 16,
  InstrumentLevel = 17,
  Oversampling = 18,
  Presence = 19,
  TubeV101 = 20,
  TubeV102 = 21,
  TubeV103 = 22,
  Speaker = 23,
  Soft = 24,
  Late = 25,
  Mismatch = 26,
  Eco = 27,
  Reverb = 28,
  TankNonlinearity = 29,
  InputReference = 30,
};

constexpr int NPARAMS = 31;

// The id a host sends and receives for a parameter.
constexpr clap_id paramId(Param p) { return static_cast<clap_id>(p); }

// One value per parameter, reached by its name or, where ids are counted through or come from
// the host, by its number.
template <class T>
struct ParamArray {
  T at[NPARAMS]{};
  T& operator[](Param p) { return at[static_cast<int>(p)]; }
  const T& operator[](Param p) const { return at[static_cast<int>(p)]; }
  T& operator[](int id) { return at[id]; }
  const T& operator[](int id) const { return at[id]; }
};

struct ParamDef {
  const char* name;
  double min;
  double max;
  double def;
  const char* const* names;  // value names of a stepped parameter, null when continuous
  int count;                 // number of value names
};

extern const ParamDef PD[NPARAMS];
extern const clap_plugin_params PARAMS_EXT;

namespace qmin {
extern const char* const N_REF[2];
}

// A value brought into a row's range: NaN and values above max give max, values at or below
// min give min.
double clampToRow(int id, double v);

// Host parameter events into params; in may be null.
void apply_events(Plugin* p, const clap_input_events* in);
// The editor's queued events out to the host; with out null they are discarded.
void emit_gui(Plugin* p, const clap_output_events* out);
