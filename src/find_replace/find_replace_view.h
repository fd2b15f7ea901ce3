// Drawing of the find-and-replace view (quill_views).
#pragma once

#include "find_replace/find_replace.h"

namespace quill {

// Draws the view for the open database (null: none), takes what its tasks delivered and starts
// new ones. Call once per frame while the view is selected.
void render_find_panel(FindPanel& panel, const Database* database);

} // namespace quill
