// Options of the Basic stage.
#include "duplicates/duplicates_view.h"
#include "ui_view.h"

#include <imgui.h>

namespace quill {

// Draws the stage's options and writes changes straight into `basic`. `database` may be null; the
// combo box then gets an empty column list.
void render_basic(Basic& basic, const Database* database) {
    ui::checkbox("Basic Duplicate Search", &basic.enabled);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Records must match all match criteria to be considered duplicates");

    indent_row();
    ui::text("Duplicate Match Criteria: ");
    if (!basic.match_criteria.list.empty()) {
        indent_row();
        ui::render_list(basic.match_criteria, 3, "Match Criteria", true);
    } else {
        // Runs in each frame while the list is empty, so ticking the checkbox above has no lasting
        // effect until a criterion is added. Refilling the list does not switch the stage back on.
        basic.enabled = false; // a search without criteria would put every record in one group
        indent_row();
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        ui::rich_text("Add Match Criteria to Enable Search", 14, true);
        ImGui::PopStyleColor();
        indent_row();
        if (ui::button("Restore Defaults")) basic.match_criteria.list = {"Filename", "Duration", "Channels"};
    }

    indent_row();
    ui::text("Add:");
    ImGui::SameLine();
    static const std::vector<std::string> no_columns;
    ImGui::SetNextItemWidth(160);
    ui::add_combo_box(basic.match_criteria, database ? database->columns : no_columns);
    ImGui::SameLine();
    if (ui::button("Remove Selected")) basic.match_criteria.remove_selected();

    // The choice is shown only while Alt is held, but match_null keeps its value and stays in
    // effect after the key is released.
    if (ImGui::GetIO().KeyAlt) {
        indent_row();
        ui::text("Unmatched Records: ");
        ImGui::SameLine();
        if (ui::radio_button("Ignore", !basic.match_null)) basic.match_null = false;
        ImGui::SameLine();
        if (ui::radio_button("Process Together", basic.match_null)) basic.match_null = true;
    }
}

} // namespace quill
