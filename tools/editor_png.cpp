// Renders the editor off-screen at its default size, with the default setting and the power amp
// settled as after activation, into a PNG: the picture a guitarist sees before installing.
//
//   vkt-editor-png docs/editor.png
#include <cairo.h>
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "amp/power_amp/cache.h"
#include "editor/bridge.h"
#include "editor/editor.h"
#include "editor/gui.h"
#include "editor/photo.h"
#include "editor/window.h"
#include "plugin/plugin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.png\n", argv[0]);
    return 2;
  }
  Plugin* p = new Plugin(nullptr);
  const vkt::Target t = p->target();
  vkt::PaDk::settled(p->sampleRate, vpa::valsOf(t.parts, t.setting.presence, t.mismatch), true,
                     nullptr);

  vktgui::Gui* g = new vktgui::Gui();
  vktgui::installBridge(p, *g);
  g->photo = vktgui::decodePhoto(vktgui::PANEL_JPG, vktgui::PANEL_JPG_SIZE);
  g->w = static_cast<int>(std::lround(vktgui::editorOf(p).guiWidth));
  g->h = static_cast<int>(std::lround(1362.4 * vktgui::editorOf(p).guiWidth / 2430));
  cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g->w, g->h);
  g->surface = frame;
  vktgui::editorOf(p).gui = g;

  // The editor's own timer fills the status line and collects the curves; without a window it
  // paints nothing, so each pass paints once here.
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    EXT_TIMER.on_timer(&p->clapPlugin, 0);
    vktgui::repaint(*g);
    ready = !g->curveCur.empty() && !vktgui::curvesOutstanding(*g) && !p->curveBusy.load() &&
            !p->curveReady.load();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXT_TIMER.on_timer(&p->clapPlugin, 0);
  vktgui::repaint(*g);
  const cairo_status_t st = cairo_surface_write_to_png(frame, argv[1]);

  g->surface = nullptr;
  vktgui::teardown(p);
  cairo_surface_destroy(frame);
  delete p;
  // Process-lifetime font caches freed, so a leak checker sees only real leaks.
  cairo_debug_reset_static_data();
  using Fini = void (*)();
  if (auto fini = reinterpret_cast<Fini>(dlsym(RTLD_DEFAULT, "FcFini"))) fini();
  if (!ready) std::fprintf(stderr, "the response curves did not finish\n");
  if (st != CAIRO_STATUS_SUCCESS) std::fprintf(stderr, "cannot write %s\n", argv[1]);
  return ready && st == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
