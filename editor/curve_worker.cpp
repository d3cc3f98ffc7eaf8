// The editor's curve thread: the latest posted computation of the curves, and its fallback to
// the caller's thread when no thread can be started.
#include "editor/curve_worker.h"

#include <utility>

namespace vktgui {

void CurveWorker::post(const std::string& key, CurveTask task) {
  if (worker.post(key, std::move(task))) return;
  CurvePair pair;
  task(pair);
  worker.put(key, std::move(pair));
}

bool CurveWorker::outstanding() {
  bool any = false;
  worker.inspect([&](const std::string* waiting, const std::string* running,
                     const std::string* done) {
    any = waiting != nullptr || running != nullptr || done != nullptr;
    return false;
  });
  return any;
}

}  // namespace vktgui
