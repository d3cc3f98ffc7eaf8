// Engine output while knobs move, as a hash: every knob turned in turn on each kind of core, at
// 48 and 96 kHz, with the recompiles of the glide in the output. Builds against any revision of
// the library, so two builds can be compared bit for bit; usage: knob_bits [--baseline].
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "baseline_arg.h"
#include "bits_hash.h"
#include "amp/engine.h"
#include "tests/support/render.h"
#if __has_include("amp/power_amp/settle_slot.h")
#include "amp/power_amp/settle_slot.h"
// Settled power-amp states a worker looks up reach the core at the first sample after they
// are back: waiting for them between blocks makes the hash what a machine that keeps up plays.
static void keepUp() {
  while (vkt::SettleSlot::inFlight() > 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
}
#else
static void keepUp() {}
#endif

int main(int argc, char** argv) {
  takeBaselineArg(argc, argv);
  struct Kind {
    const char* name;
    void (*apply)(vkt::Target&);
  };
  const Kind KINDS[] = {
      {"1x", [](vkt::Target& t) { t.oversampling = 1; }},
      {"2x", [](vkt::Target& t) { t.oversampling = 2; }},
      {"4x", [](vkt::Target& t) { t.oversampling = 4; }},
      {"eco", [](vkt::Target& t) { t.eco = true; }},
      {"amp_off", [](vkt::Target& t) { t.tapAmp = false; }},
      {"linear", [](vkt::Target& t) { t.distortion = false; }},
  };
  void (*const KNOBS[])(vkt::Target&) = {
      [](vkt::Target& t) { t.setting.pre1Volume = 0.3; },
      [](vkt::Target& t) { t.setting.pre2Volume = 0.4; },
      [](vkt::Target& t) { t.setting.treble = 0.2; },
      [](vkt::Target& t) { t.setting.middle = 0.3; },
      [](vkt::Target& t) { t.setting.bass = 0.4; },
      [](vkt::Target& t) { t.setting.master = 0.9; },
      [](vkt::Target& t) { t.setting.pre1Level = 0.8; },
      [](vkt::Target& t) { t.setting.presence = 0.8; },
      [](vkt::Target& t) { t.mismatch = 0.3; },
      [](vkt::Target& t) { t.reverbLevel = 0.7; },
  };
  for (double rate : {48000.0, 96000.0}) {
    for (const Kind& k : KINDS) {
      vkt::Target t = testsupport::defaultTarget();
      t.reverbLevel = 0.2;
      k.apply(t);
      vkt::Engine e(rate);
      e.setTarget(t);
      BitsHash h;
      std::vector<float> buf(64);
      long at = 0;
      auto play = [&](int blocks) {
        for (; blocks > 0; --blocks) {
          for (float& v : buf) {
            const double s = double(at++) / rate;
            v = float(0.3 * std::exp(-5 * std::fmod(s, 0.4)) * std::sin(2 * 3.141592653589793 * 196 * s));
          }
          e.block(buf.data(), 64);
          keepUp();
          for (float v : buf) h.add(v);
        }
      };
      play(40);
      // Each knob moved a little before the one before it has come to rest.
      for (auto knob : KNOBS) {
        knob(t);
        e.setTarget(t);
        keepUp();
        play(int(0.01 * rate / 64));
      }
      play(int(0.5 * rate / 64));
      std::printf("%6.0f Hz  %-8s hash %016llx\n", rate, k.name,
                  static_cast<unsigned long long>(h.h));
    }
  }
  return 0;
}
