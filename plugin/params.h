#pragma once
// The 31 parameters: their table, the CLAP params extension, and the exchange of parameter
// events with the host (host events in, editor edits out).
#include "plugin/clap_ext.h"

struct Plugin;

struct ParamDef {
  const char* name;
  double min;
  double max;
  double def;
  const char* const* names;  // value names of a stepped parameter, null when continuous
  int count;                 // number of value names
};

extern const ParamDef PD[31];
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
