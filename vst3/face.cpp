// The VST3 component, processor and controller over one CLAP instance: life cycle, buses,
// processing on and off, blocks cut at the host's parameter points, silence flags, parameters
// both ways, state and latency.
#include "vst3/face.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace v3f {

namespace {

// Channel pointers kept per bus; wider buses are processed on their first channels.
constexpr int MAX_CH = 32;
// Host parameter points taken per block; later points of a crowded block are dropped.
constexpr uint32_t MAX_EVENTS = 4096;

// Counts set bits by clearing the lowest one on each pass. It gives the channel count of a speaker
// arrangement mask; for example, 0b11 gives 2.
int popcount(uint64_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

// Points the CLAP host struct at this face, so calls from the CLAP side can find it.
Face::Face() { setUpHost(host, this); }

// Terminates first, which deactivates and closes the view, and only then destroys the CLAP
// instance it was using.
Face::~Face() {
  terminate();
  if (plugin != nullptr) plugin->destroy(plugin);
  for (Served* s : served) delete s;
}

// Picks the same first descriptor the factory advertises, so the instance matches the class the
// host asked for. Returns false if there is no factory, plug-in or instance.
bool Face::create() {
  factory = static_cast<const clap_plugin_factory*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr || factory->get_plugin_count(factory) < 1) return false;
  const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, 0);
  if (d == nullptr) return false;
  plugin = factory->create_plugin(factory, &host, d->id);
  return plugin != nullptr;
}

// FUnknown and IPluginBase resolve to the IComponent base. Both IComponent and IEditController
// derive from IPluginBase, so one base has to be chosen for that pointer. A successful lookup adds
// a reference, as COM requires.
tresult PLUGIN_API Face::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  void* p = nullptr;
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
      FUnknownPrivate::iidEqual(iid, IPluginBase::iid) ||
      FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid))
    p = static_cast<Vst::IComponent*>(this);
  else if (FUnknownPrivate::iidEqual(iid, Vst::IAudioProcessor::iid))
    p = static_cast<Vst::IAudioProcessor*>(this);
  else if (FUnknownPrivate::iidEqual(iid, Vst::IProcessContextRequirements::iid))
    p = static_cast<Vst::IProcessContextRequirements*>(this);
  else if (FUnknownPrivate::iidEqual(iid, Vst::IEditController::iid))
    p = static_cast<Vst::IEditController*>(this);
  *obj = p;
  if (p == nullptr) return kNoInterface;
  addRef();
  return kResultOk;
}

uint32 PLUGIN_API Face::addRef() { return ++refs; }

// The count is read into a local before any delete, so the return never touches a deleted object.
uint32 PLUGIN_API Face::release() {
  const uint32 left = --refs;
  if (left == 0) delete this;
  return left;
}

tresult PLUGIN_API Face::initialize(FUnknown* context) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    // The component and the controller are one object: the second initialize finds it ready.
    if (initialised) return kResultOk;
    // A failed CLAP init leaves `initialised` false, so a later initialize can try again.
    if (plugin == nullptr || !plugin->init(plugin)) return kResultFalse;
    initialised = true;
    hostContext = context;
    auto ext = [&](const char* id) { return plugin->get_extension(plugin, id); };
    params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
    state = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
    ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
    configPorts = static_cast<const clap_plugin_configurable_audio_ports*>(
        ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    // Falls back to the compatibility ID when the plug-in only publishes configurable audio ports
    // under that name.
    if (configPorts == nullptr)
      configPorts = static_cast<const clap_plugin_configurable_audio_ports*>(
          ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT));
    latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
    render = static_cast<const clap_plugin_render*>(ext(CLAP_EXT_RENDER));
    gui = static_cast<const clap_plugin_gui*>(ext(CLAP_EXT_GUI));
    timerExt = static_cast<const clap_plugin_timer_support*>(ext(CLAP_EXT_TIMER_SUPPORT));
    fdExt = static_cast<const clap_plugin_posix_fd*>(ext(CLAP_EXT_POSIX_FD));
    // The parameter ranges are read once here and size the per-parameter arrays every parameter
    // call relies on.
    readRanges();
    return kResultOk;
  });
}

tresult PLUGIN_API Face::terminate() {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (!initialised) return kResultOk;
    // Deactivates before anything else, so the CLAP side is stopped and deactivated while the
    // handlers it may report to still exist.
    setActive(false);
    // A host may end the component with its editor still open; the view outlives the CLAP
    // gui then, answering without it.
    closeView(this);
    // Drops the references taken in setComponentHandler.
    if (handler != nullptr) handler->release();
    if (handler2 != nullptr) handler2->release();
    handler = nullptr;
    handler2 = nullptr;
    return kResultOk;
  });
}

