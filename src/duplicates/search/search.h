// The duplicate search as plain work: options in, the marked set out, no window and no frame loop.
// The window's pipeline and a command line run the same stages through these functions.
#pragma once

#include "duplicates/search/marked.h"
#include "duplicates/stages/stages.h"
#include "lib/database.h"
#include "lib/task_context.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace quill {

// The stage's work, its result stamped with the stage.
StageResult run_stage(const Stage& stage, const Database& database, const SearchOptions& options,
                      const TaskContext& ctx);

// The context a stage of search() runs with, so each stage can report its own progress.
using StageContext = std::function<TaskContext(const Stage& stage)>;

// Runs every enabled stage of `options` at once on `database` and unites their results as the
// window does: one record per row id, every group keeps a member. Each stage runs with
// `stage_context(stage)`, or `ctx` when that is empty; `ctx.stop` is what stops the run. Throws
// the first stage failure; returns nothing when `ctx` was stopped. `table_rows`, when given, gets
// the rows of wavlibmetadata that the first stage to read them all counted (see StageResult), or
// nothing when none did.
SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx,
                    const StageContext& stage_context = {}, std::optional<uint64_t>* table_rows = nullptr);

} // namespace quill
