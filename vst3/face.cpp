// The VST3 component, processor and controller over one CLAP instance: life cycle, buses,
// parameters both ways, sample-accurate host changes as CLAP events, state, latency, transport.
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

Face* faceOf(const clap_host* h) { return static_cast<Face*>(h->host_data); }

template <class F>
tresult guardedResult(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return kInternalError;
  }
}

// The host services the CLAP side may ask for; every one only records or queues, the work is
// done on the main thread (serveMain) or by the host's run loop.
void CLAP_ABI h_rescan(const clap_host* h, clap_param_rescan_flags) { faceOf(h)->wantRescan = true; }
void CLAP_ABI h_clear(const clap_host*, clap_id, clap_param_clear_flags) {}
void CLAP_ABI h_flush(const clap_host* h) { faceOf(h)->wantFlush = true; }
const clap_host_params HOST_PARAMS = {h_rescan, h_clear, h_flush};

bool CLAP_ABI h_timer_add(const clap_host* h, uint32_t period, clap_id* id) {
  try {
    return faceOf(h)->addTimer(period, id);
  } catch (...) {
    return false;
  }
}
bool CLAP_ABI h_timer_remove(const clap_host* h, clap_id id) {
  try {
    return faceOf(h)->removeTimer(id);
  } catch (...) {
    return false;
  }
}
const clap_host_timer_support HOST_TIMERS = {h_timer_add, h_timer_remove};

bool CLAP_ABI h_fd_add(const clap_host* h, int fd, uint32_t flags) {
  try {
    return faceOf(h)->addFd(fd, flags);
  } catch (...) {
    return false;
  }
}
bool CLAP_ABI h_fd_modify(const clap_host* h, int fd, uint32_t flags) {
  return faceOf(h)->changeFd(fd, flags);
}
bool CLAP_ABI h_fd_remove(const clap_host* h, int fd) { return faceOf(h)->removeFd(fd); }
const clap_host_posix_fd HOST_FD = {h_fd_add, h_fd_modify, h_fd_remove};

void CLAP_ABI h_latency_changed(const clap_host* h) { faceOf(h)->wantLatency = true; }
const clap_host_latency HOST_LATENCY = {h_latency_changed};

void CLAP_ABI h_mark_dirty(const clap_host* h) { faceOf(h)->wantDirty = true; }
const clap_host_state HOST_STATE = {h_mark_dirty};

void CLAP_ABI h_hints_changed(const clap_host*) {}
bool CLAP_ABI h_request_resize(const clap_host* h, uint32_t w, uint32_t hh) {
  try {
    return resizeView(faceOf(h), w, hh);
  } catch (...) {
    return false;
  }
}
bool CLAP_ABI h_request_show(const clap_host*) { return false; }
bool CLAP_ABI h_request_hide(const clap_host*) { return false; }
void CLAP_ABI h_closed(const clap_host*, bool) {}
const clap_host_gui HOST_GUI = {h_hints_changed, h_request_resize, h_request_show,
                                h_request_hide, h_closed};

const void* CLAP_ABI h_extension(const clap_host*, const char* id) {
  if (id == nullptr) return nullptr;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &HOST_PARAMS;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
  if (std::strcmp(id, CLAP_EXT_POSIX_FD) == 0) return &HOST_FD;
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &HOST_LATENCY;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &HOST_STATE;
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &HOST_GUI;
  return nullptr;
}
// A restart would mean a reload of the component; the VST3 side keeps the plug-in as it is.
void CLAP_ABI h_request_restart(const clap_host*) {}
// VST3 hosts keep processing while active; nothing to wake.
void CLAP_ABI h_request_process(const clap_host*) {}
void CLAP_ABI h_request_callback(const clap_host* h) { faceOf(h)->wantCallback = true; }

// Events of one slice of a block, handed to the CLAP side: the first header and the distance
// from one to the next.
struct InList {
  const void* first;  // Ev array
  uint32_t count;
  uint32_t stride;
};
uint32_t CLAP_ABI in_size(const clap_input_events* l) {
  return static_cast<const InList*>(l->ctx)->count;
}
const clap_event_header* CLAP_ABI in_get(const clap_input_events* l, uint32_t i) {
  const InList* s = static_cast<const InList*>(l->ctx);
  if (i >= s->count) return nullptr;
  return reinterpret_cast<const clap_event_header*>(static_cast<const char*>(s->first) +
                                                     std::size_t(i) * s->stride);
}

