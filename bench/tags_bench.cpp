// tags_bench: the Tags stage with the 49 Kestrel tags, from starting the search to the marked set
// delivered, against the sqlite3 shell running one statement with the 49 LIKE conditions joined
// by OR (one pass over the table), its output to /dev/null.
//
// Usage: tags_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
// Both sides match the tags as literal text. Runs alternate after one untimed warm-up of each side.
#include "bench_util.h"
#include "duplicates/stages/tags.h"
#include "lib/task.h"
#include "lib/text.h"
#include "quiet_log.h"
#include "stage_timing.h"

#include <cstdio>
#include <fstream>

namespace {

std::string or_statement(const std::vector<std::string>& tags, const char* what) {
    std::string sql = std::string("SELECT ") + what + " FROM wavlibmetadata WHERE ";
    for (size_t i = 0; i < tags.size(); ++i) {
        std::string pattern = "%" + quill::like_literal(tags[i]) + "%";
        std::string quoted;
        for (char c : pattern) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql += (i ? " OR " : "") + std::string("filename LIKE '") + quoted + "' ESCAPE '\\'";
    }
    return sql;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::parse_args(
        argc, argv, "tags_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY]");
    try {
        bench::Workspace ws(args, {stderr});
        bench::warm(ws.library());
        quill::Database db = quill::Database::init(ws.library().string());
        const auto& tags = quill::kestrel_tags();
        const std::string query = or_statement(tags, "rowid, filename, duration, filepath");
        const bench::QuietLog quiet; // the stage logs "Found Tags"
        size_t marked = 0;
        const quill::TagsOptions options{true, tags};
        auto quill_side = [&] {
            return bench::time_stage(
                [&](const quill::TaskContext& ctx) { return quill::run_tags(db, options, ctx); }, marked);
        };
        auto shell_side = [&] { return bench::time_shell(args.sqlite3, ws.library().string(), query); };
        const bench::Timings t = bench::alternate(args.runs, quill_side, shell_side);
        const std::string counted = (ws.folder() / "count.txt").string();
        bench::run({args.sqlite3, ws.library().string(), or_statement(tags, "count(*)")}, counted);
        std::string shell_count;
        std::ifstream(counted) >> shell_count;
        std::fprintf(stderr, "marked records: quill %zu, sqlite3 shell %s\n", marked, shell_count.c_str());
        if (shell_count != std::to_string(marked))
            throw std::runtime_error("the two sides marked different rows");
        bench::report("tags", t.quill_ms, t.shell_ms, 1.0, stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tags_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
