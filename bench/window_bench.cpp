// window_bench: the window's search from "Search for Duplicates" to the status line, driven frame
// by frame as the window drives it, against `quillmate-cli search --json` on the same library and
// stages; and the window's memory after one search and after many (see bench/README.md).
//
// Usage:
//   window_bench [--rows N] [--runs R] [--searches S] [--stages LIST] [--compare OTHER]
//                [--frame-ms F] [--gen PATH] [--cli PATH] [LIBRARY.sqlite]
//
//   LIBRARY.sqlite   the library; without it a library of --rows rows (default 1000000) is
//                    generated with gen_library into a temporary folder and removed afterwards
//   --runs R         timed runs of the command line (default 5), each after one of the window's
//   --searches S     searches the window runs one after the other (default 10, at least R)
//   --stages LIST    the stages, as the command line names them, comma-separated (default basic)
//   --compare OTHER  the second library of the compare stage
//   --frame-ms F     the pace of frames while tasks run (default 33, the shell's)
//   --gen PATH       gen_library (default: ../tools/gen_library beside this program)
//   --cli PATH       quillmate-cli (default: ../quillmate-cli beside this program)
//
// window: one Duplicates with the defaults but the stages of LIST on the open library; gather(), then a
// frame every F ms calling poll() until no task is left and the status line counts the marks.
// Resident memory is read once the frees a run hands to tasks have ended, as a person would read it
// in an idle window. command line: `quillmate-cli search LIB --settings S --stages STAGE --json`
// with the same settings record, its output to a file, as a whole process (open included).
// Both sides must mark the same row ids, or the bench fails.
#include "app/settings.h"
#include "bench_util.h"
#include "duplicates/pipeline/duplicates.h"
#include "lib/memory.h"
#include "quiet_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A size of this process's /proc status in MB: "VmRSS:" (resident now) or "VmHWM:" (its peak).
double status_mb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
    return 0;
}

double rss_mb() {
    return status_mb("VmRSS:");
}

