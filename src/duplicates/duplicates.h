// Duplicates: the duplicate-search pipeline's state (stages, removal, rules, records window).
#pragma once

#include "duplicates/basic.h"
#include "duplicates/compare.h"
#include "duplicates/deep.h"
#include "duplicates/order.h"
#include "duplicates/remove.h"
#include "duplicates/review.h"
#include "duplicates/search.h"
#include "duplicates/tags.h"
#include "duplicates/waveform.h"

#include <memory>
#include <set>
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

// The removal status: "n total records marked for removal", or that none are.
std::string marked_summary(size_t marked);

// The marked records' paths sorted by byte value, one per line, with each line's row id.
RecordsList list_paths(const MarkedSet& marked);

// Unites the stages' results into a new marked set on a task, one union at a time, so uniting a
// large set never stalls a frame; the interface swaps the finished set in.
struct MarkedUnion {
    std::optional<TaskHandle> task;
    AsyncTunnel<SharedMarked> united{1};
    std::vector<SharedResult> waiting; // results that arrived and are not in a union yet

    bool busy() const { return task.has_value() || !waiting.empty(); }
};

struct Duplicates {
    Basic basic;
    Deep deep;
    Tags tags;
    Waveforms waves;
    Compare compare;
    Remove remove;
    std::shared_ptr<SharedOrder> order = std::make_shared<SharedOrder>();
    RecordsWindow records_window;
    MarkedUnion uniting;
    bool searching = false; // a run started by gather() has not ended yet

    // Starts a run: stops what runs, empties the marked set, starts every enabled stage.
    void gather(const Database& database);

    // Collects what the nodes delivered since the last frame and unites the stages' results into
    // the marked set on a task, taking the set in once it is united. Called once per frame, whichever
    // view is shown, so a stage's sends never wait on the view.
    void poll();

    // A copy of every stage's options and the rules, for a run that no later edit can reach.
    SearchOptions options() const;
    // Takes every stage's options and the rules from `o` (stored settings); lists restart without
    // a selection, since old positions would point into other lists.
    void apply(const SearchOptions& o);

    // The node of a stage of the table in search.h.
    Node& node_of(StageId id);
    const Node& node_of(StageId id) const { return const_cast<Duplicates*>(this)->node_of(id); }

    // Columns the in-memory stages fetch: row id, file name and paths, the match criteria and
    // every column the preservation rules name.
    std::set<std::string> get_required_metadata_columns() const;

    // A stage or the removal has a task, or delivered results are still being united.
    bool any_task() const;
    bool any_stage_enabled() const;
    // A stage of the search still has a task (the removal aside).
    bool any_stage_running() const;

    // Stops every stage's task and the removal task. Results already delivered are still united.
    void abort_all();
    // "Cancel": stops what runs and clears what it left on screen; the stopped nodes start fresh,
    // so nothing they had queued arrives later. Results already delivered stay marked.
    void cancel();
    // The open database changed or closed: every task stops, every node starts fresh, the marked
    // set empties, a pending removal is dropped and the records window closes, so nothing found
    // in one library can act on another.
    void forget_database();
    // Gives every stage and the removal a fresh Node and empties the marked set; running tasks and
    // a union under way can no longer deliver.
    void clear_status();
    // Replaces the marked set; the old one is freed on a task. Spared records are forgotten and
    // the records window, which shows the old set, closes.
    void set_marked(SharedMarked set);
    // "Keep" (true) or "Undo" (false) on a record of the records window: spares a marked record
    // from the removal or marks it again. Only ever shrinks the set a search made; the status
    // line follows. False when nothing changed (not marked, or a task runs).
    bool spare(RowId id, bool keep);
    // Every stage, option and rule back to its default; a large marked set is freed on a task.
    void reset_to_defaults();
    // The defaults, then the Kestrel choices of each stage and the Kestrel rule list.
    void reset_to_kestrel_defaults();

    template <typename F> void for_each_node(F&& f) const { visit_nodes(*this, f); }
    template <typename F> void for_each_node(F&& f) { visit_nodes(*this, f); }

private:
    // Every stage's node and the removal's, for const and non-const callers alike.
    template <typename Self, typename F> static void visit_nodes(Self& d, F& f) {
        f(d.basic.node);
        f(d.deep.node);
        f(d.tags.node);
        f(d.waves.node);
        f(d.compare.node);
        f(d.remove.node);
    }
};

} // namespace quill
