#pragma once
// The editor's own part of a plug-in instance, and what it hands the shell: the gui and timer
// extension tables and the teardown of the editor and its display connection.
#include <mutex>
#include <string>

#include "plugin/clap_ext.h"
#include "plugin/editor_face.h"

struct Plugin;
struct _XDisplay;

extern const clap_plugin_gui EXT_GUI;
extern const clap_plugin_timer_support EXT_TIMER;

namespace vktgui {

struct Gui;

// One instance's editor: its objects, set and read under guiMutex, and what the main thread
// keeps between calls.
struct Editor {
  Gui* gui = nullptr;
  _XDisplay* display = nullptr;
  int timerId = -1;
  std::recursive_mutex guiMutex;
  // The open gesture; the main thread's alone.
  int gestureParam = -1;
  double guiWidth = 1200;
  double guiHeight = 0;
  std::string statusText;
  std::string statusLine;
  int statusTick = 0;
};

// p's editor state, made with its defaults on first use; main thread.
Editor& editorOf(Plugin* p);
// p's editor state, or null while none was made.
Editor* editorIf(Plugin* p);

// Inside its own X error guard and under guiMutex: destroys a remaining editor (surface, panel
// cache, window, object), then synchronises the private display, unregisters and closes it.
// Safe when no editor was opened; the editor state itself stays with the record. The face's
// teardown (for the shell's destroy) unregisters the host timer first, then calls this.
void teardown(Plugin* p);

}  // namespace vktgui
