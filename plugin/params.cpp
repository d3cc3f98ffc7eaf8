// The parameter table, its value texts in both directions, and the parameter event exchange
// between host, editor and the audio road.
#include "plugin/params.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/numtext.h"
#include "plugin/plugin.h"

static const char* const N_INP[] = {"HIGH (~1 mV)", "LOW (~30 mV)"};
static const char* const N_CH[] = {"Preamp 1 (high gain)", "Preamp 2"};
static const char* const N_ONOFF[] = {"Off", "On"};
static const char* const N_UMB[] = {"Original", "Bass mod C2 C3 C14"};
static const char* const N_TAPL[] = {"Preamp", "Amp"};
static const char* const N_TAP[] = {"Log 15 %", "Log 10 %", "Linear"};
static const char* const N_OS[] = {"1x", "2x", "4x"};
static const char* const N_TUBE[] = {"12AX7 / ECC83 (stock)", "12AT7 / ECC81", "12AU7 / ECC82",
                                     "5751", "12AY7"};

namespace qmin {
const char* const N_REF[2] = {"Peak of your playing (auto)",
                              "0 dBFS (fixed, before this version)"};
}

// Row i describes the parameter whose Param id is i.
// clang-format off
const ParamDef PD[NPARAMS] = {
  {"Input jack",                                            0,    1,   0,   N_INP,       2},
  {"Channel",                                               0,    1,   0,   N_CH,        2},
  {"Preamp 1 Volume",                                       0,   10,   5.5, nullptr,     0},
  {"Preamp 2 Volume",                                       0,   10,   5.5, nullptr,     0},
  {"Preamp 1 Level (Preamp 1 only)",                        0,   10,   5.5, nullptr,     0},
  {"Treble",                                                0,   10,   8,   nullptr,     0},
  {"Middle",                                                0,   10,   1.5, nullptr,     0},
  {"Bass",                                                  0,   10,   8,   nullptr,     0},
  {"Master Volume",                                         0,   10,   8,   nullptr,     0},
  {"Mid Boost (S105)",                                      0,    1,   1,   N_ONOFF,     2},
  {"Top Boost (S104)",                                      0,    1,   1,   N_ONOFF,     2},
  {"Bass Boost (pull switch)",                              0,    1,   1,   N_ONOFF,     2},
  {"Bass mod",                                              0,    1,   1,   N_UMB,       2},
  {"Signal tap (amp: FX loop + power amp, Presence)",       0,    1,   1,   N_TAPL,      2},
  {"Volume/Treble/Bass pot taper",                          0,    2,   0,   N_TAP,       3},
  {"Output level (dB)",                                   -36,   24,   0,   nullptr,     0},
  {"Tube distortion",                                       0,    1,   1,   N_ONOFF,     2},
  {"Instrument level (mV peak)",                            1, 5000, 100,   nullptr,     0},
  {"Oversampling (distortion)",                             0,    2,   1,   N_OS,        3},
  {"Presence",                                              0,   10,   1.5, nullptr,     0},
  {"Tube V101",                                             0,    4,   3,   N_TUBE,      5},
  {"Tube V102",                                             0,    4,   3,   N_TUBE,      5},
  {"Tube V103",                                             0,    4,   3,   N_TUBE,      5},
  {"Speaker (15\" CB158, Portaflex-size vented box)",       0,    1,   0,   N_ONOFF,     2},
  {"Soft (mod: C3 at V101B removed)",                       0,    1,   1,   N_ONOFF,     2},
  {"Late (mod: 2.2 MOhm before Preamp 2 Volume)",           0,    1,   0,   N_ONOFF,     2},
  {"Power tube mismatch (%)",                               0,   10,   8,   nullptr,     0},
  {"Eco (2x: power amp at base rate, about 1/3 less CPU)",  0,    1,   0,   N_ONOFF,     2},
  {"Reverb (needs signal tap: amp)",                        0,   10,   0,   nullptr,     0},
  {"Reverb tank nonlinearity (0 = linear)",                 0,   10,   5,   nullptr,     0},
  {"Input reference",                                       0,    1,   0,   qmin::N_REF, 2},
};
// clang-format on

