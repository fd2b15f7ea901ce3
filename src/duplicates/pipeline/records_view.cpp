// The records window.
//
// Index of this file:
// [SECTION] Filter row
// [SECTION] Paths tab
// [SECTION] Groups tab
// [SECTION] The window

#include "duplicates/pipeline/records_view.h"
#include "ui/widgets_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>

namespace quill {

std::string_view drawn_part(std::string_view text) {
    if (text.size() <= max_drawn_bytes) return text;
    size_t end = max_drawn_bytes;
    // Back over UTF-8 continuation bytes, so no character is drawn in half.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

namespace {

// Draws drawn_part(text), then "…" when that left something out, as one item.
void bounded_text(std::string_view text) {
    const std::string_view part = drawn_part(text);
    if (part.size() == text.size()) {
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        return;
    }
    ImGui::BeginGroup();
    ImGui::TextUnformatted(part.data(), part.data() + part.size());
    ImGui::SameLine(0, 0);
    ImGui::TextUnformatted("…");
    ImGui::EndGroup();
}

// [SECTION] Filter row

void filter_row(RecordsWindow& window) {
    ui::text("Filter:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(320);
    if (ImGui::InputTextWithHint("##records filter", "part of the path", &window.filter.text))
        window.refilter = true;
    ui::log_item("##records filter");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(140);
    const char* shown = window.filter.stage ? find_stage(*window.filter.stage).title : "All stages";
    if (ImGui::BeginCombo("##records stage", shown)) {
        if (ui::selectable("All stages", !window.filter.stage)) {
            window.filter.stage.reset();
            window.refilter = true;
        }
        for (const Stage& stage : stages()) {
            if (ui::selectable(stage.title, window.filter.stage == stage.id)) {
                window.filter.stage = stage.id;
                window.refilter = true;
            }
        }
        ImGui::EndCombo();
    }
    ui::log_item("##records stage");
}

// [SECTION] Paths tab

void paths_tab(RecordsWindow& window) {
    const RecordsList& list = *window.list;
    ImGui::BeginChild("records", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (window.scroll_to_top) {
        ImGui::SetScrollX(0);
        ImGui::SetScrollY(0);
    }
    ImGui::PushFont(ui::font(14));
    // Only the visible lines are laid out: a list of a million paths stays cheap per frame.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(window.shown.lines.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const std::string_view line = list.line(window.shown.lines[static_cast<size_t>(i)]);
            bounded_text(line);
            ui::log_item(drawn_part(line));
        }
    }
    ImGui::PopFont();
    ImGui::EndChild();
}

// [SECTION] Groups tab

void cell(std::string_view text) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding(); // level with the row's button
    bounded_text(text);
}

void groups_tab(Duplicates& dups) {
    RecordsWindow& window = dups.records_window;
    const Review& review = window.list->review;
    const bool editable = !dups.any_task();
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                      ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                      ImGuiTableFlags_Resizable | ImGuiTableFlags_SizingFixedFit;
    if (ui::checkbox("Show groups with nothing marked", &window.show_unmarked_groups)) window.refilter = true;
    if (!ImGui::BeginTable("groups", 9, flags)) return;
    if (window.scroll_to_top) ImGui::SetScrollY(0);
    ImGui::TableSetupScrollFreeze(0, 1);
    const struct {
        const char* name;
        float width;
    } columns[] = {{"Group", 56},      {"Role", 96},     {"", 64},        {"Stage", 80}, {"Reason", 240},
                   {"File Name", 220}, {"Duration", 90}, {"Folder", 320}, {"Match", 180}};
    for (const auto& c : columns) ImGui::TableSetupColumn(c.name, ImGuiTableColumnFlags_WidthFixed, c.width);
    ImGui::TableHeadersRow();
    ImGui::PushFont(ui::font(14));
    const float row_height = ImGui::GetFrameHeight();
    // Rows are laid out only while visible, so 150,000 marks scroll as cheaply as ten.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(window.shown.rows.size()), row_height);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const uint32_t index = window.shown.rows[static_cast<size_t>(i)];
            const ReviewRow& row = review.rows[index];
            const RecordView& record = row.record;
            const bool goes = review.goes(row, dups.remove.spared);
            const bool spared = dups.remove.spared.count(record.id) != 0;
            const bool first = review.group_starts[row.group - 1] == index;
            ImGui::TableNextRow(0, row_height);
            ImGui::PushID(static_cast<int>(index));
            if (goes) ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
            cell(first ? std::to_string(row.group) : std::string());
            cell(goes ? "marked" : spared ? "kept (spared)" : "kept");
            // The action beside the verdict it changes.
            ImGui::TableNextColumn();
            if (editable && (goes || spared)) {
                const std::string label =
                    std::string(goes ? "Keep" : "Undo") + "##" + std::to_string(record.id);
                if (ui::button(label.c_str())) dups.spare(record.id, goes);
            }
            cell(find_stage(row.stage).title);
            cell(goes && row.reason ? std::string_view(*row.reason) : std::string_view());
            cell(record.filename);
            ui::log_item("row " + std::to_string(record.id));
            cell(record.duration);
            cell(folder_of(record.path));
            cell(first ? std::string_view(review.match(row)) : std::string_view());
            if (goes) ImGui::PopStyleColor();
            ImGui::PopID();
        }
    }
    ImGui::PopFont();
    ImGui::EndTable();
}

} // namespace

