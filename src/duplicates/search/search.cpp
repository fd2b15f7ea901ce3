#include "duplicates/search/search.h"

#include "lib/memory.h"

#include <exception>
#include <memory>
#include <mutex>
#include <tbb/task_group.h>

namespace quill {

StageResult run_stage(const Stage& stage, const Database& database, const SearchOptions& options,
                      const TaskContext& ctx) {
    StageResult result = stage.run(database, options, ctx);
    result.stage = stage.id;
    return result;
}

SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx,
                    const StageContext& stage_context, std::optional<uint64_t>* table_rows) {
    // One slot per stage, filled concurrently and united in stage order, as the window unites
    // results in the order the stages are listed.
    std::vector<const Stage*> running;
    for (const Stage& stage : stages())
        if (stage.runs(options)) running.push_back(&stage);
    std::vector<StageResult> results(running.size());
    std::exception_ptr failure;
    std::mutex failure_mutex;
    tbb::task_group group;
    for (size_t i = 0; i < running.size(); ++i) {
        group.run([&, i] {
            try {
                const TaskContext own = stage_context ? stage_context(*running[i]) : ctx;
                results[i] = run_stage(*running[i], database, options, own);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    group.wait();
    // What the stages built and freed on their threads goes back to the system before the union
    // builds on this one, whose heap cannot reuse it.
    return_freed_memory();
    if (ctx.stop.stop_requested()) return nullptr;
    if (failure) std::rethrow_exception(failure);
    if (table_rows) {
        *table_rows = std::nullopt;
        for (const StageResult& result : results)
            if (result.table_rows && !*table_rows) *table_rows = result.table_rows;
    }
    auto marked = std::make_shared<MarkedSet>();
    marked->unite_all(std::move(results)); // nothing else holds them: their records move
    return marked;
}

} // namespace quill
