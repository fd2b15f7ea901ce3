// remove_bench: the removal of marked rows on a large library, against the sqlite3 shell running
// the same work (see bench/README.md).
//
// Usage:
//   remove_bench [--rows N] [--marked M] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
//
//   LIBRARY.sqlite   the library; without it a library of --rows rows (default 1000000) is
//                    generated with gen_library into a temporary folder and removed afterwards
//   --marked M       rows marked for removal (default 150000), spread over the whole table
//   --runs R         timed runs of each side (default 3); the medians are compared
//   --gen PATH       gen_library (default: ../tools/gen_library beside this program)
//   --sqlite3 PATH   the sqlite3 shell (default: sqlite3 from PATH)
//
// quill: Remove::process with the defaults (safety copy, duplicates copy), polled every
// millisecond as a frame loop would, timed from process() to the arrival of the result.
// sqlite3: one shell process running a script written before timing: `.backup` to the thinned
// and the duplicates file (the shell's .backup uses the same backup API), then on the thinned
// copy the DELETE statements of the same batches (12321 ids each, ascending) and VACUUM, then on
// the duplicates copy the DELETE statements of the keep step (every id not marked, same batches)
// and VACUUM. The shell does not read the table to find the ids to keep; quill does.
// Both sides must leave the same number of rows in each output, or the bench fails.
#include "bench_util.h"
#include "duplicates/removal/remove.h"
#include "lib/records.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Cpu;
using bench::median;
using bench::ms_since;

uint64_t count_rows(const fs::path& file) {
    sqlite3* db = nullptr;
    uint64_t n = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM wavlibmetadata", -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
            n = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
}

// DELETE statements of `ids` (ascending) in batches of the removal's size, as literal lists.
void write_batches(std::ofstream& out, const std::vector<quill::RowId>& ids) {
    for (size_t start = 0; start < ids.size(); start += quill::id_batch_size) {
        const size_t end = std::min(ids.size(), start + quill::id_batch_size);
        out << "DELETE FROM wavlibmetadata WHERE rowid IN (";
        for (size_t i = start; i < end; ++i) out << (i == start ? "" : ", ") << ids[i];
        out << ");\n";
    }
}

void remove_outputs(const fs::path& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

} // namespace

