#pragma once
// The VST3 face of the library: one object that is component, processor and edit controller over
// one CLAP plug-in instance reached through the library's clap_entry, and its editor view.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/clap_ext.h"
#include "vst3/events.h"
#include "vst3/handoff.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

extern "C" const clap_plugin_entry clap_entry;

namespace v3f {

using namespace Steinberg;

// The fd extension of later CLAP versions, with its published names and layout; the face serves
// it through the host's run loop.
static constexpr const char CLAP_EXT_POSIX_FD[] = "clap.posix-fd-support";
enum : uint32_t { FD_READ = 1, FD_WRITE = 2, FD_ERROR = 4 };
struct clap_plugin_posix_fd {
  void(CLAP_ABI* on_fd)(const clap_plugin* plugin, int fd, uint32_t flags);
};
struct clap_host_posix_fd {
  bool(CLAP_ABI* register_fd)(const clap_host* host, int fd, uint32_t flags);
  bool(CLAP_ABI* modify_fd)(const clap_host* host, int fd, uint32_t flags);
  bool(CLAP_ABI* unregister_fd)(const clap_host* host, int fd);
};

// Rates the CLAP side accepts; a VST3 host learns of any other in setupProcessing.
constexpr double MIN_RATE = 8000;
constexpr double MAX_RATE = 768000;
// The largest block the face prepares for, the CLAP side's own cap; a host that announces more
// gets blocks cut into pieces of this size.
constexpr int32_t MAX_BLOCK = 1 << 18;

// The class id: the name-based SHA-1 UUID of the CLAP plug-in id in the DNS namespace, its first
// three fields (32, 16 and 16 bits) in the machine's byte order, the rest as in its text form.
void classId(const char* pluginId, TUID out);

// UTF-8 to the host's UTF-16 field (cut to size - 1 units, always terminated) and back.
void toUtf16(const char* s, Vst::TChar* out, int size);
std::string toUtf8(const Vst::TChar* s);

// Runs body, an entry point's work; an exception never crosses into the host, which gets
// fallback instead. (The face keeps its own copy: it sees the plug-in only through clap_entry.)
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// Parameter ranges the way VST3 sees them.

struct ParamRange {
  clap_id id = 0;
  double min = 0, max = 1, def = 0;
  int32 steps = 0;  // 0 continuous
};
double toPlain(const ParamRange& r, double norm);
double toNormalised(const ParamRange& r, double plain);

class Face;

// A CLAP timer or file descriptor the plug-in asked for, waiting for or registered with the run
// loop of the current view's frame.
struct Served final : Linux::ITimerHandler, Linux::IEventHandler {
  Face* face = nullptr;
  clap_id timer = CLAP_INVALID_ID;
  uint32 period = 0;
  int fd = -1;
  uint32_t fdFlags = 0;
  Linux::IRunLoop* loop = nullptr;

