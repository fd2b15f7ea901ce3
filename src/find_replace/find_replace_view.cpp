// The find-and-replace view.
//
// [SECTION] Pieces
// [SECTION] Result area
// [SECTION] The view
#include "find_replace/find_replace_view.h"

#include "ui/widgets_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>
#include <vector>

namespace quill {

namespace {

// [SECTION] Pieces

void render_column_selector(FindPanel& p, const Database& db) {
    ui::text("in Column: ");
    ImGui::SameLine();
    if (ui::radio_button("FilePath", p.search_replace_path)) p.search_replace_path = true;
    ImGui::SameLine();
    if (ui::radio_button("Other", !p.search_replace_path)) p.search_replace_path = false;
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200);
    // The path columns are rewritten together in "FilePath" mode only, never one by one.
    ui::combo_box("find_column", p.column, db.columns,
                  [](const std::string& c) { return c != "FilePath" && c != "Pathname" && c != "Filename"; });
}

bool sized_button(const char* label, float size) {
    ImGui::PushFont(ui::font(size));
    const bool pressed = ui::button(label);
    ImGui::PopFont();
    return pressed;
}

// [SECTION] Result area

// Why a count or a replacement failed, in the colour of a failure.
void error_line(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    ui::rich_text(text.c_str(), 14, true);
    ImGui::PopStyleColor();
}

void render_result(FindPanel& p, const Database& db) {
    // Replaced: a replacement was confirmed; its outcome, once it arrives, is the number of rows
    // it really changed.
    if (!p.show_found && (p.replaced || p.replace_task)) {
        if (p.replaced) {
            ui::text((std::to_string(*p.replaced) + " records replaced").c_str());
            if (!p.replace_error.empty()) error_line(p.replace_error);
        } else {
            ui::spinner();
        }
        return;
    }
    if (p.find_task) {
        ui::spinner();
    } else if (p.show_found && !p.count_error.empty()) {
        error_line(p.count_error);
    } else if (p.show_found) {
        const std::string found = "Found " + std::to_string(p.found) + " records matching '" + p.find +
                                  "' in " + target_column(p) + " of Quill database: " + db.name;
        ui::rich_text(found.c_str(), 14, true);
    }
    if (p.found == 0) return;
    ui::text(("Replace with \"" + p.replace + "\" ?").c_str());
    ui::text("This is");
    ImGui::SameLine();
    ui::rich_text("NOT", 14, true);
    ImGui::SameLine();
    ui::text("undoable");
    if (p.search_replace_path) ui::text("This does not alter your file system.");
    ui::separator();
    if (sized_button("Replace Records", 16)) start_replace(p, db);
    ImGui::SameLine();
    if (sized_button("Cancel", 16)) clear_result(p);
}

} // namespace

// [SECTION] The view

void render_find_panel(FindPanel& p, const Database* database) {
    poll_tasks(p);
    if (!database) {
        // Closing the library is a change of library too: nothing shown survives it.
        if (!p.seen_db.empty()) {
            clear_result(p);
            p.seen_db.clear();
        }
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        ui::rich_text("No Open Database", 20);
        ImGui::PopStyleColor();
        return;
    }
    const Database& db = *database;
    // By path: two libraries may share a file name in different folders.
    if (db.path != p.seen_db) {
        clear_result(p);
        p.seen_db = db.path;
    }
    if (db.size == 0) {
        ui::rich_text("No Records in Database", 20);
        return;
    }
    if (p.column.empty()) {
        p.column = "Library";
        p.search_replace_path = true;
    }

    ui::rich_text("Find and Replace Metadata", 20, true);
    ui::empty_row();

    // The style follows the value from before a click in this frame, so pushes and pops match.
    const bool strict = p.case_sensitive;
    ImGui::PushFont(ui::font(14, strict));
    if (strict) ImGui::PushStyleColor(ImGuiCol_Text, ui::red);
    ui::checkbox("Case Sensitive", &p.case_sensitive);
    if (strict) ImGui::PopStyleColor();
    ImGui::PopFont();
    ui::empty_row();

    ui::text("Find Text: ");
    ImGui::SameLine();
    ImGui::InputText("##find", &p.find);
    ui::log_item("##find");
    ui::text("Replace: ");
    ImGui::SameLine(0, 8);
    ImGui::InputText("##replace", &p.replace);
    ui::log_item("##replace");
    render_column_selector(p, db);

    ui::empty_row();
    ui::separator();
    ui::empty_row();

    if (!p.search_replace_path) {
        ui::checkbox("Mark Records as Dirty?", &p.dirty);
        ui::text("Dirty Records are audio files with metadata that is not embedded");
        ui::empty_row();
        ui::separator();
        ui::empty_row();
    }

    if (p.find.empty()) return;
    if (sized_button("Find Records", 16)) start_count(p, db);
    ui::empty_row();

    check_edits(p);
    render_result(p, db);
}

} // namespace quill
