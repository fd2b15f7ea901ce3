// Drawing of the records window: the marked paths and the groups they came from.
#pragma once

#include "duplicates/duplicates.h"

namespace quill {

// The floating window of marked records, whatever the view: a filter, the "Paths" tab and the
// "Groups" tab with "Keep" and "Undo" on its marked records, and "Export…".
void render_records_window(Duplicates& duplicates);

} // namespace quill
