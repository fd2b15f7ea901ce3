// SelectableList: an editable list of texts with a multi-selection (the edits; drawing is in
// ui_view.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quill {

struct SelectableList {
    std::string entry;            // item waiting to be added; normally empty between frames
    std::vector<size_t> selected; // positions in `list`, in the order they were clicked
    std::vector<std::string> list;

    // Selects position `i` when it is not selected, otherwise removes every occurrence of it.
    void toggle(size_t i);
    bool is_selected(size_t i) const;

    // Moves a non-empty `entry` into `list`, then sorts `list` stably by Unicode lower case.
    // `selected` is left as it is.
    void add();

    // Removes the selected positions (stale ones skipped) and empties the selection.
    void remove_selected();
};

// Unicode lower-case form of UTF-8 text; the sort key of SelectableList::add.
std::string unicode_lower(const std::string& text);

} // namespace quill
