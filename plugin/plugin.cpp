// The plug-in object and its life cycle: descriptor and factory, creation with defaults,
// activation with power-amp settling, deactivation, destruction and the extension lookup.
#include "plugin/plugin.h"

#include <cmath>
#include <cstring>
#include <xmmintrin.h>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/circuit.h"
#include "amp/tubes.h"
#include "circuit/lasting.h"
#include "plugin/amp_link.h"
#include "plugin/editor_face.h"
#include "plugin/jobs.h"
#include "plugin/params.h"
#include "plugin/ports.h"
#include "plugin/road.h"
#include "plugin/state.h"

const char PLUGIN_ID[] = "com.quillmere.tarvel-vkt50";

static const char* FEATURES[] = {"audio-effect", "distortion", "stereo", nullptr};

const clap_plugin_descriptor DESC = {
    {1, 2, 2},
    PLUGIN_ID,
    "Tarvel VKT 50 Preamp",
    "quillmere",
    "",
    "",
    "",
    "3.51",
    "Preamp simulation from schematic DRG 7260 with tube distortion, power amp feedback "
    "(presence) and selectable tubes",
    FEATURES,
};

FtzScope::FtzScope() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040u); }
FtzScope::~FtzScope() { _mm_setcsr(saved); }

// Host sample rates this model is built for.
static constexpr double MIN_RATE = 8000;
static constexpr double MAX_RATE = 768000;

static bool pl_init(const clap_plugin* plugin) {
  return guarded(false, [&] {
    Plugin* p = pluginOf(plugin);
    if (p == nullptr) return false;
    threadCheckInit(p->threadCheck, p->host);
    checkCall(plugin, CallThread::Main, "init");
    vkt::tubeOf(0);
    return true;
  });
}

static void deleteEngines(Plugin* p) {
  qmin::engineDelete(p->road.engineL);
  qmin::engineDelete(p->road.engineR);
  p->road.engineL = nullptr;
  p->road.engineR = nullptr;
}

static bool pl_activate(const clap_plugin* plugin, double rate, uint32_t, uint32_t maxFrames) {
  return guarded(false, [&] {
    checkCall(plugin, CallThread::Main, "activate");
    Plugin* p = pluginOf(plugin);
    if (p == nullptr || !std::isfinite(rate) || rate < MIN_RATE || rate > MAX_RATE) return false;
    p->sampleRate = rate;
    haltJobs(p);

    const long n = std::lround(p->params[Param::Oversampling].load());
    const double factor = n <= 0 ? 1 : (n == 1 ? 2 : 4);
    const bool eco2x = n == 1 && p->params[Param::Eco].load() > 0.5;
    const double osRate = eco2x ? factor * rate / 2 : factor * rate;
    const double m = p->params[Param::Mismatch].load() / 100;
    // The first blocks find these in the cache instead of settling on the audio thread.
    {
      FtzScope ftz;
      for (double x : {0.0, m})
        for (double r : {rate, osRate}) vkt::PaDk::settled(r, vpa::stockVals(x), true, nullptr);
    }
    startWarmJob(p, rate, m);

    // A host that announces absurd block sizes gets buffers of a sane size; a longer block than
    // these hold is run in pieces of their length.
    constexpr uint32_t MAX_PREPARED = 1u << 18;
    const std::size_t len =
        static_cast<std::size_t>(maxFrames < MAX_PREPARED ? maxFrames : MAX_PREPARED) + 16;

    deleteEngines(p);
    RoadState& road = p->road;
    road.engineL = qmin::engineNew(rate, vkt::LATENCY, static_cast<int>(len));
    road.engineR = qmin::engineNew(rate, vkt::LATENCY, static_cast<int>(len));
    // Both engines hold their core for the current values before the first block, built here
    // where waiting is allowed: the first block then runs the core instead of building it, and
    // when two different channels first part the right engine takes the left one's state in
    // place rather than a copy made on the audio thread.
    // Under the audio thread's floating-point mode, so that the cores are what it would build.
    const vkt::Target t = p->target();
    {
      FtzScope ftz;
      qmin::engineSetTarget(*road.engineL, t);
      qmin::engineSetTarget(*road.engineR, t);
    }
    road.lastTarget = t;
    road.targetRCurrent = true;

    road.bufL.assign(len, 0.0f);
    road.bufR.assign(len, 0.0f);

    // The values just built for are the ones the first block would apply; only a change made
    // after this point is news to it.
    p->paramsDirty.exchange(false);
    road.outGainTarget = std::pow(10.0, p->params[Param::OutputLevel].load() / 20);
    road.silentSamples = 0;
    road.channelsIdentical = true;
    road.cloneNeeded = true;
    road.switchPending = false;
    road.fadeLen = road.fadePos = road.fadeDir = road.fadeHold = 0;
    for (int i = 0; i < NPARAMS; ++i) road.paramSnapshot[i] = p->params[i].load();
    p->active.store(true);
    return true;
  });
}

