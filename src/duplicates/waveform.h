// Waveforms stage: files whose decoded audio is identical.
#pragma once

#include "duplicates/node.h"

namespace quill {

struct Waveforms {
    Node node;
    bool enabled = false;
    bool ignore_filetype = false; // decode every file through FFmpeg
};

} // namespace quill
