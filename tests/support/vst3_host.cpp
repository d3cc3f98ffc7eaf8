// The project's own VST3 host: module loading through the VST3 entry points, and the host-side
// objects the plug-in talks to, each recording what it was told.
#include "tests/support/vst3_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace vhost {

namespace {

// Compares two 16-byte interface ids through the SDK's helper.
bool same(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

// For objects with one interface: self is handed out for that id or FUnknown, and no reference is
// added.
template <class T>
tresult answer(T* self, const TUID iid, const TUID want, void** obj) {
  if (same(iid, want) || same(iid, FUnknown::iid)) {
    *obj = self;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

}  // namespace

// For example, "/x/vkt.vst3" gives "/x/vkt.vst3/Contents/x86_64-linux/vkt.so"; with no '/' the
// whole string is the base, since npos plus one is 0.
std::string binaryOf(const std::string& bundle) {
  std::string base = bundle;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = base.substr(base.find_last_of('/') + 1);
  // The size check keeps a base that is just ".vst3" as it stands.
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".vst3") == 0)
    base.resize(base.size() - 5);
  return bundle + "/Contents/x86_64-linux/" + base + ".so";
}

// On a failure after dlopen the handle stays in m with error set and factory null, and unload
// still closes it.
bool load(Module& m, const std::string& bundle, bool keepLoaded) {
  m = Module{};
  // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_NODELETE keeps the
  // code mapped after dlclose.
  m.handle =
      dlopen(binaryOf(bundle).c_str(), RTLD_NOW | RTLD_LOCAL | (keepLoaded ? RTLD_NODELETE : 0));
  if (m.handle == nullptr) {
    m.error = dlerror();
    return false;
  }
  auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(m.handle, "ModuleEntry"));
  auto get = reinterpret_cast<IPluginFactory* (*)()>(dlsym(m.handle, "GetPluginFactory"));
  // ModuleExit is required now, although only unload calls it.
  if (entry == nullptr || get == nullptr || dlsym(m.handle, "ModuleExit") == nullptr) {
    m.error = "entry points missing";
    return false;
  }
  if (!entry(m.handle)) {
    m.error = "ModuleEntry refused";
    return false;
  }
  m.factory = get();
  if (m.factory == nullptr) m.error = "no factory";
  return m.factory != nullptr;
}

// Undoes load in reverse: the factory is released and ModuleExit run while the code is still
// mapped, then dlclose, and m is reset.
void unload(Module& m) {
  if (m.handle == nullptr) return;
  if (m.factory != nullptr) m.factory->release();
  auto exit = reinterpret_cast<bool (*)()>(dlsym(m.handle, "ModuleExit"));
  if (exit != nullptr) exit();
  dlclose(m.handle);
  m = Module{};
}

