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
#include "plugin/jobs.h"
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

// +24 dBFS, the most the road ever lets out: far above any musical level, so nothing below it
// is touched, while a linear amp at full gain cannot hand a mixer +70 dBFS.
constexpr double CEILING = 15.848931924611133;

// What reaches the host never exceeds the ceiling.
float ceiling(double y) {
  if (y > CEILING) return static_cast<float>(CEILING);
  if (y < -CEILING) return static_cast<float>(-CEILING);
  // A NaN fails both tests; it is no sample at all.
  return y == y ? static_cast<float>(y) : 0.0f;
}

// Parameters applied to the left engine at once; the right one takes them before it next runs
// on its own.
void applyNow(Plugin* p) {
  RoadState& s = p->road;
  for (int i = 0; i < NPARAMS; ++i) s.paramSnapshot[i] = p->params[i].load();
  s.lastTarget = p->target();
  qmin::engineSetTarget(*s.engineL, s.lastTarget);
  s.targetRCurrent = false;
}

// The right engine on the current values, before it runs on its own.
void targetRight(Plugin* p) {
  RoadState& s = p->road;
  qmin::engineSetTarget(*s.engineR, s.lastTarget);
  s.targetRCurrent = true;
}

// While the channels are one the right engine is idle, and is kept ready to take the left one's
// state in place when they part: where its core no longer fits the one the left engine plays, a
// worker builds an engine that does, and it takes the right engine's place.
void keepRightReady(Plugin* p) {
  RoadState& s = p->road;
  const bool idle = s.channelsIdentical && s.cloneNeeded;
  if (vkt::Engine* e = takeSpare(p->spare)) {
    // The left engine may have changed core again since the spare was asked for.
    if (idle && s.engineR != nullptr && qmin::engineFits(*e, *s.engineL)) {
      qmin::engineDiscard(s.engineR);
      s.engineR = e;
    } else {
      qmin::engineDiscard(e);
    }
  }
  if (idle && s.engineR != nullptr && qmin::engineHasCore(*s.engineL) &&
      !qmin::engineFits(*s.engineR, *s.engineL))
    requestSpare(p->spare, p->sampleRate, static_cast<int>(s.bufL.size()),
                 qmin::engineCoreTarget(*s.engineL));
}

