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

  double fs = 48000;
  CoreBase* current = nullptr;  // owned
  CoreBase* pending = nullptr;  // owned
  double crossfade = 0;
  std::vector<float> inputRing;
  int ringWrite = 0;
  int ringFilled = 0;
  int ringRead = 0;
  int backlog = 0;
  bool catchingUp = false;
  Target target;
  bool haveTarget = false;
  Iir speakerFilters[3];
  bool speakerOn = false;
  double speakerMix = 0;
  int latency = 0;

  explicit Engine(double fs);
  // Copies carry both cores as deep copies (clone), so the two engines share nothing.
  Engine(const Engine& o);
  Engine(Engine&& o) noexcept;
  Engine& operator=(Engine o) noexcept;
  ~Engine();
  // Exchanges every member with another engine (cores included).
  void swapWith(Engine& o) noexcept;

  void setTarget(const Target& t);
  void block(float* buf, int n);
  // A new core for the target: built, targeted and given its alignment delay; caller owns it.
  CoreBase* make(const Target& t) const;
  static std::string kindOfCore(const CoreBase* core);
};

// The kind key a target needs: "lin", or "nl" with the factor and "e" for eco at 2x, then
// "|low" or "|high" for the input jack.
std::string kindOfTarget(const Target& t);

// Section k of the speaker response designed for rate fs through the bilinear transform.
Engine::Iir speakerSection(int k, double fs);

}  // namespace vkt
