// Deep stage: numbered and ".M" variants of one file name.
#pragma once

#include "duplicates/stages/stage.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// What the Deep stage needs to run, free of the interface's state.
struct DeepOptions {
    bool enabled = false;
    bool ignore_extension = false; // Door.wav and Door.aif share a root

    bool runs() const { return enabled; }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

struct Deep {
    static constexpr StageId id = StageId::Deep;
    DeepOptions options;
    Node node;

    void kestrel_default() { options = {true, true}; } // on, extensions ignored
    nlohmann::ordered_json encode() const;
};

// The name's stem and extension by the usual path rules: the name is what follows the last "/",
// a leading "." starts no extension, "" and ".." have no stem.
std::string_view file_stem(std::string_view filename);
std::string_view file_extension(std::string_view filename);

// The grouping key of a file name: its stem without trailing ".<digits>" and ".M" suffixes, then
// "." and the extension unless `ignore_extension`. A stem that cannot be split (empty, or with
// a line break) is its own root and writes "<filename> Did not match Regex". The stage builds roots
// in place; tests read them through this.
std::string get_root_filename(std::string_view filename, bool ignore_extension);

// The Deep stage on `database`: every row grouped by the root of its name, then the members of
// groups of two or more read with the `columns` ranking needs (a row deleted between the two
// reads leaves its group). A row no record can read fails the stage. Where a member's name is the root, every
// such member survives and the others go as "Variant of '<root>'"; otherwise the best by `rules` does and
// each other goes for the first rule on which it lost. Throws DbError (SQLITE_INTERRUPT once `ctx` is
// stopped; nothing is delivered then).
StageResult run_deep(const Database& database, const DeepOptions& options,
                     const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                     const TaskContext& ctx);

} // namespace quill
