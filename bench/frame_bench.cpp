// frame_bench: the interface-thread work of the frames in which a stage delivers a large marked
// set, the set is united, the records window opens, and a reset frees it all; each frame must stay
// under 50 ms so the window never stalls.
//
// Usage: frame_bench [--rows N]   (N marked records, default 150000, in groups of two)
#include "bench_util.h"
#include "duplicates/pipeline/duplicates.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Calls `frame` about every 5 ms until it returns true; the longest call in milliseconds.
template <typename F> double longest_frame(F frame) {
    double longest = 0;
    for (;;) {
        const auto t = bench::Clock::now();
        const bool done = frame();
        longest = std::max(longest, bench::ms_since(t));
        if (done) return longest;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int main(int argc, char** argv) {
    bench::Args defaults;
    defaults.rows = 150000;
    const uint64_t n = bench::parse_args(argc, argv, "frame_bench [--rows N]", {}, defaults).rows;

    quill::StageResult result;
    result.grouping = true;
    for (quill::RowId i = 0; i < static_cast<quill::RowId>(n); ++i) {
        quill::FileRecord r;
        r.id = 2 * i + 2;
        r.filename = std::make_shared<const std::string>("Door Slam " + std::to_string(i) + ".wav");
        r.path = std::make_shared<const std::string>("/Volumes/SFX/LIBRARY/Doors/Door Slam " +
                                                     std::to_string(i) + ".wav");
        result.records.insert(std::move(r));
        result.groups.push_back({2 * i + 1, 2 * i + 2});
    }

    quill::Duplicates dups;
    // Two stages deliver the same large set, as Basic and Deep do on a library full of copies.
    dups.stage<quill::Basic>().node.wrap_async([&](const quill::TaskContext&) { return result; });
    dups.stage<quill::Deep>().node.wrap_async([&](const quill::TaskContext&) { return result; });
    const double unite_ms = longest_frame([&] {
        dups.poll();
        return !dups.any_task();
    });
    const size_t marked = dups.remove.marked->size();

    auto t = bench::Clock::now();
    dups.records_window.open(dups.remove.marked);
    const double open_ms = bench::ms_since(t);
    const double receive_ms = longest_frame([&] { return dups.records_window.receive(); });

    t = bench::Clock::now();
    dups.clear_status();
    const double reset_ms = bench::ms_since(t);

    std::printf("marked records: %zu\n", marked);
    std::printf("longest frame while the stages deliver and the set is united: %.1f ms (target < 50)\n",
                unite_ms);
    std::printf("frame pressing Show Records: %.1f ms (target < 50)\n", open_ms);
    std::printf("longest frame until the sorted list shows: %.1f ms (target < 50)\n", receive_ms);
    std::printf("frame resetting the run: %.1f ms (target < 50)\n", reset_ms);
    quill::shutdown_tasks();
    return 0;
}
