// The records window's state: the list of marked paths, the review of their groups, the filter,
// and the tasks that build, filter and export them.
#pragma once

#include "duplicates/review/review.h"
#include "duplicates/search/marked.h"
#include "lib/task.h"
#include "lib/tunnel.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// What the records window lists, built on a task: the marked paths and the review of their groups.
struct RecordsList {
    std::string text;                // paths of the marked records, one per line
    std::vector<size_t> line_starts; // offset of each line in `text`, so only visible lines are drawn
    std::vector<RowId> line_ids;     // row id of each line
    Review review;                   // the "Groups" tab

    // Line `i` of `text`, without its line break.
    std::string_view line(size_t i) const {
        const size_t end = i + 1 < line_starts.size() ? line_starts[i + 1] - 1 : text.size();
        return std::string_view(text).substr(line_starts[i], end - line_starts[i]);
    }
};

// The parts of a RecordsList a filter lets through.
struct ShownRecords {
    std::vector<uint32_t> lines; // path lines; spared records leave this list
    std::vector<uint32_t> rows;  // review rows
};

// Everything `filter` lets through of `list`, groups with nothing left marked only when
// `unmarked_groups` asks; nothing once `stop` is requested.
std::optional<ShownRecords> filter_records(const RecordsList& list, const ReviewFilter& filter,
                                           const SparedIds& spared, bool unmarked_groups,
                                           std::stop_token stop = {});

// A list as its task delivers it, everything in it shown.
struct BuiltRecords {
    std::shared_ptr<const RecordsList> list;
    ShownRecords shown;
};

struct RecordsWindow {
    std::shared_ptr<const RecordsList> list; // null until the first one is built
    ShownRecords shown;                      // what the filter let through, last time it ran
    ReviewFilter filter;                     // narrows both tabs
    bool refilter = false;             // the filter or the spared records changed since `shown` was made
    bool select_groups = false;        // bring the "Groups" tab to the front in the next frame
    bool show_unmarked_groups = false; // "Show groups with nothing marked"
    bool visible = false;
    bool scroll_to_top = false; // scroll the lists to their top in the next frame
    // The list is built, and filtered, on tasks, so a large set never stalls a frame.
    AsyncTunnel<std::shared_ptr<BuiltRecords>> built{1};
    AsyncTunnel<std::shared_ptr<ShownRecords>> filtered{1};
    std::optional<TaskHandle> filtering;

    // Starts building the byte-sorted path list and the review of `records`; the window shows
    // once they arrive.
    void open(SharedMarked records);
    // Takes a finished list (shows it, everything in it, at the top) or a finished filter.
    bool receive();
    // Hides the window and drops its list, also one still being built.
    void close();
    // When refilter asks, starts filtering the list with a copy of `spared` on a task; a filter
    // still running is stopped, its result never shown.
    void apply_filter(const SparedIds& spared);

    // "Export…": the chosen file as the save dialog and the write on a task report it.
    AsyncTunnel<std::string> exported{1};
    std::optional<TaskHandle> export_task;
    std::string export_status; // last export's outcome
    // Asks for a file name and writes the review there with a copy of `spared`.
    void export_review(const SparedIds& spared);
    void receive_export();
};

// The marked records' paths sorted by byte value, one per line, with each line's row id.
RecordsList list_paths(const MarkedSet& marked);

} // namespace quill