  void PLUGIN_API onTimer() override;
  void PLUGIN_API onFDIsSet(Linux::FileDescriptor fd) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  // The face owns these records; the run loop's references do not keep them.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
};

// The two interfaces whose setState/getState share one signature each get a side of their own, so
// that the component's state (the CLAP bytes) and the controller's (empty) stay apart.
struct ComponentSide : Vst::IComponent {
  tresult PLUGIN_API setState(IBStream* s) final { return loadClapState(s); }
  tresult PLUGIN_API getState(IBStream* s) final { return saveClapState(s); }
  virtual tresult loadClapState(IBStream* s) = 0;
  virtual tresult saveClapState(IBStream* s) = 0;
};
struct ControllerSide : Vst::IEditController {
  tresult PLUGIN_API setState(IBStream*) final { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) final { return kResultOk; }
};

// The editor view over the CLAP gui; null when the plug-in has no gui or one is already open.
IPlugView* newView(Face* f);
// Asks the frame of the face's open view for a new size; false without one.
bool resizeView(Face* f, uint32_t w, uint32_t h);
// Takes the CLAP gui of the face's open view down for good; the view answers later calls
// without it.
void closeView(Face* f);

// The CLAP host the face plays for its instance.
void setUpHost(clap_host& host, Face* f);

class Face final : public ComponentSide,
                   public ControllerSide,
                   public Vst::IAudioProcessor,
                   public Vst::IProcessContextRequirements {
 public:
  Face();
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  // Creates the CLAP instance; false when the CLAP side has no plug-in to give.
  bool create();

  // FUnknown, shared by every interface.
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override;
  uint32 PLUGIN_API release() override;

  // IPluginBase (of both the component and the controller).
  tresult PLUGIN_API initialize(FUnknown* context) override;
  tresult PLUGIN_API terminate() override;

  // IComponent
  tresult PLUGIN_API getControllerClassId(TUID classId) override;
  tresult PLUGIN_API setIoMode(Vst::IoMode mode) override;
  int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection dir) override;
  tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                Vst::BusInfo& bus) override;
  tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo& in, Vst::RoutingInfo& out) override;
  tresult PLUGIN_API activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                 TBool state) override;
  tresult PLUGIN_API setActive(TBool state) override;
  tresult loadClapState(IBStream* s) override;
  tresult saveClapState(IBStream* s) override;

  // IAudioProcessor
  tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns,
                                        Vst::SpeakerArrangement* outputs, int32 numOuts) override;
  tresult PLUGIN_API getBusArrangement(Vst::BusDirection dir, int32 index,
                                       Vst::SpeakerArrangement& arr) override;
  tresult PLUGIN_API canProcessSampleSize(int32 size) override;
  uint32 PLUGIN_API getLatencySamples() override;
  tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override;
  tresult PLUGIN_API setProcessing(TBool state) override;
  tresult PLUGIN_API process(Vst::ProcessData& data) override;
  uint32 PLUGIN_API getTailSamples() override;

  // IProcessContextRequirements
  uint32 PLUGIN_API getProcessContextRequirements() override;

  // IEditController
  tresult PLUGIN_API setComponentState(IBStream* state) override;
  int32 PLUGIN_API getParameterCount() override;
  tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo& info) override;
  tresult PLUGIN_API getParamStringByValue(Vst::ParamID id, Vst::ParamValue norm,
                                           Vst::String128 text) override;
  tresult PLUGIN_API getParamValueByString(Vst::ParamID id, Vst::TChar* text,
                                           Vst::ParamValue& norm) override;
  Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue norm) override;
  Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plain) override;
  Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override;
  tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue value) override;
  tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* handler) override;
  IPlugView* PLUGIN_API createView(FIDString name) override;

  // What the view and the served timers reach.
  const clap_plugin* plugin = nullptr;
  const clap_plugin_gui* gui = nullptr;
  const clap_plugin_timer_support* timerExt = nullptr;
  const clap_plugin_posix_fd* fdExt = nullptr;
  IPlugView* view = nullptr;
  std::vector<Served*> served;
  // Registers every waiting timer and descriptor with loop, or (loop null) withdraws them all.
  void attachLoop(Linux::IRunLoop* loop);
  // Serves what the CLAP side asked of the main thread; called at every main-thread entry.
  // settle hands waiting host values over even while the audio side runs.
  void serveMain(bool settle = false);

  // The CLAP host side, reached by the static host callbacks.
  clap_host host{};
  std::atomic<bool> wantCallback{false};
  std::atomic<bool> wantFlush{false};
  std::atomic<bool> wantRescan{false};
  std::atomic<bool> wantLatency{false};
  std::atomic<bool> wantDirty{false};
  clap_id nextTimer = 1;
  Linux::IRunLoop* loop = nullptr;
  bool addTimer(uint32_t period, clap_id* id);
  bool removeTimer(clap_id id);
  bool addFd(int fd, uint32_t flags);
  bool changeFd(int fd, uint32_t flags);
  bool removeFd(int fd);

 private:
  std::atomic<uint32> refs{1};
  const clap_plugin_factory* factory = nullptr;
  const clap_plugin_params* params = nullptr;
  const clap_plugin_state* state = nullptr;
  const clap_plugin_audio_ports* ports = nullptr;
  const clap_plugin_configurable_audio_ports* configPorts = nullptr;
  const clap_plugin_latency* latency = nullptr;
  const clap_plugin_render* render = nullptr;
  bool initialised = false;
  Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, 4096, 48000};
  Vst::IComponentHandler* handler = nullptr;
  Vst::IComponentHandler2* handler2 = nullptr;
  FUnknown* hostContext = nullptr;
  std::vector<ParamRange> ranges;
  bool serving = false;

  // The CLAP side's processing half belongs to whoever holds the turn: the audio thread for a
  // block, the main thread for a flush, a start or stop of processing, or an (de)activation.
  // These fields are the holder's.
  Turn turn;
  bool active = false;
  bool started = false;
  // The host's processing state as it last set it, and a change it asked for while the turn was
  // held elsewhere, for the next holder to carry out.
  enum : int { NO_REQUEST = 0, REQUEST_OFF = 1, REQUEST_ON = 2 };
  std::atomic<bool> processing{false};
  std::atomic<int> request{NO_REQUEST};
  void applyRequest();
  // Blocks the audio thread began and ended holding the turn, so that the main thread can wait
  // for one block that starts after a point instead of holding the turn itself, which would
  // silence a block.
  std::atomic<uint64_t> blockStarts{0}, blockEnds{0};
  // Main thread: true once the block in flight, and with next a block that began after the
  // call, has ended; false when no block ends for a while (the host does not run its audio
  // thread).
  bool awaitBlock(bool next);

  // Host values from setParamNormalized, delivered with the next block or flush, and the
  // edits coming out of the CLAP side on their way to the component handler.
  HostValues hostValues;
  EditQueue edits;
  // Open gestures per parameter, as the handler was told them.
  std::vector<bool> gestures;
  static void takeOutEdit(void* face, const OutEdit& e);
  void deliverEdit(const Edit& e);
  void drainEdits();

  // Block preparation, sized at activation so that processing allocates nothing.
  std::vector<Ev> evs;
  std::vector<void*> chanIn, chanOut;
  std::vector<clap_audio_buffer> bufIn, bufOut;
  std::vector<double> zeros, scratch;

  const ParamRange* rangeOf(Vst::ParamID id) const;
  std::size_t indexOf(const ParamRange* r) const { return std::size_t(r - ranges.data()); }
  void readRanges();
  int channelsOf(bool input, uint32_t index) const;
  // The caller holds the turn.
  void flushHeld(const Ev* first, uint32_t count);
  tresult processHeld(Vst::ProcessData& data);
  uint32_t collectEvents(Vst::ProcessData& data);
  void runSlice(Vst::ProcessData& data, uint32_t from, uint32_t to, const Ev* first,
                uint32_t count);
};

// The factory hands out faces; its one class is the CLAP factory's first plug-in.
IPluginFactory* factory();

}  // namespace v3f
