// deep_bench: the Deep stage on a large library, from starting the search to its result delivered,
// against the sqlite3 shell fetching the same column list with its output to /dev/null; and the
// peak memory of the process while Deep runs.
//
// Usage: deep_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
// Default preservation rules and match criteria (they decide the columns read), extensions kept.
// Runs alternate after one untimed warm-up of each side.
#include "bench_util.h"
#include "duplicates/stages/deep.h"
#include "duplicates/stages/stages.h"
#include "lib/records.h"
#include "lib/task.h"
#include "quiet_log.h"

#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // Linux reports kilobytes
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::parse_args(
        argc, argv, "deep_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY]");
    try {
        bench::Workspace ws(args, {.log = stderr});
        bench::warm(ws.library());
        quill::Database db = quill::Database::init(ws.library().string());
        const quill::SearchOptions settings; // the default rules and criteria decide the columns read
        const std::set<std::string> columns = settings.metadata_columns();
        const quill::DeepOptions options{true, false};
        const std::string query =
            "SELECT " + quill::hashset_to_query_string(columns) + " FROM wavlibmetadata";
        const bench::QuietLog quiet; // the stage logs its columns; keep the report readable
        const double rss_before = peak_rss_mb();
        size_t marked = 0, groups = 0;
        auto quill_side = [&] {
            const auto start = bench::Clock::now();
            const quill::StageResult result = quill::run_deep(db, options, settings.order, columns, {});
            const double ms = bench::ms_since(start);
            marked = result.marks();
            groups = result.groups.size();
            return ms;
        };
        auto shell_side = [&] { return bench::shell_query_ms(args.sqlite3, ws.library(), query); };
        quill_side();
        const double rss_one_run = peak_rss_mb(); // a fresh process after one Deep run
        shell_side();
        const bench::Timings t = bench::alternate(args.runs, quill_side, shell_side, stderr);
        std::fprintf(stderr, "marked records: %zu in %zu groups\n", marked, groups);
        std::fprintf(
            stderr,
            "peak memory: %.0f MB after one run (target < 1024), %.0f MB after all runs, %.0f MB before\n",
            rss_one_run, peak_rss_mb(), rss_before);
        bench::report("deep", t.quill_ms, t.shell_ms, 1.3, stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "deep_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
