#pragma once
// The CLAP interface as the plug-in and its hosts see it: the installed 1.1.1 headers plus the
// few declarations that arrived with 1.2, written with the published 1.2 names and layout.
#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"

#ifndef CLAP_PARAM_IS_ENUM
// A stepped parameter whose values are named; hosts may show a menu of the names.
#define CLAP_PARAM_IS_ENUM (1u << 16)
#endif

// Hosts of the 1.2 series ask for the stable id, earlier ones for the draft id; the table is
// the same under both.
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] =
    "clap.configurable-audio-ports/1";
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] =
    "clap.configurable-audio-ports.draft1";

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clap_audio_port_configuration_request {
  // Identifies the port by is_input and port_index.
  bool is_input;
  uint32_t port_index;
  // The requested number of channels.
  uint32_t channel_count;
  // The port type, as clap_audio_port_info.port_type; may be null.
  const char* port_type;
  // Details of the port type; ignored by this plug-in.
  const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports {
  bool(CLAP_ABI* can_apply_configuration)(
      const clap_plugin_t* plugin, const struct clap_audio_port_configuration_request* requests,
      uint32_t request_count);
  bool(CLAP_ABI* apply_configuration)(
      const clap_plugin_t* plugin, const struct clap_audio_port_configuration_request* requests,
      uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;

#ifdef __cplusplus
}
#endif
