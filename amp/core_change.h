#pragma once
// An engine's change of core: the new core requested, built and primed on the live input by a
// worker or here, taken back by the audio thread, handed over at a fixed sample and faded in.
#include "amp/core.h"
#include "amp/records.h"
#include "amp/worker_pool.h"

namespace vkt {

struct SwitchJob;

// Figures for benchmarks and tests; the output is the same whatever they say.
struct EngineStats {
  // Samples of new cores the engine primed itself (the output is the same whoever primes).
  long primedHere = 0;
  // Hand-overs that came later than on schedule because the core was not ready in time.
  long lateHandOvers = 0;
  // Samples the engine's core was stepped together with the other engine's of a stereo pair.
  long pairedSteps = 0;
  // Requests that found every job still held by a worker and waited for one.
  long waitedForJob = 0;
  // Lagging jobs the audio thread took back to finish itself, the worker having fallen behind
  // the input for a while or the job's input running out.
  long takenFromLaggard = 0;
};

// Samples of a new core the audio thread may prime in every block from now on, in place of what
// the clock says fits the block's period; -1 (the start) goes back to the clock. For tests,
// which must not depend on a machine's speed.
void fixPrimeBudget(int samples);
// The fixed budget, or -1.
int fixedPrimeBudget();

// What the engine around a change lends it for one call: the target a request asks for, the
// rate and alignment, where cores are built, and where leftovers and figures go.
struct ChangeContext {
  const Target& target;
  double fs;
  int latency;
  // Workers build and prime new cores (never offline).
  bool aside;
  // An offline render: every core is built and primed on the calling thread.
  bool offline;
  Held& held;
  EngineStats& stats;
  // Samples of the new core that fit what is left of this block's period, on top of the
  // block's own work (ignored offline).
  int budget;
};

struct CoreChange {
  enum State : unsigned char {
    IDLE,          // no change under way
    WAITING,       // asked for while every job was still held: asked again at the next block
    BUILDING,      // a worker builds the new core and primes it on the input it is shown
    HANDING_OVER,  // the worker was asked to let go of the core and has not yet
    PRIMED,        // the core is the audio thread's, which primes it on up to the hand-over
    FADING,        // the new core fades in over the old one
  };
  static constexpr int JOBS = 3;

  State state = IDLE;
  // Owned while FADING: the new core.
  CoreBase* pending = nullptr;
  double crossfade = 0;
  // A target that fits the core being prepared arrived meanwhile: given to it at the hand-over.
  bool retargeted = false;
  // Owned from BUILDING to PRIMED: the request under way.
  SwitchJob* job = nullptr;
  // Owned: the jobs the engine's changes reuse, their input sized for its rate and longest
  // block when they are made, so that a request allocates nothing. One a worker still holds
  // after it was given up is reused once the worker has let go; a request finding none free
  // waits for one (WAITING), except offline, where it makes one more.
  SwitchJob* jobs[JOBS] = {};
  // Input samples each of those jobs holds: three hand-over delays and the longest block.
  int capacity = 0;
  // Given-up jobs the trash had no room for, offered again every block.
  SwitchJob* retired = nullptr;
  // The job the coming block's input was already handed to by feed, its length, and the
  // hand-over found for it.
  const SwitchJob* fedJob = nullptr;
  int fedN = 0;
  int fedHandAt = -1;
  // A worker behind with the hand-over due: the samples it was behind at the last block, and
  // for how many blocks in a row that has not shrunk.
  int lastLag = -1;
  int stalled = 0;

  // No jobs: what a moved-from engine is left with.
  CoreChange() = default;
  // With the jobs for a rate and the longest block the engine is given (0: none announced).
  explicit CoreChange(double fs, int maxBlock = 0);
  // Goes on where o stands: with a copy of the new core where o holds it, else built afresh
  // from o's request on o's input so far; aside as in ChangeContext.
  CoreChange(const CoreChange& o, double fs, bool aside, bool offline);
  CoreChange(const CoreChange&) = delete;
  CoreChange& operator=(const CoreChange&) = delete;
  // Waits for nothing: a job a worker still holds goes to the reaper, the cores with it.
  ~CoreChange();
  void swapWith(CoreChange& o) noexcept;

  // A new core is being built or primed (BUILDING, HANDING_OVER or PRIMED).
  bool preparing() const { return job != nullptr; }
  // The sample after the request at which the new core takes over when it is ready by then;
  // -1 when none is being prepared.
  int handOverAt() const;
  // No worker holds the new core right now; while waiting, some job is no longer held.
  bool workerIdle() const;

  // A new core for c.target, built aside or here, that takes over a fixed number of samples
  // after the request when it is ready by then, at the first block it is ready otherwise.
  // Where every job is still held by a worker it lets go of later, the request waits
  // (WAITING) and is made at the first block that finds one free.
  void start(const ChangeContext& c, bool aside);
  // Whether follow(o) can go on where o stands: o's new core is not fading in, and a request
  // under way in o finds a free job here whose input holds o's.
  bool canFollow(const CoreChange& o, Held& held);
  // Goes on where o stands, in this change's own storage (canFollow first, on a change with
  // nothing under way: drop first): a request under way in o is made again here, on a free job
  // given o's request and o's input so far, which a worker builds and primes afresh (aside as
  // in ChangeContext), taking over where o's does when the worker keeps up and at the first
  // block it is ready otherwise; a waiting one waits here too.
  void follow(const CoreChange& o, const ChangeContext& c);
  // Shows the coming block's input to the change ahead of block (see Engine::feed).
  void feed(const float* buf, int n, const ChangeContext& c);
  // The start of a block of n input samples: the sample of the block at which the new core
  // takes over, or -1. Its input is staged here, unless feed already did so.
  int openBlock(const float* buf, int n, const ChangeContext& c);
  // Takes the core back from the worker: the first call asks it to let go after the sample in
  // hand; true, and PRIMED, once the core is the audio thread's. Never waits.
  bool takeBack();
  // At the hand-over sample: the new core, given the target that came meanwhile, fades in.
  void handOver(const Target& t);
  // The faded-in core, now the caller's: the change is over.
  CoreBase* takeFaded();
  // Ends the change at once: the new core, primed on the input so far, for the caller to play
  // from here; or null where a worker still holds it, or priming it would take more than the
  // budget (at least 128 samples where the audio thread held the core already), and the change
  // starts afresh instead; null too for a request still waiting for a job, which goes on
  // waiting.
  CoreBase* finish(const ChangeContext& c);
  // Discards the new core, whether still being prepared or fading in.
  void drop(Held& held);

 private:
  void makeJobs(int size);
  // A job no worker, queue or change holds, or null.
  SwitchJob* freeJob(Held& held);
  // The job's part of a block of n input samples: stored, shown to the worker or primed here;
  // the sample at which the new core takes over in this block, or -1.
  int stage(const float* buf, int n, const ChangeContext& c);
  // Offline, a job a worker holds is built afresh here on the same request and input.
  void keepHere();
  // The job's core, which the job no longer owns.
  CoreBase* coreOfJob();
  // Whether the audio thread takes the worker's core back in the block of n samples from at.
  bool takeNow(const SwitchJob* s, int at, int n, const ChangeContext& c);
  void retire(SwitchJob* s);
};

}  // namespace vkt
