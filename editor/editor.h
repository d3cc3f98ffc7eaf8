#pragma once
// What the plug-in shell takes from the editor: the gui and timer extension tables, and the
// teardown of the editor and its display connection when the instance is destroyed.
#include "plugin/clap_ext.h"

struct Plugin;

extern const clap_plugin_gui EXT_GUI;
extern const clap_plugin_timer_support EXT_TIMER;

namespace vktgui {

// Inside its own X error guard and under guiMutex: destroys a remaining editor (surface, panel
// cache, window, object), then synchronises the private display, unregisters and closes it.
// Called by the shell's destroy after the timer is unregistered; safe when no editor was opened.
void teardown(Plugin* p);

}  // namespace vktgui
