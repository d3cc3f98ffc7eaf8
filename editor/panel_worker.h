#pragma once
// The scaled front-panel picture, and a whole frame painted with it, made away from the host's
// main thread: the editor asks for a width's picture once the size rests, one worker thread
// draws it, and the editor adopts what it finished.
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "editor/gui.h"
#include "editor/latest_worker.h"

namespace vktgui {

// The photograph scaled by s with the printed scale arcs and numerals, which never change with
// the parameters; photo may be null (the band is then plain). The caller owns the surface.
cairo_surface_t* buildPanel(cairo_surface_t* photo, double s);

// Sole owner of a cairo surface handed from one thread to another: freed with the handle, or
// released to a new owner.
class Surface {
 public:
  Surface() = default;
  explicit Surface(cairo_surface_t* s) : s_(s) {}
  ~Surface() { reset(); }
  Surface(Surface&& o) noexcept : s_(o.release()) {}
  Surface& operator=(Surface&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.release();
    }
    return *this;
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  cairo_surface_t* get() const { return s_; }
  cairo_surface_t* release() {
    cairo_surface_t* s = s_;
    s_ = nullptr;
    return s;
  }
  void reset() {
    if (s_ != nullptr) cairo_surface_destroy(s_);
    s_ = nullptr;
  }

 private:
  cairo_surface_t* s_ = nullptr;
};

// What the panel thread finished: the picture, and when one was asked for, a whole frame
// painted with it and that frame's parts.
struct PanelResult {
  // The photograph the thread waited for, when it was asked to.
  Surface photo;
  Surface pic;
  Surface frame;
  std::vector<PartView> shown;
};
// Run on the panel thread with the picture just built, before it is handed over.
using PanelTask = std::function<void(cairo_surface_t* pic, PanelResult& out)>;

// The latest-wins worker with the scale as tag (the rules are those of LatestWorker). The
// photograph is read by the thread while it builds, under PhotoUse.
struct PanelWorker {
  LatestWorker<double, PanelResult> worker;

  // Asks for the picture at scale s, then() to follow its build, unless it is waiting, being
  // built or finished already; false when no thread could be started (the caller then builds
  // it itself). With fetch and no photo the thread first waits for the shared photograph's
  // decoding and hands it over with the picture.
  bool ask(cairo_surface_t* photo, double s, PanelTask then = nullptr, bool fetch = false);
  // What was finished at scale s; false when nothing is, and what was finished at another
  // scale is dropped.
  bool take(double s, PanelResult& out);
  // Returns once no build waits or runs.
  void idle() { worker.idle(); }
};

// A picture of the plot's grid and curves painted on the plot thread, and what it shows.
struct PlotResult {
  Surface pic;
  PlotView view;
  // The window pixels where it differs from the picture of order base (all of the plot when
  // there was none to compare with).
  unsigned long base = 0;
  PixBox changed;
};

// A plot request: the order it was asked in, so that a picture older than the plot in view is
// never taken, and its key.
struct PlotTag {
  unsigned long seq = 0;
  std::string key;
};

// The latest-wins worker with that tag (the rules are those of LatestWorker).
struct PlotWorker {
  LatestWorker<PlotTag, PlotResult> worker;
};

}  // namespace vktgui