// The engines on n samples of the work buffers from index from; the right engine too when
// runR. Priming a new core on the audio thread has to be over by the deadline (steady clock,
// ns), less the blocks of the other engine still to run after it.
void runSpan(Plugin* p, bool runR, std::size_t from, std::size_t n, int64_t deadline) {
  RoadState& s = p->road;
  if (n == 0) return;
  const int len = static_cast<int>(n);
  // A new core being prepared for the right channel runs on the right's input while the left
  // channel plays.
  if (!runR) {
    qmin::engineSetPrimeDeadline(*s.engineL, deadline);
    qmin::engineBlock(*s.engineL, s.bufL.data() + from, len);
    return;
  }
  qmin::engineSetPrimeDeadline(*s.engineL, deadline - qmin::enginePlayCostNs(*s.engineR, len));
  qmin::engineSetPrimeDeadline(*s.engineR, deadline - qmin::enginePlayCostNs(*s.engineL, len));
  qmin::engineFeed(*s.engineR, s.bufR.data() + from, static_cast<int>(n));
  qmin::engineBlockPair(*s.engineL, s.bufL.data() + from, *s.engineR,
                        s.bufR.data() + from, static_cast<int>(n));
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

// What the stages of one block share: its ports and length, the work buffers, and what the
// earlier stages decided for the later ones.
struct Block {
  const clap_process* pr = nullptr;
  Port in, out;
  std::size_t frames = 0;
  double fs = 0;
  bool stereo = false;
  // A bounce: as slow as it needs to be, and the same on every run.
  bool offline = false;
  float* L = nullptr;
  float* R = nullptr;
  // When the call began.
  int64_t start = 0;
  // Set by the input stage: when the engines' work began, for the load figure.
  int64_t t0 = 0;
  // Set by the channel stage: whether the right engine runs, and whether it runs on input equal
  // to the left's, so that the two may merge after the block.
  bool runR = false;
  bool mergeCheck = false;
  // Set by the wake stage: the loudest input sample, before the learned reference scales it.
  float inPeak = 0.0f;
  // Set by the engine stage: the sample of the tap switch, -1 without one.
  long switchIndex = -1;
};

void takeEvents(Plugin* p, const clap_process* pr) {
  apply_events(p, pr->in_events);
  emit_gui(p, pr->out_events);
}

// The ports and work buffers of the block; false when it has nothing to run on.
bool openBlock(Plugin* p, const clap_process* pr, Block& b) {
  RoadState& s = p->road;
  b.pr = pr;
  b.in = portOf(pr->audio_inputs_count > 0 ? &pr->audio_inputs[0] : nullptr);
  b.out = portOf(pr->audio_outputs_count > 0 ? &pr->audio_outputs[0] : nullptr);
  if (s.engineL == nullptr || !b.in.ok() || !b.out.ok()) {
    zeroOut(pr);
    return false;
  }
  b.frames = pr->frames_count;
  if (b.frames == 0) return false;
  // pl_process cuts longer blocks to the prepared length; nothing grows here.
  if (s.bufL.size() < b.frames || s.bufR.size() < b.frames) {
    zeroOut(pr);
    return false;
  }
  b.stereo = b.in.channels > 1 && b.out.channels > 1;
  b.fs = p->sampleRate;
  b.offline = p->offline.load();
  qmin::engineSetOffline(*s.engineL, b.offline);
  if (s.engineR != nullptr) qmin::engineSetOffline(*s.engineR, b.offline);
  b.L = s.bufL.data();
  b.R = s.bufR.data();
  return true;
}

// Changed parameters: applied at once, or, for a moved signal tap, after a fade-out.
void takeParameters(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  if (!p->paramsDirty.exchange(false)) return;
  if (s.switchPending) {
    // The switch at the end of the running fade-out takes these values as well.
  } else if (s.fadeDir == 0 && s.outGain >= 0 && qmin::engineHasCore(*s.engineL) &&
             !p->idle.load() &&
             tapAmp(p->params[Param::SignalTap].load()) !=
                 tapAmp(s.paramSnapshot[Param::SignalTap])) {
    // Moving the signal tap changes the signal path: fade out, switch while muted, fade in.
    s.switchPending = true;
    const long len = std::lround(0.003 * b.fs);
    s.fadeLen = len > 1 ? static_cast<int>(len) : 1;
    s.fadePos = 0;
    s.fadeDir = -1;
    s.fadeHold = 0;
  } else {
    applyNow(p);
  }
  s.outGainTarget = std::pow(10.0, p->params[Param::OutputLevel].load() / 20);
  s.silentSamples = 0;
}

// A pause much longer than the block (a stopped transport, a bypass) leaves stale tails in
// the engine; it starts again from rest. The host's steady time says whether audio was
// skipped; a render thread that was merely late skipped none. The wall clock judges only
// where the host gives no steady time, or one that did not move on by the last block's
// length (a counter started anew, or a field the host leaves at 0), and never in a bounce,
// whose blocks come as fast or as slowly as the machine renders them.
void checkGap(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  const double fs = b.fs;
  const double limit = std::max(3.0 * static_cast<double>(b.frames) / fs, 0.2);
  if (p->idle.load()) return;
  const int64_t steady = b.pr->steady_time;
  if (steady >= 0 && s.nextSteadyTime >= 0 && steady >= s.nextSteadyTime) {
    if (static_cast<double>(steady - s.nextSteadyTime) / fs > limit)
      p->resetRequest.exchange(true);
  } else if (s.lastProcessEnd != 0 && !b.offline) {
    const double gap = static_cast<double>(nowNs() - s.lastProcessEnd) * 1e-9;
    if (gap > limit) p->resetRequest.exchange(true);
  }
}

void takeReset(Plugin* p) {
  RoadState& s = p->road;
  if (!p->resetRequest.exchange(false)) return;
  if (s.switchPending) applyNow(p);
  s.switchPending = false;
  s.fadeLen = s.fadePos = s.fadeDir = s.fadeHold = 0;
  if (qmin::engineHasCore(*s.engineL)) qmin::engineReset(*s.engineL);
  s.silentSamples = 0;
  s.channelsIdentical = s.cloneNeeded = true;
  p->idle.exchange(false);
}

// The first input port into the float work buffers; a mono input fills both.
void readInput(Block& b) {
  b.t0 = nowNs();
  const std::size_t frames = b.frames;
  const Port& in = b.in;
  const uint32_t rc = in.channels > 1 ? 1 : 0;
  if (in.f != nullptr) {
    std::memcpy(b.L, in.f[0], frames * sizeof(float));
    std::memcpy(b.R, in.f[rc], frames * sizeof(float));
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      b.L[i] = static_cast<float>(in.d[0][i]);
      b.R[i] = static_cast<float>(in.d[rc][i]);
    }
  }
}

