// Conversion between the host's VST3 process data and CLAP events: parameter points in, edits
// out, the transport and the steady time of a slice of a block.
#include "vst3/events.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace v3f {

using namespace Steinberg;

// The whole event is zeroed, so its time and flags start at 0. The -1 note, port, channel and key
// mark the value as applying to every note, not to one voice.
clap_event_param_value paramEvent(clap_id id, double plain) {
  clap_event_param_value e;
  std::memset(&e, 0, sizeof e);
  e.header.size = sizeof e;
  e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
  e.header.type = CLAP_EVENT_PARAM_VALUE;
  e.param_id = id;
  e.note_id = e.port_index = e.channel = e.key = -1;
  e.value = plain;
  return e;
}

// A null `first` forces the count to 0, so `at` never indexes through a null pointer.
InEvents::InEvents(const Ev* f, uint32_t n) : first(f), count(f == nullptr ? 0 : n) {
  // The CLAP list carries a pointer back to this object. That is why copying is deleted: a copy's
  // list would still point at the original.
  list.ctx = this;
  list.size = size;
  list.get = at;
}

uint32_t CLAP_ABI InEvents::size(const clap_input_events* l) {
  return static_cast<const InEvents*>(l->ctx)->count;
}

// An index past the count yields null rather than reading beyond the array.
const clap_event_header* CLAP_ABI InEvents::at(const clap_input_events* l, uint32_t i) {
  const InEvents* s = static_cast<const InEvents*>(l->ctx);
  return i < s->count ? &s->first[i].e.header : nullptr;
}

// The header's size is checked before it is cast to the larger event struct, so a short event is
// never read past its end.
bool outEditOf(const clap_event_header* ev, OutEdit& out) {
  if (ev == nullptr || ev->space_id != CLAP_CORE_EVENT_SPACE_ID) return false;
  if (ev->type == CLAP_EVENT_PARAM_VALUE && ev->size >= sizeof(clap_event_param_value)) {
    const auto* pv = reinterpret_cast<const clap_event_param_value*>(ev);
    out = OutEdit{Edit::VALUE, pv->param_id, pv->value};
    return true;
  }
  if ((ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || ev->type == CLAP_EVENT_PARAM_GESTURE_END) &&
      ev->size >= sizeof(clap_event_param_gesture)) {
    const auto* g = reinterpret_cast<const clap_event_param_gesture*>(ev);
    // A gesture carries no value, so it is set to 0. The kind alone tells begin from end.
    out = OutEdit{ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? Edit::BEGIN : Edit::END,
                  g->param_id, 0};
    return true;
  }
  return false;
}

OutEvents::OutEvents(Sink s, void* c) : sink(s), ctx(c) {
  list.ctx = this;
  list.try_push = push;
}

bool CLAP_ABI OutEvents::push(const clap_output_events* l, const clap_event_header* ev) {
  const OutEvents* o = static_cast<const OutEvents*>(l->ctx);
  OutEdit e{};
  // Only a null event is refused. Everything else counts as accepted.
  if (ev == nullptr) return false;
  // Events the face does not translate are taken and dropped: refusing them would tell the
  // CLAP side that the list is full.
  if (outEditOf(ev, e)) o->sink(o->ctx, e);
  return true;
}

namespace {

// Scales a time in seconds or beats to CLAP's fixed-point count and rounds it. NaN fails the `<`
// test, as does any magnitude past 9e18, just inside the int64 range; both give 0. For example,
// 1.5 seconds times CLAP_SECTIME_FACTOR (2^31) is 3221225472.
int64_t clapTime(double units, int64_t factor) {
  const double v = std::round(units * double(factor));
  if (!(std::fabs(v) < 9.0e18)) return 0;
  return int64_t(v);
}

}  // namespace

