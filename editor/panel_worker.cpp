// The editor's panel thread: the picture for the latest scale asked for, and what is to follow
// its build there, requested through the latest-wins worker.
#include "editor/panel_worker.h"

#include <utility>

#include "editor/panel_store.h"

namespace vktgui {

bool PanelWorker::ask(cairo_surface_t* photo, double s, PanelTask then, bool fetch) {
  // The picture on its way or finished makes a different one still waiting needless.
  bool have = false;
  worker.inspect([&](const double*, const double* running, const double* done) {
    have = running != nullptr ? *running == s : done != nullptr && *done == s;
    return have;
  });
  if (have) return true;
  return worker.post(s, [photo, s, fetch, then = std::move(then)](PanelResult& out) {
    if (photo == nullptr && fetch) out.photo = Surface(sharedPhoto());
    out.pic = Surface(buildPanel(photo != nullptr ? photo : out.photo.get(), s));
    if (then) then(out.pic.get(), out);
  });
}

bool PanelWorker::take(double s, PanelResult& out) {
  double at = 0;
  PanelResult r;
  if (!worker.take(at, r) || at != s) return false;
  out = std::move(r);
  return true;
}

}  // namespace vktgui
