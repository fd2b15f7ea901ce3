/*
 * Turns the options of a run into one marked set by running the enabled stages side by side. A
 * fixed table pairs each stage id with its names, its enabled test and a small adapter that picks
 * the options the stage needs. search() walks that table, gives each chosen stage a task and a
 * result slot, waits for the tasks, and only then builds the set from the slots. The tasks write
 * to separate slots and share only the first failure, which a mutex guards.
 */
#include "duplicates/search.h"

#include <exception>
#include <memory>
#include <mutex>
#include <tbb/task_group.h>

namespace quill {

namespace {

StageResult basic_stage(const Database& database, const SearchOptions& o, const TaskContext& ctx) {
    return run_basic(*database.pool, o.basic, o.order, ctx);
}

StageResult deep_stage(const Database& database, const SearchOptions& o, const TaskContext& ctx) {
    return run_deep(database, o.deep, o.order, o.metadata_columns(), ctx);
}

StageResult tags_stage(const Database& database, const SearchOptions& o, const TaskContext& ctx) {
    return run_tags(database, o.tags, ctx);
}

StageResult compare_stage(const Database& database, const SearchOptions& o, const TaskContext& ctx) {
    return run_compare(database, o.compare, ctx);
}

StageResult waves_stage(const Database& database, const SearchOptions& o, const TaskContext& ctx) {
    return run_waves(database, o.waves, o.order, o.metadata_columns(), ctx);
}

} // namespace

std::set<std::string> SearchOptions::metadata_columns() const {
    std::set<std::string> columns{"rowid", "Filename", "Pathname", "FilePath"};
    columns.insert(basic.criteria.begin(), basic.criteria.end());
    for (const auto& rule : order) columns.insert(rule.column);
    return columns;
}

const std::array<Stage, 5>& stages() {
    // Built once, on the first call, and constant after that, so pointers and references taken
    // into it stay valid.
    static const std::array<Stage, 5> table{{
        {StageId::Basic, "basic", "Basic", [](const SearchOptions& o) { return o.basic.enabled; },
         basic_stage},
        {StageId::Deep, "deep", "Deep", [](const SearchOptions& o) { return o.deep.enabled; }, deep_stage},
        {StageId::Tags, "tags", "Tags", [](const SearchOptions& o) { return o.tags.enabled; }, tags_stage},
        {StageId::Waveforms, "waves", "Waveforms", [](const SearchOptions& o) { return o.waves.enabled; },
         waves_stage},
        // Without a second library the stage has nothing to compare with and switches itself off.
        {StageId::Compare, "compare", "Compare",
         [](const SearchOptions& o) { return o.compare.enabled && o.compare.other.has_value(); },
         compare_stage},
    }};
    return table;
}

StageResult run_stage(const Stage& stage, const Database& database, const SearchOptions& options,
                      const TaskContext& ctx) {
    StageResult result = stage.run(database, options, ctx);
    // Overwrites whatever id the stage left, since MarkedSet sorts results and picks its per-stage
    // slots by this field.
    result.stage = stage.id;
    return result;
}

const Stage* find_stage(const std::string& name) {
    for (const Stage& stage : stages())
        if (name == stage.name) return &stage;
    return nullptr;
}

const Stage& find_stage(StageId id) {
    for (const Stage& stage : stages())
        if (stage.id == id) return stage;
    return stages().front(); // every id has its row; the table lists them all
}

SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx,
                    const StageContext& stage_context) {
    // One slot per stage, filled concurrently and united in stage order, as the window unites
    // results in the order the stages are listed.
    std::vector<const Stage*> running;
    for (const Stage& stage : stages())
        if (stage.run && stage.enabled(options)) running.push_back(&stage);
    // Sized before any task starts: each task writes only its own slot, so no lock is needed as
    // long as the vector does not grow.
    std::vector<SharedResult> results(running.size());
    std::exception_ptr failure;
    std::mutex failure_mutex;
    tbb::task_group group;
    for (size_t i = 0; i < running.size(); ++i) {
        // `i` is copied because the loop moves on before the task may run; the other locals are
        // captured by reference, which holds because wait() returns before they go.
        group.run([&, i] {
            try {
                // Called inside the task, so `stage_context` may run on several threads at once.
                const TaskContext own = stage_context ? stage_context(*running[i]) : ctx;
                results[i] =
                    std::make_shared<const StageResult>(run_stage(*running[i], database, options, own));
            } catch (...) {
                // Catching here lets the other stages finish, where an escaping exception would
                // cancel the group. The failure kept is the first in time, not in stage order.
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    group.wait();
    // Checked before the failure, so a stopped run returns null even when a stage threw, and its
    // partial results are not united.
    if (ctx.stop.stop_requested()) return nullptr;
    if (failure) std::rethrow_exception(failure);
    auto marked = std::make_shared<MarkedSet>();
    marked->unite_all(results);
    return marked;
}

} // namespace quill
