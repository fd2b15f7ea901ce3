// Options of the Basic stage.
#include "duplicates/stages/basic_view.h"
#include "duplicates/stages/stage_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

namespace quill {

// Works on the options in place at each drawing. The checkbox comes before the empty-list check,
// so a tick made while there are no criteria is undone in the same pass.
void render_stage(Basic& basic, const Database* database) {
    BasicOptions& options = basic.options;
    ui::checkbox("Basic Duplicate Search", &options.enabled);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Records must match all match criteria to be considered duplicates");

    indent_row();
    ui::text("Duplicate Match Criteria: ");
    if (!options.criteria.empty()) {
        indent_row();
        ui::render_list(options.criteria, basic.edit, 3, "Match Criteria", true);
    } else {
        options.enabled = false; // a search without criteria would put every record in one group
        indent_row();
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        ui::rich_text("Add Match Criteria to Enable Search", 14, true);
        ImGui::PopStyleColor();
        indent_row();
        // Refills the list only: enabled stays false until the checkbox is ticked again.
        if (ui::button("Restore Defaults")) options.criteria = {"Filename", "Duration", "Channels"};
    }

    indent_row();
    ui::text("Add:");
    ImGui::SameLine();
    static const std::vector<std::string> no_columns;
    ImGui::SetNextItemWidth(160);
    // With a null database the box is given an empty column list.
    ui::add_combo_box(options.criteria, basic.edit, database ? database->columns : no_columns);
    ImGui::SameLine();
    if (ui::button("Remove Selected")) basic.edit.remove_selected(options.criteria);

    // Alt only reveals these buttons; match_null keeps its value and still applies while they are
    // hidden.
    if (ImGui::GetIO().KeyAlt) {
        indent_row();
        ui::text("Unmatched Records: ");
        ImGui::SameLine();
        // False makes the scan skip rows where any one criterion is NULL or empty, even if the
        // others match.
        if (ui::radio_button("Ignore", !options.match_null)) options.match_null = false;
        ImGui::SameLine();
        if (ui::radio_button("Process Together", options.match_null)) options.match_null = true;
    }
}

} // namespace quill
