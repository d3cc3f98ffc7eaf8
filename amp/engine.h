#pragma once
// One audio channel through the amp model: the running core, a new core primed on recent input
// and faded in when the configuration kind changes, latency alignment and the speaker filters.
#include <string>
#include <vector>

#include "amp/core.h"
#include "amp/records.h"

namespace vkt {

struct Engine {
  // One filter section in transposed direct form II; order 0 passes the signal unchanged.
  struct Iir {
    int order = 0;
    double b[5] = {};
    double a[5] = {};
    double state[5] = {};

    double run(double x);
  };

  // A new core run away from the audio thread: its target, the live input it is primed on up
  // to the hand-over and runs on through the crossfade, its output there, and the worker.
  struct Switch;

  double fs = 48000;
  CoreBase* current = nullptr;  // owned
  // Owned; the new core while the engine runs the crossfade itself (a worker may run it instead).
  CoreBase* pending = nullptr;
  double crossfade = 0;
  std::vector<float> inputRing;
  int ringWrite = 0;
  int ringFilled = 0;
  // Live samples still to come for the new core: up to the hand-over and through the crossfade.
  int backlog = 0;
  // A new core is being built and primed by `job`; it takes over a fixed number of samples
  // after the request, however the work was scheduled.
  bool catchingUp = false;
  Target target;
  bool haveTarget = false;
  Iir speakerFilters[3];
  bool speakerOn = false;
  double speakerMix = 0;
  int latency = 0;
  // Build and run new cores on a worker thread; without one the audio thread does the same
  // work at the hand-over and in the crossfade, with the same result.
  bool prepareAside = true;
  Switch* job = nullptr;  // owned: while catchingUp, and through a crossfade a worker runs
  // A target that fits the core being prepared arrived meanwhile: given to it at the hand-over.
  bool retargeted = false;
  // Given-up jobs whose workers may still be finishing; freed once they are done.
  Switch* retired[4] = {};
  // Samples of new cores this engine ran itself because a worker lagged: priming caught up when
  // the core was taken back, and the rest of a crossfade after the worker stalled (a figure for
  // benchmarks; the output is the same either way).
  long primedHere = 0;
  // Samples this engine's core was stepped together with the other engine's of a stereo pair.
  long pairedSteps = 0;
  // The job the coming block's input was already handed to by feed, and where it began.
  const Switch* fedJob = nullptr;
  int fedAt = 0;
  int fedN = 0;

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
  // Kind key of the core being changed to, empty when none.
  std::string pendingKind() const;
  // Ends a core change at once: the core being changed to becomes current (one still being
  // primed as primed on the input so far), as the shell's engine reset needs.
  void finishSwitch();
  // Discards the core being changed to, whether still being prepared or crossfading.
  void dropSwitch();
  // A new core for the target: built, targeted and given its alignment delay; caller owns it.
  CoreBase* make(const Target& t) const;
  static std::string kindOfCore(const CoreBase* core);

 private:
  // The members a copy takes over as they are: all but fs, the cores, the job and its feed.
  void copyPlain(const Engine& o);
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
  // Gives the next n input samples to the job; returns how many it had before.
  int publish(const float* buf, int n);
  void takeOver();
  // A crossfade a worker runs is taken over by the engine here, at the current sample.
  void ownFade();
  void retire(Switch* s);
  void reap();
};

// The kind key a target needs: "lin", or "nl" with the factor and "e" for eco at 2x, then
// "|low" or "|high" for the input jack.
std::string kindOfTarget(const Target& t);

// Section k of the speaker response designed for rate fs through the bilinear transform.
Engine::Iir speakerSection(int k, double fs);

}  // namespace vkt
