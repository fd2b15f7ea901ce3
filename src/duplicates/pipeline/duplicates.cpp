#include "duplicates/pipeline/duplicates.h"

#include "lib/memory.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quill {

namespace {

// Frees what a dropped run held (its results, its marked set) on a task, so no frame pays for it,
// then returns the memory: freed in the middle of the next run, it would otherwise stay resident
// beside what that run builds.
void release_run(std::vector<std::shared_ptr<const void>> owners) {
    spawn([owners = std::move(owners)](std::stop_token) mutable {
        owners.clear();
        return_freed_memory();
    });
}

// The results waiting for a union, handed over whole so that no frame frees them.
std::shared_ptr<const void> take_waiting(MarkedUnion& uniting) {
    if (uniting.waiting.empty()) return nullptr;
    return std::make_shared<const std::vector<DeliveredResult>>(std::move(uniting.waiting));
}

// The results' parts, for a union that takes their records instead of copying them, as the command
// line's does; nothing when a result is still held elsewhere, to be read without being taken apart.
std::vector<StageResult> take_results(const std::vector<DeliveredResult>& results) {
    std::vector<StageResult> taken;
    if (!std::all_of(results.begin(), results.end(),
                     [](const DeliveredResult& r) { return r.use_count() == 1; }))
        return taken;
    taken.reserve(results.size());
    for (const DeliveredResult& r : results) taken.push_back(std::move(*r));
    return taken;
}

} // namespace

// [SECTION] Pipeline

std::string marked_summary(size_t marked) {
    return marked == 0 ? std::string("No Records Marked for Removal")
                       : std::to_string(marked) + " total records marked for removal";
}

void Duplicates::gather(const Database& database) {
    abort_all();
    // Not an initializer list: its copies last until this statement ends and, the last owners,
    // would free the set in this frame.
    std::vector<std::shared_ptr<const void>> previous;
    previous.push_back(take_waiting(uniting));
    previous.push_back(take_marked(std::make_shared<const MarkedSet>()));
    release_run(std::move(previous));
    uniting = MarkedUnion{};
    remove.node.status.value = share_text("Searching for Duplicates");
    auto run = std::make_shared<const SearchOptions>(options());
    searching = true;
    for (const Stage& stage : stages()) {
        if (!stage.runs(*run)) {
            // What it found last time is not part of this run's total.
            Node& idle = node_of(stage.id);
            release_in_background(std::move(idle.records.value));
            idle = Node{};
            continue;
        }
        node_of(stage.id).wrap_async([&stage, database, run](const TaskContext& ctx) {
            return run_stage(stage, database, *run, ctx);
        });
    }
}

Node& Duplicates::node_of(StageId id) {
    Node* node = nullptr;
    for_each_stage(panels, [&](auto& s) {
        if (s.id == id) node = &s.node;
    });
    return *node; // every StageId has its panel: stages.h checks the lists against the enum
}

void Duplicates::poll() {
    if (auto removed = remove.node.receive()) {
        clear_status();
        remove.node.status.value =
            share_text("Removed " + std::to_string(removed->records.size()) + " duplicates");
    }
    for_each_stage(panels, [&](auto& stage) {
        Node& node = stage.node;
        const bool failed_before = node.failed;
        if (auto result = node.receive()) {
            // The union holds the result from here on; a second copy in the node would outlive it.
            node.records.value.reset();
            uniting.waiting.push_back(std::move(result));
        }
        // A search that failed in part does not go on to remove what the rest found.
        if (node.failed && !failed_before) remove.pending_removal = false;
    });
    if (auto united = uniting.united.recv()) {
        uniting.task.reset();
        set_marked(std::move(*united));
        remove.node.status.value = share_text(marked_summary(remove.marked_count()));
    }
    if (searching && !any_task()) {
        // The run is over; when no union ended it (every stage failed), the line still says
        // "Searching for Duplicates".
        searching = false;
        remove.node.status.value = share_text(marked_summary(remove.marked_count()));
    }
    // Results are united once every stage has delivered, all in one union: which member of a group
    // survives depends on what the union sees, and the order in which stages finish is chance.
    if (uniting.task || uniting.waiting.empty() || any_stage_running()) return;
    uniting.task = spawn([base = remove.marked, results = std::move(uniting.waiting),
                          out = uniting.united.sender()](std::stop_token stop) mutable {
        auto next = std::make_shared<MarkedSet>(*base);
        base.reset();
        std::vector<StageResult> taken = take_results(results);
        if (taken.empty())
            next->unite_all(std::vector<SharedResult>(results.begin(), results.end()));
        else
            next->unite_all(std::move(taken));
        (void)out.send(std::move(next), stop);
        // Freed after the send, so the status line does not wait for it.
        taken.clear();
        results.clear();
        return_freed_memory();
    });
    uniting.waiting.clear();
}

