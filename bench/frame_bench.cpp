// frame_bench: the interface-thread work of the frames that unite a large marked set and open the
// records window; each must stay under 50 ms so the window never stalls.
//
// Usage: frame_bench [--rows N]   (N marked records, default 150000, in groups of two)
#include "bench_util.h"
#include "duplicates.h"

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    const auto args = bench::parse_args(argc, argv, "frame_bench [--rows N]");
    const uint64_t n = args.rows == 1000000 ? 150000 : args.rows;

    quill::StageResult result;
    result.grouping = true;
    for (uint64_t i = 0; i < n; ++i) {
        quill::FileRecord r;
        r.id = 2 * i + 2;
        r.filename = std::make_shared<const std::string>("Door Slam " + std::to_string(i) + ".wav");
        r.path = std::make_shared<const std::string>("/Volumes/SFX/LIBRARY/Doors/Door Slam " + std::to_string(i) +
                                                     ".wav");
        result.records.insert(std::move(r));
        result.groups.push_back({2 * i + 1, 2 * i + 2});
    }
    auto shared = std::make_shared<const quill::StageResult>(std::move(result));

    quill::Duplicates dups;
    const auto t0 = bench::Clock::now();
    dups.remove.marked.unite_all({shared});
    const double unite_ms = bench::ms_since(t0);

    const auto t1 = bench::Clock::now();
    dups.records_window.open(dups.remove.marked);
    const double open_ms = bench::ms_since(t1);
    double receive_ms = 0;
    for (;;) {
        const auto t2 = bench::Clock::now();
        bool got = dups.records_window.receive();
        receive_ms = std::max(receive_ms, bench::ms_since(t2));
        if (got) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("marked records: %zu\n", dups.remove.marked.size());
    std::printf("frame uniting the set: %.1f ms (target < 50)\n", unite_ms);
    std::printf("frame pressing Show Records: %.1f ms (target < 50)\n", open_ms);
    std::printf("frame receiving the sorted list: %.1f ms (target < 50)\n", receive_ms);
    quill::shutdown_tasks();
    return 0;
}