// The right engine takes the left one's state as the channels part. It takes it in its own
// storage where its core fits the left one's: channels that merge in a pause and part on the
// next note then cost this block a copy, not an allocation and a free, and a core change under
// way on the left goes on on the right as a request of its own that a worker builds. In real
// time the channels otherwise stay one until it can (the left engine's new core fading in, or
// the engine that fits still being built, take a few blocks); a bounce, or a machine without
// workers, makes a copy here instead. False while they stay one.
bool takeLeftState(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  if (s.engineR != nullptr && qmin::engineFits(*s.engineR, *s.engineL) &&
      qmin::engineAssign(*s.engineR, *s.engineL))
    return true;
  if (s.engineR != nullptr && !b.offline && qmin::workersRun() && qmin::engineHasCore(*s.engineL))
    return false;
  vkt::Engine* copy = qmin::engineCopy(*s.engineL);
  qmin::engineDiscard(s.engineR);
  s.engineR = copy;
  return true;
}

// One engine while the channels are the same, two from the block they part.
void chooseChannels(Plugin* p, Block& b) {
  RoadState& s = p->road;
  keepRightReady(p);
  const float* L = b.L;
  const float* R = b.R;
  const std::size_t frames = b.frames;
  bool runR = false;
  bool mergeCheck = false;
  if (!b.stereo) {
    s.channelsIdentical = s.cloneNeeded = true;
  } else if (std::memcmp(L, R, frames * sizeof(float)) == 0) {
    if (!s.channelsIdentical && s.engineR != nullptr) {
      runR = true;
      mergeCheck = true;
      if (!s.targetRCurrent) targetRight(p);
    }
  } else if (s.cloneNeeded || s.engineR == nullptr) {
    // The right engine continues from the left one's state, so the channels part smoothly.
    if (!takeLeftState(p, b)) {
      // Not yet: the left engine serves both channels for this block too.
      b.runR = b.mergeCheck = false;
      return;
    }
    s.channelsIdentical = false;
    s.cloneNeeded = false;
    s.targetRCurrent = true;
    runR = true;
  } else {
    s.channelsIdentical = false;
    if (!s.targetRCurrent) targetRight(p);
    runR = true;
  }
  b.runR = runR;
  b.mergeCheck = mergeCheck;
}