struct OutCtx {
  Face* face;
  bool onMain;
};
bool CLAP_ABI out_push(const clap_output_events* l, const clap_event_header* ev) {
  const OutCtx* c = static_cast<const OutCtx*>(l->ctx);
  if (ev == nullptr) return false;
  c->face->takeOutEvent(ev, c->onMain);
  return true;
}

int64_t clapTime(double units, int64_t factor) {
  const double v = std::round(units * double(factor));
  if (!(std::fabs(v) < 9.0e18)) return 0;
  return int64_t(v);
}

// The host's process context as a CLAP transport event at the start of a slice `ahead` samples
// into the block.
bool transportOf(const Vst::ProcessContext* c, uint32_t ahead, clap_event_transport& t) {
  if (c == nullptr) return false;
  std::memset(&t, 0, sizeof t);
  t.header.size = sizeof t;
  t.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
  t.header.type = CLAP_EVENT_TRANSPORT;
  const bool tempoOk = (c->state & Vst::ProcessContext::kTempoValid) != 0 && c->tempo > 0;
  const double rate = c->sampleRate > 0 ? c->sampleRate : 48000;
  const double dt = double(ahead) / rate;
  if (tempoOk) {
    t.flags |= CLAP_TRANSPORT_HAS_TEMPO;
    t.tempo = c->tempo;
  }
  t.flags |= CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
  t.song_pos_seconds = clapTime(double(c->projectTimeSamples) / rate + dt, CLAP_SECTIME_FACTOR);
  if ((c->state & Vst::ProcessContext::kProjectTimeMusicValid) != 0) {
    t.flags |= CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
    const double beats = c->projectTimeMusic + (tempoOk ? dt * c->tempo / 60 : 0);
    t.song_pos_beats = clapTime(beats, CLAP_BEATTIME_FACTOR);
    if ((c->state & Vst::ProcessContext::kBarPositionValid) != 0)
      t.bar_start = clapTime(c->barPositionMusic, CLAP_BEATTIME_FACTOR);
  }
  if ((c->state & Vst::ProcessContext::kTimeSigValid) != 0 && c->timeSigNumerator > 0 &&
      c->timeSigDenominator > 0) {
    t.flags |= CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
    t.tsig_num = uint16_t(std::min(c->timeSigNumerator, 65535));
    t.tsig_denom = uint16_t(std::min(c->timeSigDenominator, 65535));
    if ((c->state & Vst::ProcessContext::kBarPositionValid) != 0 &&
        (c->state & Vst::ProcessContext::kProjectTimeMusicValid) != 0) {
      const double barLen = 4.0 * t.tsig_num / t.tsig_denom;
      if (barLen > 0) {
        const double bars = std::floor(c->barPositionMusic / barLen + 0.5);
        if (std::fabs(bars) < 2.0e9) t.bar_number = int32_t(bars);
      }
    }
  }
  if ((c->state & Vst::ProcessContext::kPlaying) != 0) t.flags |= CLAP_TRANSPORT_IS_PLAYING;
  if ((c->state & Vst::ProcessContext::kRecording) != 0) t.flags |= CLAP_TRANSPORT_IS_RECORDING;
  if ((c->state & Vst::ProcessContext::kCycleActive) != 0 &&
      (c->state & Vst::ProcessContext::kCycleValid) != 0) {
    t.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
    t.loop_start_beats = clapTime(c->cycleStartMusic, CLAP_BEATTIME_FACTOR);
    t.loop_end_beats = clapTime(c->cycleEndMusic, CLAP_BEATTIME_FACTOR);
  }
  return true;
}

int popcount(uint64_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

Face::Face() {
  host.clap_version = CLAP_VERSION;
  host.host_data = this;
  host.name = "VST3 host";
  host.vendor = "";
  host.url = "";
  host.version = "1";
  host.get_extension = h_extension;
  host.request_restart = h_request_restart;
  host.request_process = h_request_process;
  host.request_callback = h_request_callback;
}

Face::~Face() {
  terminate();
  if (plugin != nullptr) plugin->destroy(plugin);
  for (Served* s : served) delete s;
}

bool Face::create() {
  factory = static_cast<const clap_plugin_factory*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr || factory->get_plugin_count(factory) < 1) return false;
  const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, 0);
  if (d == nullptr) return false;
  plugin = factory->create_plugin(factory, &host, d->id);
  return plugin != nullptr;
}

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

uint32 PLUGIN_API Face::release() {
  const uint32 left = --refs;
  if (left == 0) delete this;
  return left;
}

