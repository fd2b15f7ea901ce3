// Drawing of the records window: the marked paths and the groups they came from.
#pragma once

#include "duplicates/pipeline/duplicates.h"

#include <cstddef>
#include <string_view>

namespace quill {

// The floating window of marked records, whatever the view: a filter, the "Paths" tab and the
// "Groups" tab with "Keep" and "Undo" on its marked records, and "Export…".
void render_records_window(Duplicates& duplicates);

// The longest text the records window draws of one value: no path is longer, and drawing a
// corrupt 50 MB value would stall every frame.
inline constexpr size_t max_drawn_bytes = 4096;

// The part of `text` the records window draws: all of it when it fits in max_drawn_bytes, else
// its start, cut at a character boundary within that limit (an ellipsis follows on screen).
std::string_view drawn_part(std::string_view text);

} // namespace quill
