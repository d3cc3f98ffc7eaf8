// The in-process CLAP host: module loading through clap_entry, instance creation, event lists,
// process calls over planar buffers and memory streams for state.
#include "tools/clap_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chost {

namespace {

// host_data points back at the owning Instance (set in create), so each host callback below
// reaches the instance and its counters through the clap_host pointer alone.
Instance& instOf(const clap_host* h) { return *static_cast<Instance*>(h->host_data); }
HostLog& logOf(const clap_host* h) { return instOf(h).log; }

// The request callbacks only count into HostLog and schedule nothing; tests read the counters
// afterwards to see what the plug-in asked for.
void hRequestFlush(const clap_host* h) { ++logOf(h).flushRequests; }
void hRescan(const clap_host*, clap_param_rescan_flags) {}
void hClear(const clap_host*, clap_id, clap_param_clear_flags) {}
const clap_host_params HOST_PARAMS = {hRescan, hClear, hRequestFlush};

// Timer ids come from the running registration count, so the first registration gets id 1 and the
// second id 2; the period is ignored and the host never fires a timer itself.
bool hRegisterTimer(const clap_host* h, uint32_t, clap_id* id) {
  *id = static_cast<clap_id>(++logOf(h).timersRegistered);
  return true;
}
bool hUnregisterTimer(const clap_host* h, clap_id) {
  ++logOf(h).timersUnregistered;
  return true;
}
const clap_host_timer_support HOST_TIMERS = {hRegisterTimer, hUnregisterTimer};

void hLatencyChanged(const clap_host* h) { ++logOf(h).latencyChanged; }
const clap_host_latency HOST_LATENCY = {hLatencyChanged};

void hMarkDirty(const clap_host* h) { ++logOf(h).stateDirty; }
const clap_host_state HOST_STATE = {hMarkDirty};

// Both checks compare against atomically stored ids, because AudioThread may swap the audio id
// while another thread is asking.
bool hIsMainThread(const clap_host* h) {
  return std::this_thread::get_id() == instOf(h).mainThread.load();
}
bool hIsAudioThread(const clap_host* h) {
  return std::this_thread::get_id() == instOf(h).audioThread.load();
}
const clap_host_thread_check HOST_THREAD_CHECK = {hIsMainThread, hIsAudioThread};

// Only host-misbehaving messages are kept and other severities are dropped. The mutex is needed
// because the plug-in may log from any thread, and a null message is stored as an empty string so
// that destroy still counts it.
void hLog(const clap_host* h, clap_log_severity severity, const char* msg) {
  if (severity != CLAP_LOG_HOST_MISBEHAVING) return;
  Instance& inst = instOf(h);
  const std::lock_guard<std::mutex> lock(inst.logMutex);
  inst.misbehaviour.emplace_back(msg != nullptr ? msg : "");
}
const clap_host_log HOST_LOG = {hLog};

// The returned tables are file-scope constants shared by every instance, with per-instance data
// reached through host_data; an unknown id gives null, which tells the plug-in that the host lacks
// that extension.
const void* hGetExtension(const clap_host*, const char* id) {
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &HOST_PARAMS;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &HOST_LATENCY;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &HOST_STATE;
  if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) return &HOST_THREAD_CHECK;
  if (std::strcmp(id, CLAP_EXT_LOG) == 0) return &HOST_LOG;
  return nullptr;
}
void hRequestRestart(const clap_host* h) { ++logOf(h).restartRequests; }
void hRequestProcess(const clap_host* h) { ++logOf(h).processRequests; }
void hRequestCallback(const clap_host* h) { ++logOf(h).callbackRequests; }

uint32_t inSize(const clap_input_events* l) {
  return static_cast<uint32_t>(static_cast<InEvents*>(l->ctx)->events.size());
}
// An index past the end gives null rather than reading outside the list.
const clap_event_header* inGet(const clap_input_events* l, uint32_t i) {
  auto* e = static_cast<InEvents*>(l->ctx);
  if (i >= e->events.size()) return nullptr;
  return reinterpret_cast<const clap_event_header*>(e->events[i].data());
}

