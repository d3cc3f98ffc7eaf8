#pragma once
// The editor as the shell sees it: the two extension tables it answers for and the end of an
// instance's editor, handed over by whoever links the editor in, and the slot in the record
// where the editor keeps its own state.
#include <memory>

#include "plugin/clap_ext.h"

struct Plugin;
namespace vktgui {
struct Editor;
}

struct EditorFace {
  const clap_plugin_gui* gui = nullptr;
  const clap_plugin_timer_support* timer = nullptr;
  // Called by destroy after the job threads are halted and before the record is freed: the
  // editor lets go of its timer, window and display.
  void (*teardown)(Plugin* p) = nullptr;
};

// The editor's face, defined in the editor library; only a target that links the editor as well
// (the module, or a test of the editor) names it.
namespace vktgui {
extern const EditorFace FACE;
}

// Installs the editor for every instance; null removes it. Meant to be called once, before the
// first instance is made; a shell without one offers no gui.
void setEditorFace(const EditorFace* face);
// The installed editor, or null; lock-free, so any thread may ask.
const EditorFace* editorFace();

// The editor's state for one instance: opaque to the shell, made by the editor when first
// needed and freed with the record by the function the editor stored beside it.
using EditorState = std::unique_ptr<vktgui::Editor, void (*)(vktgui::Editor*)>;
