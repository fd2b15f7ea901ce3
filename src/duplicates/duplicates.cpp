#include "duplicates/duplicates.h"

#include <algorithm>
#include <execution>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quill {

// [SECTION] Records window

std::string sorted_paths(std::vector<SharedText> paths) {
    std::stable_sort(std::execution::par, paths.begin(), paths.end(),
                     [](const SharedText& a, const SharedText& b) { return *a < *b; });
    size_t bytes = 0;
    for (const auto& p : paths) bytes += p->size() + 1;
    std::string text;
    text.reserve(bytes);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) text += '\n';
        text += *paths[i];
    }
    return text;
}

void RecordsWindow::open(SharedMarked records) {
    built = AsyncTunnel<std::shared_ptr<RecordsList>>(1); // a list still being built is dropped
    spawn([records = std::move(records), out = built.sender()](std::stop_token stop) mutable {
        auto list = std::make_shared<RecordsList>();
        list->text = sorted_paths(records->paths());
        records.reset();
        const std::string& text = list->text;
        if (!text.empty()) {
            list->line_starts.push_back(0);
            for (size_t i = 0; i < text.size(); ++i)
                if (text[i] == '\n') list->line_starts.push_back(i + 1);
        }
        (void)out.send(std::move(list), stop);
    });
}

void RecordsWindow::close() {
    built = AsyncTunnel<std::shared_ptr<RecordsList>>(1);
    release_in_background(std::make_shared<std::string>(std::move(text)));
    text.clear();
    line_starts = {};
    visible = false;
    scroll_to_top = false;
}

bool RecordsWindow::receive() {
    auto got = built.recv();
    if (!got || !*got) return false;
    text = std::move((*got)->text);
    line_starts = std::move((*got)->line_starts);
    visible = true;
    scroll_to_top = true;
    return true;
}

// [SECTION] Pipeline

std::string marked_summary(const MarkedSet& marked) {
    return marked.empty() ? std::string("No Records Marked for Removal")
                          : std::to_string(marked.size()) + " total records marked for removal";
}

void Duplicates::gather(const Database& database) {
    abort_all();
    uniting = MarkedUnion{};
    set_marked(std::make_shared<const MarkedSet>());
    remove.node.status.value = share_text("Searching for Duplicates");
    auto run = std::make_shared<const SearchOptions>(options());
    searching = true;
    for (const Stage& stage : stages()) {
        if (!stage.run || !stage.enabled(*run)) continue;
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
        clear_status();
        remove.node.status.value =
            share_text("Removed " + std::to_string(removed->records.size()) + " duplicates");
    }
    for (Node* node : {&basic.node, &deep.node, &tags.node, &waves.node, &compare.node}) {
        const bool failed_before = node->failed;
        if (auto result = node->receive()) uniting.waiting.push_back(std::move(result));
        // A search that failed in part does not go on to remove what the rest found.
        if (node->failed && !failed_before) remove.pending_removal = false;
    }
    if (auto united = uniting.united.recv()) {
        uniting.task.reset();
        set_marked(std::move(*united));
        remove.node.status.value = share_text(marked_summary(*remove.marked));
    }
    if (searching && !any_task()) {
        // The run is over; when no union ended it (every stage failed), the line still says
        // "Searching for Duplicates".
        searching = false;
        remove.node.status.value = share_text(marked_summary(*remove.marked));
    }
    if (uniting.task || uniting.waiting.empty()) return;
    uniting.task = spawn([base = remove.marked, results = std::move(uniting.waiting),
                          out = uniting.united.sender()](std::stop_token stop) mutable {
        auto next = std::make_shared<MarkedSet>(*base);
        base.reset();
        next->unite_all(results);
        results.clear();
        (void)out.send(std::move(next), stop);
    });
    uniting.waiting.clear();
}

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

bool Duplicates::any_stage_enabled() const {
    return basic.enabled || deep.enabled || tags.enabled || waves.enabled || compare.enabled;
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
    remove.node.status.value = remove.marked->empty() ? nullptr : share_text(marked_summary(*remove.marked));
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
    set_marked(std::make_shared<const MarkedSet>());
}

void Duplicates::set_marked(SharedMarked set) {
    release_in_background(std::exchange(remove.marked, std::move(set)));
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
    std::unique_lock lock(order->lock);
    order->panel.kestrel_default();
}

} // namespace quill
