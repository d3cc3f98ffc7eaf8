#pragma once
// The amp core interface the per-channel engine drives (one base-rate sample in, one out), and
// the channel choice and reverb targeting both core kinds share.
#include <vector>

#include "amp/records.h"

namespace vrev {
struct Rev;
}

namespace vkt {

// Base-rate samples by which every core's output lags its input once aligned by the engine: the
// latency the plug-in reports to its host, in every configuration.
constexpr int LATENCY = 31;

struct CoreBase {
  std::vector<double> delayLine;  // sized and advanced by the engine only
  int delayIndex = 0;
  double peakMonitors[5] = {};
  double fs = 48000;

  explicit CoreBase(double rate) : fs(rate) {}
  virtual ~CoreBase() = default;
  virtual void setTarget(const Target& t) = 0;
  virtual void tick() = 0;
  virtual double step(double x) = 0;
  virtual bool isNl() const = 0;
  virtual int osOf() const = 0;
  virtual bool lowOf() const = 0;
  virtual int chOf() const = 0;
  virtual bool ecoOf() const { return false; }
  // A complete deep copy that shares nothing with this core; the caller owns it.
  virtual CoreBase* clone() const = 0;
  // This core becomes such a copy of o in its own storage: false, with nothing changed, when o
  // is of another type. Containers keep their storage, so a copy of a core built for the same
  // configuration allocates nothing.
  virtual bool assignFrom(const CoreBase&) { return false; }
  // Back to the rest state the core was built (or last seated) for, at its present setting:
  // from what the core keeps itself, so it takes no lock, and in its own storage.
  virtual void reset() = 0;
  // After a state that left the circuit: reset, with every other state (reverb, control-rate
  // phases) as a core just built has it, in place. False where the core cannot vouch for that
  // and a new one must be built instead.
  virtual bool restart() { return false; }
  // t made a knob move for this core: its own parts, valves, channel and input jack in place
  // of t's, so that handing it over changes no more than the knobs.
  virtual void keepOwn(Target& t) const = 0;

 protected:
  CoreBase(const CoreBase&) = default;
  CoreBase& operator=(const CoreBase&) = default;
};

// 1 for Preamp 1 (channel1 above 0.5), otherwise 2, also for a NaN.
int channelOf(const Setting& s);

// t with the parts, valves, channel and input jack a core runs (cur its present setting,
// target the last it was given) in place of its own.
void keepOwnOf(const Parts& parts, const Setting& cur, const Setting& target, Target& t);

// Brings a core's effects-loop reverb to the target: first initialisation at rate, later only
// level, strength and the linear tank flag.
void targetReverb(vrev::Rev& rev, bool& ready, double rate, const Target& t);

}  // namespace vkt
