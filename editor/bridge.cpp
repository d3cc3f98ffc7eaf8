// The bridge between editor and plug-in: editor writes go straight into the live parameter
// atomics and are queued, wrapped in gestures, as events for the host's next flush.
#include "editor/bridge.h"

#include "editor/curve.h"
#include "editor/editor.h"
#include "editor/gui.h"
#include "plugin/editor_link.h"
#include "plugin/params.h"

namespace vktgui {

void requestFlush(Plugin* p) {
  const clap_host* host = shell::hostOf(p);
  if (host == nullptr || host->get_extension == nullptr) return;
  const auto* params =
      static_cast<const clap_host_params*>(host->get_extension(host, CLAP_EXT_PARAMS));
  if (params != nullptr && params->request_flush != nullptr) params->request_flush(host);
}

static void setParam(Plugin* p, int id, double v) {
  if (id < 0 || id >= NPARAMS) return;
  // Upper bound first, then lower; a NaN stays NaN through both and is refused below.
  if (v > PD[id].max) v = PD[id].max;
  if (v < PD[id].min) v = PD[id].min;
  if (!(v == v)) return;
  if (v == shell::paramValue(p, id)) return;
  shell::storeParam(p, id, v);
  using Ev = qrt::Edit;
  const uint32_t u = static_cast<uint32_t>(id);
  if (editorOf(p).gestureParam == id) {
    shell::pushEdit(p, {Ev::VALUE, u, v});
  } else {
    shell::pushEdit(p, {Ev::BEGIN, u, 0});
    shell::pushEdit(p, {Ev::VALUE, u, v});
    shell::pushEdit(p, {Ev::END, u, 0});
  }
  requestFlush(p);
}

static void gesture(Plugin* p, int id, bool begin) {
  if (id < 0 || id >= NPARAMS) return;
  using Ev = qrt::Edit;
  int& open = editorOf(p).gestureParam;
  if (begin) {
    if (open >= 0) shell::pushEdit(p, {Ev::END, static_cast<uint32_t>(open), 0});
    open = id;
    shell::pushEdit(p, {Ev::BEGIN, static_cast<uint32_t>(id), 0});
  } else {
    if (id != open) return;
    open = -1;
    shell::pushEdit(p, {Ev::END, static_cast<uint32_t>(id), 0});
  }
  requestFlush(p);
}

void installBridge(Plugin* p, Gui& g) {
  g.getParam = [p](int id) { return shell::paramValue(p, id); };
  g.setParam = [p](int id, double v) { setParam(p, id, v); };
  g.resetPeak = [p]() { shell::resetInputPeak(p); };
  g.gesture = [p](int id, bool begin) { gesture(p, id, begin); };
  g.status = [p]() { return editorOf(p).statusText; };
  g.curves = [p](std::vector<double>& cur, std::vector<double>& ref) { curves(p, cur, ref); };
  g.curveTask = [p]() { return curveTask(p); };
}

}  // namespace vktgui
