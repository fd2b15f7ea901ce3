/*
 * Draws a node's state as one row: render_node() chooses between spinner with counts and an empty
 * gap, render_status() writes the text, and progress_fraction() sizes the bar.
 */
#include "duplicates/stages/stage_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>

#include <string>

namespace quill {

float progress_fraction(const Progress& p) {
    // Dividing as double keeps the fraction that integers would drop: 3 of 12 gives 0.25, not 0.
    return p.total == 0 ? 0.0f
                        : static_cast<float>(static_cast<double>(p.counter) / static_cast<double>(p.total));
}

void render_status(const Node& node) {
    if (node.failed) ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    ui::text(node.status_text().c_str());
    if (node.failed) ImGui::PopStyleColor();
}

void indent_row() {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 24);
}

void render_node(Node& node, bool enabled) {
    if (node.working) {
        ui::spinner();
        ImGui::SameLine();
        std::string counts =
            std::to_string(node.progress.value.counter) + " / " + std::to_string(node.progress.value.total);
        ui::text(counts.c_str());
    } else {
        // Takes the spinner's place while idle, and gives SameLine() below an item to continue
        // from.
        ImGui::Dummy(ImVec2(24, 0));
    }
    ImGui::SameLine();
    // A switched-off stage's last count would contradict the total, which no longer includes it.
    if (enabled || node.working)
        render_status(node);
    else
        ImGui::TextUnformatted("");
    if (node.working) ui::progress_bar(progress_fraction(node.progress.value), 4);
    ui::empty_row();
}

} // namespace quill
