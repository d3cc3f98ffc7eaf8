#pragma once
// One audio input and one audio output, mono or stereo, the port configurations a host may
// ask for, and the fixed latency report.
#include "plugin/clap_ext.h"

extern const clap_plugin_audio_ports AUDIO_PORTS_EXT;
extern const clap_plugin_configurable_audio_ports CONFIG_PORTS_EXT;
extern const clap_plugin_latency LATENCY_EXT;
