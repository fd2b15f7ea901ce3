// Adding a typed entry to a list as the list widgets show it: sorted by Unicode lower case.
#pragma once

#include "lib/list_edit.h"

#include <string>
#include <vector>

namespace quill {

// Moves a non-empty `edit.entry` into `list`, then sorts `list` stably by Unicode lower case.
// `edit.selected` is left as it is.
void add_entry(std::vector<std::string>& list, ListEdit& edit);

// Unicode lower-case form of UTF-8 text; the sort key of add_entry.
std::string unicode_lower(const std::string& text);

} // namespace quill
