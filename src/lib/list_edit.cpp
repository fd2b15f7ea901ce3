// ListEdit: toggling and removing selected positions.
#include "lib/list_edit.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace quill {

void ListEdit::toggle(size_t i) {
    if (is_selected(i))
        std::erase(selected, i);
    else
        selected.push_back(i);
}

bool ListEdit::is_selected(size_t i) const {
    return std::find(selected.begin(), selected.end(), i) != selected.end();
}

void ListEdit::remove_selected(std::vector<std::string>& list) {
    std::vector<size_t> positions = selected;
    std::sort(positions.begin(), positions.end(), std::greater<>());
    // A position listed twice would otherwise remove the item that moved into its place.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (size_t p : positions) {
        if (p < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(p));
    }
    selected.clear();
}

} // namespace quill
