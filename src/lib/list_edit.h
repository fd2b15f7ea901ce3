// ListEdit: the editing state of a list of texts shown with a multi-selection (the edits; drawing
// is in ui_view.h). The list itself belongs to whoever owns the data, so options stay plain values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quill {

struct ListEdit {
    std::string entry;            // item waiting to be added; normally empty between frames
    std::vector<size_t> selected; // positions in the list, in the order they were clicked

    // Selects position `i` when it is not selected, otherwise removes every occurrence of it.
    void toggle(size_t i);
    bool is_selected(size_t i) const;

    // Removes the selected positions from `list` (stale ones skipped) and empties the selection.
    void remove_selected(std::vector<std::string>& list);
};

} // namespace quill
