// Drawing of the Tags stage: its row in the duplicate-search view and the tag editor view.
#pragma once

#include "duplicates/stages/tags.h"

namespace quill {

// The stage's checkbox and its "Edit List of Tags" button.
void render_stage(Tags& tags, const Database* database);

// The tag editor: the tag grid, the add field and the removal of selected tags.
void render_tag_editor(Tags& tags);

} // namespace quill
