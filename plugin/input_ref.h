#pragma once
// The automatic input reference: the loudest level of the playing, learned from the input, and
// the gain that scales each input sample to it.
#include <cstddef>
#include <cstdint>

// +24 dBFS, the most the road ever lets out: far above any musical level, so nothing below it
// is touched, while a linear amp at full gain cannot hand a mixer +70 dBFS.
constexpr double CEILING = 15.848931924611133;

// Each sample louder than the peak raises it at once, and the raising sample already takes
// the new gain, so no sample goes out louder than full scale. The input is watched in slices
// of about a millisecond; a raise waits to be confirmed by a later slice and is undone when
// none confirms it.
struct InputRef {
  // A confirming slice lies at least EARLY slices after the one of the raise, about 21 ms
  // later, and at most LATE slices after it, about 100 ms; after LATE the raise is undone.
  static constexpr int EARLY = 22;
  static constexpr int LATE = 100;
  // Raises waiting; those of one slice are one, so LATE + 1 of them are ever waiting.
  static constexpr int WAITING = 128;
  struct Raise {
    int64_t slice = 0;    // the slice it happened in
    double before = 0;    // the confirmed peak when it happened
    double level = 0;     // the peak it raised to
  };
  Raise raises[WAITING];
  int first = 0;  // index in raises of the oldest waiting raise
  int count = 0;  // raises waiting, oldest first, each above the one before
  int64_t slice = 0;    // the running slice
  int filled = 0;       // samples in the running slice
  double loudest = 0;   // the largest sample of the running slice
  double learned = 0;   // the confirmed peak handed back last
};

// Forgets the recent input and the raises waiting on it (after a gap in the stream); the
// learned peak is the caller's.
void inputRefRestart(InputRef& r);

// Scales frames samples of L (and of R in stereo) in place by the gain of the peak and returns
// the confirmed peak by the end of the block; peak is the one confirmed so far, fs the sample
// rate. A peak other than the one handed back last (a reset, a loaded state) ends the raises
// waiting on the old one.
double inputRefBlock(InputRef& r, double peak, float* L, float* R, std::size_t frames,
                     bool stereo, double fs);
