#pragma once
// A small CLAP host of the project's own: it loads a built .clap with dlopen and reaches the
// plug-in only through clap_entry, as any host does. Used by the plug-in tests and the
// command-line renderer.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/clap_ext.h"

namespace chost {

// A loaded module: the entry, initialised, and its plug-in factory.
struct Module {
  void* handle = nullptr;
  const clap_plugin_entry* entry = nullptr;
  const clap_plugin_factory* factory = nullptr;
  std::string error;
};

// keepLoaded leaves the library mapped after unload, so process-wide caches inside it survive
// to the next load, as in a host that keeps its modules.
bool load(Module& m, const std::string& path, bool keepLoaded = false);
void unload(Module& m);

// What the plug-in asked of the host, counted.
struct HostLog {
  int flushRequests = 0;
  int restartRequests = 0;
  int processRequests = 0;
  int callbackRequests = 0;
  int timersRegistered = 0;
  int timersUnregistered = 0;
  int latencyChanged = 0;
  int stateDirty = 0;
};

// One plug-in instance with the extension tables it offers (null where it offers none).
struct Instance {
  clap_host host{};
  HostLog log;
  const clap_plugin* plugin = nullptr;
  const clap_plugin_params* params = nullptr;
  const clap_plugin_state* state = nullptr;
  const clap_plugin_audio_ports* ports = nullptr;
  const clap_plugin_configurable_audio_ports* configPorts = nullptr;
  const clap_plugin_latency* latency = nullptr;
  const clap_plugin_render* render = nullptr;
  // The steady time given with the next process call, advanced by each call's frames, as a
  // host's sample counter runs on: gaps in the stream are then judged by it and never by how
  // long the machine took between two calls. -1 gives none, as a host without a counter does.
  int64_t steadyTime = 0;
  // The host's threads, as its thread-check extension reports them: the main thread is the one
  // that created the instance, and it runs the blocks too unless a block is handed to another
  // thread (see AudioThread).
  std::atomic<std::thread::id> mainThread{};
  std::atomic<std::thread::id> audioThread{};
  // What the plug-in logged as the host's fault, from any thread. Teardown fails on anything
  // left here: a test that makes the host misbehave on purpose takes the messages first.
  std::mutex logMutex;
  std::vector<std::string> misbehaviour;

  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();
};

// Creates and initialises the plug-in with this id (the factory's first when id is null) and
// looks its extensions up; false when the factory refuses.
bool create(const Module& m, Instance& inst, const char* id = nullptr);
// Destroys the plug-in; a host-misbehaving message the plug-in logged and no test took ends the
// process with the messages on stderr, so that the test that caused it fails.
void destroy(Instance& inst);

// The calling thread is the instance's audio thread for the life of the scope, as when a host
// hands a block to a thread of its pool; the thread that had the role takes it back at the end.
// process and process64 run in one.
struct AudioThread {
  Instance& inst;
  std::thread::id before;
  explicit AudioThread(Instance& i);
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;
};

// The host-misbehaving messages logged so far, taken.
std::vector<std::string> takeMisbehaviour(Instance& inst);

// Events handed to the plug-in in one block or flush. Any event can be added as raw bytes.
struct InEvents {
  clap_input_events list{};
  std::vector<std::vector<uint64_t>> events;
  InEvents();
  InEvents(const InEvents&) = delete;
  InEvents& operator=(const InEvents&) = delete;
  void add(const clap_event_header* ev);
  void param(clap_id id, double value, uint16_t space = CLAP_CORE_EVENT_SPACE_ID);
  void clear() { events.clear(); }
};

// Events the plug-in pushes; a list set to refuse takes none.
struct OutEvents {
  clap_output_events list{};
  std::vector<std::vector<uint64_t>> events;
  bool refuse = false;
  OutEvents();
  OutEvents(const OutEvents&) = delete;
  OutEvents& operator=(const OutEvents&) = delete;
  const clap_event_header* at(std::size_t i) const {
    return reinterpret_cast<const clap_event_header*>(events[i].data());
  }
};

// One process call over planar channel buffers, float or double; null event lists allowed.
clap_process_status process(Instance& inst, float* const* in, uint32_t inCh, float* const* out,
                            uint32_t outCh, uint32_t frames, InEvents* ev = nullptr,
                            OutEvents* outEv = nullptr);
clap_process_status process64(Instance& inst, double* const* in, uint32_t inCh,
                              double* const* out, uint32_t outCh, uint32_t frames,
                              InEvents* ev = nullptr, OutEvents* outEv = nullptr);

// A state written into memory; writes may be cut to at most `chunk` bytes, and the write
// numbered `failAt` (0 = first) and all later ones may fail with -1.
struct OutStream {
  clap_ostream stream{};
  std::string bytes;
  std::size_t chunk = SIZE_MAX;
  long failAt = -1;
  long calls = 0;
  OutStream();
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
};

// A state read from memory; reads give at most `chunk` bytes, and the read numbered `failAt`
// returns -1 instead of data.
struct InStream {
  clap_istream stream{};
  std::string bytes;
  std::size_t pos = 0;
  std::size_t chunk = SIZE_MAX;
  long failAt = -1;
  long calls = 0;
  explicit InStream(std::string b = {});
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
};

bool saveState(Instance& inst, std::string& bytes);
bool loadState(Instance& inst, const std::string& bytes);

// Parameter helpers through the params extension.
double paramValue(Instance& inst, clap_id id);
std::string paramText(Instance& inst, clap_id id, double value);
// The id of a parameter given by its id number or (a unique start of) its name, -1 if none.
long findParam(Instance& inst, const std::string& nameOrId);

}  // namespace chost

#ifdef VKT_CLAP_PATH
namespace chost {
// The module built with the tests.
inline const char* builtModule() { return VKT_CLAP_PATH; }
}  // namespace chost
#endif
