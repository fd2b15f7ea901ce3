// Shared widgets (drawing) and the item log that headless tests use to find widgets by label.
#pragma once

#include "lib/list_edit.h"
#include "ui/list_entry.h"

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::ui {

// Text colours of warnings: light red for risky choices, red for "UNSAFE!" and failures.
inline const ImVec4 light_red(1.0f, 100 / 255.0f, 100 / 255.0f, 1.0f);
inline const ImVec4 red(1.0f, 0.0f, 0.0f, 1.0f);

// [SECTION] Fonts
// The shell registers one TrueType face at every size the views use; without it (headless) the
// toolkit's built-in font stands in.
void register_font(float size, bool strong, ImFont* font);
ImFont* font(float size, bool strong = false);

// [SECTION] Item log
// While a log is installed, every widget drawn through the wrappers below records its label and
// rectangle. Tests install one, and so does the window when QUILLMATE_ITEM_LOG names a file.
struct LoggedItem {
    std::string label;
    ImVec2 min, max; // screen rectangle
};
struct ItemLog {
    std::vector<LoggedItem> items;
    const LoggedItem* find(const std::string& label) const; // last item with that label
};
void set_item_log(ItemLog* log);
void log_item(std::string_view label); // records the last drawn item under `label`

// [SECTION] Logged wrappers around the toolkit's widgets (same meaning as in imgui.h)
bool button(const char* label, const ImVec2& size = ImVec2(0, 0));
bool menu_item(const char* label);
bool begin_menu(const char* label); // Escape also closes the open menu
bool selectable(const char* label, bool selected, ImGuiSelectableFlags flags = 0,
                const ImVec2& size = ImVec2(0, 0));
bool checkbox(const char* label, bool* value);
bool radio_button(const char* label, bool active);
void text(const char* label); // a plain label
void rich_text(const char* label, float size, bool strong = false, float letter_spacing = 0);

// Start of the character after the one at `p` (UTF-8; a bad byte counts as one character).
const char* next_glyph(const char* p, const char* end);

// [SECTION] Layout helpers
void empty_row(); // an empty row of the interaction height
void separator(); // horizontal separator with 6 points of spacing
void spinner();   // a turning arc the height of a text line; logged as "spinner"
void progress_bar(float fraction, float height); // a bar across the available width

// [SECTION] Shared widgets
// A 200 x 50 push button with a size-24 strong label; runs `action` when clicked.
void large_button(const char* label, const std::function<void()>& action);

// Drop-down over `options` whose caption is `current`; a click writes the option into `current`.
// `offered`, when given, hides the options it refuses; it runs only while the list is open.
void combo_box(const char* id, std::string& current, const std::vector<std::string>& options,
               const std::function<bool(const std::string&)>& offered = {});

// A selectable of `size` showing `text` verbatim: the toolkit would hide everything after a "##"
// in its label, and items are the user's texts. Logged under `text`; call inside a unique ID.
bool text_selectable(const std::string& text, bool selected, ImVec2 size);

// Drop-down over every variant of an enumeration E that offers `variants(E{})` (all variants in
// declaration order) and `display_text(E)`.
template <typename E> void enum_combo_box(E& current, const char* id) {
    ImGui::PushID(id);
    if (ImGui::BeginCombo("##combo", display_text(current))) {
        for (E v : variants(E{})) {
            if (selectable(display_text(v), v == current)) current = v;
        }
        ImGui::EndCombo();
    }
    log_item(id);
    ImGui::PopID();
}

// [SECTION] Editable list drawing
void render_list(std::vector<std::string>& list, ListEdit& edit, unsigned columns, const char* id,
                 bool framed);
void render_grid(std::vector<std::string>& list, ListEdit& edit, unsigned columns, const char* id);
void add_combo_box(std::vector<std::string>& list, ListEdit& edit, const std::vector<std::string>& options);

} // namespace quill::ui
