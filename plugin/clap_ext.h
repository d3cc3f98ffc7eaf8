#pragma once
// The CLAP interface as the plug-in and its hosts see it: the installed 1.1.1 headers plus the
// few declarations they lack, written with the published names and layout.
#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"
#if __has_include("clap/ext/log.h")
#include "clap/ext/log.h"
#define VKT_CLAP_HAS_LOG 1
#endif
#if __has_include("clap/ext/render.h")
#include "clap/ext/render.h"
#define VKT_CLAP_HAS_RENDER 1
#endif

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

#ifndef VKT_CLAP_HAS_LOG
static CLAP_CONSTEXPR const char CLAP_EXT_LOG[] = "clap.log";

enum {
  CLAP_LOG_DEBUG = 0,
  CLAP_LOG_INFO = 1,
  CLAP_LOG_WARNING = 2,
  CLAP_LOG_ERROR = 3,
  CLAP_LOG_FATAL = 4,
  // The host broke the protocol: a call on the wrong thread, in the wrong state or order.
  CLAP_LOG_HOST_MISBEHAVING = 5,
  // The plug-in broke it; a host reports this one.
  CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log {
  // One message for the host's log; the host may take it on any thread.
  void(CLAP_ABI* log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;
#endif

#ifndef VKT_CLAP_HAS_RENDER
static CLAP_CONSTEXPR const char CLAP_EXT_RENDER[] = "clap.render";

enum {
  // Output as the audio thread meets its deadlines: what plays live.
  CLAP_RENDER_REALTIME = 0,
  // Output as a bounce or export: as slow as it has to be, the same every time.
  CLAP_RENDER_OFFLINE = 1,
};
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
  // True when the plug-in can only render in real time.
  bool(CLAP_ABI* has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  // The mode for the coming blocks; true when it is applied.
  bool(CLAP_ABI* set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;
#endif

#ifdef __cplusplus
}
#endif
