// The audio road of one host block: parameter events, target changes with a muted crossover
// for the signal tap, resets after gaps, channel economy, sleep on silence, the learned input
// reference, output level and fades, load figure and drive meters.
#include "plugin/road.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "plugin/amp_link.h"
#include "plugin/input_ref.h"
#include "plugin/params.h"
#include "plugin/plugin.h"

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The channel pointers of a port that carries audio: float when every channel has a float
// buffer, else double when every channel has a double one; a port with no channels or with a
// missing channel buffer carries none.
struct Port {
  float* const* f = nullptr;
  double* const* d = nullptr;
  uint32_t channels = 0;
  bool ok() const { return channels > 0 && (f != nullptr || d != nullptr); }
};

Port portOf(const clap_audio_buffer* b) {
  Port p;
  if (b == nullptr || b->channel_count == 0) return p;
  auto all = [&](auto* const* ch) {
    if (ch == nullptr) return false;
    for (uint32_t c = 0; c < b->channel_count; ++c)
      if (ch[c] == nullptr) return false;
    return true;
  };
  if (all(b->data32))
    p.f = b->data32;
  else if (all(b->data64))
    p.d = b->data64;
  else
    return p;
  p.channels = b->channel_count;
  return p;
}

bool tapAmp(double v) { return v > 0.5; }

// What reaches the host never exceeds +24 dBFS: far above any musical level, so nothing below
// it is touched, while a linear amp at full gain cannot hand a mixer +70 dBFS.
constexpr double CEILING = 15.848931924611133;

float ceiling(double y) {
  if (y > CEILING) return static_cast<float>(CEILING);
  if (y < -CEILING) return static_cast<float>(-CEILING);
  // A NaN fails both tests; it is no sample at all.
  return y == y ? static_cast<float>(y) : 0.0f;
}

// Parameters applied to the left engine at once; the right one takes them before it next runs
// on its own.
void applyNow(Plugin* p) {
  for (int i = 0; i < NPARAMS; ++i) p->paramSnapshot[i] = p->params[i].load();
  p->lastTarget = p->target();
  qmin::engineSetTarget(*p->engineL, p->lastTarget);
  p->targetRCurrent = false;
}

void runEngines(Plugin* p, bool runR, std::size_t from, std::size_t n) {
  if (n == 0) return;
  // A new core being prepared for the right channel runs on the right's input while the left
  // channel plays.
  if (!runR) {
    qmin::engineBlock(*p->engineL, p->bufL.data() + from, static_cast<int>(n));
    return;
  }
  qmin::engineFeed(*p->engineR, p->bufR.data() + from, static_cast<int>(n));
  qmin::engineBlockPair(*p->engineL, p->bufL.data() + from, *p->engineR,
                        p->bufR.data() + from, static_cast<int>(n));
}

void zeroPort(const clap_audio_buffer& b, uint32_t frames) {
  for (uint32_t c = 0; c < b.channel_count; ++c) {
    if (b.data32 != nullptr) {
      if (b.data32[c] != nullptr) std::memset(b.data32[c], 0, frames * sizeof(float));
    } else if (b.data64 != nullptr) {
      if (b.data64[c] != nullptr) std::memset(b.data64[c], 0, frames * sizeof(double));
    }
  }
}