void Face::readRanges() {
  ranges.clear();
  if (params == nullptr) return;
  const uint32_t n = params->count(plugin);
  for (uint32_t i = 0; i < n; ++i) {
    clap_param_info info{};
    if (!params->get_info(plugin, i, &info)) continue;
    ParamRange r;
    r.id = info.id;
    r.min = info.min_value;
    r.max = info.max_value;
    r.def = info.default_value;
    // A stepped parameter gets the rounded span as its step count; for example, min 0 and max 4
    // give 4 steps over 5 values. A span below 1, or of 1e9 or more, leaves it continuous (0).
    if ((info.flags & CLAP_PARAM_IS_STEPPED) != 0) {
      const double span = std::round(info.max_value - info.min_value);
      r.steps = span >= 1 && span < 1e9 ? int32(span) : 0;
    }
    ranges.push_back(r);
  }
  // hostValues, edits and gestures hold one slot per entry of `ranges`, indexed the same way.
  hostValues.resize(ranges.size());
  edits.resize(ranges.size());
  gestures.assign(ranges.size(), false);
}

// When parameter IDs are positions (0, 1, 2, …), the ID indexes `ranges` directly. Any other ID
// falls back to a linear scan, and an unknown one gives null.
const ParamRange* Face::rangeOf(Vst::ParamID id) const {
  if (id < ranges.size() && ranges[id].id == id) return &ranges[id];
  for (const ParamRange& r : ranges)
    if (r.id == id) return &r;
  return nullptr;
}

// ---- IComponent

tresult PLUGIN_API Face::getControllerClassId(TUID) {
  // No separate controller: the component answers for IEditController itself.
  return kNotImplemented;
}

tresult PLUGIN_API Face::setIoMode(Vst::IoMode) { return kResultOk; }

int32 PLUGIN_API Face::getBusCount(Vst::MediaType type, Vst::BusDirection dir) {
  // Only audio buses exist. A VST3 input direction maps to the CLAP input ports.
  if (type != Vst::kAudio || ports == nullptr) return 0;
  return int32(ports->count(plugin, dir == Vst::kInput));
}

// Gives 0 when there is no audio ports extension or the port is unknown.
int Face::channelsOf(bool input, uint32_t index) const {
  if (ports == nullptr) return 0;
  clap_audio_port_info info{};
  if (!ports->get(plugin, index, input, &info)) return 0;
  return int(info.channel_count);
}

tresult PLUGIN_API Face::getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                    Vst::BusInfo& bus) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (type != Vst::kAudio || ports == nullptr || index < 0) return kInvalidArgument;
    clap_audio_port_info info{};
    if (!ports->get(plugin, uint32_t(index), dir == Vst::kInput, &info)) return kInvalidArgument;
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = int32(info.channel_count);
    // The CLAP port name is converted into the 128-character VST3 field.
    toUtf16(info.name, bus.name, 128);
    bus.busType = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0 ? Vst::kMain : Vst::kAux;
    // Every bus is announced as active by default. activateBus does not change that, and all buses
    // are processed.
    bus.flags = Vst::BusInfo::kDefaultActive;
    return kResultOk;
  });
}

tresult PLUGIN_API Face::getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) {
  return kNotImplemented;
}

