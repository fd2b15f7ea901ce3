#include "duplicates/search.h"

#include <exception>
#include <memory>
#include <mutex>
#include <tbb/task_group.h>

namespace quill {

SharedMarked search(const Database& database, const SearchOptions& options, const TaskContext& ctx) {
    // One slot per stage, filled concurrently and united in stage order, as the window unites
    // results in the order the stages are listed.
    std::vector<std::function<StageResult()>> stages;
    if (options.basic.enabled)
        stages.emplace_back([&] { return run_basic(*database.pool, options.basic, options.rules, ctx); });
    std::vector<SharedResult> results(stages.size());
    std::exception_ptr failure;
    std::mutex failure_mutex;
    tbb::task_group group;
    for (size_t i = 0; i < stages.size(); ++i) {
        group.run([&, i] {
            try {
                results[i] = std::make_shared<const StageResult>(stages[i]());
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    group.wait();
    if (ctx.stop.stop_requested()) return nullptr;
    if (failure) std::rethrow_exception(failure);
    auto marked = std::make_shared<MarkedSet>();
    marked->unite_all(results);
    return marked;
}

} // namespace quill