// The road sleeps on silence and wakes on the first audible input; false while it sleeps, with
// the output silenced.
bool stayAwake(Plugin* p, Block& b) {
  float inPeak = 0.0f;
  for (std::size_t i = 0; i < b.frames; ++i) {
    const float l = std::fabs(b.L[i]);
    const float r = std::fabs(b.R[i]);
    if (l > inPeak) inPeak = l;
    if (r > inPeak) inPeak = r;
  }
  b.inPeak = inPeak;
  if (p->idle.load() && inPeak >= 1e-6f) {
    p->idle.exchange(false);
    p->road.silentSamples = 0;
  }
  if (!p->idle.load()) return true;
  zeroPort(b.pr->audio_outputs[0], b.pr->frames_count);
  return false;
}

// In automatic mode the input is scaled so that the loudest level learned so far is full scale.
void scaleToLearnedPeak(Plugin* p, const Block& b) {
  if (p->params[Param::InputReference].load() >= 0.5) return;
  if (p->peakReset.exchange(false)) p->inputPeak.exchange(0.0);
  if (p->peakRestore.exchange(false)) p->inputPeak.exchange(p->peakRestoreValue.load());
  const double peak = p->inputPeak.load();
  p->inputPeak.exchange(inputRefBlock(peak, b.L, b.R, b.frames, b.stereo));
}

// The engines on the block; a signal tap switch that falls due inside it happens at its sample,
// the engines taking the new target there.
void runEngines(Plugin* p, Block& b) {
  RoadState& s = p->road;
  const std::size_t frames = b.frames;
  // A new core primed on this thread fills no more of the block's period than the engines'
  // own work leaves of its first three quarters: the rest is for the host.
  const int64_t deadline =
      b.start + static_cast<int64_t>(0.75e9 * static_cast<double>(frames) / b.fs);
  if (!s.switchPending) {
    runSpan(p, b.runR, 0, frames, deadline);
    return;
  }
  const long head = std::min<long>(static_cast<long>(frames), s.fadeLen - s.fadePos);
  if (head > 0) runSpan(p, b.runR, 0, static_cast<std::size_t>(head), deadline);
  if (head >= static_cast<long>(frames)) return;
  s.switchPending = false;
  applyNow(p);
  if (b.runR) targetRight(p);
  b.switchIndex = head > 0 ? head : 0;
  runSpan(p, b.runR, static_cast<std::size_t>(b.switchIndex),
          frames - static_cast<std::size_t>(b.switchIndex), deadline);
}

// One engine's output serves both channels; two engines that agree over the block merge.
void joinChannels(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  const std::size_t frames = b.frames;
  if (!b.runR && b.stereo) std::memcpy(b.R, b.L, frames * sizeof(float));
  if (!b.mergeCheck) return;
  bool same = true;
  for (std::size_t i = 0; i < frames && same; ++i) same = std::fabs(b.L[i] - b.R[i]) <= 1e-7f;
  if (same) s.channelsIdentical = s.cloneNeeded = true;
}

void publishLoad(Plugin* p, const Block& b) {
  const double busy = static_cast<double>(nowNs() - b.t0) * 1e-9;
  p->cpuLoad.exchange(0.9 * p->cpuLoad.load() +
                      0.1 * busy / (static_cast<double>(b.frames) / b.fs));
}

// The output level, smoothed, times the crossover's fade: out at the old tap, muted across the
// switch, in at the new one.
void applyGainAndFades(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  float* L = b.L;
  float* R = b.R;
  const double fs = b.fs;
  if (s.outGain < 0) s.outGain = s.outGainTarget;
  const double a = std::exp(-1.0 / (0.02 * fs));
  const double target = s.outGainTarget;
  double g = s.outGain;
  for (std::size_t i = 0; i < b.frames; ++i) {
    double mult;
    g += (target - g) * (1 - a);
    if (static_cast<long>(i) == b.switchIndex) {
      const long len = std::lround(0.004 * fs);
      s.fadeLen = len > 1 ? static_cast<int>(len) : 1;
      s.fadePos = 0;
      s.fadeDir = 1;
      s.fadeHold = 30;
      mult = 0;
    } else if (s.fadeDir == 0) {
      mult = g;
    } else if (s.fadeHold > 0) {
      --s.fadeHold;
      mult = 0;
    } else {
      const double w =
          s.fadePos < s.fadeLen ? 0.5 - 0.5 * std::cos(M_PI * s.fadePos / s.fadeLen) : 1.0;
      if (s.fadePos < s.fadeLen) ++s.fadePos;
      if (s.fadeDir < 0) {
        mult = (1 - w) * g;
      } else {
        mult = w * g;
        if (s.fadePos >= s.fadeLen) s.fadeDir = 0;
      }
    }
    L[i] = static_cast<float>(L[i] * mult);
    if (b.stereo) R[i] = static_cast<float>(R[i] * mult);
  }
  s.outGain = g;
}