tresult PLUGIN_API Face::activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                     TBool) {
  // Any in-range audio bus is accepted, and the requested state is ignored.
  if (type != Vst::kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
  return kResultOk;
}

tresult PLUGIN_API Face::setActive(TBool on) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (!initialised) return kNotInitialized;
    // Pending main-thread work is served first. MainTurn is taken with `true` here, and the code
    // below goes on without checking `held`, unlike in setProcessing.
    serveMain();
    MainTurn t(turn, true);
    if (on && !active) {
      // Buffer sizes come from the announced block size, never less than 1 frame.
      const uint32_t maxFrames = uint32_t(std::max<int32>(setup.maxSamplesPerBlock, 1));
      const uint32_t nIn = ports != nullptr ? ports->count(plugin, true) : 0;
      const uint32_t nOut = ports != nullptr ? ports->count(plugin, false) : 0;
      // The event and channel arrays are allocated here, before activation, so that the audio
      // thread never allocates.
      evs.assign(MAX_EVENTS, Ev{});
      // Channel pointers are laid out bus-major: bus b owns slots b*MAX_CH up to (b+1)*MAX_CH.
      chanIn.assign(std::size_t(nIn) * MAX_CH, nullptr);
      chanOut.assign(std::size_t(nOut) * MAX_CH, nullptr);
      bufIn.assign(nIn, clap_audio_buffer{});
      bufOut.assign(nOut, clap_audio_buffer{});
      // Spare sample memory for channels the host gives none: `zeros` is read as input and
      // `scratch` is written as output. Both are counted in doubles, so they cover either sample
      // size.
      zeros.assign(std::size_t(maxFrames) * 2, 0.0);
      scratch.assign(std::size_t(maxFrames) * 2, 0.0);
      // The CLAP side is activated with the setup's rate, a minimum of 1 frame and the prepared
      // maximum. On failure `active` stays false.
      if (!plugin->activate(plugin, setup.sampleRate, 1, maxFrames)) return kResultFalse;
      active = true;
      started = false;
      // Requests made before activation are dropped. Processing then starts at the first block or
      // at the next setProcessing.
      request = NO_REQUEST;
    } else if (!on && active) {
      // A stop the host asked for while a block was in flight, or one it never asked for.
      applyRequest();
      // Stop comes before deactivate, as CLAP requires.
      if (started) plugin->stop_processing(plugin);
      started = false;
      plugin->deactivate(plugin);
      active = false;
    }
    return kResultOk;
  });
}

namespace {
struct IStreamCtx {
  IBStream* s;
};
// Each read is capped at 2^30 bytes so the size fits int32. Fewer bytes than asked is allowed, and
// a failed host read gives -1, as clap_istream expects.
int64_t CLAP_ABI is_read(const clap_istream* st, void* buf, uint64_t size) {
  IBStream* s = static_cast<IStreamCtx*>(st->ctx)->s;
  int32 got = 0;
  const int32 want = int32(std::min<uint64_t>(size, 1u << 30));
  if (s->read(buf, want, &got) != kResultOk) return -1;
  return got;
}
// Writes follow the same cap: short writes are allowed, and errors give -1.
int64_t CLAP_ABI os_write(const clap_ostream* st, const void* buf, uint64_t size) {
  IBStream* s = static_cast<IStreamCtx*>(st->ctx)->s;
  int32 put = 0;
  const int32 want = int32(std::min<uint64_t>(size, 1u << 30));
  if (s->write(const_cast<void*>(buf), want, &put) != kResultOk) return -1;
  return put;
}
}  // namespace

tresult Face::loadClapState(IBStream* s) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (!initialised || state == nullptr || s == nullptr) return kResultFalse;
    serveMain();
    IStreamCtx ctx{s};
    clap_istream in{&ctx, is_read};
    // A failed load leaves the values the host set still waiting.
    if (!state->load(plugin, &in)) return kResultFalse;
    // Values the host set before the load are older than the state.
    hostValues.clearAll();
    // Asks the host to read every parameter again, since the state may have changed any of them.
    if (handler != nullptr) handler->restartComponent(Vst::kParamValuesChanged);
    return kResultOk;
  });
}

tresult Face::saveClapState(IBStream* s) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (!initialised || state == nullptr || s == nullptr) return kResultFalse;
    // The host expects the values it set to be in the state it asks for, even when the audio
    // side has not had a block since.
    serveMain(true);
    IStreamCtx ctx{s};
    clap_ostream out{&ctx, os_write};
    return state->save(plugin, &out) ? kResultOk : kResultFalse;
  });
}

// ---- IAudioProcessor

