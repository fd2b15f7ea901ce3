// Options of the Deep stage.
#include "duplicates/stages/deep_view.h"
#include "duplicates/stages/stage_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>

#include <string>

namespace quill {

// Redraws the options every frame, with clicks going straight into `deep.options`. The number of
// known file types picks the layout: a spinner for none, a plain line for one, the joined list and
// a second checkbox for more.
void render_stage(Deep& deep, const Database* database) {
    ui::checkbox("Similar Filename Duplicate Search", &deep.options.enabled);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Filenames ending in .#, .#.#.#, or .M will be examined as possible duplicates");

    // Stands in for a null database, which then shows the same spinner as an empty list.
    static const std::vector<std::string> none;
    const std::vector<std::string>& types = database ? database->extensions.value : none;
    if (types.empty()) {
        ui::spinner();
        ImGui::SameLine();
        ui::text("Gathering Filetypes from DB");
    } else if (types.size() == 1) {
        // `ignore_extension` keeps its value here although its checkbox is not drawn.
        indent_row();
        ui::text("All Records are of Filetype:");
        ImGui::SameLine();
        ui::text(types.front().c_str());
    } else {
        std::string joined = "Database contains: ";
        // The separator precedes each entry but the first: wav and flac give "Database contains:
        // wav, flac".
        for (size_t i = 0; i < types.size(); ++i) joined += (i ? ", " : "") + types[i];
        indent_row();
        ui::text(joined.c_str());
        indent_row();
        ui::checkbox("Ignore Filetypes", &deep.options.ignore_extension);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", deep.options.ignore_extension
                                        ? "Checked: 'example.wav' and 'example.flac' will be considered "
                                          "duplicate filenames"
                                        : "Unchecked: 'example.wav' and 'example.flac' will be considered "
                                          "unique filenames");
    }
}

} // namespace quill
