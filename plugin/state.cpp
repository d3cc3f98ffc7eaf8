// State save and load: lines of "id=value" with 17 significant digits, written and read with
// the C locale's rules; a state is parsed whole before anything of it is stored.
#include "plugin/state.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/numtext.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

static constexpr int PEAK_ID = 999;
static constexpr std::size_t MAX_STATE = 65536;

// What a state of an earlier version that lacks an id gets for it.
static double missingValue(int id) {
  if (id == 19) return 5.0;
  if (id >= 20 && id <= 26) return 0.0;
  if (id == 30) return 1.0;
  return PD[id].def;
}

static bool st_save(const clap_plugin* plugin, const clap_ostream* stream) {
  return guarded(false, [&] {
    Plugin* p = pluginOf(plugin);
    if (p == nullptr || stream == nullptr || stream->write == nullptr) return false;
    // 32 lines of at most 4 + 1 + 24 + 1 characters.
    char buf[1024];
    std::size_t len = 0;
    auto line = [&](int id, double v) {
      const int n = std::snprintf(buf + len, sizeof buf - len, "%d=", id);
      len += static_cast<std::size_t>(n);
      len += qmin::fmtG17(buf + len, sizeof buf - len, v);
      buf[len++] = '\n';
    };
    for (int i = 0; i < NPARAMS; ++i) line(i, p->params[i].load());
    line(PEAK_ID, p->inputPeak.load());
    std::size_t done = 0;
    while (done < len) {
      const int64_t w = stream->write(stream, buf + done, len - done);
      if (w <= 0) return false;
      // A stream that claims more than it was given has still written all of it.
      done += static_cast<uint64_t>(w) > len - done ? len - done : static_cast<std::size_t>(w);
    }
    return true;
  });
}

static bool st_load(const clap_plugin* plugin, const clap_istream* stream) {
  return guarded(false, [&] {
    Plugin* p = pluginOf(plugin);
    if (p == nullptr || stream == nullptr || stream->read == nullptr) return false;
    std::string text;
    char chunk[256];
    for (;;) {
      const int64_t r = stream->read(stream, chunk, sizeof chunk);
      if (r == 0) break;
      // A failing stream gives no state at all, not a partial one read as complete.
      if (r < 0) return false;
      const std::size_t n = static_cast<uint64_t>(r) > sizeof chunk ? sizeof chunk
                                                                     : static_cast<std::size_t>(r);
      if (text.size() + n > MAX_STATE) return false;
      text.append(chunk, n);
    }

    double vals[NPARAMS];
    bool seen[NPARAMS] = {};
    double peak = 0.0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      const char* b = text.data() + pos;
      const char* e = text.data() + eol;
      pos = eol + 1;
      const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<std::size_t>(e - b)));
      if (eq == nullptr) continue;
      const long id = qmin::parseLong(b, eq);
      const char* stop = nullptr;
      const double v = qmin::parseDouble(eq + 1, e, &stop);
      if (id == PEAK_ID) {
        peak = std::isfinite(v) && v > 0 ? (v < 1000 ? v : 1000) : 0.0;
      } else if (id >= 0 && id < NPARAMS && std::isfinite(v)) {
        vals[id] = clampToRow(static_cast<int>(id), v);
        seen[id] = true;
      }
    }
    for (int i = 0; i < NPARAMS; ++i)
      if (!seen[i]) vals[i] = missingValue(i);

    for (int i = 0; i < NPARAMS; ++i) p->params[i].exchange(vals[i]);
    p->inputPeak.exchange(peak);
    // The audio road owns the learned peak while it runs; it takes this value at its next
    // block, after any block in flight has written its own.
    p->peakRestoreValue.exchange(peak);
    p->peakRestore.exchange(true);
    p->paramsDirty.exchange(true);
    return true;
  });
}

const clap_plugin_state STATE_EXT = {st_save, st_load};
