// The duplicate search as plain work: options in, the marked set out, no window and no frame loop.
// The window's pipeline and a command line run the same stages through these functions.
#pragma once

#include "duplicates/basic.h"
#include "duplicates/compare.h"
#include "duplicates/deep.h"
#include "duplicates/marked.h"
#include "duplicates/order.h"
#include "duplicates/tags.h"
#include "duplicates/waveform.h"
#include "lib/database.h"
#include "lib/task_context.h"

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quill {

// One whole run: every stage's options and the preservation rules.
struct SearchOptions {
    BasicOptions basic;
    DeepOptions deep;
    TagsOptions tags;
    WavesOptions waves;
    CompareOptions compare;
    std::vector<PreservationLogic> order = default_order(); // best record first

    // Columns the stages that rank in memory read: row id, file name and paths, the match
    // criteria and every column the rules name.
    std::set<std::string> metadata_columns() const;
};

// One search stage as a run sees it. The table below is the only list of stages: the window's
// pipeline, search() and the command line all walk it.
struct Stage {
    StageId id;
    const char* name;  // as the command line names it: "basic"
    const char* title; // as the window names it: "Basic"
    // Whether a run with these options includes the stage.
    bool (*enabled)(const SearchOptions& options);
    // The stage's work; blocks, throws on failure. Null while the stage is not built.
    StageResult (*run)(const Database& database, const SearchOptions& options, const TaskContext& ctx);
};

// Every stage, in the order the window lists them and their results are united.
const std::array<Stage, 5>& stages();

// The stage's work, its result stamped with the stage.
StageResult run_stage(const Stage& stage, const Database& database, const SearchOptions& options,
                      const TaskContext& ctx);

// The stage named `name` ("basic", "deep", …), or null.
const Stage* find_stage(const std::string& name);
// The stage `id` of the table.
const Stage& find_stage(StageId id);

// The context a stage of search() runs with, so each stage can report its own progress.
using StageContext = std::function<TaskContext(const Stage& stage)>;

// Runs every enabled stage of `options` at once on `database` and unites their results as the
// window does: one record per row id, every group keeps a member. Each stage runs with
// `stage_context(stage)`, or `ctx` when that is empty; `ctx.stop` is what stops the run. Throws
// the first stage failure; returns nothing when `ctx` was stopped.
SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx,
                    const StageContext& stage_context = {});

} // namespace quill
