// The Compare stage's row.
#include "duplicates/stages/compare_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>

#include <string>

namespace quill {

// Draws one frame of the row and writes clicks straight back into `compare`. A newly picked
// library is taken first, so it already counts when the dimming and the choice between button and
// name are decided.
void render_stage(Compare& compare, const Database*) {
    compare.take_picked();
    const auto& other = compare.options.other;
    // Kept in a local because the checkbox can flip `enabled`: the push and the pop must agree, or
    // the style stack is left unbalanced.
    const bool dim = !compare.options.enabled && !other;
    if (dim) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ui::checkbox("Compare against database: ", &compare.options.enabled);
    if (dim) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Filenames from Target Database found in Comparison Database will be Marked for Removal");
    ImGui::SameLine();
    if (!other) {
        compare.options.enabled = false; // nothing to compare with: a ticked box would start nothing
        if (ui::button("Select DB")) compare.pick();
    } else {
        ImGui::PushID("compare db");
        // Sized to the text, so only the name is clickable and not the rest of the row.
        if (ui::text_selectable(other->name, false, ImGui::CalcTextSize(other->name.c_str()))) compare.pick();
        ImGui::PopID();
    }
    const std::string& error = compare.pick_error.value;
    if (!error.empty()) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(error.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ui::log_item(error);
    }
}

} // namespace quill
