#pragma once
// The automatic input reference: the loudest level of the playing, learned from the input, and
// the gain that scales each input sample to it.
#include <cstddef>

// Scales frames samples of L (and of R in stereo) in place so that the loudest level heard so
// far is full scale, and returns that level by the end of the block; peak is the one learned
// before it. Every sample louder than the peak raises it for good (up to 1000, +60 dBFS), and
// the raising sample already takes the new gain, so no sample goes in louder than full scale.
// A non-finite sample teaches nothing.
double inputRefBlock(double peak, float* L, float* R, std::size_t frames, bool stereo);
