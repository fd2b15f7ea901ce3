// The preservation-rule editor: add row, rule grid and the move and remove buttons.
#include "duplicates/rules/order_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

namespace quill {

namespace {

constexpr float k_column_width = 200;
constexpr float k_operator_width = 160;
constexpr float k_entry_width = 200;

void render_add_row(OrderPanel& panel, const Database& database) {
    // Without fixed widths every drop-down takes most of the window and the row overflows.
    ImGui::SetNextItemWidth(k_column_width);
    ui::combo_box("order_column", panel.column, database.columns);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(k_operator_width);
    ui::enum_combo_box(panel.operator_, "order column");
    if (takes_variable(panel.operator_)) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(k_entry_width);
        ImGui::InputText("##order_entry", &panel.entry);
        ui::log_item("##order_entry");
    }
    ImGui::SameLine();
    if (ui::button("Add Line")) panel.add_line();
}

void render_rules(OrderPanel& panel) {
    const bool sql = ImGui::GetIO().KeyAlt;
    // Cell padding applies to both sides of a cell, so half the 20 x 8 spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(10, 4));
    const bool drawn = ImGui::BeginTable("Order Grid", 1, ImGuiTableFlags_RowBg, ImVec2(0, 0));
    ImGui::PopStyleVar();
    if (!drawn) return;
    // Clicks are applied after the loop so the grid of this frame is drawn from one list.
    std::optional<size_t> clicked;
    for (size_t i = 0; i < panel.list.size(); ++i) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::PushID(static_cast<int>(i));
        const ImVec2 row(0, ImGui::GetTextLineHeight()); // the whole row's width is clickable
        if (ui::text_selectable(panel.rule_label(i, sql), panel.selection == i, row)) clicked = i;
        ImGui::PopID();
    }
    ImGui::EndTable();
    ui::log_item("Order Grid");
    if (clicked) panel.select(*clicked);
}

} // namespace

void render_order_panel(OrderPanel& panel, const Database* database) {
    ui::rich_text("Duplicate Filename Preservation Priority", 20);
    ui::text("or... How to decide which file to keep when duplicates are found");
    ui::text("Entries at the top of list take precedence to those below");
    ui::empty_row();

    if (database) {
        render_add_row(panel, *database);
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        ui::text("Open DB to enable ADD NEW");
        ImGui::PopStyleColor();
    }
    ui::empty_row();
    ui::separator();

    // Room below the list for the separator and the buttons.
    const float height = std::max(ImGui::GetContentRegionAvail().y - 55, 1.0f);
    if (ImGui::BeginChild("order rules", ImVec2(0, height))) render_rules(panel);
    ImGui::EndChild();

    ui::separator();
    ui::empty_row();
    if (ui::button("Move Up")) panel.move_up();
    ImGui::SameLine();
    if (ui::button("Move Down")) panel.move_down();
    ImGui::SameLine();
    if (ui::button("Remove")) panel.remove_selected_rule();
}

} // namespace quill
