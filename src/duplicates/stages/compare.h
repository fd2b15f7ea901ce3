// Compare stage: file names that also occur in a second library database.
#pragma once

#include "duplicates/stages/stage.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace quill {

// What the Compare stage needs to run: the second library, when one was picked.
struct CompareOptions {
    bool enabled = false;
    std::optional<Database> other; // never stored: a pick lasts as long as the window

    // Without a second library the stage has nothing to compare with and switches itself off.
    bool runs() const { return enabled && other.has_value(); }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

// The Compare stage: every record of `database` whose file name (exact text, case counts) is also
// the name of a record of `options.other`, each with the file paths of those records, which a
// removal keeps, and the reason "Also in <the other library's path>". Reads each library once,
// writing the lines the comparison always wrote ("task spawn compare", the count found); a failed
// read writes "error on compare db: <reason>" and throws DbError (SQLITE_INTERRUPT once `ctx` is
// stopped). Without a second library: nothing.
StageResult run_compare(const Database& database, const CompareOptions& options, const TaskContext& ctx);

struct Compare {
    static constexpr StageId id = StageId::Compare;
    CompareOptions options;
    Node node;
    AsyncTunnel<std::optional<Database>> picked{1}; // what the pick task opened
    AsyncTunnel<std::string> pick_error{1};         // value: why the last pick failed, until one succeeds

    // Starts the pick task: the file dialog, then opening the chosen library, delivered through
    // `picked`. Returns at once.
    void pick();
    // Takes a library the pick task delivered: it replaces `options.other`. A cancelled dialog or
    // a file that failed to open changes nothing (the failure's reason goes to pick_error). Called
    // once per frame.
    void take_picked();
    nlohmann::ordered_json encode() const;
};

} // namespace quill
