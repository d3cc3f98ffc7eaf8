#pragma once
// Conversion between the host's VST3 process data and CLAP events: parameter points in, edits
// out, the transport and the steady time of a slice of a block.
#include <cstdint>

#include "plugin/clap_ext.h"
#include "vst3/handoff.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

namespace v3f {

// One parameter change on its way into the CLAP side: its sample in the host block and its
// place in arrival order, the second key of the sort, so that points of one sample stay in the
// order they came.
struct Ev {
  uint32_t time = 0;
  uint32_t order = 0;
  clap_event_param_value e{};
};

// The one place a CLAP parameter value event is made.
clap_event_param_value paramEvent(clap_id id, double plain);

// The CLAP input list over `count` events starting at first (null when count is 0).
class InEvents {
 public:
  InEvents(const Ev* first, uint32_t count);
  InEvents(const InEvents&) = delete;
  InEvents& operator=(const InEvents&) = delete;
  const clap_input_events* get() const { return &list; }

 private:
  const Ev* first;
  uint32_t count;
  clap_input_events list;
  static uint32_t CLAP_ABI size(const clap_input_events* l);
  static const clap_event_header* CLAP_ABI at(const clap_input_events* l, uint32_t i);
};

// What the CLAP side sends out: the parameter edits of its editor, as value, gesture begin or
// gesture end of a parameter id.
struct OutEdit {
  Edit::Kind kind;
  clap_id id;
  double value;
};
// False for every other event.
bool outEditOf(const clap_event_header* ev, OutEdit& out);

// The CLAP output list; every edit it is given goes to sink.
class OutEvents {
 public:
  using Sink = void (*)(void* ctx, const OutEdit& e);
  OutEvents(Sink sink, void* ctx);
  OutEvents(const OutEvents&) = delete;
  OutEvents& operator=(const OutEvents&) = delete;
  const clap_output_events* get() const { return &list; }

 private:
  Sink sink;
  void* ctx;
  clap_output_events list;
  static bool CLAP_ABI push(const clap_output_events* l, const clap_event_header* ev);
};

// The host's process context as a CLAP transport event at the start of a slice `ahead` samples
// into the block; false without a context.
bool transportOf(const Steinberg::Vst::ProcessContext* c, uint32_t ahead, clap_event_transport& t);

// The host's continuous time at the start of the slice, -1 where the host gives none.
int64_t steadyTimeOf(const Steinberg::Vst::ProcessContext* c, uint32_t ahead);

}  // namespace v3f
