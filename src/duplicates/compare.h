// Compare stage: file names that also occur in a second library database.
#pragma once

#include "duplicates/node.h"
#include "lib/database.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace quill {

// What the Compare stage needs to run: the second library, when one was picked.
struct CompareOptions {
    bool enabled = false;
    std::optional<Database> other;
};

// The Compare stage: every record of `database` whose file name (exact text, case counts) is also
// the name of a record of `options.other`, each with the file paths of those records, which a
// removal keeps, and the reason "Also in <the other library's path>". Reads each library once,
// writing the lines the comparison always wrote ("task spawn compare", the count found); a failed
// read writes "error on compare db: <reason>" and throws DbError (SQLITE_INTERRUPT once `ctx` is
// stopped). Without a second library: nothing.
StageResult run_compare(const Database& database, const CompareOptions& options, const TaskContext& ctx);

struct Compare {
    AsyncTunnel<std::optional<Database>> compare_db{1}; // the second database, never persisted
    AsyncTunnel<std::string> pick_error{1};             // value: why the last pick failed, until one succeeds
    Node node;
    bool enabled = false;

    // Starts the pick task: the file dialog, then opening the chosen library, delivered through
    // compare_db. Returns at once.
    void pick();
    // Takes a library the pick task delivered: it replaces the selection. A cancelled dialog or a
    // file that failed to open changes nothing (the failure's reason goes to pick_error). Called
    // once per frame.
    void take_picked();
};

} // namespace quill
