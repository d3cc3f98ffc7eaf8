#pragma once
// One stereo block processed in place through a CLAP plug-in, for the editor tests and the
// editor benchmark that run audio while the editor is open.
#include <cstdint>
#include <vector>

#include "plugin/clap_ext.h"

namespace xtest {

struct StereoBlock {
  std::vector<float> l, r;
  float* io[2];
  clap_audio_buffer buffer{};
  clap_process process{};

  StereoBlock(std::uint32_t frames, float fill) : l(frames, fill), r(frames, fill) {
    io[0] = l.data();
    io[1] = r.data();
    buffer.data32 = io;
    buffer.channel_count = 2;
    process.frames_count = frames;
    process.audio_inputs = &buffer;
    process.audio_outputs = &buffer;
    process.audio_inputs_count = process.audio_outputs_count = 1;
  }
  StereoBlock(const StereoBlock&) = delete;
  StereoBlock& operator=(const StereoBlock&) = delete;

  clap_process_status run(const clap_plugin* cp) { return cp->process(cp, &process); }
};

}  // namespace xtest