// Events are stored as 64-bit words so that the header pointer handed back is 8-byte aligned,
// which a double field needs. The size is rounded up to whole words plus one spare zero word: a
// 40-byte event takes 5 + 1 = 6 words, and only its 40 bytes are copied.
std::vector<uint64_t> copyEvent(const clap_event_header* ev) {
  std::vector<uint64_t> words((ev->size + 7) / 8 + 1, 0);
  std::memcpy(words.data(), ev, ev->size);
  return words;
}

bool outPush(const clap_output_events* l, const clap_event_header* ev) {
  auto* o = static_cast<OutEvents*>(l->ctx);
  // With refuse set, try_push reports failure, so a test can check how the plug-in copes with a
  // full output queue.
  if (o->refuse) return false;
  o->events.push_back(copyEvent(ev));
  return true;
}

int64_t osWrite(const clap_ostream* s, const void* buf, uint64_t size) {
  auto* o = static_cast<OutStream*>(s->ctx);
  // Every write is counted, failed ones included, so once the call index reaches failAt, that
  // write and every later one fail.
  const long call = o->calls++;
  if (o->failAt >= 0 && call >= o->failAt) return -1;
  // With chunk 4, a 10-byte write appends 4 bytes and returns 4, so the plug-in has to loop until
  // everything is written.
  const std::size_t n = std::min<uint64_t>(size, o->chunk);
  o->bytes.append(static_cast<const char*>(buf), n);
  return static_cast<int64_t>(n);
}

int64_t isRead(const clap_istream* s, void* buf, uint64_t size) {
  auto* in = static_cast<InStream*>(s->ctx);
  const long call = in->calls++;
  // Unlike writes, only the single read numbered failAt fails; later reads go on from the
  // unchanged pos.
  if (in->failAt >= 0 && call == in->failAt) return -1;
  // At the end of the data n is 0, which the plug-in sees as the end of the stream.
  const std::size_t n = std::min<uint64_t>({size, in->chunk, in->bytes.size() - in->pos});
  std::memcpy(buf, in->bytes.data() + in->pos, n);
  in->pos += n;
  return static_cast<int64_t>(n);
}

// T picks the 32- or 64-bit buffer fields by its size; the const_casts are there because
// clap_audio_buffer holds non-const pointer arrays.
template <class T>
clap_process_status run(Instance& inst, T* const* in, uint32_t inCh, T* const* out, uint32_t outCh,
                        uint32_t frames, InEvents* ev, OutEvents* outEv) {
  clap_audio_buffer ib{};
  clap_audio_buffer ob{};
  if constexpr (sizeof(T) == sizeof(float)) {
    ib.data32 = const_cast<float**>(in);
    ob.data32 = const_cast<float**>(out);
  } else {
    ib.data64 = const_cast<double**>(in);
    ob.data64 = const_cast<double**>(out);
  }
  ib.channel_count = inCh;
  ob.channel_count = outCh;
  clap_process pr{};
  pr.steady_time = inst.steadyTime;
  // Each block gets the counter from before that block: starting at 0 with 512 frames per block,
  // the blocks see 0, 512 and 1024. A negative value is never advanced, so -1 stays on every call.
  if (inst.steadyTime >= 0) inst.steadyTime += frames;
  pr.frames_count = frames;
  pr.audio_inputs = &ib;
  pr.audio_outputs = &ob;
  // There is one input port and one output port, and each carries all the given channels.
  pr.audio_inputs_count = 1;
  pr.audio_outputs_count = 1;
  // Null event lists are replaced by empty local ones that live until process returns, so the
  // plug-in always gets both lists.
  InEvents none;
  OutEvents sink;
  pr.in_events = ev != nullptr ? &ev->list : &none.list;
  pr.out_events = outEv != nullptr ? &outEv->list : &sink.list;
  // The calling thread is the audio thread until run returns, so the plug-in's audio-thread check
  // accepts this call.
  AudioThread audio(inst);
  return inst.plugin->process(inst.plugin, &pr);
}

}  // namespace

