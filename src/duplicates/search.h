// The duplicate search as plain work: options in, the marked set out, no window and no frame loop.
// The window's pipeline and a command line run the same stages through these functions.
#pragma once

#include "duplicates/marked.h"
#include "lib/database.h"
#include "lib/task_context.h"

#include <string>
#include <vector>

namespace quill {

// What the Basic stage needs to run: a copy of its settings, free of the interface's state.
struct BasicOptions {
    bool enabled = true;
    std::vector<std::string> criteria; // columns duplicates must agree on
    bool match_null = false;           // records with NULL or empty criteria values group together
};

// One whole run: every stage's options and the preservation rules as SQL ordering terms.
struct SearchOptions {
    BasicOptions basic;
    std::vector<std::string> rules;
};

// The Basic stage: the ranked query on `pool`. Throws DbError (SQLITE_INTERRUPT once stopped).
StageResult run_basic(ConnectionPool& pool, const BasicOptions& options, const std::vector<std::string>& rules,
                      const TaskContext& ctx);

// Runs every enabled stage of `options` at once on `database` and unites their results as the
// window does: one record per row id, every group keeps a member. Throws the first stage failure;
// returns nothing when `ctx` was stopped.
SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx);

} // namespace quill