tresult PLUGIN_API Face::setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns,
                                            Vst::SpeakerArrangement* outputs, int32 numOuts) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    // Arrangements can change only while inactive. Bus counts must match the ports exactly, with
    // at most 16 in all, the size of `req`.
    if (!initialised || active || ports == nullptr) return kResultFalse;
    if (numIns < 0 || numOuts < 0 || numIns != getBusCount(Vst::kAudio, Vst::kInput) ||
        numOuts != getBusCount(Vst::kAudio, Vst::kOutput) || numIns + numOuts > 16)
      return kResultFalse;
    if ((numIns > 0 && inputs == nullptr) || (numOuts > 0 && outputs == nullptr))
      return kResultFalse;
    clap_audio_port_configuration_request req[16];
    int n = 0;
    auto add = [&](bool input, int32 index, Vst::SpeakerArrangement arr) {
      clap_audio_port_configuration_request& r = req[n++];
      r.is_input = input;
      r.port_index = uint32_t(index);
      // The channel count is the number of speakers in the mask. For example, stereo (two bits)
      // gives 2 and 5.1 (six bits) gives 6.
      r.channel_count = uint32_t(popcount(arr));
      // Only mono and stereo are named. Other layouts go out with no port type, only a channel
      // count.
      r.port_type = arr == Vst::SpeakerArr::kMono     ? "mono"
                    : arr == Vst::SpeakerArr::kStereo ? "stereo"
                                                      : nullptr;
      r.port_details = nullptr;
    };
    for (int32 i = 0; i < numIns; ++i) add(true, i, inputs[i]);
    for (int32 i = 0; i < numOuts; ++i) add(false, i, outputs[i]);
    // Without configurable ports, an arrangement is accepted only if every bus already has exactly
    // the requested channel count.
    if (configPorts == nullptr) {
      for (int i = 0; i < n; ++i)
        if (int(req[i].channel_count) != channelsOf(req[i].is_input, req[i].port_index))
          return kResultFalse;
      return kResultTrue;
    }
    // The configuration is checked before it is applied. Either refusal reaches the host as
    // kResultFalse.
    if (!configPorts->can_apply_configuration(plugin, req, uint32_t(n))) return kResultFalse;
    return configPorts->apply_configuration(plugin, req, uint32_t(n)) ? kResultTrue
                                                                      : kResultFalse;
  });
}

tresult PLUGIN_API Face::getBusArrangement(Vst::BusDirection dir, int32 index,
                                           Vst::SpeakerArrangement& arr) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    if (index < 0 || index >= getBusCount(Vst::kAudio, dir)) return kInvalidArgument;
    const int ch = channelsOf(dir == Vst::kInput, uint32_t(index));
    // Other widths become a mask of the lowest `ch` bits: 3 channels give 0b111. 64 or more set
    // every bit, and 0 or less give an empty arrangement.
    if (ch == 1)
      arr = Vst::SpeakerArr::kMono;
    else if (ch == 2)
      arr = Vst::SpeakerArr::kStereo;
    else
      arr = ch <= 0 ? 0 : ch >= 64 ? ~Vst::SpeakerArrangement(0) : (Vst::SpeakerArrangement(1) << ch) - 1;
    return kResultOk;
  });
}

tresult PLUGIN_API Face::canProcessSampleSize(int32 size) {
  // The CLAP side takes 64-bit buffers as well as 32-bit ones.
  return size == Vst::kSample32 || size == Vst::kSample64 ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API Face::getLatencySamples() {
  // Reports 0 until initialised, or when the plug-in has no latency extension.
  if (!initialised || latency == nullptr) return 0;
  return latency->get(plugin);
}

tresult PLUGIN_API Face::setupProcessing(Vst::ProcessSetup& s) {
  // A rate the CLAP side would refuse at activation is refused here, so that a host never sees
  // setActive fail on a setup it was told is fine.
  if (!(s.sampleRate >= MIN_RATE && s.sampleRate <= MAX_RATE)) return kResultFalse;
  if (s.symbolicSampleSize != Vst::kSample32 && s.symbolicSampleSize != Vst::kSample64)
    return kResultFalse;
  if (active) return kResultFalse;
  setup = s;
  // Activation prepares buffers for the announced size; no announcement may exhaust memory.
  if (setup.maxSamplesPerBlock < 1) setup.maxSamplesPerBlock = 4096;
  // A missing block size defaults to 4096, and any size is capped at MAX_BLOCK.
  setup.maxSamplesPerBlock = std::min<int32>(setup.maxSamplesPerBlock, MAX_BLOCK);
  // A bounce renders the same on every run; prefetching and live play stay real-time.
  if (initialised && render != nullptr)
    render->set(plugin,
                setup.processMode == Vst::kOffline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
  return kResultOk;
}

void Face::applyRequest() {
  // The request is cleared atomically even when inactive, so a request made while inactive is
  // dropped. With both bits set, the stop runs first and the start after it, which restarts the
  // CLAP side.
  const int r = request.exchange(NO_REQUEST);
  if (!active) return;
  if ((r & REQUEST_OFF) != 0 && started) {
    plugin->stop_processing(plugin);
    started = false;
  }
  // `started` takes the CLAP answer, so a refused start is tried again at the next block.
  if ((r & REQUEST_ON) != 0 && !started) started = plugin->start_processing(plugin);
}

tresult PLUGIN_API Face::setProcessing(TBool on) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    processing = on != 0;
    // A stop and a start asked for before either was carried out still restart the CLAP side.
    if (on != 0)
      request.fetch_or(REQUEST_ON);
    else
      request.store(REQUEST_OFF);
    // Suspend and resume reach the CLAP side at once; where a block is in flight (a host that
    // calls this from its audio thread between blocks finds none), that block's end does it.
    MainTurn t(turn, false);
    // A block is in flight, so processHeld's applyRequest at the next block carries the request
    // out.
    if (!t.held) return kResultOk;
    applyRequest();
    // Reports failure only when an active CLAP side refused to start.
    return on == 0 || started || !active ? kResultOk : kResultFalse;
  });
}

