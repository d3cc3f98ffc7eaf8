#pragma once
// The plug-in instance record that every CLAP callback reaches through plugin_data, the
// descriptor and factory, and the guard that keeps exceptions out of the host.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/records.h"
#include "plugin/clap_ext.h"
#include "plugin/editor_face.h"
#include "plugin/guarded.h"
#include "plugin/params.h"
#include "plugin/input_ref.h"
#include "plugin/jobs.h"
#include "rt/edit_queue.h"

namespace vkt {
struct Engine;
}

// The fixed latency every configuration reports.
constexpr int LATENCY = 31;

// The reverse-domain identifier hosts store in their sessions; it never changes.
extern const char PLUGIN_ID[];
extern const clap_plugin_descriptor DESC;
extern const clap_plugin_factory FACTORY;

struct Plugin {
  // One editor-to-host event: a value change, a gesture begin or a gesture end.
  using GuiEv = qrt::Edit;

  std::atomic<double> inputPeak{0.0};
  std::atomic<bool> peakReset{false};
  // A peak loaded from a state, handed to the audio road like the reset request so that a
  // block in flight cannot overwrite it.
  std::atomic<double> peakRestoreValue{0.0};
  std::atomic<bool> peakRestore{false};
  int fadeLen = 0;
  int fadePos = 0;
  int fadeDir = 0;
  int fadeHold = 0;
  ParamArray<double> paramSnapshot;
  bool switchPending = false;
  std::atomic<int> inChannels{2};
  std::atomic<int> outChannels{2};
  clap_plugin clapPlugin{};
  const clap_host* host = nullptr;
  double sampleRate = 48000;
  vkt::Engine* engineL = nullptr;
  vkt::Engine* engineR = nullptr;
  ParamArray<std::atomic<double>> params;
  std::atomic<bool> paramsDirty{true};
  std::atomic<double> cpuLoad{0.0};
  std::atomic<double> meters[5]{};
  int meterCount = 0;
  std::vector<float> bufR;
  bool targetRCurrent = false;
  vkt::Target lastTarget{};
  // The configuration the right engine's core was made for, and the engine a worker builds
  // for the left one's while the channels are one.
  vkt::Target rightFor{};
  SpareEngine spare;
  bool channelsIdentical = true;
  bool cloneNeeded = true;
  int64_t silentSamples = 0;
  std::atomic<bool> idle{false};
  std::thread warmThread;
  std::thread curveThread;
  std::atomic<bool> curveBusy{false};
  std::atomic<bool> curveReady{false};
  std::atomic<bool> stopJobs{false};
  std::atomic<bool> resetRequest{false};
  // The host's render mode, set on the main thread and read at the start of every block.
  std::atomic<bool> offline{false};
  int64_t lastProcessEnd = 0;
  // The host's steady time the next block continues from, -1 when the host gives none.
  int64_t nextSteadyTime = -1;
  // What the input reference keeps of the recent input; the audio road's alone.
  InputRef inputRef;
  std::vector<float> bufL;
  double outGainTarget = 1.0;
  double outGain = -1.0;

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

// Flush-to-zero and denormals-are-zero for the life of the scope, the previous control word
// restored at its end.
struct FtzScope {
  unsigned saved;
  FtzScope();
  ~FtzScope();
  FtzScope(const FtzScope&) = delete;
  FtzScope& operator=(const FtzScope&) = delete;
};
