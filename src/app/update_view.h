// Drawing of the latest-version check (quill_views).
#pragma once

#include "app/update.h"

namespace quill {

// The "Update Available" / "No Update Available" window while `window` is Open.
void render_update_window(Update& update);

// Own version, and a download link when an update exists, in the main viewport's bottom-right
// corner. Drawn last in every frame.
void render_version_bar(Update& update);

} // namespace quill