bool load(Module& m, const std::string& path, bool keepLoaded) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved one makes dlopen fail here, and
  // RTLD_LOCAL keeps the module's symbols out of modules loaded later.
  m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (keepLoaded ? RTLD_NODELETE : 0));
  if (m.handle == nullptr) {
    const char* e = dlerror();
    m.error = e != nullptr ? e : "dlopen failed";
    return false;
  }
  m.entry = static_cast<const clap_plugin_entry*>(dlsym(m.handle, "clap_entry"));
  if (m.entry == nullptr) {
    m.error = "no clap_entry";
    unload(m);
    return false;
  }
  if (!m.entry->init(path.c_str())) {
    m.error = "entry init failed";
    // entry is cleared before unload, so deinit is not called for an entry whose init failed.
    m.entry = nullptr;
    unload(m);
    return false;
  }
  m.factory =
      static_cast<const clap_plugin_factory*>(m.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (m.factory == nullptr) {
    m.error = "no plug-in factory";
    unload(m);
    return false;
  }
  return true;
}

void unload(Module& m) {
  // deinit runs before dlclose because the entry's code lives in the mapped library. Every field
  // is reset, so a second call does nothing.
  if (m.entry != nullptr) m.entry->deinit();
  if (m.handle != nullptr) dlclose(m.handle);
  m.handle = nullptr;
  m.entry = nullptr;
  m.factory = nullptr;
}

// The destructor goes through destroy, so an instance that leaves scope also gets the abort on
// leftover misbehaviour messages.
Instance::~Instance() { destroy(*this); }

