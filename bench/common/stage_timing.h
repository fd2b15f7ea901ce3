// Timing one search stage as the window runs it (header only: the benches link quill_core,
// bench_util does not).
#pragma once

#include "bench_util.h"
#include "duplicates/pipeline/duplicates.h"

#include <chrono>
#include <thread>

namespace bench {

// Milliseconds from gather() to the arrival of `stage`'s result, its node polled every
// millisecond as a frame loop would; `marked` gets the number of records the stage marked.
inline double time_stage(quill::Duplicates& dups, const quill::Database& db, quill::StageId stage,
                         size_t& marked) {
    const auto start = Clock::now();
    dups.gather(db);
    quill::Node& node = dups.node_of(stage);
    while (!node.receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ms = ms_since(start);
    marked = node.records.value->records.size();
    return ms;
}

// Milliseconds the sqlite3 shell takes to run `sql` on `library`, its output to /dev/null.
inline double time_shell(const std::string& sqlite3, const std::string& library, const std::string& sql) {
    const auto start = Clock::now();
    if (run({sqlite3, library, sql}, "/dev/null") != 0) throw std::runtime_error("sqlite3 failed");
    return ms_since(start);
}

} // namespace bench
