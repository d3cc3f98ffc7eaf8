// State save and load: lines of "id=value" with 17 significant digits, written and read with
// the C locale's rules; a state is parsed whole, and taken or refused whole.
#include "plugin/state.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/numtext.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

// The line of the learned input peak: beyond every parameter id, so that no parameter can take
// its number.
static constexpr int LEARNED_PEAK_LINE = 999;
static_assert(LEARNED_PEAK_LINE >= NPARAMS, "the peak line lies outside the parameter ids");
static constexpr std::size_t MAX_STATE = 65536;

static bool blank(char c) { return c == ' ' || c == '\t'; }

// One state line "id=value": decimal digits with nothing around them but blanks, "=", then a
// number read as strtod reads it, whatever follows it ("15=-6 dB" is -6). A line whose id is no
// plain number, or after whose "=" no number starts, names no setting.
static bool parseLine(const char* b, const char* e, long& id, double& v) {
  const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<std::size_t>(e - b)));
  if (eq == nullptr) return false;
  const char* ib = b;
  const char* ie = eq;
  while (ib < ie && blank(*ib)) ++ib;
  while (ie > ib && blank(ie[-1])) --ie;
  // Nine digits hold every id there is and cannot overflow.
  if (ie == ib || ie - ib > 9) return false;
  id = 0;
  for (const char* c = ib; c < ie; ++c) {
    if (*c < '0' || *c > '9') return false;
    id = id * 10 + (*c - '0');
  }
  const char* stop = nullptr;
  v = qmin::parseDouble(eq + 1, e, &stop);
  return stop != eq + 1;
}

// What a state of an earlier version that lacks an id gets for it.
static double missingValue(int id) {
  switch (static_cast<Param>(id)) {
    case Param::Presence:
      return 5.0;
    case Param::TubeV101:
    case Param::TubeV102:
    case Param::TubeV103:
    case Param::Speaker:
    case Param::Soft:
    case Param::Late:
    case Param::Mismatch:
      return 0.0;
    case Param::InputReference:
      return 1.0;
    default:
      return PD[id].def;
  }
}

static bool st_save(const clap_plugin* plugin, const clap_ostream* stream) {
  checkCall(plugin, CallThread::Main, "state.save");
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
    line(LEARNED_PEAK_LINE, p->inputPeak.load());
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
  checkCall(plugin, CallThread::Main, "state.load");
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

    // Every state this plug-in writes ends its last line with a line feed: text after the last
    // one is a stream cut short, whose last value may be cut as well ("17=1" of "17=1234").
    if (text.empty() || text.back() != '\n') return false;

    double vals[NPARAMS];
    bool seen[NPARAMS] = {};
    double peak = 0.0;
    bool any = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t eol = text.find('\n', pos);
      long id = 0;
      double v = 0;
      const bool line = parseLine(text.data() + pos, text.data() + eol, id, v);
      pos = eol + 1;
      if (!line || !std::isfinite(v)) continue;
      if (id == LEARNED_PEAK_LINE) {
        peak = v > 0 ? (v < 1000 ? v : 1000) : 0.0;
        any = true;
      } else if (id < NPARAMS) {
        // A stepped value between two steps is kept as it is: every reader takes it by its
        // own threshold, and a host that stored it gets it back.
        vals[id] = clampToRow(static_cast<int>(id), v);
        seen[id] = true;
        any = true;
      }
    }
    // Text that names no setting at all is not a state of this plug-in.
    if (!any) return false;
    for (int i = 0; i < NPARAMS; ++i)
      if (!seen[i]) vals[i] = missingValue(i);

    for (int i = 0; i < NPARAMS; ++i) p->params[i].exchange(vals[i]);
    p->inputPeak.exchange(peak);
    // The audio road owns the learned peak while it runs; it takes this value at its next
    // block, after any block in flight has written its own.
    p->peakRestoreValue.exchange(peak);
    // A reset asked for before this load is overtaken by it.
    p->peakReset.exchange(false);
    p->peakRestore.exchange(true);
    p->paramsDirty.exchange(true);
    return true;
  });
}

const clap_plugin_state STATE_EXT = {st_save, st_load};