// Each UTF-16 unit is encoded on its own as one to three bytes; for example 0xE9 gives 0xC3 0xA9.
std::string utf8(const Vst::TChar* s) {
  std::string r;
  for (int i = 0; s != nullptr && s[i] != 0; ++i) {
    const uint32_t c = uint16_t(s[i]);
    if (c < 0x80) {
      r += char(c);
    } else if (c < 0x800) {
      r += char(0xC0 | (c >> 6));
      r += char(0x80 | (c & 0x3F));
    } else {
      r += char(0xE0 | (c >> 12));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// Copies the terminating zero as well; the name is far shorter than a String128.
tresult PLUGIN_API HostApp::getName(Vst::String128 name) {
  const char* n = "vkt test host";
  for (int i = 0;; ++i) {
    name[i] = Vst::TChar(n[i]);
    if (n[i] == 0) break;
  }
  return kResultOk;
}
// The host creates no objects for the plug-in.
tresult PLUGIN_API HostApp::createInstance(TUID, TUID, void** obj) {
  *obj = nullptr;
  return kResultFalse;
}
tresult PLUGIN_API HostApp::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, Vst::IHostApplication::iid, obj);
}

// Edits are kept in call order, tagged b, p or e, with a value only for performEdit.
tresult PLUGIN_API Handler::beginEdit(Vst::ParamID id) {
  edits.push_back({'b', id, 0});
  return kResultOk;
}
tresult PLUGIN_API Handler::performEdit(Vst::ParamID id, Vst::ParamValue v) {
  edits.push_back({'p', id, v});
  return kResultOk;
}
tresult PLUGIN_API Handler::endEdit(Vst::ParamID id) {
  edits.push_back({'e', id, 0});
  return kResultOk;
}
tresult PLUGIN_API Handler::restartComponent(int32 flags) {
  restarts.push_back(flags);
  return kResultOk;
}
tresult PLUGIN_API Handler::setDirty(TBool) {
  ++dirty;
  return kResultOk;
}
// Each interface is handed out as its own base pointer, since under multiple inheritance the two
// bases sit at different addresses.
tresult PLUGIN_API Handler::queryInterface(const TUID iid, void** obj) {
  if (same(iid, Vst::IComponentHandler2::iid)) {
    *obj = static_cast<Vst::IComponentHandler2*>(this);
    return kResultOk;
  }
  if (same(iid, Vst::IComponentHandler::iid) || same(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// calls counts reads and writes together, and the one whose index equals failAt fails; otherwise
// at most chunk bytes move, so with 10 bytes, pos 8, n 4 and chunk 3 two bytes come back, and at
// the end zero bytes with kResultOk.
tresult PLUGIN_API Stream::read(void* buffer, int32 n, int32* got) {
  if (calls++ == failAt) return kResultFalse;
  const int64 left = int64(bytes.size()) - pos;
  const int32 k = int32(std::max<int64>(0, std::min<int64>({int64(n), left, int64(chunk)})));
  if (k > 0) std::memcpy(buffer, bytes.data() + pos, std::size_t(k));
  pos += k;
  if (got != nullptr) *got = k;
  return kResultOk;
}
// Writing past the end grows bytes, zero-filling any gap left by a seek.
tresult PLUGIN_API Stream::write(void* buffer, int32 n, int32* put) {
  if (calls++ == failAt) return kResultFalse;
  const int32 k = std::max(0, std::min(n, chunk));
  if (std::size_t(pos) + std::size_t(k) > bytes.size()) bytes.resize(std::size_t(pos) + std::size_t(k));
  if (k > 0) std::memcpy(&bytes[std::size_t(pos)], buffer, std::size_t(k));
  pos += k;
  if (put != nullptr) *put = k;
  return kResultOk;
}
tresult PLUGIN_API Stream::seek(int64 p, int32 mode, int64* result) {
  // Any mode other than set or current counts from the end.
  const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos : int64(bytes.size());
  // Only a position before the start is refused; one past the end is kept.
  if (base + p < 0) return kInvalidArgument;
  pos = base + p;
  if (result != nullptr) *result = pos;
  return kResultOk;
}
tresult PLUGIN_API Stream::tell(int64* p) {
  if (p != nullptr) *p = pos;
  return kResultOk;
}
tresult PLUGIN_API Stream::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, IBStream::iid, obj);
}

tresult PLUGIN_API Queue::getPoint(int32 i, int32& offset, Vst::ParamValue& v) {
  if (i < 0 || i >= int32(points.size())) return kInvalidArgument;
  offset = points[std::size_t(i)].first;
  v = points[std::size_t(i)].second;
  return kResultOk;
}
// Points are appended in call order, never sorted by offset.
tresult PLUGIN_API Queue::addPoint(int32 offset, Vst::ParamValue v, int32& index) {
  points.emplace_back(offset, v);
  index = int32(points.size()) - 1;
  return kResultOk;
}
tresult PLUGIN_API Queue::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, Vst::IParamValueQueue::iid, obj);
}

