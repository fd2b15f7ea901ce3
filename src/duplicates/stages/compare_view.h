// Drawing of the Compare stage's row in the duplicate-search view.
#pragma once

#include "duplicates/stages/compare.h"

namespace quill {

// Takes a newly picked second library, then draws the checkbox and the pick button or the
// library's name. Without a second library the stage switches itself off.
void render_stage(Compare& compare, const Database* database);

} // namespace quill
