#pragma once
// What the plug-in shell's audio road asks of the amp model's per-channel engine, in one
// place: building, copying, targeting, running, resetting and reading its meters.
#include <cstdint>

#include "amp/records.h"

namespace vkt {
struct Engine;
}

namespace qmin {

// A new engine for base rate fs and blocks of up to maxBlock samples, whose cores without their
// own delay are aligned to latency.
vkt::Engine* engineNew(double fs, int latency, int maxBlock);
void engineDelete(vkt::Engine* e);
// The audio thread's delete: the engine is freed on another thread.
void engineDiscard(vkt::Engine* e);
// A deep copy: both cores duplicated, every state carried over.
vkt::Engine* engineCopy(const vkt::Engine& e);
// to becomes such a copy of from in its own storage, allocating nothing between engines of one
// configuration (engineFits), a core change under way in from going on in to as one of its own;
// false, with to unchanged, where only engineCopy can make it (see Engine::assignFrom).
bool engineAssign(vkt::Engine& to, const vkt::Engine& from);
// to's core can take the state of from's running core in place, allocating nothing.
bool engineFits(const vkt::Engine& to, const vkt::Engine& from);
// The target an engine is built for so that its core fits e's running core.
vkt::Target engineCoreTarget(const vkt::Engine& e);
// Whether workers run to build engines and cores off the audio thread.
bool workersRun();
void engineSetTarget(vkt::Engine& e, const vkt::Target& t);
// n samples processed in place.
void engineBlock(vkt::Engine& e, float* buf, int n);
// The blocks of the left and right engines of two different channels, stepped together where
// their cores allow; each channel's output is what its own engineBlock gives.
void engineBlockPair(vkt::Engine& l, float* bufL, vkt::Engine& r, float* bufR, int n);
// The next block's n samples shown early to the engine's background work, before other
// channels run; engineBlock on the same samples follows.
void engineFeed(vkt::Engine& e, const float* buf, int n);
// When the engine's priming in its coming block has to be over (steady clock, ns), and what a
// block of n samples of its running cores is expected to take (ns, 0 before it was measured).
void engineSetPrimeDeadline(vkt::Engine& e, int64_t ns);
int64_t enginePlayCostNs(const vkt::Engine& e, int n);
// Offline (a bounce): core changes and power amps are prepared on the calling thread, which
// may take as long as it needs, so that the output never depends on other threads' timing.
void engineSetOffline(vkt::Engine& e, bool offline);
bool engineHasCore(const vkt::Engine& e);
bool engineHasPending(const vkt::Engine& e);
// Back to the settled operating point of the current target: a running crossfade ends at once,
// states, delay lines and speaker filters start from rest.
void engineReset(vkt::Engine& e);
// The five stage-drive figures since the last call (V101A, V101B, V102A, V102B, V103B), read
// and cleared; 0 without a core.
void engineMeters(vkt::Engine& e, double m[5]);

}  // namespace qmin
