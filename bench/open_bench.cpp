// open_bench: how long quill::Database::init takes on a large library, against the sqlite3 shell
// doing the same queries (see bench/README.md).
//
// Usage:
//   open_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]
//
//   LIBRARY.sqlite   the library to open; without it a library of --rows rows (default 1000000)
//                    is generated with gen_library into a temporary folder and removed afterwards
//   --runs R         timed runs of each side (default 5); the medians are compared
//   --gen PATH       gen_library (default: ../tools/gen_library beside this program)
//   --sqlite3 PATH   the sqlite3 shell (default: sqlite3 from PATH)
//
// Both sides run warm: the file is read once before timing and each side runs once untimed.
// Runs alternate (init, shell, init, shell, ...) so that drift of the machine hits both alike.
//   (a) quill: Database::init(path) until it returns the Database. The extension query it starts
//       runs on afterwards; the bench waits for its delivery and for the pool to close, untimed,
//       so it never overlaps the next run.
//   (b) shell: `sqlite3 LIBRARY "SELECT COUNT(*) FROM wavlibmetadata; PRAGMA
//       table_info(wavlibmetadata);"` as a child process (output to /dev/null), start to exit.
// Output: one line per run (wall and CPU time), then the medians, the CPU-time ratio (steadier on a
// busy machine) and last "ratio quill/sqlite3 = X.XX (target <= 1.20)" of the wall-clock medians.
// Exit code 0 when it measured (whatever the ratio), 1 when something failed.
#include "bench_util.h"
#include "lib/database.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::Cpu;
using bench::median;
using bench::ms_since;

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// One timed init; waits (untimed) for the extension list and for every connection to close.
Sample time_init(const std::string& path, uint64_t& size) {
    const double cpu_start = bench::cpu_ms(Cpu::thread);
    const auto start = Clock::now();
    std::optional<quill::Database> db = quill::Database::init(path);
    const Sample elapsed{ms_since(start), bench::cpu_ms(Cpu::thread) - cpu_start};
    size = db->size;
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (!db->extensions.recv2()) {
        if (Clock::now() > deadline) throw std::runtime_error("the extension list never arrived");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::weak_ptr<quill::ConnectionPool> pool = db->pool;
    db.reset();
    while (!pool.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return elapsed;
}

Sample time_shell(const std::string& sqlite3, const std::string& path) {
    const double cpu_start = bench::cpu_ms(Cpu::children);
    const auto start = Clock::now();
    const int rc =
        bench::run({sqlite3, path, "SELECT COUNT(*) FROM wavlibmetadata; PRAGMA table_info(wavlibmetadata);"},
                   "/dev/null");
    const Sample elapsed{ms_since(start), bench::cpu_ms(Cpu::children) - cpu_start};
    if (rc != 0) throw std::runtime_error("sqlite3 failed with exit code " + std::to_string(rc));
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parse_args(
        argc, argv, "open_bench [--rows N] [--runs R] [--gen PATH] [--sqlite3 PATH] [LIBRARY.sqlite]");
    try {
        const bench::Workspace ws(args, {.log = stdout, .gen_quiet = false});
        const std::string library = ws.library().string();
        bench::warm(library);
        uint64_t size = 0;
        (void)time_init(library, size);
        (void)time_shell(args.sqlite3, library);

        std::vector<double> quill_ms, shell_ms, quill_cpu, shell_cpu;
        for (int i = 0; i < args.runs; ++i) {
            const Sample q = time_init(library, size);
            const Sample s = time_shell(args.sqlite3, library);
            quill_ms.push_back(q.wall_ms);
            quill_cpu.push_back(q.cpu_ms);
            shell_ms.push_back(s.wall_ms);
            shell_cpu.push_back(s.cpu_ms);
            std::printf("run %d: quill init %.1f ms (cpu %.1f), sqlite3 shell %.1f ms (cpu %.1f)\n", i + 1,
                        q.wall_ms, q.cpu_ms, s.wall_ms, s.cpu_ms);
            std::fflush(stdout);
        }
        const double q = median(quill_ms), s = median(shell_ms);
        std::printf("rows: %llu\n", static_cast<unsigned long long>(size));
        std::printf("median quill init: %.1f ms (cpu %.1f ms)\n", q, median(quill_cpu));
        std::printf("median sqlite3 shell: %.1f ms (cpu %.1f ms)\n", s, median(shell_cpu));
        std::printf("cpu ratio quill/sqlite3 = %.2f\n", median(quill_cpu) / median(shell_cpu));
        std::printf("ratio quill/sqlite3 = %.2f (target <= 1.20)\n", q / s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "open_bench: %s\n", e.what());
        quill::shutdown_tasks();
        return 1;
    }
    quill::shutdown_tasks();
    return 0;
}