double clampToRow(int id, double v) {
  const ParamDef& d = PD[id];
  // Written so that a NaN fails the first comparison and lands on max.
  const double c = v <= d.max ? v : d.max;
  return c > d.min ? c : d.min;
}

static bool validId(clap_id id) { return id < static_cast<clap_id>(NPARAMS); }

// Copies a text into a host buffer of the given size, cut to size - 1 characters.
static void copyOut(char* buf, uint32_t size, const char* text, std::size_t len) {
  if (buf == nullptr || size == 0) return;
  const std::size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

static uint32_t par_count(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Main, "params.count");
  return NPARAMS;
}

static bool par_info(const clap_plugin* plugin, uint32_t index, clap_param_info* out) {
  checkCall(plugin, CallThread::Main, "params.get_info");
  return guarded(false, [&] {
    if (!validId(index) || out == nullptr) return false;
    const ParamDef& d = PD[index];
    std::memset(out, 0, sizeof *out);
    out->id = index;
    const uint32_t automatable = CLAP_PARAM_IS_AUTOMATABLE;
    out->flags = d.names != nullptr
                     ? automatable | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM
                     : automatable;
    out->cookie = nullptr;
    std::snprintf(out->name, sizeof out->name, "%s", d.name);
    std::snprintf(out->module, sizeof out->module, "%s", "Tarvel VKT 50");
    out->min_value = d.min;
    out->max_value = d.max;
    out->default_value = d.def;
    return true;
  });
}

static bool par_value(const clap_plugin* plugin, clap_id id, double* out) {
  checkCall(plugin, CallThread::Main, "params.get_value");
  Plugin* p = pluginOf(plugin);
  if (p == nullptr || !validId(id) || out == nullptr) return false;
  *out = p->params[id].load();
  return true;
}

static bool par_v2t(const clap_plugin* plugin, clap_id id, double value, char* buf,
                    uint32_t size) {
  checkCall(plugin, CallThread::Main, "params.value_to_text");
  return guarded(false, [&] {
    if (!validId(id) || buf == nullptr) return false;
    const ParamDef& d = PD[id];
    // Wide enough for the fixed-point text of the largest double.
    char text[400];
    std::size_t len = 0;
    if (d.names != nullptr) {
      // Clamped before rounding: lround of NaN or 1e300 has no defined result.
      const double top = d.count - 1;
      const double c = value >= 0 ? (value <= top ? value : top) : 0.0;
      const char* name = d.names[std::lround(c)];
      len = std::strlen(name);
      std::memcpy(text, name, len);
    } else if (id == paramId(Param::OutputLevel)) {
      len = qmin::fmtFixed(text, sizeof text - 4, value, 1, true);
      std::memcpy(text + len, " dB", 3);
      len += 3;
    } else if (id == paramId(Param::InstrumentLevel)) {
      const double v = value > 1e-6 ? value : 1e-6;
      const double dbu = 20 * std::log10(v / 1000 / 1.4142135623730951 / 0.7745966692);
      len = qmin::fmtFixed(text, 320, value, 0, false);
      std::memcpy(text + len, " mV (", 5);
      len += 5;
      len += qmin::fmtFixed(text + len, sizeof text - len - 6, dbu, 1, true);
      std::memcpy(text + len, " dBu)", 5);
      len += 5;
    } else {
      len = qmin::fmtFixed(text, sizeof text, value, 1, false);
    }
    copyOut(buf, size, text, len);
    return true;
  });
}

static bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII comparison without letter case; the locale's case rules play no part.
static bool sameLetters(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

static bool par_t2v(const clap_plugin* plugin, clap_id id, const char* text, double* out) {
  checkCall(plugin, CallThread::Main, "params.text_to_value");
  return guarded(false, [&] {
    if (!validId(id) || text == nullptr || out == nullptr) return false;
    const ParamDef& d = PD[id];
    const std::size_t len = std::strlen(text);
    std::size_t b = 0, e = len;
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    const char* stop = text;
    const double v = qmin::parseDouble(text, text + len, &stop);
    const bool number = stop != text && std::isfinite(v);
    const bool wholeNumber = number && stop >= text + e;
    if (d.names != nullptr) {
      // A text that starts with a whole value name is that value ("On", "Amp", "5751 ...").
      for (int i = 0; i < d.count; ++i) {
        const std::size_t n = std::strlen(d.names[i]);
        if (len >= n && std::strncmp(text, d.names[i], n) == 0) {
          *out = i;
          return true;
        }
      }
      // A plain number is the value index itself.
      if (wholeNumber) {
        *out = v;
        return true;
      }
      // A text that is the start of exactly one value name, in any letter case, names that
      // value ("12AT7", "amp"); a start shared by several names is refused, not guessed.
      if (e > b) {
        int found = -1, hits = 0;
        for (int i = 0; i < d.count; ++i) {
          if (std::strlen(d.names[i]) >= e - b && sameLetters(text + b, d.names[i], e - b)) {
            found = i;
            ++hits;
          }
        }
        if (hits == 1) {
          *out = found;
          return true;
        }
      }
      return false;
    }
    // A continuous value may carry its unit ("-6.0 dB"); no display text names an infinite or
    // undefined value.
    if (!number) return false;
    *out = v;
    return true;
  });
}

void apply_events(Plugin* p, const clap_input_events* in) {
  if (p == nullptr || in == nullptr || in->size == nullptr || in->get == nullptr) return;
  const uint32_t n = in->size(in);
  for (uint32_t i = 0; i < n; ++i) {
    const clap_event_header* h = in->get(in, i);
    if (h == nullptr || h->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        h->type != CLAP_EVENT_PARAM_VALUE || h->size < sizeof(clap_event_param_value))
      continue;
    const auto* ev = reinterpret_cast<const clap_event_param_value*>(h);
    // A NaN is no value at all: the parameter keeps the one it has.
    if (!validId(ev->param_id) || std::isnan(ev->value)) continue;
    p->params[ev->param_id].exchange(clampToRow(static_cast<int>(ev->param_id), ev->value));
    p->paramsDirty.exchange(true);
  }
}

void emit_gui(Plugin* p, const clap_output_events* out) {
  if (p == nullptr) return;
  // No lock: a host's try_push may block or call back, and the editor never waits for this.
  // Two passes over the spill slots at most; what the editor spills meanwhile goes with the
  // next block or flush.
  p->guiEvents.drain(
      [&](const Plugin::GuiEv& g) {
        if (out == nullptr || out->try_push == nullptr) return;
        if (g.kind == Plugin::GuiEv::VALUE) {
          clap_event_param_value ev{};
          ev.header.size = sizeof ev;
          ev.header.time = 0;
          ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
          ev.header.type = CLAP_EVENT_PARAM_VALUE;
          ev.header.flags = 0;
          ev.param_id = static_cast<clap_id>(g.param);
          ev.cookie = nullptr;
          ev.note_id = -1;
          ev.port_index = -1;
          ev.channel = -1;
          ev.key = -1;
          ev.value = g.value;
          out->try_push(out, &ev.header);
        } else {
          clap_event_param_gesture ev{};
          ev.header.size = sizeof ev;
          ev.header.time = 0;
          ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
          ev.header.type = g.kind == Plugin::GuiEv::BEGIN ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                                          : CLAP_EVENT_PARAM_GESTURE_END;
          ev.header.flags = 0;
          ev.param_id = static_cast<clap_id>(g.param);
          out->try_push(out, &ev.header);
        }
      },
      2);
}

static void par_flush(const clap_plugin* plugin, const clap_input_events* in,
                      const clap_output_events* out) {
  guardedVoid([&] {
    Plugin* p = pluginOf(plugin);
    // The audio thread's while active, the main thread's while not.
    if (p != nullptr)
      onThread(p->threadCheck, p->active.load() ? CallThread::Audio : CallThread::Main,
               "params.flush");
    apply_events(p, in);
    emit_gui(p, out);
  });
}

const clap_plugin_params PARAMS_EXT = {par_count, par_info, par_value, par_v2t, par_t2v, par_flush};
