// Deep stage: numbered and ".M" variants of one file name.
#pragma once

#include "duplicates/node.h"

namespace quill {

// What the Deep stage needs to run, free of the interface's state.
struct DeepOptions {
    bool enabled = false;
    bool ignore_extension = false; // Door.wav and Door.aif share a root
};

struct Deep {
    Node node;
    bool enabled = false;
    bool ignore_extension = false; // Door.wav and Door.aif share a root
};

} // namespace quill
