// What the face does as the CLAP instance's host: the host extensions it offers, the timers and
// file descriptors it serves through the run loop of the view's frame, and the main thread's
// share of the work (requested callbacks, flushes, edits to the component handler, restarts).
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "vst3/face.h"

namespace v3f {

namespace {

Face* faceOf(const clap_host* h) { return static_cast<Face*>(h->host_data); }

// Every service only records or queues; the work is done on the main thread (serveMain) or by
// the host's run loop.
void CLAP_ABI h_rescan(const clap_host* h, clap_param_rescan_flags) { faceOf(h)->wantRescan = true; }
void CLAP_ABI h_clear(const clap_host*, clap_id, clap_param_clear_flags) {}
void CLAP_ABI h_flush(const clap_host* h) { faceOf(h)->wantFlush = true; }
const clap_host_params HOST_PARAMS = {h_rescan, h_clear, h_flush};

bool CLAP_ABI h_timer_add(const clap_host* h, uint32_t period, clap_id* id) {
  return guarded(false, [&] { return faceOf(h)->addTimer(period, id); });
}
bool CLAP_ABI h_timer_remove(const clap_host* h, clap_id id) {
  return guarded(false, [&] { return faceOf(h)->removeTimer(id); });
}
const clap_host_timer_support HOST_TIMERS = {h_timer_add, h_timer_remove};

bool CLAP_ABI h_fd_add(const clap_host* h, int fd, uint32_t flags) {
  return guarded(false, [&] { return faceOf(h)->addFd(fd, flags); });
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
  return guarded(false, [&] { return resizeView(faceOf(h), w, hh); });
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

}  // namespace

void setUpHost(clap_host& host, Face* f) {
  host.clap_version = CLAP_VERSION;
  host.host_data = f;
  host.name = "VST3 host";
  host.vendor = "";
  host.url = "";
  host.version = "1";
  host.get_extension = h_extension;
  host.request_restart = h_request_restart;
  host.request_process = h_request_process;
  host.request_callback = h_request_callback;
}

// ---- the main thread's share

void Face::serveMain(bool settle) {
  // A handler that calls back into the face from inside an edit finds the work under way.
  if (!initialised || serving) return;
  serving = true;
  drainEdits();
  if (wantCallback.exchange(false)) plugin->on_main_thread(plugin);
  // While the host processes, the next block takes host values and editor events; otherwise,
  // or when the host wants them settled now, they go through a flush here.
  bool flush = (wantFlush.load() || hostValues.anyWaiting()) && !processing.load();
  if (settle && processing.load()) {
    // The block after this call carries the host values over, and values already taken are in
    // the CLAP side once the block in flight has ended: the main thread waits for those blocks
    // rather than holding the turn, which would silence one. Only where no block ends, or a
    // value is still waiting after one, does the flush happen here.
    const bool ended = awaitBlock(hostValues.anyWaiting());
    flush = !ended || hostValues.anyWaiting();
  }
  if (flush) {
    MainTurn t(turn, settle);
    if (t.held) {
      wantFlush = false;
      Ev local[64];
      uint32_t n = 0;
      double plain = 0;
      for (std::size_t i = 0; i < hostValues.size() && n < 64; ++i)
        if (hostValues.take(i, plain)) local[n++].e = paramEvent(ranges[i].id, plain);
      flushHeld(local, n);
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
  serving = false;
}

bool Face::awaitBlock(bool next) {
  // Part of the release sequence the audio thread's next start reads: that block finds every
  // host value set before this point.
  const uint64_t started = blockStarts.fetch_add(0, std::memory_order_acq_rel);
  const uint64_t need = next ? started + 1 : started;
  uint64_t ends = blockEnds.load(std::memory_order_acquire);
  auto moved = std::chrono::steady_clock::now();
  // A running audio thread ends a block within a few of the longest periods it announced; on a
  // loaded machine it may be off its CPU for a good part of a second between two, and taking
  // the turn then would silence the next block, so only a long stillness means no thread is
  // there (a host that leaves processing on without blocks pays it once per save).
  const auto patience = std::chrono::microseconds(
      500000 + std::lround(3e6 * double(setup.maxSamplesPerBlock) / setup.sampleRate));
  for (int spins = 0;; ++spins) {
    const uint64_t e = blockEnds.load(std::memory_order_acquire);
    if (e >= need) return true;
    const auto now = std::chrono::steady_clock::now();
    if (e != ends) {
      ends = e;
      moved = now;
    } else if (now - moved > patience) {
      return false;
    }
    if (spins < 64)
      sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void Face::takeOutEdit(void* face, const OutEdit& e) {
  Face* f = static_cast<Face*>(face);
  const ParamRange* r = f->rangeOf(e.id);
  if (r != nullptr) f->edits.push(Edit{e.kind, uint32_t(f->indexOf(r)), e.value});
}

void Face::drainEdits() {
  edits.drain([&](const Edit& e) { deliverEdit(e); });
}

void Face::deliverEdit(const Edit& e) {
  if (e.param >= ranges.size()) return;
  const ParamRange& r = ranges[e.param];
  if (gestures.size() != ranges.size()) gestures.assign(ranges.size(), false);
  const bool open = gestures[e.param];
  gestures[e.param] = e.kind == Edit::VALUE ? open : e.kind == Edit::BEGIN;
  if (handler == nullptr) return;
  if (e.kind == Edit::BEGIN) {
    if (!open) handler->beginEdit(r.id);
  } else if (e.kind == Edit::END) {
    if (open) handler->endEdit(r.id);
  } else if (open) {
    handler->performEdit(r.id, toNormalised(r, e.value));
  } else {
    // A change outside a gesture is still an edit of its own to the host.
    handler->beginEdit(r.id);
    handler->performEdit(r.id, toNormalised(r, e.value));
    handler->endEdit(r.id);
  }
}

// ---- timers and descriptors

void Face::attachLoop(Linux::IRunLoop* l) {
  if (l != nullptr) {
    loop = l;
    for (Served* s : served) {
      if (s->loop != nullptr) continue;
      const tresult r = s->timer != CLAP_INVALID_ID ? l->registerTimer(s, s->period)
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
