// The duplicate-search view: stage options, the action row and the removal status.
//
// Index of this file:
// [SECTION] Action row
// [SECTION] The view

#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/removal/remove_view.h"
#include "duplicates/stages/stage_view.h"
#include "duplicates/stages/stages_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quill {

// [SECTION] Action row

namespace {

// A push button whose label is size 20, strong, optionally light red.
bool action_button(const char* label, bool warning) {
    ImGui::PushFont(ui::font(20, true));
    if (warning) ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    bool clicked = ui::button(label);
    if (warning) ImGui::PopStyleColor();
    ImGui::PopFont();
    return clicked;
}

void action_row(Duplicates& dups, const Database& database) {
    Remove& remove = dups.remove;
    if (dups.any_task()) {
        remove.idle = false;
        if (ui::button("Cancel")) dups.cancel();
    } else {
        remove.idle = true;
        if (remove.pending_removal || dups.any_stage_enabled()) {
            if (ImGui::GetIO().KeyAlt) {
                if (action_button("Search and Remove Duplicates", true)) {
                    remove.pending_removal = true;
                    remove.idle = false;
                    dups.gather(database);
                }
            } else if (ImGui::BeginTable("actions", 2)) {
                ImGui::TableNextColumn();
                if (action_button("Search for Duplicates", false)) dups.gather(database);
                ImGui::TableNextColumn();
                if (!dups.any_task() && remove.marked_count() != 0 &&
                    action_button("Remove Duplicates", true))
                    remove.process(database);
                ImGui::EndTable();
            }
        } else {
            ui::rich_text("No Search Methods are enabled", 20, true);
        }
    }
    // "Search and Remove" removes in the first frame in which no node has a task.
    if (remove.pending_removal && remove.idle) {
        remove.pending_removal = false;
        remove.idle = false;
        remove.process(database);
    }
}

} // namespace

// [SECTION] The view

void render_duplicates(Duplicates& dups, const Database* database) {
    if (!database) {
        ui::rich_text("No Open Database", 20, true);
        return;
    }
    if (database->size == 0) {
        ui::rich_text("No Records in Database", 20, true);
        return;
    }
    // The stage rows scroll in the space the action row, the status and "Show Records" leave, so
    // those stay in view however short the window. Their height is measured each frame; the first
    // frame guesses it.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID footer_id = ImGui::GetID("footer height");
    const float footer = storage->GetFloat(footer_id, ImGui::GetFrameHeightWithSpacing() * 7);
    const float stages_height =
        std::max(ImGui::GetContentRegionAvail().y - footer, ImGui::GetFrameHeight() * 3);
    ImGui::BeginChild("stages", ImVec2(0, stages_height), false);
    if (ImGui::BeginTable("duplicates columns", 2)) {
        ImGui::TableNextColumn();
        ui::rich_text("Search for Duplicate Records", 20, true);
        for_each_stage(dups.panels, [&](auto& stage) {
            render_stage(stage, database);
            render_node(stage.node, stage.options.enabled);
        });
        ImGui::TableNextColumn();
        render_remove_options(dups.remove);
        ImGui::EndTable();
    }
    ImGui::EndChild();
    const float footer_top = ImGui::GetCursorPosY();
    ui::separator();
    ui::empty_row();
    action_row(dups, *database);
    ui::empty_row();

    Node& removal = dups.remove.node;
    if (removal.working) {
        ui::spinner();
        ImGui::SameLine();
    }
    render_status(removal);
    if (!dups.any_task() && !dups.remove.marked->empty() && ui::button("Show Records"))
        dups.records_window.open(dups.remove.marked);
    if (removal.working) ui::progress_bar(progress_fraction(removal.progress.value), 4);
    // The caller's closing empty row belongs to the footer too.
    storage->SetFloat(footer_id, ImGui::GetCursorPosY() - footer_top + ImGui::GetFrameHeightWithSpacing());
}

} // namespace quill