uint32 PLUGIN_API Face::getTailSamples() { return Vst::kNoTail; }

uint32 PLUGIN_API Face::getProcessContextRequirements() {
  using R = Vst::IProcessContextRequirements;
  // Requests every context field that transportOf and steadyTimeOf read.
  return R::kNeedContinousTimeSamples | R::kNeedProjectTimeMusic | R::kNeedBarPositionMusic |
         R::kNeedCycleMusic | R::kNeedTimeSignature | R::kNeedTempo | R::kNeedTransportState;
}

// Values waiting from setParamNormalized come first, at sample 0. Then come the host's queue
// points, with offsets clamped into the block: with 256 samples, 300 becomes 255 and -5 becomes 0.
// Points past MAX_EVENTS are dropped.
uint32_t Face::collectEvents(Vst::ProcessData& data) {
  uint32_t n = 0;
  auto put = [&](uint32_t time, clap_id id, double plain) {
    if (n >= evs.size()) return;
    Ev& e = evs[n];
    e.time = time;
    e.order = n;
    e.e = paramEvent(id, plain);
    ++n;
  };
  double plain = 0;
  for (std::size_t i = 0; i < hostValues.size(); ++i)
    if (hostValues.take(i, plain)) put(0, ranges[i].id, plain);
  const uint32_t last = data.numSamples > 0 ? uint32_t(data.numSamples) - 1 : 0;
  if (data.inputParameterChanges != nullptr) {
    const int32 queues = data.inputParameterChanges->getParameterCount();
    for (int32 q = 0; q < queues; ++q) {
      Vst::IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
      if (queue == nullptr) continue;
      // Queues for parameters this face does not know are skipped.
      const ParamRange* r = rangeOf(queue->getParameterId());
      if (r == nullptr) continue;
      const int32 points = queue->getPointCount();
      for (int32 p = 0; p < points; ++p) {
        int32 offset = 0;
        Vst::ParamValue v = 0;
        if (queue->getPoint(p, offset, v) != kResultOk) continue;
        const uint32_t t = offset <= 0 ? 0 : std::min(uint32_t(offset), last);
        // Host points are normalised; the CLAP side receives plain values.
        put(t, r->id, toPlain(*r, v));
      }
    }
  }
  // std::sort is not stable, so the arrival order breaks ties at equal times. Waiting host values
  // at sample 0 come before a block's own points at sample 0, and those points are applied after
  // them.
  std::sort(evs.begin(), evs.begin() + n, [](const Ev& a, const Ev& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  return n;
}

// Hands the points to the CLAP side without audio. Edits it sends back go through takeOutEdit, as
// they do during processing.
void Face::flushHeld(const Ev* first, uint32_t count) {
  if (params == nullptr) return;
  InEvents in(first, count);
  OutEvents out(takeOutEdit, this);
  params->flush(plugin, in.get(), out.get());
}

void Face::runSlice(Vst::ProcessData& data, uint32_t from, uint32_t to, const Ev* first,
                    uint32_t count) {
  const bool dbl = data.symbolicSampleSize == Vst::kSample64;
  auto fill = [&](Vst::AudioBusBuffers* host, int32 nHost, std::vector<clap_audio_buffer>& bufs,
                  std::vector<void*>& chans, const std::vector<double>& spare) {
    for (std::size_t b = 0; b < bufs.size(); ++b) {
      clap_audio_buffer& cb = bufs[b];
      cb = clap_audio_buffer{};
      // This bus's pointer slots.
      void** ch = chans.data() + b * MAX_CH;
      uint32_t nc = 0;
      if (host != nullptr && int32(b) < nHost) {
        const Vst::AudioBusBuffers& hb = host[b];
        // Host channels past MAX_CH are left out; the CLAP side sees at most 32.
        nc = uint32_t(std::clamp<int32>(hb.numChannels, 0, MAX_CH));
        for (uint32_t c = 0; c < nc; ++c) {
          // Only channelBuffers32 is tested, because in AudioBusBuffers it shares a union with
          // channelBuffers64.
          void* base = hb.channelBuffers32 == nullptr
                           ? nullptr
                           : (dbl ? static_cast<void*>(hb.channelBuffers64[c])
                                  : static_cast<void*>(hb.channelBuffers32[c]));
          // An inactive bus may come without sample memory: it reads silence, writes nowhere.
          if (base == nullptr)
            ch[c] = const_cast<double*>(spare.data());
          else
            ch[c] = dbl ? static_cast<void*>(static_cast<double*>(base) + from)
                        : static_cast<void*>(static_cast<float*>(base) + from);
        }
      }
      // A bus the host did not pass gets 0 channels and no data.
      cb.channel_count = nc;
      if (dbl)
        cb.data64 = reinterpret_cast<double**>(ch);
      else
        cb.data32 = reinterpret_cast<float**>(ch);
    }
  };
  fill(data.inputs, data.numInputs, bufIn, chanIn, zeros);
  // Every output channel without memory writes into the same `scratch` buffer, whose contents are
  // never read.
  fill(data.outputs, data.numOutputs, bufOut, chanOut, scratch);
  InEvents in(first, count);
  OutEvents out(takeOutEdit, this);
  clap_event_transport tr;
  // Transport and steady time are both taken at the slice's first sample.
  const bool hasTr = transportOf(data.processContext, from, tr);
  clap_process pr{};
  // Without the host's continuous time the CLAP side judges pauses by the wall clock, as it
  // does for a CLAP host that gives none.
  pr.steady_time = steadyTimeOf(data.processContext, from);
  pr.frames_count = to - from;
  pr.transport = hasTr ? &tr : nullptr;
  pr.audio_inputs = bufIn.data();
  pr.audio_outputs = bufOut.data();
  pr.audio_inputs_count = uint32_t(bufIn.size());
  pr.audio_outputs_count = uint32_t(bufOut.size());
  pr.in_events = in.get();
  pr.out_events = out.get();
  plugin->process(plugin, &pr);
}

namespace {

// A null buffer array gives null for any channel.
void* channelOf(const Vst::AudioBusBuffers& b, int32 c, bool dbl) {
  if (b.channelBuffers32 == nullptr) return nullptr;
  return dbl ? static_cast<void*>(b.channelBuffers64[c]) : static_cast<void*>(b.channelBuffers32[c]);
}

// For example, 2 channels give 0b11. Negative counts give 0, and 64 or more give every bit.
uint64 everyChannel(int32 channels) {
  return channels >= 64 ? ~uint64(0) : (uint64(1) << std::max(channels, 0)) - 1;
}

// Outputs the CLAP side will not write this block.
void silence(Vst::ProcessData& data) {
  const bool dbl = data.symbolicSampleSize == Vst::kSample64;
  // A negative sample count clears 0 bytes.
  const std::size_t bytes = std::size_t(std::max(data.numSamples, 0)) * (dbl ? 8 : 4);
  for (int32 b = 0; data.outputs != nullptr && b < data.numOutputs; ++b) {
    Vst::AudioBusBuffers& hb = data.outputs[b];
    for (int32 c = 0; c < hb.numChannels; ++c) {
      void* p = channelOf(hb, c, dbl);
      if (p != nullptr) std::memset(p, 0, bytes);
    }
    // Every channel is flagged silent, including ones without memory.
    hb.silenceFlags = everyChannel(hb.numChannels);
  }
}

// The host learns which output channels came out exactly zero over the whole block.
void markSilence(Vst::ProcessData& data) {
  const bool dbl = data.symbolicSampleSize == Vst::kSample64;
  // Runs only when processing passed, with at least one sample and non-null outputs.
  const std::size_t n = std::size_t(data.numSamples);
  for (int32 b = 0; b < data.numOutputs; ++b) {
    Vst::AudioBusBuffers& hb = data.outputs[b];
    uint64 flags = 0;
    // Only the first 64 channels fit the flags. A channel without memory counts as silent.
    for (int32 c = 0; c < hb.numChannels && c < 64; ++c) {
      const void* p = channelOf(hb, c, dbl);
      bool zero = true;
      if (p != nullptr && dbl) {
        const double* x = static_cast<const double*>(p);
        // An exact comparison: -0.0 also counts as zero, while any denormal counts as sound.
        for (std::size_t i = 0; i < n && zero; ++i) zero = x[i] == 0;
      } else if (p != nullptr) {
        const float* x = static_cast<const float*>(p);
        for (std::size_t i = 0; i < n && zero; ++i) zero = x[i] == 0;
      }
      if (zero) flags |= uint64(1) << c;
    }
    hb.silenceFlags = flags;
  }
}

}  // namespace

tresult PLUGIN_API Face::process(Vst::ProcessData& data) {
  // The main thread holds the CLAP side only for a flush or a change of state; this block is
  // silence then, since waiting for it could mean waiting for a thread this one outranks.
  if (!turn.audioTry()) {
    silence(data);
    return kResultOk;
  }
  // The two counters differ only while this thread is inside processHeld. Starts are counted
  // before the work and ends after it.
  blockStarts.fetch_add(1, std::memory_order_acq_rel);
  tresult r = kResultOk;
  try {
    r = processHeld(data);
  } catch (...) {
    // An exception leaves silence, and the block still reports kResultOk.
    silence(data);
  }
  blockEnds.fetch_add(1, std::memory_order_release);
  turn.audioDone();
  return r;
}

tresult Face::processHeld(Vst::ProcessData& data) {
  // Without activation there is nothing to run, so the block is silenced and reported as not
  // initialised.
  if (!active) {
    silence(data);
    return kNotInitialized;
  }
  // Carries out any start or stop requested since the last block.
  applyRequest();
  // A host that never announced processing, or that goes on after saying it stopped, is
  // processing all the same.
  if (!started) started = plugin->start_processing(plugin);
  const uint32_t n = collectEvents(data);
  // Audio runs only with a started CLAP side, samples, and output buses to write.
  const bool audio = started && data.numSamples > 0 && data.numOutputs > 0 &&
                     data.outputs != nullptr;
  if (!audio) {
    if (data.numSamples > 0) silence(data);
    // A parameter flush: no audio, the points only.
    if (n > 0) flushHeld(evs.data(), n);
    return kResultOk;
  }
  const uint32_t total = uint32_t(data.numSamples);
  // Caps each slice at the block size the CLAP side was activated with.
  const uint32_t maxSlice = uint32_t(setup.maxSamplesPerBlock);
  // The CLAP side applies a block's parameter events at its start, so the block is cut at
  // every point in time that carries one.
  uint32_t at = 0, e = 0;
  // For example, with 512 samples and points at 0, 100, 100 and 300, the slices are [0,100) with
  // one event, [100,300) with two and [300,512) with one. With no points and a cap of 256, the
  // slices are [0,256) and [256,512).
  while (at < total) {
    const uint32_t first = e;
    while (e < n && evs[e].time <= at) ++e;
    uint32_t to = e < n ? evs[e].time : total;
    to = std::min(to, at + maxSlice);
    // The events of this slice, whose CLAP time is relative to the slice.
    for (uint32_t i = first; i < e; ++i) evs[i].e.header.time = 0;
    runSlice(data, at, to, e > first ? &evs[first] : nullptr, e - first);
    at = to;
  }
  // Silence flags are computed once, over the whole block, after every slice has run.
  markSilence(data);
  return kResultOk;
}

// ---- IEditController

tresult PLUGIN_API Face::setComponentState(IBStream*) {
  // Controller and component are one object: the component's setState already took the state.
  return kResultOk;
}

int32 PLUGIN_API Face::getParameterCount() { return int32(ranges.size()); }

tresult PLUGIN_API Face::getParameterInfo(int32 index, Vst::ParameterInfo& info) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    // The info is read from the CLAP side again on every call; `ranges` supplies only steps and
    // default.
    if (params == nullptr || index < 0 || index >= int32(ranges.size())) return kInvalidArgument;
    clap_param_info ci{};
    if (!params->get_info(plugin, uint32_t(index), &ci)) return kInvalidArgument;
    const ParamRange& r = ranges[std::size_t(index)];
    std::memset(&info, 0, sizeof info);
    info.id = ci.id;
    toUtf16(ci.name, info.title, 128);
    toUtf16(ci.name, info.shortTitle, 128);
    info.units[0] = 0;
    info.stepCount = r.steps;
    info.defaultNormalizedValue = toNormalised(r, r.def);
    info.unitId = Vst::kRootUnitId;
    int32 flags = 0;
    // A read-only parameter is never marked automatable.
    if ((ci.flags & CLAP_PARAM_IS_READONLY) != 0)
      flags |= Vst::ParameterInfo::kIsReadOnly;
    else if ((ci.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0)
      flags |= Vst::ParameterInfo::kCanAutomate;
    // A list needs steps, so an enum that is not stepped is shown as continuous.
    if ((ci.flags & CLAP_PARAM_IS_ENUM) != 0 && r.steps > 0) flags |= Vst::ParameterInfo::kIsList;
    if ((ci.flags & CLAP_PARAM_IS_HIDDEN) != 0) flags |= Vst::ParameterInfo::kIsHidden;
    if ((ci.flags & CLAP_PARAM_IS_BYPASS) != 0) flags |= Vst::ParameterInfo::kIsBypass;
    info.flags = flags;
    return kResultOk;
  });
}

