// Shared pieces of the benchmarks: timing, child processes, generated libraries, arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
double median(std::vector<double> v);

// User + system time in milliseconds; `children` counts only the children already waited for.
enum class Cpu { thread, process, children };
double cpu_ms(Cpu whose);

// Files for a child's standard streams; an empty one stays the bench's own.
struct Streams {
    std::string in;
    std::string out;
    std::string err;
};
// Runs argv without a shell and waits; returns the exit code.
int run(const std::vector<std::string>& argv, const Streams& streams);
// Standard error goes to /dev/null along with standard output to `out` when `out` is given.
int run(const std::vector<std::string>& argv, const std::string& out = "");

// Reads the whole file once so both sides of a comparison start with it in the page cache.
void warm(const std::filesystem::path& file);

// The options every bench takes: --rows N --runs R --gen PATH --sqlite3 PATH [LIBRARY].
struct Args {
    uint64_t rows = 1000000;
    int runs = 5;
    std::string gen; // gen_library; default ../tools/gen_library beside the bench
    std::string sqlite3 = "sqlite3";
    std::string library; // an existing library to use instead of a generated one
};
// A numeric option only one bench takes, e.g. {"--marked", &marked}; `value` keeps its default
// unless the option is given.
struct Option {
    const char* name;
    uint64_t* value;
};
// Parses argv over `defaults`; prints `usage` and exits with status 1 on an unknown option.
Args parse_args(int argc, char** argv, const char* usage, std::initializer_list<Option> extra = {},
                Args defaults = {});

// How a Workspace reports: benches whose standard output carries the program's own output log to
// standard error; `gen_quiet = false` keeps the line gen_library prints with its time.
struct WorkspaceOptions {
    std::FILE* log = stdout;
    bool gen_quiet = true;
};

// A temporary folder holding the library the bench works on (generated unless given); removed
// with everything in it when the object goes.
class Workspace {
public:
    explicit Workspace(const Args& args, const WorkspaceOptions& options = {});
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& library() const { return library_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path library_;
};

// Wall-clock times of both sides of a comparison, one per run.
struct Timings {
    std::vector<double> quill_ms;
    std::vector<double> shell_ms;
};
// Runs each side once untimed, then `runs` times alternating (quill, shell, ...), so drift of the
// machine hits both alike; prints each run to `to`. Each side returns its own time in ms.
Timings alternate(int runs, const std::function<double()>& quill, const std::function<double()>& shell,
                  std::FILE* to = stderr);

// Milliseconds the sqlite3 shell `sqlite3` takes to run `sql` on `library`, its output to
// /dev/null. Throws when the shell fails.
double shell_query_ms(const std::string& sqlite3, const std::filesystem::path& library,
                      const std::string& sql);

// Prints the medians of both sides and "ratio quill/sqlite3 = X.XX (target <= T)" to `to`.
double report(const char* what, const std::vector<double>& quill_ms, const std::vector<double>& shell_ms,
              double target, std::FILE* to = stdout);

} // namespace bench