// Waits until every task (the frees handed off included) has ended.
void settle() {
    while (quill::live_task_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Search {
    double ms = 0;
    double cpu_ms = 0;
    int frames = 0;
};

// One search as the window runs it: the click's frame, then a frame every `frame_ms` until done.
Search window_search(quill::Duplicates& dups, const quill::Database& db, double frame_ms) {
    Search s;
    const double cpu_start = bench::cpu_ms(bench::Cpu::process);
    const auto start = bench::Clock::now();
    dups.gather(db);
    auto next = start;
    for (;;) {
        dups.poll();
        ++s.frames;
        if (!dups.any_task() && !dups.searching) break;
        next += std::chrono::microseconds(static_cast<int64_t>(frame_ms * 1000));
        std::this_thread::sleep_until(next);
    }
    s.ms = bench::ms_since(start);
    s.cpu_ms = bench::cpu_ms(bench::Cpu::process) - cpu_start;
    bool failed = false;
    dups.for_each_node([&](const quill::Node& n) { failed = failed || n.failed; });
    if (failed) throw std::runtime_error("a stage of the window's search failed");
    return s;
}

std::vector<quill::RowId> cli_marked(const fs::path& json) {
    std::ifstream in(json);
    const auto doc = nlohmann::json::parse(in);
    auto ids = doc.at("marked").get<std::vector<quill::RowId>>();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Takes `name VALUE` out of argv, so the shared parser sees only its own options; `fallback` when
// it is not given.
std::string take_option(int& argc, char** argv, const char* name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        fallback = argv[i + 1];
        for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::string cli = take_option(
        argc, argv, "--cli", (fs::absolute(argv[0]).parent_path() / ".." / "quillmate-cli").string());
    const std::string stage_list = take_option(argc, argv, "--stages", "basic");
    const std::string other = take_option(argc, argv, "--compare", "");
    uint64_t searches = 10;
    uint64_t frame_ms = 33;
    const bench::Args args = bench::parse_args(
        argc, argv,
        "window_bench [--rows N] [--runs R] [--searches S] [--stages LIST] [--compare OTHER] [--frame-ms F] "
        "[--gen PATH] [--cli PATH] [LIBRARY.sqlite]",
        {{"--searches", &searches}, {"--frame-ms", &frame_ms}});
    searches = std::max<uint64_t>({searches, static_cast<uint64_t>(args.runs), 1});
    quill::trim_heap_tops_on_free(); // as the window's main does

    int status = 0;
    try {
        const bench::Workspace ws(args);
        const std::string library = ws.library().string();
        bench::warm(library);
        const bench::QuietLog quiet;

        quill::Duplicates dups;
        quill::SearchOptions options = dups.options();
        for (const quill::Stage& s : quill::stages())
            s.enable(options,
                     ("," + stage_list + ",").find(std::string(",") + s.name + ",") != std::string::npos);
        dups.apply(options);
        if (!other.empty()) dups.stage<quill::Compare>().options.other = quill::Database::init(other);
        const fs::path settings = ws.folder() / "settings.json";
        const fs::path out = ws.folder() / "marked.json";
        std::ofstream(settings) << quill::encode_settings(quill::FindPanel{}, dups);

        std::vector<std::string> command = {cli,        "search",   library, "--settings", settings.string(),
                                            "--stages", stage_list, "--json"};
        if (!other.empty()) command.insert(command.end(), {"--compare", other});
        auto cli_side = [&](double& cpu) {
            const double cpu_start = bench::cpu_ms(bench::Cpu::children);
            const auto start = bench::Clock::now();
            const int rc = bench::run(command, out.string());
            const double ms = bench::ms_since(start);
            cpu = bench::cpu_ms(bench::Cpu::children) - cpu_start;
            if (rc != 0) throw std::runtime_error(cli + " failed with exit code " + std::to_string(rc));
            return ms;
        };

        double cpu = 0;
        cli_side(cpu); // untimed: both sides start from a warm page cache
        const std::vector<quill::RowId> expected = cli_marked(out);

        const double rss_open = rss_mb();
        quill::Database db = quill::Database::init(library);
        settle();
        const double rss_before = rss_mb();
        std::vector<double> w_ms;
        std::vector<double> w_cpu;
        std::vector<double> w_after;
        std::vector<double> c_ms;
        std::vector<double> c_cpu;
        std::vector<double> rss;
        std::vector<double> peak;
        for (uint64_t i = 0; i < searches; ++i) {
            const Search s = window_search(dups, db, static_cast<double>(frame_ms));
            // The frees and the return of memory that go on after the status line.
            const double cpu_before_settling = bench::cpu_ms(bench::Cpu::process);
            settle();
            w_after.push_back(bench::cpu_ms(bench::Cpu::process) - cpu_before_settling);
            rss.push_back(rss_mb());
            peak.push_back(status_mb("VmHWM:"));
            std::vector<quill::RowId> ids = dups.remove.marked->ids();
            std::sort(ids.begin(), ids.end());
            if (ids != expected)
                throw std::runtime_error("the window marked " + std::to_string(ids.size()) +
                                         " records, the command line " + std::to_string(expected.size()));
            w_ms.push_back(s.ms);
            w_cpu.push_back(s.cpu_ms);
            std::fprintf(
                stderr, "search %llu: window %.0f ms (CPU %.0f ms, %d frames, then %.0f ms), RSS %.0f MB",
                static_cast<unsigned long long>(i) + 1, s.ms, s.cpu_ms, s.frames, w_after.back(), rss.back());
            if (i < static_cast<uint64_t>(args.runs)) {
                c_ms.push_back(cli_side(cpu));
                c_cpu.push_back(cpu);
                std::fprintf(stderr, "; command line %.0f ms (CPU %.0f ms)", c_ms.back(), cpu);
            }
            std::fprintf(stderr, "\n");
        }

        const double wm = bench::median(w_ms);
        const double cm = bench::median(c_ms);
        std::printf("stages %s, %zu marked, %llu searches\n", stage_list.c_str(), expected.size(),
                    static_cast<unsigned long long>(searches));
        std::printf("median: window %.0f ms (CPU %.0f ms), command line %.0f ms (CPU %.0f ms)\n", wm,
                    bench::median(w_cpu), cm, bench::median(c_cpu));
        std::printf("ratio window/command line = %.2f wall, %.2f CPU (target <= 1.15)\n", wm / cm,
                    bench::median(w_cpu) / bench::median(c_cpu));
        std::printf("after the status line the window's tasks take %.0f ms of CPU (median) freeing the run; "
                    "CPU ratio with them %.2f\n",
                    bench::median(w_after),
                    (bench::median(w_cpu) + bench::median(w_after)) / bench::median(c_cpu));
        std::printf("RSS: %.0f MB before opening, %.0f MB open, %.0f MB after 1 search, %.0f MB after %llu\n",
                    rss_open, rss_before, rss.front(), rss.back(), static_cast<unsigned long long>(searches));
        std::printf("ratio RSS after %llu / after 1 = %.2f (target <= 1.20); largest after any: %.0f MB\n",
                    static_cast<unsigned long long>(searches), rss.back() / rss.front(),
                    *std::max_element(rss.begin(), rss.end()));
        std::printf("peak RSS: %.0f MB during the first search, %.0f MB during all\n", peak.front(),
                    peak.back());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "window_bench: %s\n", e.what());
        status = 1;
    }
    quill::shutdown_tasks();
    return status;
}
