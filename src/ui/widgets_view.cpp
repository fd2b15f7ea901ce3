// Shared widgets and the item log.
//
// [SECTION] Fonts
// [SECTION] Item log
// [SECTION] Logged wrappers
// [SECTION] Layout helpers
// [SECTION] Shared widgets
// [SECTION] Editable list drawing
#include "ui/widgets_view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

namespace quill::ui {

// [SECTION] Fonts

namespace {
std::map<std::pair<bool, float>, ImFont*>& font_registry() {
    static std::map<std::pair<bool, float>, ImFont*> fonts;
    return fonts;
}

// The registered font of the given weight closest in size, or null.
ImFont* nearest_font(float size, bool strong) {
    ImFont* best = nullptr;
    float best_distance = 0;
    for (const auto& [key, f] : font_registry()) {
        if (key.first != strong) continue;
        const float distance = std::fabs(key.second - size);
        if (!best || distance < best_distance) {
            best = f;
            best_distance = distance;
        }
    }
    return best;
}
} // namespace

void register_font(float size, bool strong, ImFont* f) {
    if (f)
        font_registry()[{strong, size}] = f;
    else
        font_registry().erase({strong, size});
}

ImFont* font(float size, bool strong) {
    if (ImFont* f = nearest_font(size, strong)) return f;
    // A strong face that was never registered still reads better at the right size.
    if (ImFont* f = nearest_font(size, !strong)) return f;
    return ImGui::GetDefaultFont();
}

// [SECTION] Item log

namespace {
ItemLog* g_log = nullptr;

void log_rect(std::string_view label, const ImRect& rect) {
    if (g_log) g_log->items.push_back({std::string(label), rect.Min, rect.Max});
}
} // namespace

const LoggedItem* ItemLog::find(const std::string& label) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->label == label) return &*it;
    }
    return nullptr;
}

void set_item_log(ItemLog* log) {
    g_log = log;
}

void log_item(std::string_view label) {
    if (g_log) log_rect(label, GImGui->LastItemData.Rect);
}

// [SECTION] Logged wrappers

bool button(const char* label, const ImVec2& size) {
    const bool pressed = ImGui::Button(label, size);
    log_item(label);
    return pressed;
}

bool menu_item(const char* label) {
    const bool pressed = ImGui::MenuItem(label);
    log_item(label);
    return pressed;
}

