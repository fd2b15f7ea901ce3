// Compare stage: file names that also occur in a second library database.
#pragma once

#include "duplicates/node.h"
#include "lib/database.h"

#include <optional>

namespace quill {

// What the Compare stage needs to run: the second library, when one was picked.
struct CompareOptions {
    bool enabled = false;
    std::optional<Database> other;
};

struct Compare {
    AsyncTunnel<std::optional<Database>> compare_db{1}; // the second database, never persisted
    Node node;
    bool enabled = false;
};

} // namespace quill
