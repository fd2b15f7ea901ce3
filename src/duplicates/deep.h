// Deep stage: numbered and ".M" variants of one file name.
#pragma once

#include "duplicates/node.h"

namespace quill {

struct Deep {
    Node node;
    bool enabled = false;
    bool ignore_extension = false; // Door.wav and Door.aif share a root
};

} // namespace quill
