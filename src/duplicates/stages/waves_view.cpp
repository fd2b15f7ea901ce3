// Options of the Waveforms stage.
#include "duplicates/stages/waves_view.h"
#include "duplicates/stages/stage_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

namespace quill {

void render_stage(Waves& waves, const Database*) {
    // Deep has an "Ignore Filetypes" checkbox of its own in the same window.
    ImGui::PushID("waves");
    ui::checkbox("Audio Content Duplicate Search", &waves.options.enabled);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ui::text("Will match identical audio content with different filenames.\n"
                 "Recommend running other searches first and this one on an already thinned database");
        ImGui::EndTooltip();
    }
    if (waves.options.enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
        indent_row();
        ui::text("This can be very slow on large databases");
        indent_row();
        ui::text("Recommend running other searches first");
        ImGui::PopStyleColor();
    }
    indent_row();
    ui::checkbox("Ignore Filetypes", &waves.options.ignore_filetype);
    ImGui::PopID();
}

} // namespace quill
