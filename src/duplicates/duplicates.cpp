/*
 * Runs a duplicate search from options to a set of marked records, and feeds the window that lists
 * them. gather() empties the old set and starts the enabled stages; poll(), on later frames, parks
 * their results in `uniting.waiting`, has one task merge them into a copy of the marked set, and
 * swaps that copy in through set_marked(). The records window works in a similar way: open(),
 * apply_filter() and export_review() spawn tasks, and the receive functions take what arrives. The
 * window's tasks hold copies or shared pointers of what they read, and replacing a tunnel cuts off
 * a result still on its way.
 */
#include "duplicates/duplicates.h"

#include "lib/text.h"
#include "platform/file_dialog.h"

#include <algorithm>
#include <execution>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <utility>

namespace quill {

// [SECTION] Records window

RecordsList list_paths(const MarkedSet& marked) {
    std::vector<std::pair<const std::string*, RowId>> entries;
    entries.reserve(marked.size());
    marked.for_each([&](const FileRecord& r) { entries.emplace_back(r.path.get(), r.id); });
    std::stable_sort(std::execution::par, entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    RecordsList list;
    size_t bytes = 0;
    for (const auto& e : entries) bytes += e.first->size() + 1;
    list.text.reserve(bytes);
    list.line_starts.reserve(entries.size());
    list.line_ids.reserve(entries.size());
    for (const auto& [path, id] : entries) {
        // Paths /a and /bc give starts 0 and 3, with the break at offset 2, which line() leaves
        // out. Testing `line_starts` and not `text` keeps the break even after an empty first
        // path.
        if (!list.line_starts.empty()) list.text += '\n';
        list.line_starts.push_back(list.text.size());
        list.line_ids.push_back(id);
        list.text += *path;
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
        std::vector<bool> marks(review.groups() + 1, false);
        // All rows of the review count here, not just the filtered ones, so a group stays when its
        // marked row is the one the filter hid. The empty argument stands in for `spared`, so kept
        // marks still count.
        for (const ReviewRow& row : review.rows)
            if (review.goes(row, {})) marks[row.group] = true;
        std::erase_if(shown.rows, [&](uint32_t i) { return !marks[review.rows[i].group]; });
        if (stop.stop_requested()) return std::nullopt;
    }
    const std::string needle = ascii_lower(filter.text);
    const MarkedSet* marked = list.review.marked.get();
    for (size_t i = 0; i < list.line_ids.size(); ++i) {
        if (i % 4096 == 0 && stop.stop_requested()) return std::nullopt;
        const RowId id = list.line_ids[i];
        if (spared.count(id)) continue;
        if (filter.stage && marked && marked->stage_of(id) != *filter.stage) continue;
        if (!path_matches(list.line(i), needle)) continue;
        shown.lines.push_back(static_cast<uint32_t>(i));
    }
    return shown;
}

void RecordsWindow::open(SharedMarked records) {
    built = AsyncTunnel<std::shared_ptr<BuiltRecords>>(1); // a list still being built is dropped
    spawn([records = std::move(records), out = built.sender()](std::stop_token stop) mutable {
        // The paths are read before `records` is moved into the review; the other way round, this
        // would read through a pointer already given away.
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

// An export is left alone: its task holds its own reference to the list, so it can finish after
// the window has closed.
void RecordsWindow::close() {
    built = AsyncTunnel<std::shared_ptr<BuiltRecords>>(1);
    filtered = AsyncTunnel<std::shared_ptr<ShownRecords>>(1);
    if (filtering) filtering->abort();
    filtering.reset();
    release_in_background(std::exchange(list, nullptr));
    release_in_background(std::make_shared<ShownRecords>(std::exchange(shown, {})));
    visible = false;
    scroll_to_top = false;
    export_status.clear(); // it spoke of the list just dropped
}

bool RecordsWindow::receive() {
    // The filter result goes first because its indexes belong to the current list. If a new list
    // arrives in the same call, its own indexes then replace them; in the other order, old indexes
    // would be applied to the new list.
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
    if (!refilter || !list) return;
    refilter = false;
    if (filtering) filtering->abort();
    // A new tunnel each time, so a result the stopped task already sent is not taken for the new
    // filter's.
    filtered = AsyncTunnel<std::shared_ptr<ShownRecords>>(1);
    filtering = spawn([list = list, filter = filter, spared = spared, unmarked = show_unmarked_groups,
                       out = filtered.sender()](std::stop_token stop) {
        if (auto shown = filter_records(*list, filter, spared, unmarked, stop))
            (void)out.send(std::make_shared<ShownRecords>(std::move(*shown)), stop);
    });
}

void RecordsWindow::export_review(const SparedIds& spared) {
    if (!list || (export_task && !export_task->finished())) return;
    exported = AsyncTunnel<std::string>(1);
    export_status.clear();
    export_task = spawn([list = list, spared = spared, out = exported.sender()](std::stop_token stop) {
        platform::FileDialogRequest request;
        request.save = true;
        request.filter_name = "CSV or JSON";
        request.extensions = {"csv", "json"};
        request.file_name = "duplicate groups.csv";
        const auto chosen = platform::pick_file(request, stop);
        // When no file is chosen nothing is sent and `export_task` stays set; the finished() test
        // above is what lets the next export start.
        if (!chosen) return;
        // The qualifier is needed: inside the member function, the plain name finds the member and
        // not the free function. An empty string means success.
        const std::string error = quill::export_review(list->review, spared, *chosen);
        (void)out.send(error.empty() ? "Exported the groups to " + *chosen
                                     : "Export failed: " + *chosen + ": " + error,
                       stop);
    });
}

void RecordsWindow::receive_export() {
    if (auto got = exported.recv()) {
        export_status = std::move(*got);
        export_task.reset();
    }
}

// [SECTION] Pipeline

std::string marked_summary(size_t marked) {
    return marked == 0 ? std::string("No Records Marked for Removal")
                       : std::to_string(marked) + " total records marked for removal";
}

void Duplicates::gather(const Database& database) {
    abort_all();
    // A fresh MarkedUnion drops results still waiting from the last run, which poll() would
    // otherwise unite into this run's set.
    uniting = MarkedUnion{};
    set_marked(std::make_shared<const MarkedSet>());
    remove.node.status.value = share_text("Searching for Duplicates");
    auto run = std::make_shared<const SearchOptions>(options());
    searching = true;
    for (const Stage& stage : stages()) {
        if (!stage.run) continue;
        if (!stage.enabled(*run)) {
            // What it found last time is not part of this run's total.
            Node& idle = node_of(stage.id);
            release_in_background(std::move(idle.records.value));
            idle = Node{};
            continue;
        }
        // `stage` and `database` are captured by reference, so both must outlive the task, while
        // `run` is shared and stays alive as long as a task holds it.
        node_of(stage.id).wrap_async([&stage, database, run](const TaskContext& ctx) {
            return run_stage(stage, database, *run, ctx);
        });
    }
}

Node& Duplicates::node_of(StageId id) {
    switch (id) {
    case StageId::Basic:
        return basic.node;
    case StageId::Deep:
        return deep.node;
    case StageId::Tags:
        return tags.node;
    case StageId::Waveforms:
        return waves.node;
    case StageId::Compare:
        return compare.node;
    }
    return basic.node;
}

void Duplicates::poll() {
    if (auto removed = remove.node.receive()) {
        // This gives the removal a fresh node as well, so the status text has to be written after
        // it.
        clear_status();
        remove.node.status.value =
            share_text("Removed " + std::to_string(removed->records.size()) + " duplicates");
    }
    for (Node* node : {&basic.node, &deep.node, &tags.node, &waves.node, &compare.node}) {
        // Only the step from not failed to failed drops the pending removal, so an old failure
        // does not cancel a removal asked for later.
        const bool failed_before = node->failed;
        if (auto result = node->receive()) uniting.waiting.push_back(std::move(result));
        // A search that failed in part does not go on to remove what the rest found.
        if (node->failed && !failed_before) remove.pending_removal = false;
    }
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
        // The current set is shared and const, so the union works on a copy and the interface
        // keeps reading the old one. `base` and `results` are let go here so that, if they are the
        // last owners, the freeing happens on this task.
        auto next = std::make_shared<MarkedSet>(*base);
        base.reset();
        next->unite_all(results);
        results.clear();
        (void)out.send(std::move(next), stop);
    });
    // The task owns these results now. Left in the list, they would count as work still to do and
    // poll() would start another union with them.
    uniting.waiting.clear();
}

// Takes `order->lock` in shared mode, so a caller must not hold that lock already;
// get_required_metadata_columns() comes through here too. The braces fill fields by position:
// swapping the two bools of `deep` would still compile.
SearchOptions Duplicates::options() const {
    SearchOptions o;
    o.basic = {basic.enabled, basic.match_criteria.list, basic.match_null};
    o.deep = {deep.enabled, deep.ignore_extension};
    o.tags = {tags.enabled, tags.list.list};
    o.waves = {waves.enabled, waves.ignore_filetype};
    o.compare = {compare.enabled, compare.compare_db.value};
    std::shared_lock lock(order->lock);
    o.order = order->panel.list;
    return o;
}

void Duplicates::apply(const SearchOptions& o) {
    auto restart = [](SelectableList& l, const std::vector<std::string>& list) {
        l = SelectableList{};
        l.list = list;
    };
    basic.enabled = o.basic.enabled;
    restart(basic.match_criteria, o.basic.criteria);
    basic.match_null = o.basic.match_null;
    deep.enabled = o.deep.enabled;
    deep.ignore_extension = o.deep.ignore_extension;
    tags.enabled = o.tags.enabled;
    restart(tags.list, o.tags.tags);
    waves.enabled = o.waves.enabled;
    waves.ignore_filetype = o.waves.ignore_filetype;
    compare.enabled = o.compare.enabled;
    std::unique_lock lock(order->lock);
    order->panel.list = o.order;
    order->panel.selection.reset();
    order->panel.entry.clear();
}

std::set<std::string> Duplicates::get_required_metadata_columns() const {
    return options().metadata_columns();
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
    return basic.enabled || deep.enabled || tags.enabled || waves.enabled || compare.enabled;
}

void Duplicates::abort_all() {
    for_each_node([](Node& n) { n.abort(); });
}

void Duplicates::cancel() {
    remove.pending_removal = false;
    // Cleared here so that poll() does not treat the end of the tasks as a finished run and
    // overwrite the status line set below.
    searching = false;
    for_each_node([](Node& n) {
        // Idle nodes are skipped, which leaves the records and status of stages already finished
        // in place.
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
    for_each_node([](Node& n) {
        release_in_background(std::move(n.records.value));
        n = Node{};
    });
    uniting = MarkedUnion{};
    searching = false;
    // An empty set and not null: poll(), cancel() and spare() dereference `remove.marked` without
    // a test.
    set_marked(std::make_shared<const MarkedSet>());
}

void Duplicates::set_marked(SharedMarked set) {
    release_in_background(std::exchange(remove.marked, std::move(set)));
    remove.spared.clear();
    records_window.close();
}

bool Duplicates::spare(RowId id, bool keep) {
    if (any_task() || !remove.marked->contains(id)) return false;
    // insert() and erase() report whether the set changed. Keeping marked record 7 twice returns
    // true, then false, and the second call leaves status and filter alone.
    if (!(keep ? remove.spared.insert(id).second : remove.spared.erase(id) == 1)) return false;
    remove.node.status.value = share_text(marked_summary(remove.marked_count()));
    records_window.refilter = true;
    return true;
}

void Duplicates::reset_to_defaults() {
    clear_status(); // frees a large marked set and results on a task, not in this frame
    *this = Duplicates{};
}

void Duplicates::reset_to_kestrel_defaults() {
    reset_to_defaults();
    basic.kestrel_default();
    deep.enabled = true;
    deep.ignore_extension = true;
    tags.enabled = true;
    tags.set_kestrel();
    remove.dupes_db = false;
    // Locked only now because reset_to_defaults() replaced `order` with a new SharedOrder; a lock
    // taken before it would guard the old one.
    std::unique_lock lock(order->lock);
    order->panel.kestrel_default();
}

} // namespace quill