bool transportOf(const Vst::ProcessContext* c, uint32_t ahead, clap_event_transport& t) {
  if (c == nullptr) return false;
  std::memset(&t, 0, sizeof t);
  t.header.size = sizeof t;
  t.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
  t.header.type = CLAP_EVENT_TRANSPORT;
  const bool tempoOk = (c->state & Vst::ProcessContext::kTempoValid) != 0 && c->tempo > 0;
  // Without a host rate, 48000 is assumed, so the division below never uses zero.
  const double rate = c->sampleRate > 0 ? c->sampleRate : 48000;
  // Seconds from the block's start to the slice's start. For example, a slice 480 samples in at
  // 48000 Hz begins 0.01 s later.
  const double dt = double(ahead) / rate;
  if (tempoOk) {
    t.flags |= CLAP_TRANSPORT_HAS_TEMPO;
    t.tempo = c->tempo;
  }
  t.flags |= CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
  // The seconds timeline is always present. It comes from the host's sample position plus the
  // slice offset.
  t.song_pos_seconds = clapTime(double(c->projectTimeSamples) / rate + dt, CLAP_SECTIME_FACTOR);
  if ((c->state & Vst::ProcessContext::kProjectTimeMusicValid) != 0) {
    t.flags |= CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
    // The beat position moves on by the offset at the current tempo. For example, 0.01 s at 120
    // BPM adds 0.02 beats. Without a valid tempo, the block-start beat is kept.
    const double beats = c->projectTimeMusic + (tempoOk ? dt * c->tempo / 60 : 0);
    t.song_pos_beats = clapTime(beats, CLAP_BEATTIME_FACTOR);
    // The bar start is the host's bar position as given. It is not moved for the slice.
    if ((c->state & Vst::ProcessContext::kBarPositionValid) != 0)
      t.bar_start = clapTime(c->barPositionMusic, CLAP_BEATTIME_FACTOR);
  }
  if ((c->state & Vst::ProcessContext::kTimeSigValid) != 0 && c->timeSigNumerator > 0 &&
      c->timeSigDenominator > 0) {
    t.flags |= CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
    // Both parts of the time signature are clamped into the 16-bit CLAP fields.
    t.tsig_num = uint16_t(std::min(c->timeSigNumerator, 65535));
    t.tsig_denom = uint16_t(std::min(c->timeSigDenominator, 65535));
    if ((c->state & Vst::ProcessContext::kBarPositionValid) != 0 &&
        (c->state & Vst::ProcessContext::kProjectTimeMusicValid) != 0) {
      // The bar length is in quarter notes: 4/4 gives 4 and 6/8 gives 3. The bar number is the bar
      // position divided by it, rounded to nearest. For example, a bar position of 12 in 4/4 gives
      // bar 3.
      const double barLen = 4.0 * t.tsig_num / t.tsig_denom;
      if (barLen > 0) {
        const double bars = std::floor(c->barPositionMusic / barLen + 0.5);
        // Bar counts outside about ±2e9 are not cast to int32, and bar_number stays 0.
        if (std::fabs(bars) < 2.0e9) t.bar_number = int32_t(bars);
      }
    }
  }
  if ((c->state & Vst::ProcessContext::kPlaying) != 0) t.flags |= CLAP_TRANSPORT_IS_PLAYING;
  if ((c->state & Vst::ProcessContext::kRecording) != 0) t.flags |= CLAP_TRANSPORT_IS_RECORDING;
  // A loop is reported only when the host marks its cycle both active and valid.
  if ((c->state & Vst::ProcessContext::kCycleActive) != 0 &&
      (c->state & Vst::ProcessContext::kCycleValid) != 0) {
    t.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
    t.loop_start_beats = clapTime(c->cycleStartMusic, CLAP_BEATTIME_FACTOR);
    t.loop_end_beats = clapTime(c->cycleEndMusic, CLAP_BEATTIME_FACTOR);
  }
  return true;
}

int64_t steadyTimeOf(const Vst::ProcessContext* c, uint32_t ahead) {
  if (c == nullptr || (c->state & Vst::ProcessContext::kContTimeValid) == 0) return -1;
  const int64_t t = c->continousTimeSamples;
  // CLAP's steady time never runs backwards from zero; a host counter outside it is no time.
  if (t < 0 || t > INT64_MAX - int64_t(ahead)) return -1;
  // The host counter is moved by the slice offset. For example, a slice 256 samples in at host
  // time 1000 starts at 1256.
  return t + int64_t(ahead);
}

}  // namespace v3f
