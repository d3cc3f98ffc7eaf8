#pragma once
// Response curves computed away from the host's main thread: the editor posts the work for the
// latest parameters, one worker thread computes it, and the editor collects the finished pair.
#include <functional>
#include <string>
#include <vector>

#include "editor/latest_worker.h"

namespace vktgui {

// One computed pair of curves. provisional: the power amp was a stand-in for a state not
// settled yet; settle, run on the main thread, asks for that settling and tells whether a
// corrected pass will be announced (through the plug-in's curveReady).
struct CurvePair {
  std::vector<double> cur, ref;
  bool provisional = false;
  std::function<bool()> settle;
};
using CurveTask = std::function<void(CurvePair&)>;

// The latest-wins worker with the curves' parameter key as tag, so a fast knob drag computes
// only the latest setting (the rules are those of LatestWorker).
struct CurveWorker {
  LatestWorker<std::string, CurvePair> worker;

  // Queues the task; the thread starts with the first post. Without a thread (none could be
  // started) the task runs at once on the caller's thread.
  void post(const std::string& key, CurveTask task);
  // The latest finished pair and the key it was posted with; false when none is new.
  bool take(std::string& key, CurvePair& out) { return worker.take(key, out); }
  // A task waits or runs.
  bool busy() { return worker.busy(); }
  // A task waits or runs, or its pair is not taken yet.
  bool outstanding();
};

}  // namespace vktgui
