// Duplicates: the duplicate-search pipeline's state (stages, removal, rules, records window).
#pragma once

#include "duplicates/removal/remove.h"
#include "duplicates/review/records_window.h"
#include "duplicates/rules/order.h"
#include "duplicates/search/search.h"
#include "duplicates/stages/stages.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// The removal status: "n total records marked for removal", or that none are.
std::string marked_summary(size_t marked);

// Unites the stages' results into a new marked set on a task, one union at a time, so uniting a
// large set never stalls a frame; the interface swaps the finished set in.
struct MarkedUnion {
    std::optional<TaskHandle> task;
    AsyncTunnel<SharedMarked> united{1};
    std::vector<DeliveredResult> waiting; // results that arrived and are not in a union yet

    bool busy() const { return task.has_value() || !waiting.empty(); }
};

struct Duplicates {
    StagePanels panels; // every stage's options and node, in StageId order
    Remove remove;
    std::shared_ptr<SharedOrder> order = std::make_shared<SharedOrder>();
    RecordsWindow records_window;
    MarkedUnion uniting;
    bool searching = false; // a run started by gather() has not ended yet

    template <typename S> S& stage() { return std::get<S>(panels); }
    template <typename S> const S& stage() const { return std::get<S>(panels); }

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

    // The node of stage `id`.
    Node& node_of(StageId id);
    const Node& node_of(StageId id) const { return const_cast<Duplicates*>(this)->node_of(id); }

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
    // set_marked() but the old set comes back, for the caller to free.
    SharedMarked take_marked(SharedMarked set);
    // "Keep" (true) or "Undo" (false) on a record of the records window: spares a marked record
    // from the removal or marks it again. Only ever shrinks the set a search made; the status
    // line follows. False when nothing changed (not marked, or a task runs).
    bool spare(RowId id, bool keep);
    // Every stage, option and rule back to its default; a large marked set is freed on a task.
    void reset_to_defaults();
    // The defaults, then the Kestrel choices of each stage and the Kestrel rule list.
    void reset_to_kestrel_defaults();

    // Calls `f` on every stage's node, then the removal's.
    template <typename F> void for_each_node(F&& f) const {
        for_each_stage(panels, [&](const auto& s) { f(s.node); });
        f(remove.node);
    }
    template <typename F> void for_each_node(F&& f) {
        for_each_stage(panels, [&](auto& s) { f(s.node); });
        f(remove.node);
    }
};

} // namespace quill
