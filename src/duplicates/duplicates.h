// Duplicates: the duplicate-search pipeline's state (stages, removal, rules, records window).
#pragma once

#include "duplicates/basic.h"
#include "duplicates/compare.h"
#include "duplicates/deep.h"
#include "duplicates/order.h"
#include "duplicates/remove.h"
#include "duplicates/search.h"
#include "duplicates/tags.h"
#include "duplicates/waveform.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quill {

// The paths of a marked set as the records window shows them, built on a task.
struct RecordsList {
    std::string text;
    std::vector<size_t> line_starts;
};

struct RecordsWindow {
    std::string text;                // paths of the marked records, one per line
    std::vector<size_t> line_starts; // offset of each line in `text`, so only visible lines are drawn
    bool visible = false;
    bool scroll_to_top = false; // scroll the list to its top in the next frame
    // The list is built on a task so opening a large set never stalls a frame.
    AsyncTunnel<std::shared_ptr<RecordsList>> built{1};

    // Starts building the byte-sorted path list of `records`; the window shows once it arrives.
    void open(SharedMarked records);
    // Takes a finished list: shows it and scrolls it to the top.
    bool receive();
    // Hides the window and drops its list, also one still being built.
    void close();
};

// The removal status after a union: "n total records marked for removal", or that none are.
std::string marked_summary(const MarkedSet& marked);

// The paths of `records`, sorted by byte value (stably) and joined with line breaks.
std::string sorted_paths(std::vector<SharedText> paths);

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

    // Columns the in-memory stages fetch: row id, file name and paths, the match criteria and
    // every column the preservation rules name.
    std::set<std::string> get_required_metadata_columns() const;

    // A stage or the removal has a task, or delivered results are still being united.
    bool any_task() const;
    bool any_stage_enabled() const;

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
    // Replaces the marked set; the old one is freed on a task.
    void set_marked(SharedMarked set);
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
