// Drawing of the removal options.
#pragma once

#include "duplicates/removal/remove.h"

namespace quill {

// The "Remove Options" column of the duplicate-search view.
void render_remove_options(Remove& remove);

} // namespace quill
