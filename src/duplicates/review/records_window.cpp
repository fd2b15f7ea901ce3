/*
 * Turns a marked set into a sorted path list and a group review, narrows both by a filter and
 * exports the review, with the heavy work on background tasks. Each task owns what it captures and
 * sends its result through a tunnel; the window's state changes only in the methods that receive
 * it. `shown` holds indexes into `list`, so the two must be replaced together. After `receive`
 * returns true, `apply_filter` has to run before the next `receive`, or indexes a filter computed
 * for the previous list could land on the new one.
 */
#include "duplicates/review/records_window.h"

#include "lib/text.h"
#include "platform/file_dialog.h"

#include <algorithm>
#include <execution>
#include <numeric>
#include <utility>

namespace quill {

RecordsList list_paths(const MarkedSet& marked) {
    // The views point into the records of `marked`, which must stay unchanged until the paths are
    // copied into `text` below.
    std::vector<std::pair<std::string_view, RowId>> entries;
    entries.reserve(marked.size());
    marked.for_each([&](const RecordView& r) { entries.emplace_back(r.path, r.id); });
    const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
#if defined(__cpp_lib_parallel_algorithm)
    // Stable, so records with equal paths keep the order in which `for_each` visited them.
    std::stable_sort(std::execution::par, entries.begin(), entries.end(), by_path);
#else // Apple's library has no parallel algorithms
    std::stable_sort(entries.begin(), entries.end(), by_path);
#endif
    RecordsList list;
    size_t bytes = 0;
    for (const auto& e : entries) bytes += e.first.size() + 1;
    list.text.reserve(bytes);
    list.line_starts.reserve(entries.size());
    list.line_ids.reserve(entries.size());
    for (const auto& [path, id] : entries) {
        // Tests `line_starts`, not `text`, so an empty first path still gets its line break. Paths
        // "a" and "bc" give the text "a\nbc" with starts 0 and 2, and `line(0)` ends at 2 - 1 = 1.
        if (!list.line_starts.empty()) list.text += '\n';
        list.line_starts.push_back(list.text.size());
        list.line_ids.push_back(id);
        list.text += path;
    }
    return list;
}

std::optional<ShownRecords> filter_records(const RecordsList& list, const ReviewFilter& filter,
                                           const SparedIds& spared, bool unmarked_groups,
                                           std::stop_token stop) {
    ShownRecords shown;
    shown.rows = filter_rows(list.review, filter);
    if (stop.stop_requested()) return std::nullopt;
    if (!unmarked_groups) {
        // A group in which the search marked nothing has nothing to review. One whose marks the
        // user kept stays, so its "Undo" stays in reach.
        const Review& review = list.review;
        // Indexed by group number; the extra slot keeps an index equal to `groups()` in range.
        std::vector<bool> marks(review.groups() + 1, false);
        for (const ReviewRow& row : review.rows)
            if (review.goes(row, {})) marks[row.group] = true;
        // `shown.rows` holds indexes into `review.rows`, hence the lookup; the rows that stay keep
        // their order.
        std::erase_if(shown.rows, [&](uint32_t i) { return !marks[review.rows[i].group]; });
        if (stop.stop_requested()) return std::nullopt;
    }
    const std::string needle = ascii_lower(filter.text);
    const MarkedSet* marked = list.review.marked.get();
    for (size_t i = 0; i < list.line_ids.size(); ++i) {
        // Polls for a stop once every 4096 lines, starting with the first, so an outdated filter
        // ends early without a check on each line.
        if (i % 4096 == 0 && stop.stop_requested()) return std::nullopt;
        const RowId id = list.line_ids[i];
        if (spared.contains(id)) continue;
        // Without a marked set the stage can't be looked up, so the stage filter then lets every
        // line through.
        if (filter.stage && marked && marked->stage_of(id) != *filter.stage) continue;
        if (!path_matches(list.line(i), needle)) continue;
        shown.lines.push_back(static_cast<uint32_t>(i));
    }
    return shown;
}

void RecordsWindow::open(SharedMarked records) {
    built = AsyncTunnel<std::shared_ptr<BuiltRecords>>(1); // a list still being built is dropped
    spawn([records = std::move(records), out = built.sender()](std::stop_token stop) mutable {
        // The paths must be listed first, because the next line moves `records` away.
        auto list = std::make_shared<RecordsList>(list_paths(*records));
        list->review = build_review(std::move(records));
        auto built = std::make_shared<BuiltRecords>();
        built->shown.lines.resize(list->line_ids.size());
        std::iota(built->shown.lines.begin(), built->shown.lines.end(), uint32_t{0});
        built->shown.rows.resize(list->review.rows.size());
        std::iota(built->shown.rows.begin(), built->shown.rows.end(), uint32_t{0});
        built->list = std::move(list);
        (void)out.send(std::move(built), stop);
    });
}

void RecordsWindow::close() {
    built = AsyncTunnel<std::shared_ptr<BuiltRecords>>(1);
    filtered = AsyncTunnel<std::shared_ptr<ShownRecords>>(1);
    // Replacing the tunnel already keeps a late result out; the abort just ends the work sooner.
    if (filtering) filtering->abort();
    filtering.reset();
    release_in_background(std::exchange(list, nullptr));
    release_in_background(std::make_shared<ShownRecords>(std::exchange(shown, {})));
    visible = false;
    scroll_to_top = false;
    export_status.clear(); // it spoke of the list just dropped
}

// Returns true only when a new list arrived; a filter result alone updates `shown` and still gives
// false. The filter result is taken first, so a list arriving in the same call overwrites it.
bool RecordsWindow::receive() {
    if (auto got = filtered.recv(); got && *got) {
        release_in_background(std::make_shared<ShownRecords>(std::exchange(shown, std::move(**got))));
        filtering.reset();
    }
    auto got = built.recv();
    if (!got || !*got) return false;
    // Everything shows at once; a filter or spared records apply once their task has run.
    release_in_background(std::make_shared<ShownRecords>(std::exchange(shown, std::move((*got)->shown))));
    release_in_background(std::exchange(list, std::move((*got)->list)));
    visible = true;
    scroll_to_top = true;
    refilter = true;
    return true;
}

void RecordsWindow::apply_filter(const SparedIds& spared) {
    // Without a list the request stays set and is served once one arrives.
    if (!refilter || !list) return;
    refilter = false;
    if (filtering) filtering->abort();
    // The stopped task may already have sent its result, so a new tunnel is needed to keep that
    // from being received.
    filtered = AsyncTunnel<std::shared_ptr<ShownRecords>>(1);
    filtering = spawn([list = list, filter = filter, spared = spared, unmarked = show_unmarked_groups,
                       out = filtered.sender()](std::stop_token stop) {
        if (auto shown = filter_records(*list, filter, spared, unmarked, stop))
            (void)out.send(std::make_shared<ShownRecords>(std::move(*shown)), stop);
    });
}

void RecordsWindow::export_review(const SparedIds& spared) {
    // Asks `finished()` as well, because a cancelled dialog sends nothing and so leaves
    // `export_task` set; testing for its presence alone would block later exports.
    if (!list || (export_task && !export_task->finished())) return;
    exported = AsyncTunnel<std::string>(1);
    export_status.clear();
    // The captured `list` shares ownership, so closing the window or opening another list doesn't
    // pull it from under the export.
    export_task = spawn([list = list, spared = spared, out = exported.sender()](std::stop_token stop) {
        platform::FileDialogRequest request;
        request.save = true;
        request.filter_name = "CSV or JSON";
        request.extensions = {"csv", "json"};
        request.file_name = "duplicate groups.csv";
        const auto chosen = platform::pick_file(request, stop);
        if (!chosen) return;
        std::string said = "Exported the groups to " + *chosen;
        try {
            // Qualified because the member function of the same name hides the free one here.
            quill::export_review(list->review, spared, *chosen);
        } catch (const std::exception& e) {
            said = "Export failed: " + *chosen + ": " + e.what();
        }
        (void)out.send(std::move(said), stop);
    });
}

void RecordsWindow::receive_export() {
    // Empty while the export runs and after a cancelled dialog, so the status stays blank in both
    // cases.
    if (auto got = exported.recv()) {
        export_status = std::move(*got);
        export_task.reset();
    }
}

} // namespace quill
