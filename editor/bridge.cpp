// The bridge between editor and plug-in: editor writes go straight into the live parameter
// atomics and are queued, wrapped in gestures, as events for the host's next flush.
#include "editor/bridge.h"

#include "editor/curve.h"
#include "editor/gui.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

namespace vktgui {

void requestFlush(Plugin* p) {
  if (p->host == nullptr || p->host->get_extension == nullptr) return;
  const auto* params =
      static_cast<const clap_host_params*>(p->host->get_extension(p->host, CLAP_EXT_PARAMS));
  if (params != nullptr && params->request_flush != nullptr) params->request_flush(p->host);
}

static void setParam(Plugin* p, int id, double v) {
  if (id < 0 || id >= NPARAMS) return;
  // Upper bound first, then lower; a NaN stays NaN through both and is refused below.
  if (v > PD[id].max) v = PD[id].max;
  if (v < PD[id].min) v = PD[id].min;
  if (!(v == v)) return;
  if (v == p->params[id].load()) return;
  p->params[id].exchange(v);
  p->paramsDirty.exchange(true);
  using Ev = Plugin::GuiEv;
  const uint32_t u = static_cast<uint32_t>(id);
  if (p->gestureParam == id) {
    p->guiEvents.push({Ev::VALUE, u, v});
  } else {
    p->guiEvents.push({Ev::BEGIN, u, 0});
    p->guiEvents.push({Ev::VALUE, u, v});
    p->guiEvents.push({Ev::END, u, 0});
  }
  requestFlush(p);
}

static void gesture(Plugin* p, int id, bool begin) {
  if (id < 0 || id >= NPARAMS) return;
  using Ev = Plugin::GuiEv;
  if (begin) {
    if (p->gestureParam >= 0)
      p->guiEvents.push({Ev::END, static_cast<uint32_t>(p->gestureParam), 0});
    p->gestureParam = id;
    p->guiEvents.push({Ev::BEGIN, static_cast<uint32_t>(id), 0});
  } else {
    if (id != p->gestureParam) return;
    p->gestureParam = -1;
    p->guiEvents.push({Ev::END, static_cast<uint32_t>(id), 0});
  }
  requestFlush(p);
}

void installBridge(Plugin* p, Gui& g) {
  g.getParam = [p](int id) { return p->params[id].load(); };
  g.setParam = [p](int id, double v) { setParam(p, id, v); };
  g.resetPeak = [p]() {
    p->inputPeak.exchange(0.0);
    p->peakReset.exchange(true);
  };
  g.gesture = [p](int id, bool begin) { gesture(p, id, begin); };
  g.status = [p]() { return p->statusText; };
  g.curves = [p](std::vector<double>& cur, std::vector<double>& ref) { curves(p, cur, ref); };
  g.curveTask = [p]() { return curveTask(p); };
}

}  // namespace vktgui