void limitToCeiling(const Block& b) {
  for (std::size_t i = 0; i < b.frames; ++i) b.L[i] = ceiling(b.L[i]);
  if (b.stereo)
    for (std::size_t i = 0; i < b.frames; ++i) b.R[i] = ceiling(b.R[i]);
}

void writeOutput(const Block& b) {
  const Port& out = b.out;
  for (uint32_t c = 0; c < out.channels; ++c) {
    const float* src = c == 1 && b.stereo ? b.R : b.L;
    if (out.f != nullptr)
      std::memcpy(out.f[c], src, b.frames * sizeof(float));
    else
      for (std::size_t i = 0; i < b.frames; ++i) out.d[c][i] = src[i];
  }
}

// The stage drives, ten times a second.
void publishMeters(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  s.meterCount += static_cast<int>(b.frames);
  if (s.meterCount < b.fs / 10) return;
  s.meterCount = 0;
  double m[5];
  qmin::engineMeters(*s.engineL, m);
  for (int j = 0; j < 5; ++j) p->meters[j].exchange(std::isfinite(m[j]) ? m[j] : 0.0);
}

// Two seconds of silence in and out, with no core being prepared, put the road to sleep.
void countSilence(Plugin* p, const Block& b) {
  RoadState& s = p->road;
  float outPeak = 0.0f;
  for (std::size_t i = 0; i < b.frames; ++i) {
    const float l = std::fabs(b.L[i]);
    if (l > outPeak) outPeak = l;
    if (b.stereo) {
      const float r = std::fabs(b.R[i]);
      if (r > outPeak) outPeak = r;
    }
  }
  if (qmin::engineHasPending(*s.engineL) || (b.runR && qmin::engineHasPending(*s.engineR))) {
    s.silentSamples = 0;
  } else if (b.inPeak < 1e-6f && outPeak < 1e-5f) {
    s.silentSamples += static_cast<int64_t>(b.frames);
  } else {
    s.silentSamples = 0;
  }
  if (s.silentSamples >= static_cast<int64_t>(2 * b.fs) && !p->idle.load()) {
    p->idle.exchange(true);
    p->cpuLoad.exchange(0.0);
    for (int j = 0; j < 5; ++j) p->meters[j].exchange(0.0);
  }
}

void road(Plugin* p, const clap_process* pr) {
  Block b;
  b.start = nowNs();
  takeEvents(p, pr);
  if (!openBlock(p, pr, b)) return;
  takeParameters(p, b);
  checkGap(p, b);
  takeReset(p);
  readInput(b);
  chooseChannels(p, b);
  if (!stayAwake(p, b)) return;
  scaleToLearnedPeak(p, b);
  runEngines(p, b);
  joinChannels(p, b);
  publishLoad(p, b);
  applyGainAndFades(p, b);
  limitToCeiling(b);
  writeOutput(b);
  publishMeters(p, b);
  countSilence(p, b);
}

}  // namespace

void zeroOut(const clap_process* pr) {
  if (pr == nullptr || pr->audio_outputs == nullptr) return;
  for (uint32_t k = 0; k < pr->audio_outputs_count; ++k)
    zeroPort(pr->audio_outputs[k], pr->frames_count);
}

