/*
 * Starts a duplicate search, gathers what its stages find and shows the marked paths. A search
 * begins in gather, which aborts earlier work and empties the marked set before Basic is started
 * with the columns and shared rules. Results then wait in the nodes until poll merges them into
 * remove.marked, the set that the status text counts. The records window works beside this: open
 * leaves sorting and joining to a spawned task, and receive swaps the finished text in.
 */
#include "duplicates.h"

#include <algorithm>
#include <execution>
#include <mutex>
#include <shared_mutex>

namespace quill {

// [SECTION] Records window

std::string sorted_paths(std::vector<SharedText> paths) {
    std::stable_sort(std::execution::par, paths.begin(), paths.end(),
                     [](const SharedText& a, const SharedText& b) { return *a < *b; });
    // One extra byte per path covers its line break, so the appends below need no reallocation:
    // "a" and "bc" reserve 5 bytes and fill 4, as no break follows the last path.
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

// The path list is taken before the task starts, so the marked set may change while the task
// sorts.
void RecordsWindow::open(const MarkedSet& records) {
    std::vector<SharedText> paths = records.paths();
    built = AsyncTunnel<std::shared_ptr<const std::string>>(1); // a list still being built is dropped
    spawn([paths = std::move(paths), out = built.sender()](std::stop_token) mutable {
        (void)out.send(std::make_shared<const std::string>(sorted_paths(std::move(paths))));
    });
}

bool RecordsWindow::receive() {
    auto got = built.recv();
    if (!got || !*got) return false;
    text = **got;
    line_starts.clear();
    if (!text.empty()) {
        line_starts.push_back(0);
        // Offsets point into the text just stored: "a\nbc" gives 0 and 2. An empty text has no
        // lines at all.
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts.push_back(i + 1);
    }
    visible = true;
    scroll_to_top = true;
    return true;
}

// [SECTION] Pipeline

void Duplicates::gather(const Database& database) {
    abort_all();
    remove.marked.clear();
    remove.node.status.value = share_text("Searching for Duplicates");
    const auto columns = get_required_metadata_columns();
    if (basic.enabled) basic.process(database, columns, order);
    // Deep, Tags, Waveforms and Compare join the run here as their searches are built.
}

void Duplicates::poll() {
    if (auto removed = remove.node.receive()) {
        // Must precede the new status text, because it replaces remove.node too. Stage results not
        // yet received are dropped with their nodes.
        clear_status();
        remove.node.status.value = share_text("Removed " + std::to_string(removed->records.size()) + " duplicates");
    }
    std::vector<SharedResult> arrived;
    for (Node* node : {&basic.node, &deep.node, &tags.node, &waves.node, &compare.node}) {
        if (auto result = node->receive()) arrived.push_back(std::move(result));
    }
    if (arrived.empty()) return;
    remove.marked.unite_all(arrived);
    const size_t n = remove.marked.size();
    remove.node.status.value = share_text(n == 0 ? std::string("No Records Marked for Removal")
                                                 : std::to_string(n) + " total records marked for removal");
}

std::set<std::string> Duplicates::get_required_metadata_columns() const {
    // Being a set, it lists a column once even when a criterion or rule names it again.
    std::set<std::string> columns{"rowid", "Filename", "Pathname", "FilePath"};
    columns.insert(basic.match_criteria.list.begin(), basic.match_criteria.list.end());
    std::shared_lock lock(order->lock);
    auto rule_columns = order->panel.get_columns();
    columns.insert(rule_columns.begin(), rule_columns.end());
    return columns;
}

bool Duplicates::any_task() const {
    bool any = false;
    for_each_node([&](const Node& n) { any = any || n.task.has_value(); });
    return any;
}

bool Duplicates::any_stage_enabled() const {
    return basic.enabled || deep.enabled || tags.enabled || waves.enabled || compare.enabled;
}

void Duplicates::abort_all() {
    for_each_node([](Node& n) { n.abort(); });
}

void Duplicates::clear_status() {
    for_each_node([](Node& n) { n = Node{}; });
    remove.marked.clear();
}

void Duplicates::reset_to_kestrel_defaults() {
    *this = Duplicates{};
    basic.kestrel_default();
    deep.enabled = true;
    deep.ignore_extension = true;
    tags.enabled = true;
    tags.set_kestrel();
    remove.dupes_db = false;
    // Locked only after the assignment above, which installed a new SharedOrder; the previous
    // one's lock would not guard this panel.
    std::unique_lock lock(order->lock);
    order->panel.kestrel_default();
}

} // namespace quill
