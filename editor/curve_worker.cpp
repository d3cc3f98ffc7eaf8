// The editor's curve thread: waits for posted work, computes the latest request only, and
// leaves the result for the main thread to collect on its next timer tick.
#include "editor/curve_worker.h"

#include <system_error>
#include <utility>

namespace vktgui {

static void serve(CurveWorker* w) {
  std::unique_lock<std::mutex> lk(w->mtx);
  for (;;) {
    w->wake.wait(lk, [w] { return w->stop || w->waiting; });
    if (w->stop) return;
    CurveTask task = std::move(w->waiting);
    w->waiting = nullptr;
    std::string key = std::move(w->waitingKey);
    w->running = true;
    lk.unlock();
    CurvePair pair;
    bool ok = true;
    try {
      task(pair);
    } catch (...) {
      // A failed computation leaves the curves in view as they are.
      ok = false;
    }
    lk.lock();
    w->running = false;
    if (ok) {
      w->done = std::move(pair);
      w->doneKey = std::move(key);
      w->hasDone = true;
    }
  }
}

CurveWorker::~CurveWorker() {
  {
    std::lock_guard<std::mutex> lk(mtx);
    stop = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

void CurveWorker::post(const std::string& key, CurveTask task) {
  {
    std::lock_guard<std::mutex> lk(mtx);
    if (!thread.joinable()) {
      try {
        thread = std::thread(serve, this);
      } catch (const std::system_error&) {
      }
    }
    if (thread.joinable()) {
      waiting = std::move(task);
      waitingKey = key;
      wake.notify_one();
      return;
    }
  }
  CurvePair pair;
  task(pair);
  std::lock_guard<std::mutex> lk(mtx);
  done = std::move(pair);
  doneKey = key;
  hasDone = true;
}

bool CurveWorker::take(std::string& key, CurvePair& out) {
  std::lock_guard<std::mutex> lk(mtx);
  if (!hasDone) return false;
  hasDone = false;
  key = std::move(doneKey);
  out = std::move(done);
  done = CurvePair();
  return true;
}

bool CurveWorker::busy() {
  std::lock_guard<std::mutex> lk(mtx);
  return running || static_cast<bool>(waiting);
}

}  // namespace vktgui
