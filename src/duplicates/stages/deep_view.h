// Drawing of the Deep stage's options (quill_views).
#pragma once

#include "duplicates/stages/deep.h"
#include "lib/database.h"

namespace quill {

// The stage's checkbox and the row of the library's file types; "Ignore Filetypes" only appears
// when the library holds two or more types. `database` may be null (no types known yet).
void render_stage(Deep& deep, const Database* database);

} // namespace quill