// One queue per parameter id: a second change of an id becomes a second point in its queue.
void Changes::add(Vst::ParamID id, int32 offset, double norm) {
  int32 i = 0;
  Vst::IParamValueQueue* q = addParameterData(id, i);
  int32 k = 0;
  q->addPoint(offset, norm, k);
}
Vst::IParamValueQueue* PLUGIN_API Changes::getParameterData(int32 i) {
  return i >= 0 && i < int32(queues.size()) ? &queues[std::size_t(i)] : nullptr;
}
// A linear search by id; a pointer handed out is good only until a new id is added, since the
// vector may then reallocate.
Vst::IParamValueQueue* PLUGIN_API Changes::addParameterData(const Vst::ParamID& id, int32& i) {
  for (std::size_t k = 0; k < queues.size(); ++k)
    if (queues[k].id == id) {
      i = int32(k);
      return &queues[k];
    }
  queues.emplace_back();
  queues.back().id = id;
  i = int32(queues.size()) - 1;
  return &queues.back();
}
tresult PLUGIN_API Changes::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, Vst::IParameterChanges::iid, obj);
}

void Frame::tick() {
  // A copy, so a handler that registers or unregisters timers from onTimer does not disturb this
  // loop.
  const std::vector<Timer> now = timers;
  for (const Timer& t : now) t.handler->onTimer();
}
// The rectangle asked for is recorded, and the answer is the view's own.
tresult PLUGIN_API Frame::resizeView(IPlugView* view, ViewRect* r) {
  resizes.push_back(*r);
  return view->onSize(r);
}
tresult PLUGIN_API Frame::registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor fd) {
  fds.emplace_back(h, fd);
  return kResultOk;
}
tresult PLUGIN_API Frame::unregisterEventHandler(Linux::IEventHandler* h) {
  const auto n = fds.size();
  // Removes every registration of h; kInvalidArgument means h had none.
  fds.erase(std::remove_if(fds.begin(), fds.end(), [&](auto& f) { return f.first == h; }), fds.end());
  return fds.size() < n ? kResultOk : kInvalidArgument;
}
tresult PLUGIN_API Frame::registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) {
  timers.push_back({h, ms});
  ++timerRegistrations;
  return kResultOk;
}
tresult PLUGIN_API Frame::unregisterTimer(Linux::ITimerHandler* h) {
  const auto n = timers.size();
  timers.erase(std::remove_if(timers.begin(), timers.end(), [&](auto& t) { return t.handler == h; }),
               timers.end());
  // Only a removal that found something is counted in timerRemovals.
  if (timers.size() == n) return kInvalidArgument;
  ++timerRemovals;
  return kResultOk;
}
tresult PLUGIN_API Frame::queryInterface(const TUID iid, void** obj) {
  // IRunLoop is offered only when offerLoop is set, so a test can give a plug-in a frame with no
  // run loop.
  if (offerLoop && same(iid, Linux::IRunLoop::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(this);
    return kResultOk;
  }
  if (same(iid, IPlugFrame::iid) || same(iid, FUnknown::iid)) {
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

Instance::~Instance() { destroy(*this); }

// Picks the first class of the audio-effect category, skipping any other; m.factory must be
// non-null.
bool firstClass(const Module& m, TUID cid) {
  for (int32 i = 0; i < m.factory->countClasses(); ++i) {
    PClassInfo info;
    if (m.factory->getClassInfo(i, &info) != kResultOk) continue;
    if (std::strcmp(info.category, kVstAudioEffectClass) != 0) continue;
    std::memcpy(cid, info.cid, sizeof(TUID));
    return true;
  }
  return false;
}

// The component is initialised with the host application first, then asked for its processor and
// controller; an early return leaves what was made for destroy to undo.
bool create(const Module& m, Instance& inst) {
  TUID cid;
  if (!firstClass(m, cid)) return false;
  void* p = nullptr;
  if (m.factory->createInstance(cid, Vst::IComponent::iid, &p) != kResultOk || p == nullptr)
    return false;
  inst.component = static_cast<Vst::IComponent*>(p);
  if (inst.component->initialize(&inst.app) != kResultOk) return false;
  p = nullptr;
  if (inst.component->queryInterface(Vst::IAudioProcessor::iid, &p) == kResultOk)
    inst.processor = static_cast<Vst::IAudioProcessor*>(p);
  p = nullptr;
  // A component that is its own controller is used as such; otherwise the controller class it
  // names is created and initialised separately.
  if (inst.component->queryInterface(Vst::IEditController::iid, &p) == kResultOk) {
    inst.controller = static_cast<Vst::IEditController*>(p);
  } else {
    TUID ctl;
    if (inst.component->getControllerClassId(ctl) == kResultOk &&
        m.factory->createInstance(ctl, Vst::IEditController::iid, &p) == kResultOk) {
      inst.controller = static_cast<Vst::IEditController*>(p);
      inst.controller->initialize(&inst.app);
    }
  }
  if (inst.controller != nullptr) inst.controller->setComponentHandler(&inst.handler);
  // True only when there is a processor, even if no controller was found.
  return inst.processor != nullptr;
}

// Undoes create in reverse, stopping processing before deactivating and ending the controller
// before the component; the null pointers make a second call, as from the destructor, return at
// once.
void destroy(Instance& inst) {
  if (inst.component == nullptr) return;
  if (inst.processor != nullptr) inst.processor->setProcessing(false);
  inst.component->setActive(false);
  if (inst.controller != nullptr) {
    inst.controller->setComponentHandler(nullptr);
    inst.controller->terminate();
    inst.controller->release();
  }
  if (inst.processor != nullptr) inst.processor->release();
  inst.component->terminate();
  inst.component->release();
  inst.component = nullptr;
  inst.processor = nullptr;
  inst.controller = nullptr;
}

bool setup(Instance& inst, double rate, int32 maxBlock, int32 sampleSize, int32 processMode) {
  // Aggregate order: process mode, sample size, largest block, then rate; inst.processor must be
  // non-null.
  Vst::ProcessSetup s{processMode, sampleSize, maxBlock, rate};
  return inst.processor->setupProcessing(s) == kResultOk;
}

namespace {
// Always one input and one output bus; the pointer arrays are cast to the SDK's sample type, and
// the process mode is always realtime, whatever mode was set up.
template <class T>
tresult run(Instance& inst, T* const* in, int32 inCh, T* const* out, int32 outCh, int32 frames,
            Changes* changes, int32 size, Vst::ProcessContext* context = nullptr,
            uint64* silence = nullptr) {
  Vst::AudioBusBuffers ib, ob;
  ib.numChannels = inCh;
  ob.numChannels = outCh;
  if (size == Vst::kSample64) {
    ib.channelBuffers64 = reinterpret_cast<Vst::Sample64**>(const_cast<T**>(in));
    ob.channelBuffers64 = reinterpret_cast<Vst::Sample64**>(const_cast<T**>(out));
  } else {
    ib.channelBuffers32 = reinterpret_cast<Vst::Sample32**>(const_cast<T**>(in));
    ob.channelBuffers32 = reinterpret_cast<Vst::Sample32**>(const_cast<T**>(out));
  }
  // The flags go in on the output bus and come back with what the plug-in set there.
  if (silence != nullptr) ob.silenceFlags = *silence;
  Vst::ProcessData d;
  d.processMode = Vst::kRealtime;
  d.symbolicSampleSize = size;
  d.numSamples = frames;
  d.numInputs = 1;
  d.numOutputs = 1;
  d.inputs = &ib;
  d.outputs = &ob;
  d.inputParameterChanges = changes;
  d.processContext = context;
  const tresult r = inst.processor->process(d);
  if (silence != nullptr) *silence = ob.silenceFlags;
  return r;
}
}  // namespace

tresult process(Instance& inst, float* const* in, int32 inCh, float* const* out, int32 outCh,
                int32 frames, Changes* changes) {
  return run(inst, in, inCh, out, outCh, frames, changes, Vst::kSample32);
}

tresult process64(Instance& inst, double* const* in, int32 inCh, double* const* out, int32 outCh,
                  int32 frames, Changes* changes) {
  return run(inst, in, inCh, out, outCh, frames, changes, Vst::kSample64);
}

tresult process(Instance& inst, Block& b) {
  // The input's flags are carried in the output bus's field, so silenceOut starts as silenceIn and
  // ends as the plug-in left it.
  b.silenceOut = b.silenceIn;
  return run(inst, b.in, b.inCh, b.out, b.outCh, b.frames, b.changes, Vst::kSample32, b.context,
             &b.silenceOut);
}

}  // namespace vhost
