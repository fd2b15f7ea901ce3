// The duplicate search as plain work: options in, the marked set out, no window and no frame loop.
// The window's pipeline and a command line run the same stages through these functions.
#pragma once

#include "duplicates/basic.h"
#include "duplicates/marked.h"
#include "lib/database.h"
#include "lib/task_context.h"

#include <string>
#include <vector>

namespace quill {

// One whole run: every stage's options and the preservation rules as SQL ordering terms.
struct SearchOptions {
    BasicOptions basic;
    std::vector<std::string> rules;
};

// Runs every enabled stage of `options` at once on `database` and unites their results as the
// window does: one record per row id, every group keeps a member. Throws the first stage failure;
// returns nothing when `ctx` was stopped.
SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx);

} // namespace quill
