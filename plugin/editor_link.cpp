// The shell's side of the editor link: each call reads or writes the record exactly as the
// editor did when it reached into it.
#include "plugin/editor_link.h"

#include "plugin/jobs.h"
#include "plugin/plugin.h"

static_assert(sizeof(Plugin::meters) / sizeof(Plugin::meters[0]) == shell::METER_COUNT,
              "the editor shows every meter the audio side keeps");

namespace shell {

Plugin* instanceOf(const clap_plugin* plugin) { return pluginOf(plugin); }

void checkMainThread(const clap_plugin* plugin, const char* what) noexcept {
  checkCall(plugin, CallThread::Main, what);
}

const clap_host* hostOf(const Plugin* p) { return p->host; }

double sampleRateOf(const Plugin* p) { return p->sampleRate; }

vkt::Target targetOf(const Plugin* p) { return p->target(); }

double paramValue(const Plugin* p, int id) { return p->params[id].load(); }

void storeParam(Plugin* p, int id, double v) {
  p->params[id].exchange(v);
  p->paramsDirty.exchange(true);
}

void pushEdit(Plugin* p, const qrt::Edit& e) { p->guiEvents.push(e); }

double inputPeakOf(const Plugin* p) { return p->inputPeak.load(); }

void resetInputPeak(Plugin* p) {
  p->inputPeak.exchange(0.0);
  // A loaded peak the road has not taken yet is overtaken by this reset.
  p->peakRestore.exchange(false);
  p->peakReset.exchange(true);
}

double meterOf(const Plugin* p, int i) { return p->meters[i].load(); }

double cpuLoadOf(const Plugin* p) { return p->cpuLoad.load(); }

bool idleOf(const Plugin* p) { return p->idle.load(); }

void settleForCurve(Plugin* p, double rate, const vpa::Vals& vals) {
  startCurveJob(p, rate, vals);
}

bool takeCurveReady(Plugin* p) { return p->curveReady.exchange(false); }

bool curveBusyOf(const Plugin* p) { return p->curveBusy.load(); }

EditorState& editorSlot(Plugin* p) { return p->editor; }

const vktgui::Editor* editorStateOf(const Plugin* p) { return p->editor.get(); }

}  // namespace shell