SearchOptions Duplicates::options() const {
    SearchOptions o;
    for_each_stage(panels, [&](const auto& s) { o.get<std::decay_t<decltype(s.options)>>() = s.options; });
    std::shared_lock lock(order->lock);
    o.order = order->panel.list;
    return o;
}

void Duplicates::apply(const SearchOptions& o) {
    for_each_stage(panels, [&](auto& s) {
        s.options = o.get<std::decay_t<decltype(s.options)>>();
        if constexpr (requires { s.edit; }) s.edit = ListEdit{};
    });
    std::unique_lock lock(order->lock);
    order->panel.list = o.order;
    order->panel.selection.reset();
    order->panel.entry.clear();
}

bool Duplicates::any_task() const {
    bool any = uniting.busy();
    for_each_node([&](const Node& n) { any = any || n.task.has_value(); });
    return any;
}

bool Duplicates::any_stage_running() const {
    bool any = false;
    for (const Stage& stage : stages()) any = any || node_of(stage.id).task.has_value();
    return any;
}

bool Duplicates::any_stage_enabled() const {
    bool any = false;
    for_each_stage(panels, [&](const auto& s) { any = any || s.options.enabled; });
    return any;
}

void Duplicates::abort_all() {
    for_each_node([](Node& n) { n.abort(); });
}

void Duplicates::cancel() {
    remove.pending_removal = false;
    searching = false;
    for_each_node([](Node& n) {
        if (!n.task && !n.working) return;
        n.abort();
        release_in_background(std::move(n.records.value));
        n = Node{};
    });
    remove.node.status.value =
        remove.marked->empty() ? nullptr : share_text(marked_summary(remove.marked_count()));
}

void Duplicates::forget_database() {
    abort_all();
    clear_status();
    remove.pending_removal = false;
    remove.idle = false;
    records_window.close();
}

void Duplicates::clear_status() {
    std::vector<std::shared_ptr<const void>> run{take_waiting(uniting)};
    for_each_node([&](Node& n) {
        run.push_back(std::move(n.records.value));
        n = Node{};
    });
    uniting = MarkedUnion{};
    searching = false;
    run.push_back(take_marked(std::make_shared<const MarkedSet>()));
    release_run(std::move(run));
}

void Duplicates::set_marked(SharedMarked set) {
    release_in_background(take_marked(std::move(set)));
}

SharedMarked Duplicates::take_marked(SharedMarked set) {
    remove.spared.clear();
    records_window.close();
    return std::exchange(remove.marked, std::move(set));
}

bool Duplicates::spare(RowId id, bool keep) {
    if (any_task() || !remove.marked->contains(id)) return false;
    if (!(keep ? remove.spared.insert(id).second : remove.spared.erase(id) == 1)) return false;
    remove.node.status.value = share_text(marked_summary(remove.marked_count()));
    records_window.refilter = true;
    return true;
}

void Duplicates::reset_to_defaults() {
    clear_status(); // frees a large marked set and results on a task, not in this frame
    // From the heap: GCC 12 takes members of a large temporary here for uninitialised.
    *this = std::move(*std::make_unique<Duplicates>());
}

void Duplicates::reset_to_kestrel_defaults() {
    reset_to_defaults();
    for_each_stage(panels, [](auto& s) {
        if constexpr (requires { s.kestrel_default(); }) s.kestrel_default();
    });
    remove.options.dupes_db = false;
    std::unique_lock lock(order->lock);
    order->panel.kestrel_default();
}

} // namespace quill
