// The stage tables: every stage of the duplicate search, in the order the window lists them and
// their results are united. A new stage is its own files plus a StageId, a type in each list below
// and a row of stages() (and of the views' table, stages_view.h).
#pragma once

#include "duplicates/stages/basic.h"
#include "duplicates/stages/compare.h"
#include "duplicates/stages/deep.h"
#include "duplicates/stages/similar.h"
#include "duplicates/stages/stage.h"
#include "duplicates/stages/tags.h"
#include "duplicates/stages/waves.h"

#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quill {

// Every stage's run options, in StageId order.
using StageOptionsList =
    std::tuple<BasicOptions, DeepOptions, TagsOptions, WavesOptions, CompareOptions, SimilarOptions>;
// Every stage's window state, in StageId order.
using StagePanels = std::tuple<Basic, Deep, Tags, Waves, Compare, Similar>;

static_assert(std::tuple_size_v<StageOptionsList> == stage_count &&
              std::tuple_size_v<StagePanels> == stage_count);

// One whole run: every stage's options and the preservation rules.
struct SearchOptions {
    StageOptionsList stages;
    std::vector<PreservationLogic> order = default_order(); // best record first

    template <typename O> O& get() { return std::get<O>(stages); }
    template <typename O> const O& get() const { return std::get<O>(stages); }

    // Columns the stages that rank in memory read: row id, file name and paths, the Basic match
    // criteria and every column the rules name.
    std::set<std::string> metadata_columns() const;
};

// One search stage as a run, the settings record and the command line see it.
struct Stage {
    StageId id;
    const char* name;  // as the command line and the settings record name it: "basic"
    const char* title; // as the window names it: "Basic"
    bool (*runs)(const SearchOptions& options);      // a run with these options includes the stage
    void (*enable)(SearchOptions& options, bool on); // switches the stage on or off
    // The stage's work; blocks, throws on failure.
    StageResult (*run)(const Database& database, const SearchOptions& options, const TaskContext& ctx);
    // Queues the stage's stored options of its record into `options`.
    bool (*decode)(SettingsReader& reader, const nlohmann::json& record, SearchOptions& options);
};

// Every stage, in StageId order.
const std::array<Stage, stage_count>& stages();

// The stage named `name` ("basic", "deep", …), or null.
const Stage* find_stage(const std::string& name);
// The stage `id` of the table.
const Stage& find_stage(StageId id);

// Calls `f` on every element of `tuple` (StagePanels, StageOptionsList) in StageId order.
template <typename Tuple, typename F> void for_each_stage(Tuple& tuple, F&& f) {
    std::apply([&](auto&... stage) { (f(stage), ...); }, tuple);
}

} // namespace quill