static void pl_deactivate(const clap_plugin* plugin) {
  guardedVoid([&] {
    checkCall(plugin, CallThread::Main, "deactivate");
    Plugin* p = pluginOf(plugin);
    if (p == nullptr) return;
    p->active.store(false);
    haltJobs(p);
    deleteEngines(p);
  });
}

static bool pl_start(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Audio, "start_processing");
  Plugin* p = pluginOf(plugin);
  if (p != nullptr) p->resetRequest.exchange(true);
  return true;
}

static void pl_stop(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Audio, "stop_processing");
}

static void pl_reset(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Audio, "reset");
  Plugin* p = pluginOf(plugin);
  if (p != nullptr) p->resetRequest.exchange(true);
}

static void pl_main(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Main, "on_main_thread");
}

// Nothing here needs the real-time deadline: a bounce may take as long as it takes.
static bool render_hard_realtime(const clap_plugin* plugin) {
  checkCall(plugin, CallThread::Main, "render.has_hard_realtime_requirement");
  return false;
}

// The mode reaches the audio road at its next block; a mode this plug-in does not know is
// refused and changes nothing.
static bool render_set(const clap_plugin* plugin, clap_plugin_render_mode mode) {
  checkCall(plugin, CallThread::Main, "render.set");
  Plugin* p = pluginOf(plugin);
  if (p == nullptr || (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE)) return false;
  p->offline.store(mode == CLAP_RENDER_OFFLINE);
  return true;
}

static const clap_plugin_render RENDER_EXT = {render_hard_realtime, render_set};

// Written once by whoever links the editor in, read by any thread that looks up an extension.
static std::atomic<const EditorFace*> g_editorFace{nullptr};

void setEditorFace(const EditorFace* face) { g_editorFace.store(face); }

const EditorFace* editorFace() { return g_editorFace.load(); }

static const void* pl_ext(const clap_plugin*, const char* id) {
  if (id == nullptr) return nullptr;
  if (const EditorFace* face = editorFace(); face != nullptr) {
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return face->gui;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return face->timer;
  }
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &LATENCY_EXT;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &PARAMS_EXT;
  if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &AUDIO_PORTS_EXT;
  if (std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) == 0 ||
      std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT) == 0)
    return &CONFIG_PORTS_EXT;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &STATE_EXT;
  if (std::strcmp(id, CLAP_EXT_RENDER) == 0) return &RENDER_EXT;
  return nullptr;
}

static void pl_destroy(const clap_plugin* plugin) {
  guardedVoid([&] {
    checkCall(plugin, CallThread::Main, "destroy");
    Plugin* p = pluginOf(plugin);
    if (p == nullptr) return;
    haltJobs(p);
    const EditorFace* face = editorFace();
    if (face != nullptr && face->teardown != nullptr) face->teardown(p);
    delete p;
  });
}

Plugin::Plugin(const clap_host* h) : host(h) {
  lasting::hold();
  mainSide.jobsJoiner.end = [](void* q) { joinJobs(static_cast<Plugin*>(q)); };
  mainSide.jobsJoiner.owner = this;
  lasting::link(mainSide.jobsJoiner);
  for (int i = 0; i < NPARAMS; ++i) params[i].store(PD[i].def);
  guiEvents.resize(NPARAMS);
  clapPlugin.desc = &DESC;
  clapPlugin.plugin_data = this;
  clapPlugin.init = pl_init;
  clapPlugin.destroy = pl_destroy;
  clapPlugin.activate = pl_activate;
  clapPlugin.deactivate = pl_deactivate;
  clapPlugin.start_processing = pl_start;
  clapPlugin.stop_processing = pl_stop;
  clapPlugin.reset = pl_reset;
  clapPlugin.process = pl_process;
  clapPlugin.get_extension = pl_ext;
  clapPlugin.on_main_thread = pl_main;
}

// Every path that frees the record has joined the job threads already; joining here as well
// keeps a record freed any other way from leaving a running thread behind.
Plugin::~Plugin() {
  lasting::unlink(mainSide.jobsJoiner);
  haltJobs(this);
  deleteEngines(this);
  lasting::release();
}

static uint32_t fac_count(const clap_plugin_factory*) { return 1; }

static const clap_plugin_descriptor* fac_desc(const clap_plugin_factory*, uint32_t index) {
  return index == 0 ? &DESC : nullptr;
}

static const clap_plugin* create(const clap_plugin_factory*, const clap_host* host,
                                 const char* id) {
  return guarded(static_cast<const clap_plugin*>(nullptr), [&]() -> const clap_plugin* {
    if (id == nullptr || std::strcmp(id, DESC.id) != 0) return nullptr;
    Plugin* p = new Plugin(host);
    return &p->clapPlugin;
  });
}

const clap_plugin_factory FACTORY = {fac_count, fac_desc, create};
