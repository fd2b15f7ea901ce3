#include "duplicates.h"

#include <mutex>

namespace quill {

void Duplicates::abort_all() {
    for_each_node([](Node& n) { n.abort(); });
}

void Duplicates::clear_status() {
    for_each_node([](Node& n) { n = Node{}; });
}

void Duplicates::reset_to_kestrel_defaults() {
    *this = Duplicates{};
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
