#include "duplicates/removal/remove_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quill {

namespace {

// A checkbox whose label wraps inside the column, so a narrow window still shows all of it; a
// click on the label toggles too. Logged as one item under `label`.
void wrapped_checkbox(const char* label, bool* value) {
    ImGui::BeginGroup();
    ImGui::PushID(label);
    ImGui::Checkbox("##box", value);
    ImGui::PopID();
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(label);
    ImGui::PopTextWrapPos();
    if (ImGui::IsItemClicked()) *value = !*value;
    ImGui::EndGroup();
    ui::log_item(label);
}

// A checkbox whose label is drawn strong and light red while `warn` holds.
void warning_checkbox(const char* label, bool* value, bool warn, float size) {
    if (warn) {
        ImGui::PushFont(ui::font(size, true));
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    }
    wrapped_checkbox(label, value);
    if (warn) {
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
}

// "UNSAFE!" in strong red, then `what` in strong text wrapped beside it.
void unsafe_note(const char* what) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::red);
    ui::rich_text("UNSAFE!", 14, true);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ImGui::PushFont(ui::font(14, true));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(what);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ui::log_item(what);
}

} // namespace

void render_remove_options(Remove& remove) {
    ui::rich_text("Remove Options", 20, true);

    // The style follows the value from before a click in this frame, so pushes and pops match.
    warning_checkbox("Create New Safety Database of Thinned Records", &remove.options.safe,
                     !remove.options.safe, 14);
    if (!remove.options.safe) unsafe_note("Will remove records from current database");

    wrapped_checkbox("Create New Database of Duplicate Records", &remove.options.dupes_db);

    warning_checkbox("Remove Duplicate Files From Disk ", &remove.options.remove_files,
                     remove.options.remove_files, 14);
    if (remove.options.remove_files) {
        // Below the option rather than beside it: a narrow column has no room for both.
        const float indent = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x;
        ImGui::Indent(indent);
        ImGui::SetNextItemWidth(std::min(180.0f, ImGui::GetContentRegionAvail().x));
        ui::enum_combo_box(remove.options.delete_action, "delete action");
        if (remove.options.delete_action == Delete::Permanent) unsafe_note("This is NOT undoable");
        ImGui::Unindent(indent);
    }
}

} // namespace quill
