#pragma once
// The automatic input reference: the loudest level of the playing, learned from the input, and
// the gain that scales each input sample to it.
#include <cstddef>

// +24 dBFS, the most the road ever lets out: far above any musical level, so nothing below it
// is touched, while a linear amp at full gain cannot hand a mixer +70 dBFS. No instrument
// signal is louder, so an input sample above it teaches the reference nothing.
constexpr double CEILING = 15.848931924611133;

// What the reference remembers of the recent input besides the learned peak itself: the peak
// of each channel over windows of about a millisecond, for the last WINDOWS windows.
struct InputRef {
  static constexpr int WINDOWS = 32;
  double done[2][WINDOWS] = {};
  double running[2] = {0, 0};
  int filled = 0;  // samples in the running window
  int newest = 0;  // index in done of the window completed last
};

// Forgets the recent input (after a gap in the stream); the learned peak is the caller's.
void inputRefRestart(InputRef& r);

// Scales frames samples of L (and of R in stereo) in place by the gain of the learned peak
// and returns the peak learned by the end of the block; peak is the one learned so far, fs
// the sample rate.
double inputRefBlock(InputRef& r, double peak, float* L, float* R, std::size_t frames,
                     bool stereo, double fs);
