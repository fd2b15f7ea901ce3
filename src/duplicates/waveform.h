// Waveforms stage: files whose decoded audio is identical.
#pragma once

#include "duplicates/node.h"

namespace quill {

// What the Waveforms stage needs to run, free of the interface's state.
struct WavesOptions {
    bool enabled = false;
    bool ignore_filetype = false; // decode every file through FFmpeg
};

struct Waveforms {
    Node node;
    bool enabled = false;
    bool ignore_filetype = false; // decode every file through FFmpeg
};

} // namespace quill