bool create(const Module& m, Instance& inst, const char* id) {
  // The host struct is filled before any early return. Both thread ids start as the creating
  // thread, so main-thread calls and blocks run on it pass both checks.
  inst.host.clap_version = CLAP_VERSION;
  inst.host.host_data = &inst;
  inst.host.name = "chost";
  inst.host.vendor = "quillmere";
  inst.host.url = "";
  inst.host.version = "1";
  inst.host.get_extension = hGetExtension;
  inst.host.request_restart = hRequestRestart;
  inst.host.request_process = hRequestProcess;
  inst.host.request_callback = hRequestCallback;
  inst.mainThread.store(std::this_thread::get_id());
  inst.audioThread.store(std::this_thread::get_id());
  if (m.factory == nullptr) return false;
  if (id == nullptr) {
    if (m.factory->get_plugin_count(m.factory) < 1) return false;
    const clap_plugin_descriptor* d = m.factory->get_plugin_descriptor(m.factory, 0);
    if (d == nullptr) return false;
    // id now points into the descriptor that the factory owns.
    id = d->id;
  }
  inst.plugin = m.factory->create_plugin(m.factory, &inst.host, id);
  if (inst.plugin == nullptr) return false;
  if (!inst.plugin->init(inst.plugin)) {
    // A plug-in whose init failed is still destroyed, and this also runs the misbehaviour check.
    destroy(inst);
    return false;
  }
  auto ext = [&](const char* name) { return inst.plugin->get_extension(inst.plugin, name); };
  // Each table is null when the plug-in lacks that extension, so callers check before use.
  inst.params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
  inst.state = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
  inst.ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
  inst.configPorts = static_cast<const clap_plugin_configurable_audio_ports*>(
      ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
  inst.latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
  inst.render = static_cast<const clap_plugin_render*>(ext(CLAP_EXT_RENDER));
  return true;
}

void destroy(Instance& inst) {
  if (inst.plugin != nullptr) inst.plugin->destroy(inst.plugin);
  // The pointers are cleared, so calling destroy explicitly and then running the destructor
  // destroys the plug-in only once.
  inst.plugin = nullptr;
  inst.params = nullptr;
  inst.state = nullptr;
  inst.ports = nullptr;
  inst.configPorts = nullptr;
  inst.latency = nullptr;
  inst.render = nullptr;
  // Messages are taken after the plug-in is gone, so anything it logged while being destroyed
  // counts too.
  const std::vector<std::string> left = takeMisbehaviour(inst);
  if (left.empty()) return;
  for (const std::string& m : left)
    std::fprintf(stderr, "plug-in says the host misbehaved: %s\n", m.c_str());
  std::fflush(stderr);
  std::abort();
}

AudioThread::AudioThread(Instance& i)
    : inst(i), before(i.audioThread.exchange(std::this_thread::get_id())) {}

AudioThread::~AudioThread() { inst.audioThread.store(before); }

std::vector<std::string> takeMisbehaviour(Instance& inst) {
  const std::lock_guard<std::mutex> lock(inst.logMutex);
  std::vector<std::string> taken;
  // The swap under the lock empties the list as one step relative to logging threads, and a second
  // call straight after returns nothing.
  taken.swap(inst.misbehaviour);
  return taken;
}

InEvents::InEvents() {
  // ctx points at this object, which is why copying is deleted: a copy's list would still point at
  // the original.
  list.ctx = this;
  list.size = inSize;
  list.get = inGet;
}

void InEvents::add(const clap_event_header* ev) { events.push_back(copyEvent(ev)); }

void InEvents::param(clap_id id, double value, uint16_t space) {
  clap_event_param_value ev{};
  ev.header.size = sizeof ev;
  // Time 0 places the event at the start of the block, and the -1 fields below leave note, port,
  // channel and key unspecified.
  ev.header.time = 0;
  ev.header.space_id = space;
  ev.header.type = CLAP_EVENT_PARAM_VALUE;
  ev.param_id = id;
  ev.note_id = -1;
  ev.port_index = -1;
  ev.channel = -1;
  ev.key = -1;
  ev.value = value;
  add(&ev.header);
}

OutEvents::OutEvents() {
  list.ctx = this;
  list.try_push = outPush;
}

clap_process_status process(Instance& inst, float* const* in, uint32_t inCh, float* const* out,
                            uint32_t outCh, uint32_t frames, InEvents* ev, OutEvents* outEv) {
  return run(inst, in, inCh, out, outCh, frames, ev, outEv);
}

clap_process_status process64(Instance& inst, double* const* in, uint32_t inCh,
                              double* const* out, uint32_t outCh, uint32_t frames, InEvents* ev,
                              OutEvents* outEv) {
  return run(inst, in, inCh, out, outCh, frames, ev, outEv);
}

OutStream::OutStream() {
  stream.ctx = this;
  stream.write = osWrite;
}

InStream::InStream(std::string b) : bytes(std::move(b)) {
  stream.ctx = this;
  stream.read = isRead;
}

bool saveState(Instance& inst, std::string& bytes) {
  OutStream o;
  const bool ok = inst.state->save(inst.plugin, &o.stream);
  // The bytes are handed back even when save fails, so a test can inspect a partial write.
  bytes = o.bytes;
  return ok;
}

bool loadState(Instance& inst, const std::string& bytes) {
  InStream in(bytes);
  return inst.state->load(inst.plugin, &in.stream);
}

double paramValue(Instance& inst, clap_id id) {
  double v = 0;
  // v stays 0 when get_value fails, so a result of 0 does not tell failure from a real 0.
  inst.params->get_value(inst.plugin, id, &v);
  return v;
}

std::string paramText(Instance& inst, clap_id id, double value) {
  char buf[256] = {};
  // On failure the result is an empty string; the zero-filled buffer keeps the result terminated.
  if (!inst.params->value_to_text(inst.plugin, id, value, buf, sizeof buf)) return {};
  return buf;
}

long findParam(Instance& inst, const std::string& key) {
  if (inst.params == nullptr || key.empty()) return -1;
  const uint32_t n = inst.params->count(inst.plugin);
  // An all-digit key is taken as an id and must match an existing parameter, so a name made only
  // of digits cannot be found by name.
  if (key.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long id = std::stoul(key);
    for (uint32_t i = 0; i < n; ++i) {
      clap_param_info info{};
      if (inst.params->get_info(inst.plugin, i, &info) && info.id == id) return info.id;
    }
    return -1;
  }
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  const std::string k = lower(key);
  long found = -1;
  int hits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    clap_param_info info{};
    if (!inst.params->get_info(inst.plugin, i, &info)) continue;
    const std::string name = lower(info.name);
    // An exact name wins at once, even after earlier prefix hits. Otherwise the prefix must be
    // unique: "gain" against "Gain Low" and "Gain High" gives -1, while "gain l" gives the first
    // one's id.
    if (name == k) return info.id;
    if (name.compare(0, k.size(), k) == 0) {
      found = info.id;
      ++hits;
    }
  }
  return hits == 1 ? found : -1;
}

}  // namespace chost