tresult PLUGIN_API Face::initialize(FUnknown* context) {
  return guardedResult([&]() -> tresult {
    // The component and the controller are one object: the second initialize finds it ready.
    if (initialised) return kResultOk;
    if (plugin == nullptr || !plugin->init(plugin)) return kResultFalse;
    initialised = true;
    hostContext = context;
    auto ext = [&](const char* id) { return plugin->get_extension(plugin, id); };
    params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
    state = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
    ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
    configPorts = static_cast<const clap_plugin_configurable_audio_ports*>(
        ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    if (configPorts == nullptr)
      configPorts = static_cast<const clap_plugin_configurable_audio_ports*>(
          ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT));
    latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
    gui = static_cast<const clap_plugin_gui*>(ext(CLAP_EXT_GUI));
    timerExt = static_cast<const clap_plugin_timer_support*>(ext(CLAP_EXT_TIMER_SUPPORT));
    fdExt = static_cast<const clap_plugin_posix_fd*>(ext(CLAP_EXT_POSIX_FD));
    readRanges();
    return kResultOk;
  });
}

tresult PLUGIN_API Face::terminate() {
  return guardedResult([&]() -> tresult {
    if (!initialised) return kResultOk;
    setActive(false);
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
    r.flags = info.flags;
    if ((info.flags & CLAP_PARAM_IS_STEPPED) != 0) {
      const double span = std::round(info.max_value - info.min_value);
      r.steps = span >= 1 && span < 1e9 ? int32(span) : 0;
    }
    ranges.push_back(r);
  }
  pending = std::vector<Pending>(ranges.size());
}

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
  if (type != Vst::kAudio || ports == nullptr) return 0;
  return int32(ports->count(plugin, dir == Vst::kInput));
}

int Face::channelsOf(bool input, uint32_t index) const {
  if (ports == nullptr) return 0;
  clap_audio_port_info info{};
  if (!ports->get(plugin, index, input, &info)) return 0;
  return int(info.channel_count);
}

tresult PLUGIN_API Face::getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                    Vst::BusInfo& bus) {
  return guardedResult([&]() -> tresult {
    if (type != Vst::kAudio || ports == nullptr || index < 0) return kInvalidArgument;
    clap_audio_port_info info{};
    if (!ports->get(plugin, uint32_t(index), dir == Vst::kInput, &info)) return kInvalidArgument;
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = int32(info.channel_count);
    toUtf16(info.name, bus.name, 128);
    bus.busType = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0 ? Vst::kMain : Vst::kAux;
    bus.flags = Vst::BusInfo::kDefaultActive;
    return kResultOk;
  });
}

tresult PLUGIN_API Face::getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) {
  return kNotImplemented;
}