tresult PLUGIN_API Face::getParamStringByValue(Vst::ParamID id, Vst::ParamValue norm,
                                               Vst::String128 text) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    const ParamRange* r = rangeOf(id);
    // A known ID implies the params extension exists, since readRanges fills `ranges` only through
    // it.
    if (r == nullptr || text == nullptr) return kInvalidArgument;
    char buf[256] = {};
    if (!params->value_to_text(plugin, id, toPlain(*r, norm), buf, sizeof buf))
      std::snprintf(buf, sizeof buf, "%g", toPlain(*r, norm));
    toUtf16(buf, text, 128);
    return kResultOk;
  });
}

tresult PLUGIN_API Face::getParamValueByString(Vst::ParamID id, Vst::TChar* text,
                                               Vst::ParamValue& norm) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    const ParamRange* r = rangeOf(id);
    if (r == nullptr || text == nullptr) return kInvalidArgument;
    // The host's UTF-16 text is converted to UTF-8 for the CLAP side. Text the plug-in cannot
    // parse gives kResultFalse.
    const std::string s = toUtf8(text);
    double v = 0;
    if (!params->text_to_value(plugin, id, s.c_str(), &v)) return kResultFalse;
    norm = toNormalised(*r, v);
    return kResultOk;
  });
}

Vst::ParamValue PLUGIN_API Face::normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue norm) {
  const ParamRange* r = rangeOf(id);
  // Unknown IDs pass the value through unchanged.
  return r == nullptr ? norm : toPlain(*r, norm);
}

