#pragma once
// One audio channel through the amp model: the running core, a new core primed on recent input
// and faded in when the configuration kind changes, latency alignment and the speaker filters.
#include <vector>

#include "amp/core.h"
#include "amp/records.h"
#include "amp/speaker.h"
#include "amp/worker_pool.h"

namespace vkt {

struct SwitchJob;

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

struct Engine {
  using Iir = SpeakerIir;

  double fs = 48000;
  CoreBase* current = nullptr;  // owned
  // Owned; the new core while it fades in.
  CoreBase* pending = nullptr;
  double crossfade = 0;
  std::vector<float> inputRing;
  int ringWrite = 0;
  int ringFilled = 0;
  // Live samples still to come for the new core on schedule: up to the hand-over and through
  // the crossfade.
  int backlog = 0;
  // A new core is being built and primed by `job`; it takes over a fixed number of samples
  // after the request when it is ready by then, at the first block it is ready otherwise.
  bool catchingUp = false;
  Target target;
  bool haveTarget = false;
  Iir speakerFilters[3];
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
  SwitchJob* job = nullptr;  // owned while catchingUp
  // Owned: the jobs this engine's core changes reuse, their input sized for its rate when it
  // is made, so that a request allocates nothing. One a worker still holds after it was given
  // up is reused once the worker has let go; a request finding none free makes one more.
  static constexpr int JOBS = 3;
  SwitchJob* jobs[JOBS] = {};
  // Cores dropped while the reaper's trash could not take them, offered again every block.
  Held held;
  // A target that fits the core being prepared arrived meanwhile: given to it at the hand-over.
  bool retargeted = false;
  // Given-up jobs the trash had no room for, offered again every block.
  SwitchJob* retired = nullptr;
  // Samples of new cores this engine primed itself (a figure for benchmarks; the output is the
  // same whoever primes).
  long primedHere = 0;
  // Hand-overs that came later than on schedule because the core was not ready in time.
  long lateHandOvers = 0;
  // Samples this engine's core was stepped together with the other engine's of a stereo pair.
  long pairedSteps = 0;
  // The job the coming block's input was already handed to by feed, its length, and the
  // hand-over found for it.
  const SwitchJob* fedJob = nullptr;
  int fedN = 0;
  int fedHandAt = -1;

  explicit Engine(double fs);
  // Copies carry both cores as deep copies (clone), so the two engines share nothing.
  Engine(const Engine& o);
  Engine(Engine&& o) noexcept;
  Engine& operator=(Engine o) noexcept;
  ~Engine();
  // Exchanges every member with another engine (cores included).
  void swapWith(Engine& o) noexcept;
  // This engine becomes what a copy of o would be, in its own storage: a core change of its
  // own is dropped and its core takes o's state in place, so between engines of one
  // configuration nothing is allocated. False, with nothing changed, when o is changing core,
  // either engine has no core, or their cores differ in type.
  bool assignFrom(const Engine& o);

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
  // No worker holds this engine's new core right now (tests wait on it to model a machine
  // that keeps up).
  bool workerIdle() const;
  // Ends a core change at once, as the shell's engine reset needs: the core being changed to
  // becomes current, one still being primed as primed on the input so far. Where a worker
  // still holds it, or priming it would take more than a block's budget, the change starts
  // afresh from here instead.
  void finishSwitch();
  // The engine brought to rest, as after a host's reset or a gap in the stream: a core change
  // under way ends at once (finishSwitch), the core comes back to its rest state, the
  // alignment, speaker and input ring are silenced. Takes no lock.
  void reset();
  // Discards the core being changed to, whether still being prepared or crossfading.
  void dropSwitch();
  // A new core for the target: built, targeted and given its alignment delay; caller owns it.
  CoreBase* make(const Target& t) const;
  static CoreKind kindOfCore(const CoreBase* core);

 private:
  // The members a copy takes over as they are: all but fs, the cores, the job and its feed.
  void copyPlain(const Engine& o);
  void makeJobs();
  void startSwitch(const Target& t);
  // The start of a block; false when there is no core (buf is then silent).
  bool open(float* buf, int n);
  // One input sample, made finite and written to the ring.
  double take(float in);
  // The running core over len input samples: in receives them as taken, out its output.
  void runChunk(const float* buf, int len, double* in, double* out);
  // Output sample i of the block through the speaker mix. False when it left the output limit:
  // the engine has then started afresh and buf is silent from i to n.
  bool emit(double y, float* buf, int i, int n);
  // The job's part of a block of n input samples: stored, shown to the worker or primed here;
  // the sample at which the new core takes over in this block, or -1.
  int stage(const float* buf, int n);
  void takeOver();
  // Offline, a job a worker holds is built afresh here on the same request and input.
  void keepHere();
  void retire(SwitchJob* s);
};

// The kind of core a target needs.
CoreKind kindOfTarget(const Target& t);

}  // namespace vkt
