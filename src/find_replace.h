// Find and replace across one metadata column or all path columns.
#pragma once

#include "lib/task.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quill {

struct FindPanel {
    std::string seen_db;                  // database the panel last drew against
    std::string column;                   // "Other" mode column; "Library" once drawn empty
    std::string find;
    std::string find_buf;                 // `find` as of the last frame
    std::string replace;
    std::string replace_buf;              // `replace` as of the last frame
    AsyncTunnel<uint64_t> count_tunnel{1};
    std::optional<TaskHandle> find_task;  // running count
    uint64_t found = 0;
    bool search_replace_path = false;     // true: the path columns; false: `column`
    bool path_buf = false;
    bool dirty = false;                   // mark replaced records dirty ("Other" mode)
    bool case_sensitive = false;          // GLOB instead of LIKE
    bool show_found = false;
};

} // namespace quill
