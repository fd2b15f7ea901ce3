// compare_bench: the Compare stage between two generated libraries, from starting the search to
// the marked set delivered, against the sqlite3 shell fetching every record of both libraries
// (two processes, one after the other, output to /dev/null).
//
// Usage: compare_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
// The second library is generated with seed 2 (the first with seed 1); runs alternate after one
// untimed warm-up of each side.
#include "bench_util.h"
#include "duplicates/stages/compare.h"
#include "lib/task.h"
#include "quiet_log.h"
#include "stage_timing.h"

#include <cstdio>

int main(int argc, char** argv) {
    const auto args = bench::parse_args(
        argc, argv, "compare_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY]");
    try {
        bench::Workspace ws(args, {stderr});
        const auto other_file = ws.folder() / "other library.sqlite";
        if (bench::run({args.gen, "--rows", std::to_string(args.rows), "--seed", "2", "--quiet",
                        other_file.string()}) != 0)
            throw std::runtime_error("gen_library failed");
        bench::warm(ws.library());
        bench::warm(other_file);
        quill::Database db = quill::Database::init(ws.library().string());
        quill::Database other = quill::Database::init(other_file.string());
        const bench::QuietLog quiet; // the stage logs what it found
        size_t marked = 0;
        const quill::CompareOptions options{true, other};
        auto quill_side = [&] {
            return bench::time_stage(
                [&](const quill::TaskContext& ctx) { return quill::run_compare(db, options, ctx); }, marked);
        };
        const std::string fetch = "SELECT rowid, filename, duration, filepath FROM wavlibmetadata";
        auto shell_side = [&] {
            return bench::time_shell(args.sqlite3, other_file.string(), fetch) +
                   bench::time_shell(args.sqlite3, ws.library().string(), fetch);
        };
        const bench::Timings t = bench::alternate(args.runs, quill_side, shell_side);
        std::fprintf(stderr, "marked records: %zu\n", marked);
        bench::report("compare", t.quill_ms, t.shell_ms, 1.3, stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "compare_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