// [SECTION] The window

void render_records_window(Duplicates& dups) {
    RecordsWindow& window = dups.records_window;
    window.receive();
    window.receive_export();
    if (!window.visible) return;
    window.apply_filter(dups.remove.spared);
    // Kept inside the main window every frame, also after it shrinks, so the close button and
    // the ends of long paths stay reachable.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 area(viewport->WorkSize.x - 20, viewport->WorkSize.y);
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + 10, viewport->WorkPos.y), ImGuiCond_Appearing);
    ImGui::SetNextWindowSize(area, ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), area);
    // Opaque whatever the theme: the view below would show through the table's rows.
    ImGui::SetNextWindowBgAlpha(1.0f);
    const bool expanded = ImGui::Begin("Records Marked as Duplicates", &window.visible);
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // The low bound wins when the window cannot fit, so its title bar starts in view.
    const auto fit = [](float v, float low, float high) {
        return v < low || high < low ? low : v > high ? high : v;
    };
    const ImVec2 inside(fit(pos.x, viewport->WorkPos.x, viewport->WorkPos.x + viewport->WorkSize.x - size.x),
                        fit(pos.y, viewport->WorkPos.y, viewport->WorkPos.y + viewport->WorkSize.y - size.y));
    if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(inside);
    if (expanded) {
        filter_row(window);
        if (ui::button("Export…")) window.export_review(dups.remove.spared);
        ImGui::SameLine();
        // A target larger than the title bar's cross, for a window that covers the view.
        if (ui::button("Close")) window.visible = false;
        ImGui::SameLine();
        ui::text(marked_summary(dups.remove.marked_count()).c_str());
        if (!window.export_status.empty()) ui::text(window.export_status.c_str());
        if (ImGui::BeginTabBar("records tabs")) {
            const bool paths = ImGui::BeginTabItem("Paths");
            ui::log_item("Paths");
            if (paths) {
                paths_tab(window);
                ImGui::EndTabItem();
            }
            const bool groups = ImGui::BeginTabItem("Groups", nullptr,
                                                    window.select_groups ? ImGuiTabItemFlags_SetSelected
                                                                         : ImGuiTabItemFlags_None);
            window.select_groups = false;
            ui::log_item("Groups");
            if (groups) {
                groups_tab(dups);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        window.scroll_to_top = false;
    }
    ImGui::End();
}

} // namespace quill
