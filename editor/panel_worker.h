#pragma once
// The scaled front-panel picture rebuilt away from the host's main thread: the editor asks for
// a width's picture once the size rests, one worker thread draws it, and the editor adopts it.
#include <cairo.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vktgui {

// The photograph scaled by s with the printed scale arcs and numerals, which never change with
// the parameters; photo may be null (the band is then plain). The caller owns the surface.
cairo_surface_t* buildPanel(cairo_surface_t* photo, double s);

// Run on the panel thread with a picture just built, before it is handed over.
using PanelTask = std::function<void(cairo_surface_t*)>;

// At most one picture is built at a time; a scale asked for while another waits replaces it.
// The photograph is read by the thread from an ask until that build ends, so the main thread
// calls idle() before reading it itself. Every member is taken under mtx.
struct PanelWorker {
  std::mutex mtx;
  std::condition_variable wake;
  std::condition_variable quiet;
  std::thread thread;
  bool stop = false;
  bool running = false;
  double runningScale = 0;
  bool hasWaiting = false;
  double waitingScale = 0;
  cairo_surface_t* photo = nullptr;
  PanelTask warm;
  cairo_surface_t* done = nullptr;
  double doneScale = 0;

  PanelWorker() = default;
  PanelWorker(const PanelWorker&) = delete;
  PanelWorker& operator=(const PanelWorker&) = delete;
  // Lets a running build finish, joins the thread and drops a picture nobody took.
  ~PanelWorker();

  // Asks for the picture at scale s, then() to follow its build, unless it is waiting, being
  // built or finished already; false when no thread could be started (the caller then builds
  // it itself).
  bool ask(cairo_surface_t* photo, double s, PanelTask then = nullptr);
  // The finished picture at scale s, handed to the caller, or null; one finished at another
  // scale is dropped.
  cairo_surface_t* take(double s);
  // Returns once no build waits or runs.
  void idle();
};

}  // namespace vktgui