tresult PLUGIN_API Face::activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                     TBool) {
  if (type != Vst::kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
  return kResultOk;
}

tresult PLUGIN_API Face::setActive(TBool on) {
  return guardedResult([&]() -> tresult {
    if (!initialised) return kNotInitialized;
    serveMain();
    if (on && !active) {
      const uint32_t maxFrames = uint32_t(std::max<int32>(setup.maxSamplesPerBlock, 1));
      const uint32_t nIn = ports != nullptr ? ports->count(plugin, true) : 0;
      const uint32_t nOut = ports != nullptr ? ports->count(plugin, false) : 0;
      evs.assign(MAX_EVENTS, Ev{});
      chanIn.assign(std::size_t(nIn) * MAX_CH, nullptr);
      chanOut.assign(std::size_t(nOut) * MAX_CH, nullptr);
      bufIn.assign(nIn, clap_audio_buffer{});
      bufOut.assign(nOut, clap_audio_buffer{});
      zeros.assign(std::size_t(maxFrames) * 2, 0.0);
      scratch.assign(std::size_t(maxFrames) * 2, 0.0);
      if (!plugin->activate(plugin, setup.sampleRate, 1, maxFrames)) return kResultFalse;
      active = true;
      started = false;
    } else if (!on && active) {
      // The audio side has stopped calling process; its stop belongs here, not in setProcessing.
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
int64_t CLAP_ABI is_read(const clap_istream* st, void* buf, uint64_t size) {
  IBStream* s = static_cast<IStreamCtx*>(st->ctx)->s;
  int32 got = 0;
  const int32 want = int32(std::min<uint64_t>(size, 1u << 30));
  if (s->read(buf, want, &got) != kResultOk) return -1;
  return got;
}
int64_t CLAP_ABI os_write(const clap_ostream* st, const void* buf, uint64_t size) {
  IBStream* s = static_cast<IStreamCtx*>(st->ctx)->s;
  int32 put = 0;
  const int32 want = int32(std::min<uint64_t>(size, 1u << 30));
  if (s->write(const_cast<void*>(buf), want, &put) != kResultOk) return -1;
  return put;
}
}  // namespace

tresult Face::loadClapState(IBStream* s) {
  return guardedResult([&]() -> tresult {
    if (!initialised || state == nullptr || s == nullptr) return kResultFalse;
    serveMain();
    IStreamCtx ctx{s};
    clap_istream in{&ctx, is_read};
    if (!state->load(plugin, &in)) return kResultFalse;
    // Values the host set before the load are older than the state.
    for (Pending& p : pending) p.set = false;
    if (handler != nullptr) handler->restartComponent(Vst::kParamValuesChanged);
    return kResultOk;
  });
}

tresult Face::saveClapState(IBStream* s) {
  return guardedResult([&]() -> tresult {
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
  return guardedResult([&]() -> tresult {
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
      r.channel_count = uint32_t(popcount(arr));
      r.port_type = arr == Vst::SpeakerArr::kMono     ? "mono"
                    : arr == Vst::SpeakerArr::kStereo ? "stereo"
                                                      : nullptr;
      r.port_details = nullptr;
    };
    for (int32 i = 0; i < numIns; ++i) add(true, i, inputs[i]);
    for (int32 i = 0; i < numOuts; ++i) add(false, i, outputs[i]);
    if (configPorts == nullptr) {
      for (int i = 0; i < n; ++i)
        if (int(req[i].channel_count) != channelsOf(req[i].is_input, req[i].port_index))
          return kResultFalse;
      return kResultTrue;
    }
    if (!configPorts->can_apply_configuration(plugin, req, uint32_t(n))) return kResultFalse;
    return configPorts->apply_configuration(plugin, req, uint32_t(n)) ? kResultTrue
                                                                      : kResultFalse;
  });
}

tresult PLUGIN_API Face::getBusArrangement(Vst::BusDirection dir, int32 index,
                                           Vst::SpeakerArrangement& arr) {
  return guardedResult([&]() -> tresult {
    if (index < 0 || index >= getBusCount(Vst::kAudio, dir)) return kInvalidArgument;
    const int ch = channelsOf(dir == Vst::kInput, uint32_t(index));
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
  if (setup.maxSamplesPerBlock < 1) setup.maxSamplesPerBlock = 4096;
  return kResultOk;
}

tresult PLUGIN_API Face::setProcessing(TBool on) {
  processing = on != 0;
  return kResultOk;
}

uint32 PLUGIN_API Face::getTailSamples() { return Vst::kNoTail; }

uint32 PLUGIN_API Face::getProcessContextRequirements() {
  using R = Vst::IProcessContextRequirements;
  return R::kNeedProjectTimeMusic | R::kNeedBarPositionMusic | R::kNeedCycleMusic |
         R::kNeedTimeSignature | R::kNeedTempo | R::kNeedTransportState;
}

uint32_t Face::collectEvents(Vst::ProcessData& data) {
  uint32_t n = 0;
  auto put = [&](uint32_t time, clap_id id, double plain) {
    if (n >= evs.size()) return;
    Ev& e = evs[n];
    e.time = time;
    e.order = n;
    std::memset(&e.e, 0, sizeof e.e);
    e.e.header.size = sizeof e.e;
    e.e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.e.param_id = id;
    e.e.note_id = -1;
    e.e.port_index = -1;
    e.e.channel = -1;
    e.e.key = -1;
    e.e.value = plain;
    ++n;
  };
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (pending[i].set.exchange(false)) put(0, ranges[i].id, pending[i].plain.load());
  const uint32_t last = data.numSamples > 0 ? uint32_t(data.numSamples) - 1 : 0;
  if (data.inputParameterChanges != nullptr) {
    const int32 queues = data.inputParameterChanges->getParameterCount();
    for (int32 q = 0; q < queues; ++q) {
      Vst::IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
      if (queue == nullptr) continue;
      const ParamRange* r = rangeOf(queue->getParameterId());
      if (r == nullptr) continue;
      const int32 points = queue->getPointCount();
      for (int32 p = 0; p < points; ++p) {
        int32 offset = 0;
        Vst::ParamValue v = 0;
        if (queue->getPoint(p, offset, v) != kResultOk) continue;
        const uint32_t t = offset <= 0 ? 0 : std::min(uint32_t(offset), last);
        put(t, r->id, toPlain(*r, v));
      }
    }
  }
  std::sort(evs.begin(), evs.begin() + n, [](const Ev& a, const Ev& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  return n;
}

void Face::runSlice(Vst::ProcessData& data, uint32_t from, uint32_t to, const void* first,
                    uint32_t count, const clap_event_transport* transport) {
  const bool dbl = data.symbolicSampleSize == Vst::kSample64;
  auto fill = [&](Vst::AudioBusBuffers* host, int32 nHost, std::vector<clap_audio_buffer>& bufs,
                  std::vector<void*>& chans, const std::vector<double>& spare) {
    for (std::size_t b = 0; b < bufs.size(); ++b) {
      clap_audio_buffer& cb = bufs[b];
      cb = clap_audio_buffer{};
      void** ch = chans.data() + b * MAX_CH;
      uint32_t nc = 0;
      if (host != nullptr && int32(b) < nHost) {
        const Vst::AudioBusBuffers& hb = host[b];
        nc = uint32_t(std::clamp<int32>(hb.numChannels, 0, MAX_CH));
        for (uint32_t c = 0; c < nc; ++c) {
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
      cb.channel_count = nc;
      if (dbl)
        cb.data64 = reinterpret_cast<double**>(ch);
      else
        cb.data32 = reinterpret_cast<float**>(ch);
    }
  };
  fill(data.inputs, data.numInputs, bufIn, chanIn, zeros);
  fill(data.outputs, data.numOutputs, bufOut, chanOut, scratch);
  InList il{first, count, sizeof(Ev)};
  clap_input_events in{&il, in_size, in_get};
  OutCtx oc{this, false};
  clap_output_events out{&oc, out_push};
  clap_process pr{};
  pr.steady_time = steadyTime;
  pr.frames_count = to - from;
  pr.transport = transport;
  pr.audio_inputs = bufIn.data();
  pr.audio_outputs = bufOut.data();
  pr.audio_inputs_count = uint32_t(bufIn.size());
  pr.audio_outputs_count = uint32_t(bufOut.size());
  pr.in_events = &in;
  pr.out_events = &out;
  plugin->process(plugin, &pr);
  steadyTime += to - from;
}

// Outputs the CLAP side will not write this block.
void Face::silence(Vst::ProcessData& data) {
  const bool dbl = data.symbolicSampleSize == Vst::kSample64;
  for (int32 b = 0; data.outputs != nullptr && b < data.numOutputs; ++b) {
    Vst::AudioBusBuffers& hb = data.outputs[b];
    if (hb.channelBuffers32 == nullptr) continue;
    for (int32 c = 0; c < hb.numChannels; ++c) {
      void* p = dbl ? static_cast<void*>(hb.channelBuffers64[c])
                    : static_cast<void*>(hb.channelBuffers32[c]);
      if (p != nullptr)
        std::memset(p, 0, std::size_t(data.numSamples) * (dbl ? sizeof(double) : sizeof(float)));
    }
    hb.silenceFlags = hb.numChannels >= 64 ? ~uint64(0) : (uint64(1) << hb.numChannels) - 1;
  }
}

tresult PLUGIN_API Face::process(Vst::ProcessData& data) {
  if (!active) return kNotInitialized;
  // The main thread holds the flag only for one parameter flush, never for long.
  while (audioBusy.exchange(true, std::memory_order_acquire)) {
  }
  const tresult r = guardedResult([&]() -> tresult {
    if (!started) started = plugin->start_processing(plugin);
    const uint32_t n = collectEvents(data);
    const bool audio = started && data.numSamples > 0 && data.numOutputs > 0 &&
                       data.outputs != nullptr;
    if (!audio && data.numSamples > 0) silence(data);
    if (!audio) {
      // A parameter flush: no audio, the points only.
      if (params != nullptr && n > 0) {
        InList il{&evs[0].e, n, sizeof(Ev)};
        clap_input_events in{&il, in_size, in_get};
        OutCtx oc{this, false};
        clap_output_events out{&oc, out_push};
        params->flush(plugin, &in, &out);
      }
      return kResultOk;
    }
    for (int32 b = 0; b < data.numOutputs; ++b) data.outputs[b].silenceFlags = 0;
    clap_event_transport tr;
    const uint32_t total = uint32_t(data.numSamples);
    const uint32_t maxSlice = uint32_t(setup.maxSamplesPerBlock);
    // The CLAP side applies a block's parameter events at its start, so the block is cut at
    // every point in time that carries one.
    uint32_t at = 0, e = 0;
    while (at < total) {
      uint32_t first = e;
      while (e < n && evs[e].time <= at) ++e;
      uint32_t to = e < n ? evs[e].time : total;
      to = std::min(to, at + maxSlice);
      const bool hasTr = transportOf(data.processContext, at, tr);
      // The events of this slice, whose CLAP time is relative to the slice.
      for (uint32_t i = first; i < e; ++i) evs[i].e.header.time = 0;
      runSlice(data, at, to, e > first ? &evs[first].e : nullptr, e - first, hasTr ? &tr : nullptr);
      at = to;
    }
    return kResultOk;
  });
  audioBusy.store(false, std::memory_order_release);
  return r;
}

// ---- IEditController

tresult PLUGIN_API Face::setComponentState(IBStream*) {
  // Controller and component are one object: the component's setState already took the state.
  return kResultOk;
}

int32 PLUGIN_API Face::getParameterCount() { return int32(ranges.size()); }

tresult PLUGIN_API Face::getParameterInfo(int32 index, Vst::ParameterInfo& info) {
  return guardedResult([&]() -> tresult {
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
    if ((ci.flags & CLAP_PARAM_IS_READONLY) != 0)
      flags |= Vst::ParameterInfo::kIsReadOnly;
    else if ((ci.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0)
      flags |= Vst::ParameterInfo::kCanAutomate;
    if ((ci.flags & CLAP_PARAM_IS_ENUM) != 0 && r.steps > 0) flags |= Vst::ParameterInfo::kIsList;
    if ((ci.flags & CLAP_PARAM_IS_HIDDEN) != 0) flags |= Vst::ParameterInfo::kIsHidden;
    if ((ci.flags & CLAP_PARAM_IS_BYPASS) != 0) flags |= Vst::ParameterInfo::kIsBypass;
    info.flags = flags;
    return kResultOk;
  });
}

tresult PLUGIN_API Face::getParamStringByValue(Vst::ParamID id, Vst::ParamValue norm,
                                               Vst::String128 text) {
  return guardedResult([&]() -> tresult {
    const ParamRange* r = rangeOf(id);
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
  return guardedResult([&]() -> tresult {
    const ParamRange* r = rangeOf(id);
    if (r == nullptr || text == nullptr) return kInvalidArgument;
    const std::string s = toUtf8(text);
    double v = 0;
    if (!params->text_to_value(plugin, id, s.c_str(), &v)) return kResultFalse;
    norm = toNormalised(*r, v);
    return kResultOk;
  });
}

Vst::ParamValue PLUGIN_API Face::normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue norm) {
  const ParamRange* r = rangeOf(id);
  return r == nullptr ? norm : toPlain(*r, norm);
}

Vst::ParamValue PLUGIN_API Face::plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plain) {
  const ParamRange* r = rangeOf(id);
  return r == nullptr ? plain : toNormalised(*r, plain);
}

Vst::ParamValue PLUGIN_API Face::getParamNormalized(Vst::ParamID id) {
  const ParamRange* r = rangeOf(id);
  if (r == nullptr || params == nullptr) return 0;
  const std::size_t i = std::size_t(r - ranges.data());
  if (pending[i].set.load()) return toNormalised(*r, pending[i].plain.load());
  double v = 0;
  if (!params->get_value(plugin, id, &v)) return 0;
  return toNormalised(*r, v);
}

tresult PLUGIN_API Face::setParamNormalized(Vst::ParamID id, Vst::ParamValue value) {
  return guardedResult([&]() -> tresult {
    const ParamRange* r = rangeOf(id);
    if (r == nullptr || params == nullptr) return kInvalidArgument;
    const std::size_t i = std::size_t(r - ranges.data());
    const double plain = toPlain(*r, value);
    double now = 0;
    if (params->get_value(plugin, id, &now) && now == plain && !pending[i].set.load())
      return kResultOk;
    pending[i].plain = plain;
    pending[i].set = true;
    serveMain();
    return kResultOk;
  });
}

tresult PLUGIN_API Face::setComponentHandler(Vst::IComponentHandler* h) {
  if (h == handler) return kResultOk;
  if (handler != nullptr) handler->release();
  if (handler2 != nullptr) handler2->release();
  handler = h;
  handler2 = nullptr;
  if (h != nullptr) {
    h->addRef();
    void* p = nullptr;
    if (h->queryInterface(Vst::IComponentHandler2::iid, &p) == kResultOk)
      handler2 = static_cast<Vst::IComponentHandler2*>(p);
  }
  return kResultOk;
}

IPlugView* PLUGIN_API Face::createView(FIDString name) {
  try {
    if (!initialised || gui == nullptr || name == nullptr ||
        std::strcmp(name, Vst::ViewType::kEditor) != 0 || view != nullptr)
      return nullptr;
    serveMain();
    return newView(this);
  } catch (...) {
    return nullptr;
  }
}

// ---- the main thread's share

bool Face::flushParams(const clap_input_events* in) {
  if (params == nullptr) return false;
  // A block in flight delivers the same values itself.
  if (audioBusy.exchange(true, std::memory_order_acquire)) return false;
  guardedResult([&]() -> tresult {
    OutCtx oc{this, true};
    clap_output_events out{&oc, out_push};
    params->flush(plugin, in, &out);
    return kResultOk;
  });
  audioBusy.store(false, std::memory_order_release);
  return true;
}

void Face::serveMain(bool settle) {
  if (!initialised) return;
  drainEdits();
  if (wantCallback.exchange(false)) plugin->on_main_thread(plugin);
  // While the host processes, the next block takes host values and editor events; otherwise
  // they go through a flush here.
  bool anyPending = false;
  for (Pending& p : pending) anyPending = anyPending || p.set.load();
  if ((wantFlush.load() || anyPending) && (settle || !(active && processing))) {
    wantFlush = false;
    Ev local[64];
    uint32_t n = 0;
    for (std::size_t i = 0; i < pending.size() && n < 64; ++i) {
      if (!pending[i].set.load()) continue;
      clap_event_param_value& e = local[n].e;
      std::memset(&e, 0, sizeof e);
      e.header.size = sizeof e;
      e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
      e.header.type = CLAP_EVENT_PARAM_VALUE;
      e.param_id = ranges[i].id;
      e.note_id = e.port_index = e.channel = e.key = -1;
      e.value = pending[i].plain.load();
      ++n;
    }
    InList il{&local[0].e, n, sizeof(Ev)};
    clap_input_events in{&il, in_size, in_get};
    if (flushParams(&in)) {
      for (uint32_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < pending.size(); ++i)
          if (ranges[i].id == local[k].e.param_id) pending[i].set = false;
    }
  }
  drainEdits();
  if (handler != nullptr) {
    int32 flags = 0;
    if (wantLatency.exchange(false)) flags |= Vst::kLatencyChanged;
    if (wantRescan.exchange(false)) flags |= Vst::kParamValuesChanged;
    if (flags != 0) handler->restartComponent(flags);
  }
  if (handler2 != nullptr && wantDirty.exchange(false)) handler2->setDirty(true);
}

void Face::takeOutEvent(const clap_event_header* ev, bool onMain) {
  if (ev->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  Edit e{};
  if (ev->type == CLAP_EVENT_PARAM_VALUE && ev->size >= sizeof(clap_event_param_value)) {
    const auto* pv = reinterpret_cast<const clap_event_param_value*>(ev);
    e = Edit{0, pv->param_id, pv->value};
  } else if ((ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
              ev->type == CLAP_EVENT_PARAM_GESTURE_END) &&
             ev->size >= sizeof(clap_event_param_gesture)) {
    const auto* g = reinterpret_cast<const clap_event_param_gesture*>(ev);
    e = Edit{ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? 1 : 2, g->param_id, 0};
  } else {
    return;
  }
  if (onMain) {
    drainEdits();
    deliverEdit(e);
  } else {
    pushEdit(e);
  }
}

void Face::pushEdit(const Edit& e) {
  const uint32_t head = ringHead.load(std::memory_order_relaxed);
  if (head - ringTail.load(std::memory_order_acquire) >= RING) return;
  ring[head % RING] = e;
  ringHead.store(head + 1, std::memory_order_release);
}

void Face::drainEdits() {
  uint32_t tail = ringTail.load(std::memory_order_relaxed);
  while (tail != ringHead.load(std::memory_order_acquire)) {
    const Edit e = ring[tail % RING];
    ringTail.store(++tail, std::memory_order_release);
    deliverEdit(e);
  }
}

void Face::deliverEdit(const Edit& e) {
  const ParamRange* r = rangeOf(e.id);
  if (r == nullptr) return;
  const std::size_t i = std::size_t(r - ranges.data());
  if (gestures.size() != ranges.size()) gestures.assign(ranges.size(), false);
  if (handler == nullptr) {
    gestures[i] = e.kind == 1;
    return;
  }
  if (e.kind == 1) {
    if (!gestures[i]) handler->beginEdit(e.id);
    gestures[i] = true;
  } else if (e.kind == 2) {
    if (gestures[i]) handler->endEdit(e.id);
    gestures[i] = false;
  } else if (gestures[i]) {
    handler->performEdit(e.id, toNormalised(*r, e.value));
  } else {
    // A change outside a gesture is still an edit of its own to the host.
    handler->beginEdit(e.id);
    handler->performEdit(e.id, toNormalised(*r, e.value));
    handler->endEdit(e.id);
  }
}

// ---- timers and descriptors

void Face::attachLoop(Linux::IRunLoop* l) {
  if (l != nullptr) {
    loop = l;
    for (Served* s : served) {
      if (s->loop != nullptr) continue;
      const tresult r = s->timer != CLAP_INVALID_ID
                            ? l->registerTimer(s, s->period)
                            : l->registerEventHandler(s, s->fd);
      if (r == kResultOk) s->loop = l;
    }
    return;
  }
  for (Served* s : served) {
    if (s->loop == nullptr) continue;
    if (s->timer != CLAP_INVALID_ID)
      s->loop->unregisterTimer(s);
    else
      s->loop->unregisterEventHandler(s);
    s->loop = nullptr;
  }
  loop = nullptr;
}

bool Face::addTimer(uint32_t period, clap_id* id) {
  if (id == nullptr) return false;
  Served* s = new Served;
  s->face = this;
  s->timer = nextTimer++;
  s->period = std::max<uint32_t>(period, 1);
  served.push_back(s);
  if (loop != nullptr && loop->registerTimer(s, s->period) == kResultOk) s->loop = loop;
  *id = s->timer;
  return true;
}

bool Face::removeTimer(clap_id id) {
  for (std::size_t i = 0; i < served.size(); ++i) {
    Served* s = served[i];
    if (s->timer != id) continue;
    if (s->loop != nullptr) s->loop->unregisterTimer(s);
    served.erase(served.begin() + long(i));
    delete s;
    return true;
  }
  return false;
}

bool Face::addFd(int fd, uint32_t flags) {
  if (fd < 0) return false;
  for (Served* s : served)
    if (s->timer == CLAP_INVALID_ID && s->fd == fd) return false;
  Served* s = new Served;
  s->face = this;
  s->fd = fd;
  s->fdFlags = flags;
  served.push_back(s);
  if (loop != nullptr && loop->registerEventHandler(s, fd) == kResultOk) s->loop = loop;
  return true;
}

bool Face::changeFd(int fd, uint32_t flags) {
  for (Served* s : served)
    if (s->timer == CLAP_INVALID_ID && s->fd == fd) {
      s->fdFlags = flags;
      return true;
    }
  return false;
}

bool Face::removeFd(int fd) {
  for (std::size_t i = 0; i < served.size(); ++i) {
    Served* s = served[i];
    if (s->timer != CLAP_INVALID_ID || s->fd != fd) continue;
    if (s->loop != nullptr) s->loop->unregisterEventHandler(s);
    served.erase(served.begin() + long(i));
    delete s;
    return true;
  }
  return false;
}

void PLUGIN_API Served::onTimer() {
  try {
    if (face->timerExt != nullptr) face->timerExt->on_timer(face->plugin, timer);
    face->serveMain();
  } catch (...) {
  }
}

void PLUGIN_API Served::onFDIsSet(Linux::FileDescriptor) {
  try {
    if (face->fdExt != nullptr) face->fdExt->on_fd(face->plugin, fd, fdFlags);
    face->serveMain();
  } catch (...) {
  }
}

tresult PLUGIN_API Served::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, Linux::ITimerHandler::iid) ||
      FUnknownPrivate::iidEqual(iid, FUnknown::iid))
    *obj = static_cast<Linux::ITimerHandler*>(this);
  else if (FUnknownPrivate::iidEqual(iid, Linux::IEventHandler::iid))
    *obj = static_cast<Linux::IEventHandler*>(this);
  else {
    *obj = nullptr;
    return kNoInterface;
  }
  return kResultOk;
}

}  // namespace v3f