Vst::ParamValue PLUGIN_API Face::plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plain) {
  const ParamRange* r = rangeOf(id);
  return r == nullptr ? plain : toNormalised(*r, plain);
}

Vst::ParamValue PLUGIN_API Face::getParamNormalized(Vst::ParamID id) {
  const ParamRange* r = rangeOf(id);
  if (r == nullptr || params == nullptr) return 0;
  double v = 0;
  // A value the host set that has not yet reached the CLAP side is reported first, so the host
  // reads back what it wrote.
  if (hostValues.peek(indexOf(r), v)) return toNormalised(*r, v);
  // Unknown IDs and failed reads give 0.
  if (!params->get_value(plugin, id, &v)) return 0;
  return toNormalised(*r, v);
}

tresult PLUGIN_API Face::setParamNormalized(Vst::ParamID id, Vst::ParamValue value) {
  return guarded(tresult(kInternalError), [&]() -> tresult {
    const ParamRange* r = rangeOf(id);
    if (r == nullptr || params == nullptr) return kInvalidArgument;
    const std::size_t i = indexOf(r);
    const double plain = toPlain(*r, value);
    double now = 0, waiting = 0;
    // Nothing is queued when the CLAP side already holds this value and no other value is waiting.
    if (params->get_value(plugin, id, &now) && now == plain && !hostValues.peek(i, waiting))
      return kResultOk;
    // The plain value waits in hostValues. collectEvents sends it at the start of the next block,
    // at sample 0.
    hostValues.set(i, plain);
    serveMain();
    return kResultOk;
  });
}

tresult PLUGIN_API Face::setComponentHandler(Vst::IComponentHandler* h) {
  // Setting the same handler again keeps its references as they are.
  if (h == handler) return kResultOk;
  if (handler != nullptr) handler->release();
  if (handler2 != nullptr) handler2->release();
  handler = h;
  handler2 = nullptr;
  if (h != nullptr) {
    h->addRef();
    void* p = nullptr;
    // The query adds its own reference, which terminate or the next handler change releases.
    if (h->queryInterface(Vst::IComponentHandler2::iid, &p) == kResultOk)
      handler2 = static_cast<Vst::IComponentHandler2*>(p);
  }
  return kResultOk;
}

IPlugView* PLUGIN_API Face::createView(FIDString name) {
  try {
    // Only one editor view exists at a time. Other view types, or a plug-in without a GUI, give
    // null.
    if (!initialised || gui == nullptr || name == nullptr ||
        std::strcmp(name, Vst::ViewType::kEditor) != 0 || view != nullptr)
      return nullptr;
    serveMain();
    return newView(this);
  } catch (...) {
    // A failure while the view is made gives the host no view instead of an exception.
    return nullptr;
  }
}

}  // namespace v3f
