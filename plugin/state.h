#pragma once
// The saved settings: the 31 parameter values and the learned input peak as text lines.
#include "plugin/clap_ext.h"

extern const clap_plugin_state STATE_EXT;
