#pragma once
// One audio channel through the amp model: the running core, a new core primed on recent input
// and faded in when the configuration kind changes, latency alignment and the speaker filters.
#include "amp/core.h"
#include "amp/core_change.h"
#include "amp/records.h"
#include "amp/speaker.h"
#include "amp/worker_pool.h"

namespace vkt {

// Which core a target needs and which a core is: the model, its oversampling factor, eco at
// 2x, and the input jack. Two targets of one kind can share a core.
struct CoreKind {
  enum Model : unsigned char { NONE, LIN, NL };
  Model model = NONE;
  unsigned char os = 0;  // 1, 2 or 4 for the nonlinear core; 0 otherwise
  bool eco = false;      // only at 2x
  bool low = false;

  bool operator==(const CoreKind& o) const {
    return model == o.model && os == o.os && eco == o.eco && low == o.low;
  }
  bool operator!=(const CoreKind& o) const { return !(*this == o); }
};

// The engine's plain members: a copy takes them over as they are, a swap exchanges them whole.
struct EnginePlain {
  double fs = 48000;
  Target target;
  bool haveTarget = false;
  SpeakerIir speakerFilters[3];
  bool speakerOn = false;
  double speakerMix = 0;
  int latency = 0;
  // Build and prime new cores on a worker thread; without one the audio thread builds the
  // core at the request and primes it block by block, with the same result.
  bool prepareAside = false;
  // An offline render: every core is built and primed on the calling thread, which may take
  // as long as it needs, and power amps are settled on demand, so that the output depends on
  // the input and targets alone, never on workers or on what process-wide caches hold.
  bool offline = false;
  EngineStats stats;
};

struct Engine : EnginePlain {
  using Iir = SpeakerIir;

  CoreBase* current = nullptr;  // owned
  // Owns the new core and the jobs that prepare it.
  CoreChange change;
  // Cores dropped while the reaper's trash could not take them, offered again every block.
  Held held;

  // For base rate fs and blocks of up to maxBlock samples (0: none announced; a core change
  // then makes room for a longer block when one comes).
  explicit Engine(double fs, int maxBlock = 0);
  // Copies carry both cores as deep copies (clone), so the two engines share nothing.
  Engine(const Engine& o);
  Engine(Engine&& o) noexcept;
  Engine& operator=(Engine o) noexcept;
  ~Engine();
  // Exchanges every member with another engine (cores included).
  void swapWith(Engine& o) noexcept;
  // This engine becomes what a copy of o would be, in its own storage: a core change of its
  // own is dropped and its core takes o's state in place, so between engines of one
  // configuration (fits) nothing is allocated. A change under way in o goes on here as a
  // request of this engine's own, made on o's request and input so far (CoreChange::follow),
  // which a worker builds and primes: where it keeps up the new core takes over at o's sample,
  // otherwise later. False, with nothing changed, when either engine has no core, their cores
  // differ in type, o's new core is fading in, o's change finds no free job here, or either
  // engine renders offline while o changes core (a copy then carries the change whole).
  bool assignFrom(const Engine& o);
  // This engine's running core can take the state of o's in place, allocating nothing: both
  // have cores of one build (kind, channel and, at circuit level, parts and valves).
  bool fits(const Engine& o) const;
  // The target with the running core's own kind, parts, valves, channel and input jack in place
  // of the stored target's: an engine given it has a core that fits this one's.
  Target coreTarget() const;

  void setTarget(const Target& t);
  // Hands the coming block's input to a worker preparing a new core ahead of block(buf, n) on
  // the same, unchanged samples, so that it runs while other channels play first.
  void feed(const float* buf, int n);
  void block(float* buf, int n);
  // Blocks of two different engines (a stereo pair) at once: where both run a nonlinear core
  // of one factor, eco mode and tap with no core change under way, the two cores are stepped
  // together. Each engine's output and state are what its own block gives.
  static void blockPair(Engine& a, float* bufA, Engine& b, float* bufB, int n);
  // A core change is under way: being prepared, or crossfading.
  bool switching() const;
  // Kind of the core being changed to, NONE when none.
  CoreKind pendingKind() const;
  // No worker holds this engine's new core right now, and a request waiting for a job would
  // find one at the next block (tests wait on it to model a machine that keeps up).
  bool workerIdle() const;
  // Ends a core change at once, as the shell's engine reset needs: the core being changed to
  // becomes current, one still being primed as primed on the input so far. Where a worker
  // still holds it, or priming it would take more than a block's budget, the change starts
  // afresh from here instead; a request waiting for a job goes on waiting.
  void finishSwitch();
  // The engine brought to rest, as after a host's reset or a gap in the stream: a core change
  // under way ends at once (finishSwitch), the core comes back to its rest state, the
  // alignment delay and speaker filters are silenced. Takes no lock.
  void reset();
  // Discards the core being changed to, whether still being prepared or crossfading.
  void dropSwitch();
  // A new core for the target: built, targeted and given its alignment delay; caller owns it.
  CoreBase* make(const Target& t) const;
  static CoreKind kindOfCore(const CoreBase* core);

 private:
  ChangeContext context();
  // After a state that left the circuit: both cores' states dropped and the running core
  // brought back from rest in place (a change under way asked for afresh).
  void startAfresh();
  // The start of a block; false when there is no core (buf is then silent).
  bool open(float* buf, int n);
  // The running core over len input samples: in receives them as taken, out its output.
  void runChunk(const float* buf, int len, double* in, double* out);
  // Output sample i of the block through the speaker mix. False when it left the output limit:
  // the engine has then started afresh and buf is silent from i to n.
  bool emit(double y, float* buf, int i, int n);
};

// The kind of core a target needs.
CoreKind kindOfTarget(const Target& t);

}  // namespace vkt
