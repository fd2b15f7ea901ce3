// basic_bench: the Basic stage on a large library, from starting the search to the marked set
// delivered, beside two runs of the sqlite3 shell with their output to /dev/null: reading the
// columns the search involves (the limit), and the plain ranked query with ROW_NUMBER alone.
//
// Usage: basic_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [--memstatus 1] [LIBRARY]
// Default criteria (Channels, Duration, Filename) and the default preservation rules. The three
// sides alternate after one untimed run of each. --memstatus 1 leaves SQLite's memory-status
// accounting on, to measure what switching it off saves.
#include "bench_util.h"
#include "duplicates/stages/basic.h"
#include "duplicates/stages/stages.h"
#include "lib/task.h"
#include "quiet_log.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <set>

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// The ranked query as the stage first ran it: ROW_NUMBER only, every row after a group's first.
std::string row_number_query(const std::vector<std::string>& criteria,
                             const std::vector<std::string>& rules) {
    std::vector<std::string> quoted, conditions;
    for (const auto& c : criteria) {
        quoted.push_back(quill::quote_identifier(c));
        conditions.push_back(quoted.back() + " IS NOT NULL AND " + quoted.back() + " !=''");
    }
    return "WITH ranked AS (SELECT rowid AS id, filename, duration, filepath, ROW_NUMBER() OVER (PARTITION "
           "BY " +
           join(quoted, ", ") + " ORDER BY " + join(rules, ", ") +
           ", rowid ASC) AS rn FROM wavlibmetadata WHERE " + join(conditions, " AND ") +
           ") SELECT id, filename, duration, filepath FROM ranked WHERE rn > 1";
}

// What the shell reads in the limit: every column the search reads or ranks by.
std::string involved_columns(const quill::SearchOptions& settings) {
    std::vector<std::string> columns = {"rowid", "filename", "duration", "filepath"};
    for (const auto& c : settings.get<quill::BasicOptions>().criteria)
        columns.push_back(quill::quote_identifier(c));
    std::set<std::string> ranked_by; // each column once, as the rules editor lists them
    for (const auto& rule : settings.order) ranked_by.insert(rule.column);
    for (const auto& c : ranked_by) columns.push_back(quill::quote_identifier(c));
    return "SELECT " + join(columns, ", ") + " FROM wavlibmetadata";
}

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

struct Side {
    const char* name;
    std::vector<double> wall, cpu;
    void add(Timing t) {
        wall.push_back(t.wall_ms);
        cpu.push_back(t.cpu_ms);
    }
};

} // namespace

int main(int argc, char** argv) {
    uint64_t memstatus = 0;
    const auto args = bench::parse_args(
        argc, argv,
        "basic_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [--memstatus 1] [LIBRARY]",
        {{"--memstatus", &memstatus}});
    if (memstatus) {
        // Before any connection opens, so the program's own switch comes too late to apply.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
        sqlite3_initialize();
    }
    try {
        bench::Workspace ws(args, {.log = stderr});
        bench::warm(ws.library());
        quill::Database db = quill::Database::init(ws.library().string());
        const quill::SearchOptions settings; // default criteria and rules
        const auto& options = settings.get<quill::BasicOptions>();
        const std::string ranked = row_number_query(options.criteria, quill::order_sql(settings.order));
        const std::string reading = involved_columns(settings);
        const bench::QuietLog quiet; // the stage logs its statements; keep the report readable

        size_t marked = 0;
        auto quill_side = [&] {
            const double cpu = bench::cpu_ms(bench::Cpu::process);
            const auto start = bench::Clock::now();
            const quill::StageResult result = quill::run_basic(*db.pool, options, settings.order, {});
            const Timing t{bench::ms_since(start), bench::cpu_ms(bench::Cpu::process) - cpu};
            marked = result.marks();
            return t;
        };
        auto shell_side = [&](const std::string& sql) {
            const double cpu = bench::cpu_ms(bench::Cpu::children);
            const auto start = bench::Clock::now();
            if (bench::run({args.sqlite3, ws.library().string(), sql}, "/dev/null") != 0)
                throw std::runtime_error("sqlite3 failed");
            return Timing{bench::ms_since(start), bench::cpu_ms(bench::Cpu::children) - cpu};
        };

        // The shell's ranked query must mark exactly what the stage marks.
        const std::string count_file = (ws.folder() / "count.txt").string();
        bench::run({args.sqlite3, ws.library().string(), "SELECT COUNT(*) FROM (" + ranked + ")"},
                   count_file);
        size_t shell_rows = 0;
        if (std::FILE* f = std::fopen(count_file.c_str(), "r")) {
            if (std::fscanf(f, "%zu", &shell_rows) != 1) shell_rows = 0;
            std::fclose(f);
        }

        quill_side();
        shell_side(reading);
        shell_side(ranked);
        Side q{"quill Basic", {}, {}}, limit{"shell reading the columns", {}, {}},
            plain{"shell ROW_NUMBER query", {}, {}};
        for (int i = 0; i < args.runs; ++i) {
            q.add(quill_side());
            limit.add(shell_side(reading));
            plain.add(shell_side(ranked));
            std::fprintf(
                stderr,
                "run %d: quill %.0f ms (CPU %.0f), read %.0f ms (CPU %.0f), ranked %.0f ms (CPU %.0f)\n",
                i + 1, q.wall.back(), q.cpu.back(), limit.wall.back(), limit.cpu.back(), plain.wall.back(),
                plain.cpu.back());
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "marked records: %zu, shell ranked rows: %zu%s\n", marked, shell_rows,
                     marked == shell_rows ? "" : "  MISMATCH");
        std::fprintf(stderr, "peak memory of the bench process: %.0f MB\n",
                     static_cast<double>(usage.ru_maxrss) / 1024);
        for (const Side* s : {&q, &limit, &plain})
            std::fprintf(stderr, "%-26s median %8.1f ms wall, %8.1f ms CPU\n", s->name,
                         bench::median(s->wall), bench::median(s->cpu));
        std::fprintf(stderr, "quill / reading:      %.2f wall, %.2f CPU (target <= 2.00)\n",
                     bench::median(q.wall) / bench::median(limit.wall),
                     bench::median(q.cpu) / bench::median(limit.cpu));
        std::fprintf(stderr, "quill / ranked query: %.2f wall, %.2f CPU\n",
                     bench::median(q.wall) / bench::median(plain.wall),
                     bench::median(q.cpu) / bench::median(plain.cpu));
        if (marked != shell_rows) {
            quill::shutdown_tasks();
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "basic_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
