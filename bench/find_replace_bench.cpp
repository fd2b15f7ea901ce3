// find_replace_bench: "Find Records" and "Replace Records" on a large library, against the sqlite3
// shell running the same statements (see bench/README.md).
//
// Usage:
//   find_replace_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
//
//   LIBRARY.sqlite   the library; without it a library of --rows rows (default 1000000) is
//                    generated with gen_library into a temporary folder and removed afterwards
//   --runs R         timed runs of each side and measure (default 5); the medians are compared
//   --gen PATH       gen_library (default: ../tools/gen_library beside this program)
//   --sqlite3 PATH   the sqlite3 shell (default: sqlite3 from PATH)
//
// Measures, each side timed from start to end, runs alternating (quill, shell, quill, ...):
//   count:   quill opens a pool and runs count_records (Description LIKE '%door%', bound);
//            the shell runs the same count_statement text with `.parameter set ?1 '%door%'`.
//   replace: on a fresh copy of the library for every run (copying is not timed), quill opens a
//            pool and runs replace_records (Description, "Door" -> "Gate", without case, no
//            dirty marks); the shell runs the same replace_statements text with the same three
//            parameters inside BEGIN IMMEDIATE ... COMMIT, as replace_records does.
// Both sides must agree on the count and on the number of rows changed, or the bench fails.
// Output: one line per run, then "ratio count quill/sqlite3 = X.XX (target <= 1.15)" and
// "ratio replace quill/sqlite3 = X.XX (target <= 1.30)" of the wall-clock medians.
#include "bench_util.h"
#include "find_replace/find_replace.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::run;
using bench::warm;

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell literal for a `.parameter set` value: single quotes, inner ones doubled.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

struct Bench {
    std::string sqlite3;
    fs::path library;
    fs::path work;   // fresh copies for the replacements
    fs::path output; // the shell's standard output

    quill::FindOptions count_options() const {
        quill::FindOptions o;
        o.find = "door";
        o.column = "Description";
        return o;
    }
    quill::FindOptions replace_options() const {
        quill::FindOptions o;
        o.find = "Door";
        o.replace = "Gate";
        o.column = "Description";
        return o;
    }

    double quill_count(uint64_t& n) const {
        const auto start = Clock::now();
        auto pool = quill::ConnectionPool::open(library.string());
        n = quill::count_records(*pool, count_options());
        pool.reset();
        return ms_since(start);
    }

    double shell_count(uint64_t& n) const {
        const quill::FindOptions o = count_options();
        const auto start = Clock::now();
        const int rc =
            run({sqlite3, library.string(), ".parameter set ?1 " + literal(quill::match_pattern(o)),
                 quill::count_statement(o)},
                output.string());
        const double ms = ms_since(start);
        if (rc != 0) throw std::runtime_error("sqlite3 count failed with exit code " + std::to_string(rc));
        n = std::strtoull(read_file(output).c_str(), nullptr, 10);
        return ms;
    }

    void fresh_copy() const {
        fs::copy_file(library, work, fs::copy_options::overwrite_existing);
        warm(work);
    }

    double quill_replace(uint64_t& n) const {
        fresh_copy();
        const auto start = Clock::now();
        auto pool = quill::ConnectionPool::open(work.string());
        n = quill::replace_records(*pool, replace_options());
        pool.reset();
        return ms_since(start);
    }

    double shell_replace(uint64_t& n) const {
        fresh_copy();
        const quill::FindOptions o = replace_options();
        const auto start = Clock::now();
        const int rc = run({sqlite3, work.string(), ".parameter set ?1 " + literal(o.find),
                            ".parameter set ?2 " + literal(o.replace),
                            ".parameter set ?3 " + literal(quill::match_pattern(o)), "BEGIN IMMEDIATE",
                            quill::replace_statements(o).at(0), "SELECT changes()", "COMMIT"},
                           output.string());
        const double ms = ms_since(start);
        if (rc != 0) throw std::runtime_error("sqlite3 replace failed with exit code " + std::to_string(rc));
        n = std::strtoull(read_file(output).c_str(), nullptr, 10);
        return ms;
    }
};

// Runs both sides `runs` times, alternating, after one untimed run each; returns the wall ratio.
template <typename Q, typename S> double compare(const char* what, int runs, Q quill_side, S shell_side) {
    std::vector<double> q_ms, s_ms;
    for (int i = -1; i < runs; ++i) {
        uint64_t qn = 0, sn = 0;
        const double q = quill_side(qn);
        const double s = shell_side(sn);
        if (qn != sn)
            throw std::runtime_error(std::string(what) + ": quill got " + std::to_string(qn) + ", sqlite3 " +
                                     std::to_string(sn));
        if (i < 0) continue; // warm-up
        q_ms.push_back(q);
        s_ms.push_back(s);
        std::fprintf(stderr, "%s run %d: quill %.1f ms, sqlite3 shell %.1f ms (%llu rows)\n", what, i + 1, q,
                     s, static_cast<unsigned long long>(qn));
    }
    const double q = median(q_ms), s = median(s_ms);
    std::fprintf(stderr, "median %s: quill %.1f ms, sqlite3 shell %.1f ms\n", what, q, s);
    return q / s;
}

} // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parse_args(
        argc, argv,
        "find_replace_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]");

    // The measurements go to standard error: standard output carries the statements and
    // outcomes replace_records prints, as the program does.
    int status = 0;
    try {
        const bench::Workspace ws(args, {.log = stderr, .gen_quiet = true});
        Bench bench;
        bench.sqlite3 = args.sqlite3;
        bench.library = ws.library();
        bench.work = ws.folder() / "copy.sqlite";
        bench.output = ws.folder() / "shell.out";
        warm(bench.library);

        const double count_ratio = compare(
            "count", args.runs, [&](uint64_t& n) { return bench.quill_count(n); },
            [&](uint64_t& n) { return bench.shell_count(n); });
        const double replace_ratio = compare(
            "replace", args.runs, [&](uint64_t& n) { return bench.quill_replace(n); },
            [&](uint64_t& n) { return bench.shell_replace(n); });
        std::fprintf(stderr, "ratio count quill/sqlite3 = %.2f (target <= 1.15)\n", count_ratio);
        std::fprintf(stderr, "ratio replace quill/sqlite3 = %.2f (target <= 1.30)\n", replace_ratio);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "find_replace_bench: %s\n", e.what());
        status = 1;
    }
    quill::shutdown_tasks();
    return status;
}
