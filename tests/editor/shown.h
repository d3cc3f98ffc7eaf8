#pragma once
// Waits for an open editor's window to show a whole frame: its first one is painted on the
// panel thread, and a frame of a new size reaches the server over several ticks.
#include <chrono>
#include <thread>

#include "editor/editor.h"
#include "editor/gui.h"
#include "plugin/plugin.h"

namespace xtest {

inline bool tickUntilShown(Plugin* p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    EXT_TIMER.on_timer(&p->clapPlugin, 0);
    const vktgui::Gui* g = vktgui::editorOf(p).gui;
    if (g != nullptr && g->lastFrame != nullptr && g->held != nullptr && !vktgui::frameDue(*g))
      return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace xtest
