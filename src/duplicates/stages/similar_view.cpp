// Options of the Similar Audio stage.
#include "duplicates/stages/similar_view.h"
#include "duplicates/stages/stage_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

namespace quill {

// The database goes unnamed because nothing here reads it; the parameter keeps the signature
// shared by the stage views.
void render_stage(Similar& similar, const Database*) {
    // Scopes the widget ids below to this stage; the PopID at the end must stay paired with it.
    ImGui::PushID("similar");
    ui::checkbox("Similar Audio Search", &similar.options.enabled);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ui::text("Will match the same sound in another sample rate, bit depth, format or level.\n"
                 "Sounds shorter than half a second and silent files are left out");
        ImGui::EndTooltip();
    }
    // Tested after the checkbox, so the warning follows a click within the same frame.
    if (similar.options.enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        indent_row();
        ui::text("Decodes every file: this can be very slow on large databases");
        ImGui::PopStyleColor();
    }
    ImGui::PopID();
}

} // namespace quill
