#pragma once
// Offline rendering through the amp model: a mono buffer through one engine for a target, the
// stock target the shell starts from, and a plucked-string test signal.
#include <cmath>
#include <cstdint>
#include <vector>

#include "amp/core.h"
#include "amp/engine.h"
#include "amp/records.h"

namespace testsupport {

// The target of the shell's default parameters: stock parts, 5751 valves, all boosts, soft and
// bass mod on, Preamp 1, HIGH input, distortion at 2x, power amp on, speaker off, 8 % mismatch.
inline vkt::Target defaultTarget() {
  vkt::Target t;
  t.parts = vkt::stockParts();
  const double mid = (std::pow(32.111111111111114, 0.55) - 1) / 31.111111111111114;
  const double eight = (std::pow(32.111111111111114, 0.8) - 1) / 31.111111111111114;
  vkt::Setting& s = t.setting;
  s.pre1Volume = s.pre2Volume = s.pre1Level = mid;
  s.treble = s.bass = s.master = eight;
  s.middle = 0.15;
  s.presence = 0.15;
  s.midBoost = s.topBoost = s.bassBoost = 1;
  s.channel1 = 1;
  s.inputLow = 0;
  s.soft = 1;
  s.bassMod = 1;
  s.late = 0;
  for (int& c : s.tubeChoice) c = 3;
  t.tapAmp = true;
  t.taper = 0;
  t.inputVolts = 0.1;
  t.distortion = true;
  t.oversampling = 2;
  t.speaker = false;
  t.mismatch = 0.08;
  t.eco = false;
  t.reverbLevel = 0;
  t.tankLinear = false;
  t.tankStrength = 5;
  return t;
}

// Runs buf through the engine in place, in host blocks of at most blockSize samples.
inline void renderInto(vkt::Engine& e, float* buf, int n, int blockSize = 64) {
  for (int at = 0; at < n; at += blockSize) e.block(buf + at, n - at < blockSize ? n - at : blockSize);
}

// A fresh engine at rate fs aligned to the cores' latency, given the target, run over in.
inline std::vector<float> render(const vkt::Target& t, const std::vector<float>& in,
                                 double fs = 48000, int blockSize = 64) {
  vkt::Engine e(fs);
  e.latency = vkt::LATENCY;
  e.setTarget(t);
  std::vector<float> out = in;
  renderInto(e, out.data(), int(out.size()), blockSize);
  return out;
}

// Plucked notes of a guitar-like string (decaying harmonics with a little inharmonic noise),
// one new note every half second, peaking near peak; deterministic for a given seed.
inline std::vector<float> guitarLike(int n, double fs, double peak = 0.5, std::uint32_t seed = 1) {
  static const double NOTES[6] = {82.41, 110.0, 146.83, 196.0, 246.94, 329.63};
  std::vector<float> out(size_t(n), 0.0f);
  const int noteLen = int(0.5 * fs);
  const double pi = 3.141592653589793;
  std::uint32_t r = seed;
  for (int start = 0, note = 0; start < n; start += noteLen, ++note) {
    const double f0 = NOTES[note % 6];
    for (int i = start; i < n && i < start + noteLen; ++i) {
      const double t = (i - start) / fs;
      double v = 0;
      for (int h = 1; h <= 12; ++h) {
        if (h * f0 > 0.45 * fs) break;
        v += std::exp(-t * (2.0 + 0.8 * h)) * std::sin(2 * pi * h * f0 * t) / h;
      }
      r = r * 1664525u + 1013904223u;
      const double noise = ((r >> 8) / 16777216.0 - 0.5) * 0.01 * std::exp(-t * 30);
      out[size_t(i)] += float(peak * 0.5 * (v + noise));
    }
  }
  return out;
}

}  // namespace testsupport
