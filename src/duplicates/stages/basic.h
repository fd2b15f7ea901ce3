// Basic stage: records that agree on the chosen metadata columns.
#pragma once

#include "duplicates/stages/stage.h"
#include "lib/list_edit.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quill {

// The text of the ranked duplicate query: rows numbered within each group of equal `criteria`
// values in rule order, those after the first returned with the group's survivor id. The stage
// ranks in memory instead; this stays as the tests' reference for that order, and the stage
// prepares it only to have SQLite name a collation it does not know.
std::string ranked_query(const std::vector<std::string>& criteria,
                         const std::vector<std::string>& order_terms, bool match_null);

// What the Basic stage needs to run: a copy of its settings, free of the interface's state.
struct BasicOptions {
    bool enabled = true;
    std::vector<std::string> criteria = {"Channels", "Duration", "Filename"}; // columns duplicates agree on
    bool match_null = false; // records with NULL or empty criteria values group together

    bool runs() const { return enabled; }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

struct Basic {
    static constexpr StageId id = StageId::Basic;
    BasicOptions options;
    ListEdit edit; // the criteria list's entry and selection
    Node node;

    void kestrel_default(); // the defaults with only "Filename" as criteria
    nlohmann::ordered_json encode() const;
};

// The Basic stage: the ranked query on `pool` with the terms of `rules` as its ordering, reporting
// progress every 100 rows. Each mark's reason is the first rule on which it and its group's
// survivor differ. Throws DbError (with SQLITE_INTERRUPT once `ctx` is stopped).
StageResult run_basic(ConnectionPool& pool, const BasicOptions& options,
                      const std::vector<PreservationLogic>& rules, const TaskContext& ctx);

} // namespace quill