namespace {

void processPrepared(Plugin* p, const clap_process* pr) {
  RoadState& s = p->road;
  try {
    road(p, pr);
  } catch (...) {
    zeroOut(pr);
  }
  s.lastProcessEnd = nowNs();
  const int64_t st = pr->steady_time;
  s.nextSteadyTime = st >= 0 && st <= INT64_MAX - int64_t{pr->frames_count}
                          ? st + int64_t{pr->frames_count}
                          : -1;
}

uint32_t noEvents(const clap_input_events*) { return 0; }
const clap_event_header* noEvent(const clap_input_events*, uint32_t) { return nullptr; }
const clap_input_events NO_EVENTS = {nullptr, noEvents, noEvent};

// A block longer than the host announced at activation, run as pieces of the prepared length
// over the first ports (the others silenced), so that the work buffers never grow on the audio
// thread. The events go with the first piece, where they would take effect anyway.
void processInPieces(Plugin* p, const clap_process* pr, uint32_t piece) {
  constexpr uint32_t MAX_CH = 16;
  const bool haveIn = pr->audio_inputs_count > 0 && pr->audio_inputs != nullptr;
  const bool haveOut = pr->audio_outputs_count > 0 && pr->audio_outputs != nullptr;
  const clap_audio_buffer in0 = haveIn ? pr->audio_inputs[0] : clap_audio_buffer{};
  const clap_audio_buffer out0 = haveOut ? pr->audio_outputs[0] : clap_audio_buffer{};
  zeroOut(pr);
  if (!haveIn || !haveOut || in0.channel_count > MAX_CH || out0.channel_count > MAX_CH) return;
  float* inF[MAX_CH];
  float* outF[MAX_CH];
  double* inD[MAX_CH];
  double* outD[MAX_CH];
  clap_audio_buffer in = in0, out = out0;
  in.data32 = in0.data32 != nullptr ? inF : nullptr;
  in.data64 = in0.data64 != nullptr ? inD : nullptr;
  out.data32 = out0.data32 != nullptr ? outF : nullptr;
  out.data64 = out0.data64 != nullptr ? outD : nullptr;
  auto at = [](auto* const* ch, uint32_t c, uint32_t off) {
    return ch[c] != nullptr ? ch[c] + off : nullptr;
  };
  for (uint32_t off = 0; off < pr->frames_count; off += piece) {
    for (uint32_t c = 0; c < in0.channel_count; ++c) {
      if (in0.data32 != nullptr) inF[c] = at(in0.data32, c, off);
      if (in0.data64 != nullptr) inD[c] = at(in0.data64, c, off);
    }
    for (uint32_t c = 0; c < out0.channel_count; ++c) {
      if (out0.data32 != nullptr) outF[c] = at(out0.data32, c, off);
      if (out0.data64 != nullptr) outD[c] = at(out0.data64, c, off);
    }
    clap_process sub = *pr;
    sub.frames_count = std::min(piece, pr->frames_count - off);
    sub.steady_time = pr->steady_time >= 0 ? pr->steady_time + int64_t{off} : -1;
    sub.audio_inputs = &in;
    sub.audio_outputs = &out;
    sub.audio_inputs_count = sub.audio_outputs_count = 1;
    if (off > 0) sub.in_events = &NO_EVENTS;
    processPrepared(p, &sub);
  }
}

}  // namespace

clap_process_status pl_process(const clap_plugin* plugin, const clap_process* pr) {
  checkCall(plugin, CallThread::Audio, "process");
  Plugin* p = pluginOf(plugin);
  if (p == nullptr || pr == nullptr) return CLAP_PROCESS_CONTINUE;
  FtzScope ftz;
  const std::size_t prepared = std::min(p->road.bufL.size(), p->road.bufR.size());
  if (prepared > 0 && pr->frames_count > prepared)
    processInPieces(p, pr, static_cast<uint32_t>(prepared));
  else
    processPrepared(p, pr);
  return CLAP_PROCESS_CONTINUE;
}
