#pragma once
// Response curves computed away from the host's main thread: the editor posts the work for the
// latest parameters, one worker thread computes it, and the editor collects the finished pair.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// At most one task runs; a task posted while another waits replaces it, so a fast knob drag
// computes only the latest setting. Every member is taken under mtx.
struct CurveWorker {
  std::mutex mtx;
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  bool running = false;
  std::string waitingKey;
  CurveTask waiting;
  std::string doneKey;
  CurvePair done;
  bool hasDone = false;

  CurveWorker() = default;
  CurveWorker(const CurveWorker&) = delete;
  CurveWorker& operator=(const CurveWorker&) = delete;
  // Lets a running task finish, then joins the thread.
  ~CurveWorker();

  // Queues the task; the thread starts with the first post. Without a thread (none could be
  // started) the task runs at once on the caller's thread.
  void post(const std::string& key, CurveTask task);
  // The latest finished pair and the key it was posted with; false when none is new.
  bool take(std::string& key, CurvePair& out);
  // A task waits or runs.
  bool busy();
};

}  // namespace vktgui
