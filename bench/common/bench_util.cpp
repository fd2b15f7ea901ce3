#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void warm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

Args parse_args(int argc, char** argv, const char* usage) {
    Args a;
    a.gen = (fs::path(argv[0]).parent_path() / ".." / "tools" / "gen_library").string();
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--rows" && i + 1 < argc) a.rows = std::strtoull(argv[++i], nullptr, 10);
        else if (s == "--runs" && i + 1 < argc) a.runs = std::max(1, std::atoi(argv[++i]));
        else if (s == "--gen" && i + 1 < argc) a.gen = argv[++i];
        else if (s == "--sqlite3" && i + 1 < argc) a.sqlite3 = argv[++i];
        else if (!s.empty() && s[0] != '-') a.library = s;
        else {
            std::fprintf(stderr, "usage: %s\n", usage);
            std::exit(1);
        }
    }
    return a;
}

Workspace::Workspace(const Args& args) {
    std::string pattern = (fs::temp_directory_path() / "quill-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (!args.library.empty()) {
        library_ = args.library;
    } else {
        library_ = folder_ / "bench library.sqlite";
        std::printf("generating %llu rows with %s\n", static_cast<unsigned long long>(args.rows), args.gen.c_str());
        std::fflush(stdout);
        if (run({args.gen, "--rows", std::to_string(args.rows), "--seed", "1", "--quiet", library_.string()}) != 0)
            throw std::runtime_error("gen_library failed");
    }
    std::printf("library: %s (%.1f MB)\n", library_.c_str(), static_cast<double>(fs::file_size(library_)) / 1e6);
    std::fflush(stdout);
}

Workspace::~Workspace() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

double report(const char* what, const std::vector<double>& quill_ms, const std::vector<double>& shell_ms,
              double target) {
    const double q = median(quill_ms), s = median(shell_ms);
    std::printf("%s: median quill %.1f ms, median sqlite3 shell %.1f ms\n", what, q, s);
    std::printf("%s: ratio quill/sqlite3 = %.2f (target <= %.2f)\n", what, q / s, target);
    std::fflush(stdout);
    return q / s;
}

} // namespace bench
