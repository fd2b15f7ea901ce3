// The Tags stage's row and the tag editor.
#include "duplicates/stages/tags_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

namespace quill {

void render_stage(Tags& tags, const Database*) {
    // An empty list leaves the checkbox usable but greys its text: such a search marks nothing.
    const bool dim = tags.options.tags.empty();
    // The push and the pop below test the same stored value, so the style stack stays balanced.
    if (dim) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ui::checkbox("Search for Records with AudioSuite Tags in Filename", &tags.options.enabled);
    if (dim) ImGui::PopStyleColor();
    // Refers to the last item drawn, so no other item may come between the checkbox and this test.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Filenames with Common Protools AudioSuite Tags will be marked for removal");
    ImGui::Dummy(ImVec2(24, 0));
    ImGui::SameLine();
    if (ui::button("Edit List of Tags")) tags.open_panel = true;
}

void render_tag_editor(Tags& tags) {
    // A reference to the stage's own list: edits change the run options at once, with nothing to
    // apply afterwards.
    std::vector<std::string>& list = tags.options.tags;
    ListEdit& edit = tags.edit;
    ui::rich_text("Tag Editor", 20, true);
    ui::text("Protools Audiosuite Tags use the following format:  -example_");
    ui::text("You can enter any string of text and if it is a match, the file will be marked for removal");
    ui::empty_row();
    ui::separator();
    if (ImGui::BeginChild("tags editor scroll")) {
        // Drawn before the buttons, so a change they make to the list shows in the grid from the
        // next frame.
        ui::render_grid(list, edit, 6, "tags editor");
        if (!list.empty()) ui::separator();
        ui::empty_row();
        if (ui::button("Add Tag:")) add_entry(list, edit);
        ImGui::SameLine();
        ImGui::InputText("##tag entry", &edit.entry);
        ui::log_item("##tag entry");
        // Tests the list afresh, as add_entry() may just have changed it; while it is empty the
        // button is not even drawn.
        if (!list.empty() && ui::button("Remove Selected Tags")) edit.remove_selected(list);
    }
    // Outside the if because ImGui requires EndChild() whatever BeginChild() returned.
    ImGui::EndChild();
}

} // namespace quill
