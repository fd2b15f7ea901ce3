// Drawing of the Waveforms stage's options (quill_views).
#pragma once

#include "duplicates/stages/waves.h"

namespace quill {

// The stage's checkbox, its two warnings while it is ticked, and "Ignore Filetypes".
void render_stage(Waves& waves, const Database* database);

} // namespace quill
