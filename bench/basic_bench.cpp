// basic_bench: the Basic stage on a large library, from starting the search to the marked set
// delivered, against the sqlite3 shell running the same query text with its output to /dev/null.
//
// Usage: basic_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
// Default criteria (Channels, Duration, Filename) and the default preservation rules. Runs
// alternate after one untimed warm-up of each side.
#include "bench_util.h"
#include "duplicates/duplicates.h"

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    const auto args = bench::parse_args(
        argc, argv, "basic_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY]");
    try {
        bench::Workspace ws(args);
        bench::warm(ws.library());
        quill::Database db = quill::Database::init(ws.library().string());
        quill::Duplicates settings;
        const std::string query = quill::ranked_query(
            settings.basic.match_criteria.list, settings.order->panel.get_sql(), settings.basic.match_null);
        std::freopen("/dev/null", "w", stdout); // the stage prints its query; keep the report readable
        size_t marked = 0;
        auto quill_side = [&] {
            quill::Duplicates dups;
            const auto start = bench::Clock::now();
            dups.gather(db);
            while (!dups.basic.node.receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double ms = bench::ms_since(start);
            marked = dups.basic.node.records.value->records.size();
            return ms;
        };
        auto shell_side = [&] { return bench::shell_query_ms(args.sqlite3, ws.library(), query); };
        quill_side();
        shell_side();
        const bench::Timings t = bench::alternate(args.runs, quill_side, shell_side, stderr);
        std::fprintf(stderr, "marked records: %zu\n", marked);
        bench::report("basic", t.quill, t.shell, 1.15, stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "basic_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
