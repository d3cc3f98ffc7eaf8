#pragma once
// The plug-in instance record that every CLAP callback reaches through plugin_data, the
// descriptor and factory, and the guard that keeps exceptions out of the host.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/core.h"
#include "amp/records.h"
#include "circuit/lasting.h"
#include "plugin/clap_ext.h"
#include "plugin/editor_face.h"
#include "plugin/guarded.h"
#include "plugin/params.h"
#include "plugin/jobs.h"
#include "plugin/thread_check.h"
#include "rt/edit_queue.h"

namespace vkt {
struct Engine;
}

// The reverse-domain identifier hosts store in their sessions; it never changes.
extern const char PLUGIN_ID[];
extern const clap_plugin_descriptor DESC;
extern const clap_plugin_factory FACTORY;

// The audio road's own state. Activate fills it on the main thread before the first block and
// deactivate frees the engines after the last (both while no block runs); in between only the
// road touches it, on the audio thread.
struct RoadState {
  // The two channel engines; the right one idles while the channels are one.
  vkt::Engine* engineL = nullptr;
  vkt::Engine* engineR = nullptr;
  // Work buffers of the prepared block length; a longer block is run in pieces of it.
  std::vector<float> bufL;
  std::vector<float> bufR;
  // The values the engines were last given, and the configuration made of them.
  ParamArray<double> paramSnapshot;
  vkt::Target lastTarget{};
  // Whether the right engine has taken the current values.
  bool targetRCurrent = false;
  // Channel economy: whether the channels are one, and whether the right engine must take the
  // left one's state when they part.
  bool channelsIdentical = true;
  bool cloneNeeded = true;
  // The muted crossover of a signal tap move: the switch waiting for the fade-out, and the fade.
  bool switchPending = false;
  int fadeLen = 0;
  int fadePos = 0;
  int fadeDir = 0;
  int fadeHold = 0;
  // The output level, smoothed towards its target; below 0 before the first block.
  double outGainTarget = 1.0;
  double outGain = -1.0;
  // Samples of silence in and out so far, and samples since the meters were last published.
  int64_t silentSamples = 0;
  int meterCount = 0;
  // When the last block ended, and the host's steady time the next one continues from (-1 when
  // the host gives none): the gap check's memory.
  int64_t lastProcessEnd = 0;
  int64_t nextSteadyTime = -1;
};

// The main thread's own state: the port layout it reports and the job threads it starts and
// joins; the library's unload joins them too when a host still holds the instance.
struct MainState {
  int inChannels = 2;
  int outChannels = 2;
  std::thread warmThread;
  std::thread curveThread;
  lasting::Joiner jobsJoiner;
};

struct Plugin {
  // One editor-to-host event: a value change, a gesture begin or a gesture end.
  using GuiEv = qrt::Edit;

  // Each piece of state below has one owner, named where it is declared: the audio road, the
  // main thread, or (for what crosses threads) the side that writes and the side that reads.

  // Who the plug-in is to its host, set at creation and in init, read from any thread after.
  clap_plugin clapPlugin{};
  const clap_host* host = nullptr;
  ThreadCheck threadCheck;

  // Set by activate on the main thread before the first block; read by the road and the editor
  // until the next activate, which no block overlaps.
  double sampleRate = 48000;

  // The audio road's alone: see RoadState.
  RoadState road;
  // The main thread's alone: see MainState.
  MainState mainSide;

  // Crossing threads.
  // The live values: written by the host's events (in a block on the audio thread, in a flush
  // on whichever thread the host flushes), by the editor and by a state load on the main
  // thread; read by all of them. paramsDirty is raised with every write and taken by the road's
  // next block (cleared by activate, which builds for the values as they are).
  ParamArray<std::atomic<double>> params;
  std::atomic<bool> paramsDirty{true};
  // Whether the plug-in is active: written by activate and deactivate on the main thread, read
  // by the thread check of a flush, which belongs to the audio thread only while active.
  std::atomic<bool> active{false};
  // A restart from rest for the road's next block: raised by start_processing and reset (audio
  // thread) and by the road's own gap check, taken by the road.
  std::atomic<bool> resetRequest{false};
  // The host's render mode: written by render.set on the main thread, read by the road at the
  // start of every block.
  std::atomic<bool> offline{false};
  // The learned input peak: written by the road, read by the editor and a state save; a state
  // load writes it as well, for a save that comes before the next block. A reset is raised by
  // the editor and taken by the road; a loaded peak is handed to the road the same way (main
  // thread writes, road takes), so that a block in flight cannot overwrite it. Of a reset and
  // a load that come before the same block, the later one holds.
  std::atomic<double> inputPeak{0.0};
  std::atomic<bool> peakReset{false};
  std::atomic<double> peakRestoreValue{0.0};
  std::atomic<bool> peakRestore{false};
  // Figures the road publishes for the editor: its load, the five stage drives, and whether it
  // sleeps on silence.
  std::atomic<double> cpuLoad{0.0};
  std::atomic<double> meters[5]{};
  std::atomic<bool> idle{false};
  // The right engine a worker builds for the road; SpareEngine states its sides.
  SpareEngine spare;
  // The job threads: the main thread raises stopJobs to end them early and they read it; the
  // curve job raises curveReady and lowers curveBusy when done, the editor reads both (and
  // raises curveBusy when it starts one).
  std::atomic<bool> stopJobs{false};
  std::atomic<bool> curveBusy{false};
  std::atomic<bool> curveReady{false};

  // The editor's events for the host: pushed by the editor on the main thread, taken by
  // whoever runs the processing side (the audio thread's block, or a flush while the host does
  // not process), so that neither waits for the other.
  qrt::EditQueue guiEvents;
  // The editor's own state; the shell never looks inside.
  EditorState editor{nullptr, nullptr};

  // Parameters at their defaults, the CLAP table filled and pointing back at this record.
  explicit Plugin(const clap_host* h = nullptr);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The amp configuration the live parameters describe; reads nothing but params.
  vkt::Target target() const;
};

inline Plugin* pluginOf(const clap_plugin* p) {
  return p == nullptr ? nullptr : static_cast<Plugin*>(p->plugin_data);
}

// The thread check of an entry point, on the instance behind plugin; it only reports, the call
// goes on either way.
inline void checkCall(const clap_plugin* plugin, CallThread want, const char* what) noexcept {
  if (const Plugin* p = pluginOf(plugin)) onThread(p->threadCheck, want, what);
}

// Flush-to-zero and denormals-are-zero for the life of the scope, the previous control word
// restored at its end.
struct FtzScope {
  unsigned saved;
  FtzScope();
  ~FtzScope();
  FtzScope(const FtzScope&) = delete;
  FtzScope& operator=(const FtzScope&) = delete;
};