bool begin_menu(const char* label) {
    ImGuiWindow* const parent = ImGui::GetCurrentWindow();
    const bool open = ImGui::BeginMenu(label);
    // The toolkit closes a pop-up on Escape only under keyboard navigation, which stays off; a
    // menu left open by Escape would be closed, not opened, by the next click on its title.
    if (open && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    // An open menu has begun its pop-up window, which replaced the last item; the menu's own
    // entry is the item saved when that window began.
    if (open && ImGui::GetCurrentWindow() != parent)
        log_rect(label, GImGui->CurrentWindowStack.back().ParentLastItemDataBackup.Rect);
    else
        log_item(label);
    return open;
}

bool selectable(const char* label, bool selected, ImGuiSelectableFlags flags, const ImVec2& size) {
    const bool pressed = ImGui::Selectable(label, selected, flags, size);
    log_item(label);
    return pressed;
}

bool checkbox(const char* label, bool* value) {
    const bool pressed = ImGui::Checkbox(label, value);
    log_item(label);
    return pressed;
}

bool radio_button(const char* label, bool active) {
    const bool pressed = ImGui::RadioButton(label, active);
    log_item(label);
    return pressed;
}

void text(const char* label) {
    ImGui::TextUnformatted(label);
    log_item(label);
}

void rich_text(const char* label, float size, bool strong, float letter_spacing) {
    ImGui::PushFont(font(size, strong));
    if (letter_spacing > 0) {
        ImGui::BeginGroup();
        const char* p = label;
        const char* const end = label + std::strlen(label);
        while (p < end) {
            const char* next = next_glyph(p, end);
            ImGui::TextUnformatted(p, next);
            if (next < end) ImGui::SameLine(0, letter_spacing);
            p = next;
        }
        ImGui::EndGroup();
    } else {
        ImGui::TextUnformatted(label);
    }
    ImGui::PopFont();
    log_item(label);
}

const char* next_glyph(const char* p, const char* end) {
    unsigned int c = 0;
    return p + ImTextCharFromUtf8(&c, p, end);
}

// [SECTION] Layout helpers

void empty_row() {
    ImGui::Dummy(ImVec2(0, ImGui::GetFrameHeight()));
}

void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    log_item("spinner");
    const float radius = size * 0.4f;
    const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + 4.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void progress_bar(float fraction, float height) {
    ImGui::ProgressBar(fraction, ImVec2(-1, height), "");
    log_item("progress bar");
}

void separator() {
    // Half of the spacing above the line and half below it; the usual item spacing follows.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 3));
}

// [SECTION] Shared widgets

bool text_selectable(const std::string& text, bool selected, ImVec2 size) {
    const ImVec2 text_pos = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::Selectable("##item", selected, 0, size);
    ImGui::GetWindowDrawList()->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    log_item(text.c_str());
    return pressed;
}

namespace {
// A text_selectable exactly as large as its text.
bool text_selectable(const std::string& text, bool selected) {
    return ui::text_selectable(text, selected,
                               ImGui::CalcTextSize(text.data(), text.data() + text.size(), false));
}

// The grid of render_grid; a negative `width` leaves that much room on the right.
void draw_grid(std::vector<std::string>& list, ListEdit& edit, unsigned columns, const char* id,
               float width) {
    // The toolkit allows 1 to 64 columns and stops on anything else.
    const int column_count = static_cast<int>(std::clamp(columns, 1u, unsigned{IMGUI_TABLE_MAX_COLUMNS}));
    // Cell padding applies to both sides of a cell (outer edges excepted), so half the spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(10, 4));
    const bool drawn = ImGui::BeginTable(id, column_count, ImGuiTableFlags_RowBg, ImVec2(width, 0));
    ImGui::PopStyleVar();
    if (!drawn) return;
    ImGui::PushFont(font(14));
    for (size_t i = 0; i < list.size(); ++i) {
        if (i % static_cast<size_t>(column_count) == 0) ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::PushID(static_cast<int>(i));
        if (text_selectable(list[i], edit.is_selected(i))) edit.toggle(i);
        ImGui::PopID();
    }
    ImGui::PopFont();
    ImGui::EndTable();
    log_item(id);
}
} // namespace

void large_button(const char* label, const std::function<void()>& action) {
    ImGui::PushFont(font(24, true));
    const bool pressed = ImGui::Button(label, ImVec2(200, 50));
    ImGui::PopFont();
    log_item(label);
    if (pressed && action) action();
}

void combo_box(const char* id, std::string& current, const std::vector<std::string>& options,
               const std::function<bool(const std::string&)>& offered) {
    ImGui::PushID(id);
    if (ImGui::BeginCombo("##combo", current.c_str())) {
        for (size_t i = 0; i < options.size(); ++i) {
            if (offered && !offered(options[i])) continue;
            ImGui::PushID(static_cast<int>(i));
            if (text_selectable(options[i], options[i] == current)) current = options[i];
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    log_item(id);
    ImGui::PopID();
}

// [SECTION] Editable list drawing

void render_list(std::vector<std::string>& list, ListEdit& edit, unsigned columns, const char* id,
                 bool framed) {
    if (!framed) {
        render_grid(list, edit, columns, id);
        return;
    }
    constexpr float margin = 8; // outer frame: no fill, no border
    constexpr float gap = 2;    // beside the grid, inside the group frame
    const ImGuiStyle& style = ImGui::GetStyle();
    // The group frame looks like a bordered child window: its padding, its border colour, and
    // rounded corners even when the style leaves child windows square.
    const ImVec2 padding = style.WindowPadding;
    const float rounding = style.ChildRounding > 0 ? style.ChildRounding : 4.0f;

    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 frame_min(start.x + margin, start.y + margin);
    ImGui::SetCursorScreenPos(ImVec2(frame_min.x + padding.x, frame_min.y + padding.y));
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(gap, 0));
    ImGui::SameLine(0, 0);
    draw_grid(list, edit, columns, id, -(gap + padding.x + margin));
    ImGui::SameLine(0, 0);
    ImGui::Dummy(ImVec2(gap, 0));
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    const ImVec2 frame_max(content_max.x + padding.x, content_max.y + padding.y);
    ImGui::GetWindowDrawList()->AddRect(frame_min, frame_max, ImGui::GetColorU32(ImGuiCol_Border), rounding,
                                        0, style.ChildBorderSize > 0 ? style.ChildBorderSize : 1.0f);
    // Reserve the whole frame, margins included, as one item of the enclosing layout.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(frame_max.x + margin - start.x, frame_max.y + margin - start.y));
}

void render_grid(std::vector<std::string>& list, ListEdit& edit, unsigned columns, const char* id) {
    draw_grid(list, edit, columns, id, 0);
}

void add_combo_box(std::vector<std::string>& list, ListEdit& edit, const std::vector<std::string>& options) {
    combo_box("match criteria", edit.entry, options, [&](const std::string& option) {
        return std::find(list.begin(), list.end(), option) == list.end();
    });
    add_entry(list, edit);
}

} // namespace quill::ui
