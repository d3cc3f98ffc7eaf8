// The library's one exported symbol: the CLAP entry through which hosts (and the VST3 wrapper)
// reach the plug-in factory; and the one place where the shell is given its editor.
#include <cstring>

#include "plugin/editor_face.h"
#include "plugin/plugin.h"

namespace {

// Installed when the library is loaded, so that even a host that asks the factory before
// calling init finds the gui on its instances.
struct InstallEditor {
  InstallEditor() { setEditorFace(&vktgui::FACE); }
} const g_installEditor;

}  // namespace

static bool tarvel_entry_init(const char*) { return true; }

static void tarvel_entry_deinit() {}

static const void* tarvel_entry_factory(const char* id) {
  if (id != nullptr && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) return &FACTORY;
  return nullptr;
}

extern "C" CLAP_EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 10},
    tarvel_entry_init,
    tarvel_entry_deinit,
    tarvel_entry_factory,
};
