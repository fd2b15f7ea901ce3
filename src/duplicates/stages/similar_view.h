// Drawing of the Similar Audio stage's options (quill_views).
#pragma once

#include "duplicates/stages/similar.h"

namespace quill {

// The stage's checkbox and, while it is ticked, its warning.
void render_stage(Similar& similar, const Database* database);

} // namespace quill
