// Drawing of the duplicate-search view and its stages' options.
#pragma once

#include "duplicates/pipeline/duplicates.h"

namespace quill {

// The whole duplicate-search view; the app polls the pipeline before any view is drawn.
void render_duplicates(Duplicates& duplicates, const Database* database);

} // namespace quill
