// The library's one exported symbol: the CLAP entry through which hosts (and the VST3 wrapper)
// reach the plug-in factory.
#include <cstring>

#include "plugin/plugin.h"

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
