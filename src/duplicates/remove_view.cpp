#include "duplicates/remove_view.h"

#include "ui_view.h"

#include <imgui.h>

namespace quill {

namespace {

// A checkbox whose label is drawn strong and light red while `warn` holds.
void warning_checkbox(const char* label, bool* value, bool warn, float size) {
    if (warn) {
        ImGui::PushFont(ui::font(size, true));
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    }
    ui::checkbox(label, value);
    if (warn) {
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
}

// "UNSAFE!" in strong red, then `what` in strong text on the same row.
void unsafe_note(const char* what) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::red);
    ui::rich_text("UNSAFE!", 14, true);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ui::rich_text(what, 14, true);
}

} // namespace

void render_remove_options(Remove& remove) {
    ui::rich_text("Remove Options", 20, true);

    // The style follows the value from before a click in this frame, so pushes and pops match.
    warning_checkbox("Create New Safety Database of Thinned Records", &remove.safe, !remove.safe, 14);
    if (!remove.safe) unsafe_note("Will remove records from current database");

    ui::checkbox("Create New Database of Duplicate Records", &remove.dupes_db);

    warning_checkbox("Remove Duplicate Files From Disk ", &remove.remove_files, remove.remove_files, 14);
    if (remove.remove_files) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(180);
        ui::enum_combo_box(remove.delete_action, "delete action");
        if (remove.delete_action == Delete::Permanent) {
            ImGui::SameLine();
            unsafe_note("This is NOT undoable");
        }
    }
}

} // namespace quill
