// Timing one search stage's work (header only: the benches link quill_core, bench_util does not).
#pragma once

#include "bench_util.h"
#include "duplicates/stages/node.h"
#include "lib/task_context.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace bench {

// Milliseconds `work` takes to run one stage with its options and return its result; `marked` gets
// the number of records it marked.
template <typename Work> double time_stage(const Work& work, size_t& marked) {
    const auto start = Clock::now();
    const quill::StageResult result = work(quill::TaskContext{});
    const double ms = ms_since(start);
    marked = result.marks();
    return ms;
}

// Milliseconds the sqlite3 shell takes to run `sql` on `library`, its output to /dev/null.
inline double time_shell(const std::string& sqlite3, const std::string& library, const std::string& sql) {
    const auto start = Clock::now();
    if (run({sqlite3, library, sql}, "/dev/null") != 0) throw std::runtime_error("sqlite3 failed");
    return ms_since(start);
}

} // namespace bench
