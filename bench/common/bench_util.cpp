/*
 * Times the program's own work against the sqlite3 shell on one library and reduces the samples to
 * a ratio of medians. A bench parses its arguments, builds a Workspace that generates or borrows
 * the library, warms it, then passes one timing callback per side to alternate and the resulting
 * lists to report. The generator and the shell are both started through run, which hands back the
 * exit code for its caller to judge and throws only when the child cannot be started or waited
 * for.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in run order. An even count averages the
// middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The result is a running total, not an interval, so callers read it before and after the work and
// subtract.
double cpu_ms(Cpu whose) {
    if (whose == Cpu::thread) {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    rusage u{};
    getrusage(whose == Cpu::process ? RUSAGE_SELF : RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

int run(const std::vector<std::string>& argv, const Streams& streams) {
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which must outlive the spawn and hold at least the
    // program name.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child, so the bench's own streams stay as they are.
    if (!streams.in.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.in.c_str(), O_RDONLY, 0);
    if (!streams.out.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!streams.err.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // The p variant searches PATH, so a bare "sqlite3" works. Failure comes back as the return
    // value.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    // A signal may interrupt the wait, which then has to resume. Reaping the child is also what
    // adds its time to Cpu::children.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    // A child killed by a signal has no exit code; -1 makes it fail the callers' comparison with
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv, const std::string& out) {
    return out.empty() ? run(argv, Streams{}) : run(argv, Streams{.in = "", .out = out, .err = "/dev/null"});
}

void warm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last, short read fails but still delivers bytes, so gcount keeps the loop going: 2.5 MiB
    // takes two full reads, a half one, then an empty one that ends it.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {}
}

Args parse_args(int argc, char** argv, const char* usage, std::initializer_list<Option> extra,
                Args defaults) {
    Args a = std::move(defaults);
    if (a.gen.empty()) a.gen = (fs::path(argv[0]).parent_path() / ".." / "tools" / "gen_library").string();
    auto extra_option = [&](const std::string& s) -> const Option* {
        for (const Option& o : extra)
            if (s == o.name) return &o;
        return nullptr;
    };
    // An option given last without its value matches no branch and ends in the usage message.
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        const Option* o = extra_option(s);
        if (s == "--rows" && i + 1 < argc)
            a.rows = std::strtoull(argv[++i], nullptr, 10);
        else if (s == "--runs" && i + 1 < argc)
            a.runs = std::max(1, std::atoi(argv[++i]));
        else if (s == "--gen" && i + 1 < argc)
            a.gen = argv[++i];
        else if (s == "--sqlite3" && i + 1 < argc)
            a.sqlite3 = argv[++i];
        else if (o && i + 1 < argc)
            *o->value = std::strtoull(argv[++i], nullptr, 10);
        else if (!s.empty() && s[0] != '-')
            a.library = s;
        else {
            std::fprintf(stderr, "usage: %s\n", usage);
            std::exit(1);
        }
    }
    return a;
}

Workspace::Workspace(const Args& args, const WorkspaceOptions& options) {
    std::string pattern = (fs::temp_directory_path() / "quill-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try { // the destructor does not run for a constructor that throws
        if (!args.library.empty()) {
            // A given library stays outside folder_, so cleanup never deletes it.
            library_ = args.library;
        } else {
            library_ = folder_ / "bench library.sqlite";
            std::fprintf(options.log, "generating %llu rows with %s\n",
                         static_cast<unsigned long long>(args.rows), args.gen.c_str());
            // Flushed so the line appears before the child starts writing.
            std::fflush(options.log);
            std::vector<std::string> gen = {args.gen, "--rows", std::to_string(args.rows), "--seed", "1"};
            if (options.gen_quiet) gen.push_back("--quiet");
            gen.push_back(library_.string());
            if (run(gen) != 0) throw std::runtime_error("gen_library failed");
        }
        // file_size throws for a missing library, which stops the bench before anything is timed.
        std::fprintf(options.log, "library: %s (%.1f MB)\n", library_.c_str(),
                     static_cast<double>(fs::file_size(library_)) / 1e6);
        std::fflush(options.log);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        throw;
    }
}

Workspace::~Workspace() {
    // The error_code overload reports failure without throwing, which would end the program from a
    // destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

double shell_query_ms(const std::string& sqlite3, const std::filesystem::path& library,
                      const std::string& sql) {
    // The time covers starting the shell and its exit as well as the query.
    const auto start = Clock::now();
    if (run({sqlite3, library.string(), sql}, "/dev/null") != 0) throw std::runtime_error("sqlite3 failed");
    return ms_since(start);
}

Timings alternate(int runs, const std::function<double()>& quill, const std::function<double()>& shell,
                  std::FILE* to) {
    quill();
    shell();
    Timings t;
    for (int i = 0; i < runs; ++i) {
        t.quill_ms.push_back(quill());
        t.shell_ms.push_back(shell());
        std::fprintf(to, "run %d: quill %.1f ms, sqlite3 shell %.1f ms\n", i + 1, t.quill_ms.back(),
                     t.shell_ms.back());
        std::fflush(to);
    }
    return t;
}

double report(const char* what, const std::vector<double>& quill_ms, const std::vector<double>& shell_ms,
              double target, std::FILE* to) {
    const double q = median(quill_ms), s = median(shell_ms);
    std::fprintf(to, "%s: median quill %.1f ms, median sqlite3 shell %.1f ms\n", what, q, s);
    std::fprintf(to, "%s: ratio quill/sqlite3 = %.2f (target <= %.2f)\n", what, q / s, target);
    std::fflush(to);
    // Quill at 130 ms against 100 ms gives 1.30; below 1 quill is faster. The target is only
    // printed, so enforcing it is up to the caller.
    return q / s;
}

} // namespace bench