void road(Plugin* p, const clap_process* pr) {
  apply_events(p, pr->in_events);
  emit_gui(p, pr->out_events);

  const Port in = portOf(pr->audio_inputs_count > 0 ? &pr->audio_inputs[0] : nullptr);
  const Port out = portOf(pr->audio_outputs_count > 0 ? &pr->audio_outputs[0] : nullptr);
  if (p->engineL == nullptr || !in.ok() || !out.ok()) {
    zeroOut(pr);
    return;
  }
  const std::size_t frames = pr->frames_count;
  if (frames == 0) return;
  if (p->bufL.size() < frames) {
    p->bufL.assign(frames + 16, 0.0f);
    p->bufR.assign(frames + 16, 0.0f);
  }
  const bool stereo = in.channels > 1 && out.channels > 1;
  const double fs = p->sampleRate;

  if (p->paramsDirty.exchange(false)) {
    if (p->switchPending) {
      // The switch at the end of the running fade-out takes these values as well.
    } else if (p->fadeDir == 0 && p->outGain >= 0 && qmin::engineHasCore(*p->engineL) &&
               !p->idle.load() && tapAmp(p->params[13].load()) != tapAmp(p->paramSnapshot[13])) {
      // Moving the signal tap changes the signal path: fade out, switch while muted, fade in.
      p->switchPending = true;
      const long len = std::lround(0.003 * fs);
      p->fadeLen = len > 1 ? static_cast<int>(len) : 1;
      p->fadePos = 0;
      p->fadeDir = -1;
      p->fadeHold = 0;
    } else {
      applyNow(p);
    }
    p->outGainTarget = std::pow(10.0, p->params[15].load() / 20);
    p->silentSamples = 0;
  }

  // A pause much longer than the block (a stopped transport, a bypass) leaves stale tails in
  // the engine; it starts again from rest. The host's steady time says whether audio was
  // skipped; a render thread that was merely late skipped none. The wall clock judges only
  // where the host gives no steady time, or one that did not move on by the last block's
  // length (a counter started anew, or a field the host leaves at 0).
  const double limit = std::max(3.0 * static_cast<double>(frames) / fs, 0.2);
  if (!p->idle.load()) {
    if (pr->steady_time >= 0 && p->nextSteadyTime >= 0 && pr->steady_time >= p->nextSteadyTime) {
      if (static_cast<double>(pr->steady_time - p->nextSteadyTime) / fs > limit)
        p->resetRequest.exchange(true);
    } else if (p->lastProcessEnd != 0) {
      const double gap = static_cast<double>(nowNs() - p->lastProcessEnd) * 1e-9;
      if (gap > limit) p->resetRequest.exchange(true);
    }
  }

  if (p->resetRequest.exchange(false)) {
    if (p->switchPending) applyNow(p);
    p->switchPending = false;
    p->fadeLen = p->fadePos = p->fadeDir = p->fadeHold = 0;
    if (qmin::engineHasCore(*p->engineL)) qmin::engineReset(*p->engineL);
    inputRefRestart(p->inputRef);
    p->silentSamples = 0;
    p->channelsIdentical = p->cloneNeeded = true;
    p->idle.exchange(false);
  }

  const int64_t t0 = nowNs();
  float* L = p->bufL.data();
  float* R = p->bufR.data();
  const uint32_t rc = in.channels > 1 ? 1 : 0;
  if (in.f != nullptr) {
    std::memcpy(L, in.f[0], frames * sizeof(float));
    std::memcpy(R, in.f[rc], frames * sizeof(float));
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      L[i] = static_cast<float>(in.d[0][i]);
      R[i] = static_cast<float>(in.d[rc][i]);
    }
  }

  bool runR = false;
  bool mergeCheck = false;
  if (!stereo) {
    p->channelsIdentical = p->cloneNeeded = true;
  } else if (std::memcmp(L, R, frames * sizeof(float)) == 0) {
    if (!p->channelsIdentical && p->engineR != nullptr) {
      runR = true;
      mergeCheck = true;
      if (!p->targetRCurrent) {
        qmin::engineSetTarget(*p->engineR, p->lastTarget);
        p->targetRCurrent = true;
      }
    }
  } else {
    p->channelsIdentical = false;
    if (p->cloneNeeded || p->engineR == nullptr) {
      // The right engine continues from the left one's state, so the channels part smoothly.
      // It takes that state in its own storage where it can: channels that merge in a pause
      // and part on the next note then cost this block a copy, not an allocation and a free.
      if (p->engineR == nullptr || !qmin::engineAssign(*p->engineR, *p->engineL)) {
        vkt::Engine* copy = qmin::engineCopy(*p->engineL);
        qmin::engineDelete(p->engineR);
        p->engineR = copy;
      }
      p->cloneNeeded = false;
      p->targetRCurrent = true;
    } else if (!p->targetRCurrent) {
      qmin::engineSetTarget(*p->engineR, p->lastTarget);
      p->targetRCurrent = true;
    }
    runR = true;
  }

  float inPeak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float a = std::fabs(L[i]);
    const float b = std::fabs(R[i]);
    if (a > inPeak) inPeak = a;
    if (b > inPeak) inPeak = b;
  }
  if (p->idle.load() && inPeak >= 1e-6f) {
    p->idle.exchange(false);
    p->silentSamples = 0;
  }
  if (p->idle.load()) {
    zeroPort(pr->audio_outputs[0], pr->frames_count);
    return;
  }

  if (p->params[30].load() < 0.5) {
    if (p->peakReset.exchange(false)) p->inputPeak.exchange(0.0);
    if (p->peakRestore.exchange(false)) p->inputPeak.exchange(p->peakRestoreValue.load());
    const double peak = p->inputPeak.load();
    p->inputPeak.exchange(inputRefBlock(p->inputRef, peak, L, R, frames, stereo, fs));
  }

  long switchIndex = -1;
  if (!p->switchPending) {
    runEngines(p, runR, 0, frames);
  } else {
    const long head = std::min<long>(static_cast<long>(frames), p->fadeLen - p->fadePos);
    if (head > 0) runEngines(p, runR, 0, static_cast<std::size_t>(head));
    if (head < static_cast<long>(frames)) {
      p->switchPending = false;
      applyNow(p);
      if (runR) {
        qmin::engineSetTarget(*p->engineR, p->lastTarget);
        p->targetRCurrent = true;
      }
      switchIndex = head > 0 ? head : 0;
      runEngines(p, runR, static_cast<std::size_t>(switchIndex),
                 frames - static_cast<std::size_t>(switchIndex));
    }
  }

  if (!runR && stereo) std::memcpy(R, L, frames * sizeof(float));
  if (mergeCheck) {
    bool same = true;
    for (std::size_t i = 0; i < frames && same; ++i) same = std::fabs(L[i] - R[i]) <= 1e-7f;
    if (same) p->channelsIdentical = p->cloneNeeded = true;
  }

  const double busy = static_cast<double>(nowNs() - t0) * 1e-9;
  p->cpuLoad.exchange(0.9 * p->cpuLoad.load() + 0.1 * busy / (static_cast<double>(frames) / fs));

  if (p->outGain < 0) p->outGain = p->outGainTarget;
  const double a = std::exp(-1.0 / (0.02 * fs));
  const double target = p->outGainTarget;
  double g = p->outGain;
  for (std::size_t i = 0; i < frames; ++i) {
    double mult;
    g += (target - g) * (1 - a);
    if (static_cast<long>(i) == switchIndex) {
      const long len = std::lround(0.004 * fs);
      p->fadeLen = len > 1 ? static_cast<int>(len) : 1;
      p->fadePos = 0;
      p->fadeDir = 1;
      p->fadeHold = 30;
      mult = 0;
    } else if (p->fadeDir == 0) {
      mult = g;
    } else if (p->fadeHold > 0) {
      --p->fadeHold;
      mult = 0;
    } else {
      const double w =
          p->fadePos < p->fadeLen ? 0.5 - 0.5 * std::cos(M_PI * p->fadePos / p->fadeLen) : 1.0;
      if (p->fadePos < p->fadeLen) ++p->fadePos;
      if (p->fadeDir < 0) {
        mult = (1 - w) * g;
      } else {
        mult = w * g;
        if (p->fadePos >= p->fadeLen) p->fadeDir = 0;
      }
    }
    L[i] = ceiling(L[i] * mult);
    if (stereo) R[i] = ceiling(R[i] * mult);
  }
  p->outGain = g;

  for (uint32_t c = 0; c < out.channels; ++c) {
    const float* src = c == 1 && stereo ? R : L;
    if (out.f != nullptr)
      std::memcpy(out.f[c], src, frames * sizeof(float));
    else
      for (std::size_t i = 0; i < frames; ++i) out.d[c][i] = src[i];
  }

  p->meterCount += static_cast<int>(frames);
  if (p->meterCount >= fs / 10) {
    p->meterCount = 0;
    double m[5];
    qmin::engineMeters(*p->engineL, m);
    for (int j = 0; j < 5; ++j) p->meters[j].exchange(std::isfinite(m[j]) ? m[j] : 0.0);
  }

  float outPeak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = std::fabs(L[i]);
    if (l > outPeak) outPeak = l;
    if (stereo) {
      const float r = std::fabs(R[i]);
      if (r > outPeak) outPeak = r;
    }
  }
  if (qmin::engineHasPending(*p->engineL) || (runR && qmin::engineHasPending(*p->engineR))) {
    p->silentSamples = 0;
  } else if (inPeak < 1e-6f && outPeak < 1e-5f) {
    p->silentSamples += static_cast<int64_t>(frames);
  } else {
    p->silentSamples = 0;
  }
  if (p->silentSamples >= static_cast<int64_t>(2 * fs) && !p->idle.load()) {
    p->idle.exchange(true);
    p->cpuLoad.exchange(0.0);
    for (int j = 0; j < 5; ++j) p->meters[j].exchange(0.0);
  }
}

}  // namespace

void zeroOut(const clap_process* pr) {
  if (pr == nullptr || pr->audio_outputs == nullptr) return;
  for (uint32_t k = 0; k < pr->audio_outputs_count; ++k)
    zeroPort(pr->audio_outputs[k], pr->frames_count);
}

clap_process_status pl_process(const clap_plugin* plugin, const clap_process* pr) {
  Plugin* p = pluginOf(plugin);
  if (p == nullptr || pr == nullptr) return CLAP_PROCESS_CONTINUE;
  FtzScope ftz;
  try {
    road(p, pr);
  } catch (...) {
    zeroOut(pr);
  }
  p->lastProcessEnd = nowNs();
  const int64_t st = pr->steady_time;
  p->nextSteadyTime = st >= 0 && st <= INT64_MAX - int64_t{pr->frames_count}
                          ? st + int64_t{pr->frames_count}
                          : -1;
  return CLAP_PROCESS_CONTINUE;
}
