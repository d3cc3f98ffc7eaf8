#pragma once
// The six callbacks through which the editor reaches its plug-in, and the host's parameter
// flush request they share with the window code.
struct Plugin;

namespace vktgui {

struct Gui;

// Installs getParam, setParam, resetPeak, gesture, status and curves, each capturing only p,
// and curveTask, which hands the curve computation to the editor's curve thread.
void installBridge(Plugin* p, Gui& g);

// Asks the host for a parameter flush, when it offers the params extension.
void requestFlush(Plugin* p);

}  // namespace vktgui
