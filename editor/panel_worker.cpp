// The editor's panel thread: waits for a scale to be asked for, draws the latest one only into
// an image surface of its own, and leaves it for the main thread to adopt.
#include "editor/panel_worker.h"

#include <system_error>
#include <utility>

namespace vktgui {

static void serve(PanelWorker* w) {
  std::unique_lock<std::mutex> lk(w->mtx);
  for (;;) {
    w->wake.wait(lk, [w] { return w->stop || w->hasWaiting; });
    if (w->stop) return;
    const double s = w->waitingScale;
    cairo_surface_t* photo = w->photo;
    PanelTask then = std::move(w->warm);
    w->warm = nullptr;
    w->hasWaiting = false;
    w->running = true;
    w->runningScale = s;
    lk.unlock();
    cairo_surface_t* pic = buildPanel(photo, s);
    try {
      if (then) then(pic);
      // Whatever it holds goes here, not under the lock.
      then = nullptr;
    } catch (...) {
      // The picture stands without what follows it.
    }
    lk.lock();
    w->running = false;
    if (w->done != nullptr) cairo_surface_destroy(w->done);
    w->done = pic;
    w->doneScale = s;
    if (!w->hasWaiting) w->quiet.notify_all();
  }
}

PanelWorker::~PanelWorker() {
  {
    std::lock_guard<std::mutex> lk(mtx);
    stop = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
  if (done != nullptr) cairo_surface_destroy(done);
}

bool PanelWorker::ask(cairo_surface_t* pic, double s, PanelTask then) {
  std::lock_guard<std::mutex> lk(mtx);
  if (!thread.joinable()) {
    try {
      thread = std::thread(serve, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  // The picture on its way or finished makes a different one still waiting needless.
  if (running ? runningScale == s : done != nullptr && doneScale == s) {
    if (hasWaiting) {
      hasWaiting = false;
      quiet.notify_all();
    }
    return true;
  }
  hasWaiting = true;
  waitingScale = s;
  photo = pic;
  warm = std::move(then);
  wake.notify_one();
  return true;
}

cairo_surface_t* PanelWorker::take(double s) {
  std::lock_guard<std::mutex> lk(mtx);
  cairo_surface_t* pic = done;
  done = nullptr;
  if (pic != nullptr && doneScale != s) {
    cairo_surface_destroy(pic);
    pic = nullptr;
  }
  return pic;
}

void PanelWorker::idle() {
  std::unique_lock<std::mutex> lk(mtx);
  quiet.wait(lk, [this] { return !hasWaiting && !running; });
}

}  // namespace vktgui
