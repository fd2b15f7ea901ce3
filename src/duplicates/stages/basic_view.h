// Drawing of the Basic stage's options (quill_views).
#pragma once

#include "duplicates/stages/basic.h"

namespace quill {

// The stage's checkbox, its match criteria with "Add:" and "Remove Selected", and, while Alt is
// held, how records without a criteria value are treated. No criteria switch the stage off.
void render_stage(Basic& basic, const Database* database);

} // namespace quill
