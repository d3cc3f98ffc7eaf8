#pragma once
// A small VST3 host of the project's own: it loads a bundle with dlopen, calls ModuleEntry and
// GetPluginFactory and reaches the plug-in only through the VST3 interfaces, with the host-side
// objects a plug-in expects (application, component handler, streams, parameter queues, frame).
#include <cstdint>
#include <string>
#include <vector>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

namespace vhost {

using namespace Steinberg;

// Host objects live on the stack of a test: reference counts are not theirs to end.
#define VHOST_NO_REFCOUNT                          \
  uint32 PLUGIN_API addRef() override { return 1; } \
  uint32 PLUGIN_API release() override { return 1; }

struct Module {
  void* handle = nullptr;
  IPluginFactory* factory = nullptr;
  std::string error;
};

// The binary of a bundle: <bundle>/Contents/x86_64-linux/<bundle base name>.so.
std::string binaryOf(const std::string& bundle);
// keepLoaded leaves the library mapped after unload, as in a host that keeps its modules (and
// so that the leak checker can still name the library's frames at exit).
bool load(Module& m, const std::string& bundle, bool keepLoaded = false);
void unload(Module& m);

struct HostApp : Vst::IHostApplication {
  tresult PLUGIN_API getName(Vst::String128 name) override;
  tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

// What the plug-in told the host through the component handler, in order.
struct Edit {
  char kind;  // 'b' begin, 'p' perform, 'e' end
  Vst::ParamID id;
  double value;
};
struct Handler : Vst::IComponentHandler, Vst::IComponentHandler2 {
  std::vector<Edit> edits;
  std::vector<int32> restarts;
  int dirty = 0;
  tresult PLUGIN_API beginEdit(Vst::ParamID id) override;
  tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue v) override;
  tresult PLUGIN_API endEdit(Vst::ParamID id) override;
  tresult PLUGIN_API restartComponent(int32 flags) override;
  tresult PLUGIN_API setDirty(TBool) override;
  tresult PLUGIN_API requestOpenEditor(FIDString) override { return kResultFalse; }
  tresult PLUGIN_API startGroupEdit() override { return kResultOk; }
  tresult PLUGIN_API finishGroupEdit() override { return kResultOk; }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

// A stream over memory; reads and writes move at most `chunk` bytes, and the call numbered
// `failAt` (0 = first) fails.
struct Stream : IBStream {
  std::string bytes;
  int64 pos = 0;
  int32 chunk = 1 << 30;
  long failAt = -1;
  long calls = 0;
  explicit Stream(std::string b = {}) : bytes(std::move(b)) {}
  tresult PLUGIN_API read(void* buffer, int32 n, int32* got) override;
  tresult PLUGIN_API write(void* buffer, int32 n, int32* put) override;
  tresult PLUGIN_API seek(int64 p, int32 mode, int64* result) override;
  tresult PLUGIN_API tell(int64* p) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

struct Queue : Vst::IParamValueQueue {
  Vst::ParamID id = 0;
  std::vector<std::pair<int32, double>> points;
  Vst::ParamID PLUGIN_API getParameterId() override { return id; }
  int32 PLUGIN_API getPointCount() override { return int32(points.size()); }
  tresult PLUGIN_API getPoint(int32 i, int32& offset, Vst::ParamValue& v) override;
  tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue v, int32& index) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

struct Changes : Vst::IParameterChanges {
  std::vector<Queue> queues;
  // Adds a point (normalised value) to the queue of id, making the queue when needed.
  void add(Vst::ParamID id, int32 offset, double norm);
  int32 PLUGIN_API getParameterCount() override { return int32(queues.size()); }
  Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 i) override;
  Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& i) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

// The host's window frame with its run loop: timers and descriptors the plug-in registers are
// listed, and tick() serves every registered timer once.
struct Frame : IPlugFrame, Linux::IRunLoop {
  struct Timer {
    Linux::ITimerHandler* handler;
    Linux::TimerInterval ms;
  };
  std::vector<Timer> timers;
  std::vector<std::pair<Linux::IEventHandler*, int>> fds;
  std::vector<ViewRect> resizes;
  bool offerLoop = true;
  int timerRegistrations = 0;
  int timerRemovals = 0;
  void tick();
  tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* r) override;
  tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor fd) override;
  tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* h) override;
  tresult PLUGIN_API registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) override;
  tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* h) override;
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  VHOST_NO_REFCOUNT
};

// One plug-in instance with the interfaces it offers (null where it offers none).
struct Instance {
  HostApp app;
  Handler handler;
  Vst::IComponent* component = nullptr;
  Vst::IAudioProcessor* processor = nullptr;
  Vst::IEditController* controller = nullptr;
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();
};

// The class id of the factory's first audio-effect class.
bool firstClass(const Module& m, TUID cid);
// Creates and initialises the first class, finds its processor and controller (the component
// itself or the separate controller class) and gives the controller the handler.
bool create(const Module& m, Instance& inst);
void destroy(Instance& inst);

bool setup(Instance& inst, double rate, int32 maxBlock = 4096, int32 sampleSize = Vst::kSample32,
           int32 processMode = Vst::kRealtime);

// One process call over planar 32-bit buffers (one bus each way), with optional parameter points.
tresult process(Instance& inst, float* const* in, int32 inCh, float* const* out, int32 outCh,
                int32 frames, Changes* changes = nullptr);
tresult process64(Instance& inst, double* const* in, int32 inCh, double* const* out, int32 outCh,
                  int32 frames, Changes* changes = nullptr);

// One 32-bit block with the host's process context, reading back the output bus's silence
// flags (preset to silenceIn, so that a plug-in that leaves them alone shows).
struct Block {
  float* const* in = nullptr;
  int32 inCh = 0;
  float* const* out = nullptr;
  int32 outCh = 0;
  int32 frames = 0;
  Changes* changes = nullptr;
  Vst::ProcessContext* context = nullptr;
  uint64 silenceIn = 0;
  uint64 silenceOut = 0;
};
tresult process(Instance& inst, Block& b);

std::string utf8(const Vst::TChar* s);

}  // namespace vhost

#ifdef VKT_VST3_BUNDLE
namespace vhost {
inline const char* builtBundle() { return VKT_VST3_BUNDLE; }
}  // namespace vhost
#endif
