// Audio ports, configurable port requests and latency. The channel counts chosen here are only
// reported; the audio road reads the real counts from every block.
#include "plugin/ports.h"

#include <cstdio>
#include <cstring>

#include "plugin/plugin.h"

// The flag telling input from output is ignored: each direction reports one port.
static uint32_t ap_count(const clap_plugin* plugin, bool) {
  checkCall(plugin, CallThread::Main, "audio_ports.count");
  return 1;
}

static bool ap_get(const clap_plugin* plugin, uint32_t index, bool is_input,
                   clap_audio_port_info* out) {
  checkCall(plugin, CallThread::Main, "audio_ports.get");
  Plugin* p = pluginOf(plugin);
  if (p == nullptr || out == nullptr || index != 0) return false;
  // Zeroing first leaves every field not set below at zero.
  std::memset(out, 0, sizeof *out);
  out->id = 0;
  std::snprintf(out->name, sizeof out->name, "%s", is_input ? "Input" : "Output");
  out->flags = CLAP_AUDIO_PORT_IS_MAIN;
  // The counts last stored by cap_apply, 2 until a host asks otherwise; a count of 1 reports mono,
  // any other stereo.
  const int ch = is_input ? p->mainSide.inChannels : p->mainSide.outChannels;
  out->channel_count = static_cast<uint32_t>(ch);
  out->port_type = ch == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
  out->in_place_pair = CLAP_INVALID_ID;
  return true;
}

// Only port 0 may change, to 1 channel (mono or untyped) or 2 (stereo or untyped); a request for 4
// channels, or 2 typed "mono", is refused.
static bool acceptable(const clap_audio_port_configuration_request& r) {
  if (r.port_index != 0) return false;
  if (r.channel_count == 1) return r.port_type == nullptr || std::strcmp(r.port_type, "mono") == 0;
  if (r.channel_count == 2)
    return r.port_type == nullptr || std::strcmp(r.port_type, "stereo") == 0;
  return false;
}

static bool allAcceptable(const clap_audio_port_configuration_request* req, uint32_t n) {
  // A null list is accepted only when it is empty; n of 0 accepts any list.
  if (n > 0 && req == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (!acceptable(req[i])) return false;
  return true;
}

static bool cap_can(const clap_plugin* plugin, const clap_audio_port_configuration_request* req,
                    uint32_t n) {
  checkCall(plugin, CallThread::Main, "configurable_audio_ports.can_apply_configuration");
  return pluginOf(plugin) != nullptr && allAcceptable(req, n);
}

static bool cap_apply(const clap_plugin* plugin, const clap_audio_port_configuration_request* req,
                      uint32_t n) {
  checkCall(plugin, CallThread::Main, "configurable_audio_ports.apply_configuration");
  Plugin* p = pluginOf(plugin);
  // Every request is checked before any is stored, so a refused batch leaves both counts as they
  // were; two requests for the same direction leave the later count.
  if (p == nullptr || !allAcceptable(req, n)) return false;
  for (uint32_t i = 0; i < n; ++i)
    (req[i].is_input ? p->mainSide.inChannels : p->mainSide.outChannels) =
        static_cast<int>(req[i].channel_count);
  return true;
}

static uint32_t g_latency(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Main, "latency.get");
  // The same constant activate builds both engines with.
  return vkt::LATENCY;
}

const clap_plugin_audio_ports AUDIO_PORTS_EXT = {ap_count, ap_get};
const clap_plugin_configurable_audio_ports CONFIG_PORTS_EXT = {cap_can, cap_apply};
const clap_plugin_latency LATENCY_EXT = {g_latency};
