#pragma once
// Everything the editor may reach of its plug-in instance: live parameter values and the edits
// it sends the host, what the audio side reports (meters, load, input peak, idle), the curve
// job, and the slot for the editor's own state. Main thread unless said otherwise.
#include "amp/power_amp/circuit.h"
#include "amp/records.h"
#include "plugin/clap_ext.h"
#include "plugin/editor_face.h"
#include "plugin/guarded.h"
#include "rt/edit_queue.h"

struct Plugin;

namespace shell {

// Output level meters the audio side keeps.
constexpr int METER_COUNT = 5;

// The instance behind a CLAP plug-in pointer; null for null.
Plugin* instanceOf(const clap_plugin* plugin);
// The thread check of a gui or timer entry point, which CLAP gives the main thread: reports a
// call on another (see plugin/thread_check.h); the call goes on either way.
void checkMainThread(const clap_plugin* plugin, const char* what) noexcept;
// The host that made the instance; may be null.
const clap_host* hostOf(const Plugin* p);
double sampleRateOf(const Plugin* p);
// The amp configuration the live parameters describe.
vkt::Target targetOf(const Plugin* p);

// Parameter id's live value; id must be a valid id.
double paramValue(const Plugin* p, int id);
// Makes v the live value of parameter id and tells the audio road that the values changed.
void storeParam(Plugin* p, int id, double v);
// Queues one edit for the host's next flush; never waits for whoever takes them.
void pushEdit(Plugin* p, const qrt::Edit& e);

double inputPeakOf(const Plugin* p);
// Zeroes the peak shown and asks the audio road to start measuring afresh.
void resetInputPeak(Plugin* p);
// Meter i, 0 <= i < METER_COUNT.
double meterOf(const Plugin* p, int i);
// The share of one core the last blocks took.
double cpuLoadOf(const Plugin* p);
// True while the audio road rests on silent input.
bool idleOf(const Plugin* p);

// Starts settling one power amp for a response curve in the background (dropped while one runs).
void settleForCurve(Plugin* p, double rate, const vpa::Vals& vals);
// True once after each finished curve settling.
bool takeCurveReady(Plugin* p);
bool curveBusyOf(const Plugin* p);

// Where the editor keeps its state for the instance; empty until the editor makes it.
EditorState& editorSlot(Plugin* p);
const vktgui::Editor* editorStateOf(const Plugin* p);

}  // namespace shell
