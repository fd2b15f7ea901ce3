// records_bench: the frames of the records window over a large marked set: the "Groups" tab
// opened and scrolled, a record kept, the filter changed. Each frame is the interface thread's
// layout and drawing of the window (the toolkit without a screen); the budget is 16 ms a frame.
//
// Usage: records_bench [--rows N]   (N marked records, default 150000, in groups of two)
#include "bench_util.h"
#include "duplicates/pipeline/records_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <thread>

namespace {

struct Frames {
    std::vector<double> ms;
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double mean() const {
        return ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    }
};

// One frame of the window, timed from NewFrame to Render.
double frame(quill::Duplicates& dups) {
    const auto t = bench::Clock::now();
    ImGui::NewFrame();
    quill::render_records_window(dups);
    ImGui::Render();
    return bench::ms_since(t);
}

} // namespace

int main(int argc, char** argv) {
    bench::Args defaults;
    defaults.rows = 150000;
    const uint64_t n = bench::parse_args(argc, argv, "records_bench [--rows N]", {}, defaults).rows;

    // Basic-like groups of two: the first record kept, the second marked with a reason.
    quill::StageResult result;
    result.grouping = true;
    result.match = "Channels, Duration, Filename";
    const auto reason = std::make_shared<const std::string>("Prefer Pathname contains 'LIBRARY'");
    for (quill::RowId i = 0; i < static_cast<quill::RowId>(n); ++i) {
        for (quill::RowId id : {2 * i + 1, 2 * i + 2}) {
            quill::FileRecord r;
            r.id = id;
            r.filename = std::make_shared<const std::string>("Door Slam " + std::to_string(i) + ".wav");
            r.duration = std::make_shared<const std::string>("00:00:0" + std::to_string(i % 10) + ".250");
            r.path = std::make_shared<const std::string>(
                (id % 2 ? "/Volumes/SFX/LIBRARY/Doors/" : "/Users/me/Doors/") + *r.filename);
            if (id % 2) {
                result.kept.insert(std::move(r));
            } else {
                result.reasons[id] = reason;
                result.records.insert(std::move(r));
            }
        }
        result.groups.push_back({2 * i + 1, 2 * i + 2});
    }
    auto marked = std::make_shared<quill::MarkedSet>();
    marked->unite(result);
    result = {};

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    quill::Duplicates dups;
    dups.set_marked(marked);
    dups.records_window.open(marked);
    marked.reset();
    while (!dups.records_window.visible) {
        frame(dups);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    dups.records_window.select_groups = true;
    Frames opening;
    for (int i = 0; i < 3; ++i) opening.ms.push_back(frame(dups));

    // The wheel over the table, ten lines a frame, as a user scrolls through the groups.
    Frames scrolling;
    for (int i = 0; i < 600; ++i) {
        io.MousePos = ImVec2(640, 400);
        io.MouseWheel = -10;
        scrolling.ms.push_back(frame(dups));
    }

    // What the last scrolled frame drew, to show the table really moved down the list.
    quill::ui::ItemLog drawn;
    quill::ui::set_item_log(&drawn);
    frame(dups);
    quill::ui::set_item_log(nullptr);
    size_t rows_drawn = 0;
    std::string first_row;
    for (const auto& item : drawn.items)
        if (item.label.rfind("row ", 0) == 0 && rows_drawn++ == 0) first_row = item.label;

    // From a change until its filter task has delivered: the longest frame and the wait.
    quill::RecordsWindow& window = dups.records_window;
    const auto until_filtered = [&] {
        const auto start = bench::Clock::now();
        double longest = 0;
        do {
            longest = std::max(longest, frame(dups));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (window.refilter || window.filtering);
        return std::pair{longest, bench::ms_since(start)};
    };
    dups.spare(window.list->review.rows[1].record.id, true);
    const auto [keep_ms, keep_wait] = until_filtered();
    window.filter.text = "slam 1";
    window.refilter = true;
    const auto [filter_ms, filter_wait] = until_filtered();

    std::printf("marked records: %zu in %zu groups\n", dups.remove.marked->size(),
                window.list->review.groups());
    std::printf("Groups tab opening: longest frame %.2f ms (budget 16)\n", opening.longest());
    std::printf("Groups tab scrolled over %zu frames: mean %.2f ms, longest %.2f ms (budget 16); the last "
                "frame drew %zu rows from %s\n",
                scrolling.ms.size(), scrolling.mean(), scrolling.longest(), rows_drawn, first_row.c_str());
    std::printf("Keep: longest frame %.2f ms (budget 16); both lists made again in %.0f ms\n", keep_ms,
                keep_wait);
    std::printf("filter \"%s\": longest frame %.2f ms (budget 16); %zu rows shown after %.0f ms\n",
                window.filter.text.c_str(), filter_ms, window.shown.rows.size(), filter_wait);
    ImGui::DestroyContext();
    dups.clear_status();
    quill::shutdown_tasks();
    return 0;
}