int main(int argc, char** argv) {
    uint64_t marked_rows = 150000;
    bench::Args defaults;
    defaults.runs = 3;
    const bench::Args args =
        bench::parse_args(argc, argv,
                          "remove_bench [--rows N] [--marked M] [--runs R] [--gen PATH] [--sqlite3 PATH] "
                          "[LIBRARY.sqlite]",
                          {{"--marked", &marked_rows}}, defaults);

    // Measurements go to standard error; standard output carries what the removal prints.
    int status = 0;
    try {
        const bench::Workspace ws(args, {.log = stderr, .gen_quiet = true});
        const fs::path temp = ws.folder();
        const std::string library = ws.library().string();
        bench::warm(library);

        quill::Database db = quill::Database::init(library);
        // The marked rows: a seeded sample spread over the whole table.
        quill::RecordSet all =
            quill::fetch_filerecords(db, "SELECT rowid, filename, duration, filepath FROM wavlibmetadata");
        std::vector<quill::FileRecord> pool(all.begin(), all.end());
        std::sort(pool.begin(), pool.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        std::shuffle(pool.begin(), pool.end(), std::mt19937_64(7));
        pool.resize(std::min<size_t>(pool.size(), marked_rows));
        quill::StageResult stage;
        stage.records.insert(pool.begin(), pool.end());
        auto marked = std::make_shared<quill::MarkedSet>();
        marked->unite(stage);
        std::vector<quill::RowId> ids = marked->ids(), keep_out;
        std::sort(ids.begin(), ids.end());
        for (const auto& r : all)
            if (!std::binary_search(ids.begin(), ids.end(), r.id)) keep_out.push_back(r.id);
        std::sort(keep_out.begin(), keep_out.end());
        const uint64_t total = all.size();
        all.clear();
        pool.clear();

        const fs::path q_thinned = quill::safety_database_path(library);
        const fs::path q_dupes = quill::duplicates_database_path(library);
        const fs::path s_thinned = temp / "shell_thinned.sqlite", s_dupes = temp / "shell_dupes.sqlite";
        const fs::path script = temp / "removal.sql";
        {
            std::ofstream out(script);
            out << ".backup main '" << s_thinned.string() << "'\n";
            out << ".backup main '" << s_dupes.string() << "'\n";
            out << ".open '" << s_thinned.string() << "'\n";
            write_batches(out, ids);
            out << "VACUUM;\n";
            out << ".open '" << s_dupes.string() << "'\n";
            write_batches(out, keep_out);
            out << "VACUUM;\n";
        }

        double cpu = 0; // CPU time of the side that ran last
        auto quill_side = [&] {
            quill::Remove remove;
            remove.marked = marked;
            const double cpu_start = bench::cpu_ms(Cpu::process);
            const auto start = Clock::now();
            remove.process(db);
            quill::SharedResult result;
            while (!result) {
                const bool ended = remove.node.task && remove.node.task->finished();
                result = remove.node.receive();
                if (!result && ended) throw std::runtime_error("the removal delivered nothing");
                if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double ms = ms_since(start);
            cpu = bench::cpu_ms(Cpu::process) - cpu_start;
            return ms;
        };
        auto shell_side = [&] {
            remove_outputs(s_thinned);
            remove_outputs(s_dupes);
            const double cpu_start = bench::cpu_ms(Cpu::children);
            const auto start = Clock::now();
            const int rc =
                bench::run({args.sqlite3, "-bail", library},
                           {.in = script.string(), .out = "/dev/null", .err = ""}); // errors stay visible
            const double ms = ms_since(start);
            cpu = bench::cpu_ms(Cpu::children) - cpu_start;
            if (rc != 0) throw std::runtime_error("sqlite3 failed with exit code " + std::to_string(rc));
            return ms;
        };
        auto check = [&](const fs::path& thinned, const fs::path& dupes, const char* who) {
            const uint64_t t = count_rows(thinned), d = count_rows(dupes);
            if (t != total - ids.size() || d != ids.size())
                throw std::runtime_error(std::string(who) + " left " + std::to_string(t) + " thinned and " +
                                         std::to_string(d) + " duplicate rows");
        };

        std::vector<double> q_ms, s_ms, q_cpu, s_cpu;
        for (int i = -1; i < args.runs; ++i) {
            const double q = quill_side();
            const double qc = cpu;
            check(q_thinned, q_dupes, "quill");
            const double s = shell_side();
            const double sc = cpu;
            check(s_thinned, s_dupes, "sqlite3");
            if (i < 0) continue; // warm-up
            q_ms.push_back(q);
            s_ms.push_back(s);
            q_cpu.push_back(qc);
            s_cpu.push_back(sc);
            std::fprintf(stderr, "run %d: quill %.0f ms (CPU %.0f ms), sqlite3 shell %.0f ms (CPU %.0f ms)\n",
                         i + 1, q, qc, s, sc);
        }
        const double q = median(q_ms), s = median(s_ms);
        std::fprintf(stderr, "median: quill %.0f ms, sqlite3 shell %.0f ms (%llu of %llu rows removed)\n", q,
                     s, static_cast<unsigned long long>(ids.size()), static_cast<unsigned long long>(total));
        std::fprintf(stderr, "ratio removal quill/sqlite3 = %.2f wall, %.2f CPU (target <= 1.30)\n", q / s,
                     median(q_cpu) / median(s_cpu));
        remove_outputs(q_thinned);
        remove_outputs(q_dupes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "remove_bench: %s\n", e.what());
        status = 1;
    }
    quill::shutdown_tasks();
    return status;
}
