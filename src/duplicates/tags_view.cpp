// The Tags stage's row and the tag editor.
#include "duplicates/tags_view.h"

#include "ui_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

namespace quill {

void render_tags(Tags& tags) {
    // An empty list leaves the checkbox usable but greys its text: such a search marks nothing.
    const bool dim = tags.list.list.empty();
    // `dim` is read once, before the checkbox, so the push here and the pop below stay paired.
    // Popping ahead of the tooltip keeps the grey off the tooltip's text.
    if (dim) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ui::checkbox("Search for Records with AudioSuite Tags in Filename", &tags.enabled);
    if (dim) ImGui::PopStyleColor();
    // Tests the last item submitted, so it has to follow the checkbox before another widget is
    // drawn.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Filenames with Common Protools AudioSuite Tags will be marked for removal");
    // A 24-pixel spacer of no height; SameLine then sets the button to its right, indented under
    // the checkbox.
    ImGui::Dummy(ImVec2(24, 0));
    ImGui::SameLine();
    if (ui::button("Edit List of Tags")) tags.open_panel = true;
}

void render_tag_editor(Tags& tags) {
    SelectableList& list = tags.list;
    ui::rich_text("Tag Editor", 20, true);
    ui::text("Protools Audiosuite Tags use the following format:  -example_");
    ui::text("You can enter any string of text and if it is a match, the file will be marked for removal");
    ui::empty_row();
    ui::separator();
    if (ImGui::BeginChild("tags editor scroll")) {
        ui::render_grid(list, 6, "tags editor");
        if (!list.list.empty()) ui::separator();
        ui::empty_row();
        if (ui::button("Add Tag:")) list.add();
        ImGui::SameLine();
        ImGui::InputText("##tag entry", &list.entry);
        ui::log_item("##tag entry");
        // Emptiness is tested first, so with no tags the button is not drawn at all.
        if (!list.list.empty() && ui::button("Remove Selected Tags")) list.remove_selected();
    }
    // ImGui requires EndChild even when BeginChild returned false, so it stays outside the if.
    ImGui::EndChild();
}

} // namespace quill
