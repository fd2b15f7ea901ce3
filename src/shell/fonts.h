// Fonts of the window: one sans face, regular and bold, at every size the views use.
#pragma once

#include <imgui.h>

namespace quill::shell {

// Loads DejaVu Sans (or fontconfig's nearest sans face) at 13, 14, 16, 18, 20 and 24 points,
// regular and bold, rasterised at `pixel_scale` pixels per point, and registers each with
// ui::register_font. Regular 14 becomes the default font. With no usable face found, the
// toolkit's built-in font stands in for every size. Call before the renderer builds the atlas.
void load_fonts(ImGuiIO& io, float pixel_scale);

} // namespace quill::shell
