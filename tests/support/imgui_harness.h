// Drives real Dear ImGui frames without a window or renderer, so tests can click widgets by label.
#pragma once

#include "ui/widgets_view.h"

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

namespace quill {

class ImGuiHarness {
public:
    // Creates and makes current a context with a built font atlas and the given display size.
    explicit ImGuiHarness(ImVec2 display_size = ImVec2(750, 750));
    ~ImGuiHarness();
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    using Draw = std::function<void()>;

    // When true, `draw` runs inside a window covering the display; switch it off for code that
    // opens its own windows.
    bool host_window = true;

    // One frame: NewFrame, `draw`, Render. The item log then holds this frame's items only.
    void frame(const Draw& draw);

    // Hovers, presses and releases the mouse over the item `label` of the last frame (one frame
    // each, plus one more hover frame if the item moved). False when no such item was drawn.
    bool click(const std::string& label, const Draw& draw);

    // Holds `key` down for one frame and releases it in the next, through io.KeyMap and
    // io.KeysDown as a platform backend feeds the toolkit.
    void press(ImGuiKey key, const Draw& draw);

    void set_alt(bool down) { alt_ = down; }

    bool has(const std::string& label) const { return log_.find(label) != nullptr; }
    const ui::LoggedItem* find(const std::string& label) const { return log_.find(label); }
    const std::vector<ui::LoggedItem>& items() const { return log_.items; }

    // The vertices the last frame drew inside the rectangle of item `label` (none when no such
    // item was drawn): their colours and extent show how the item looks.
    std::vector<ImDrawVert> vertices(const std::string& label) const;

private:
    ImGuiContext* context_ = nullptr;
    ImGuiContext* previous_ = nullptr;
    ui::ItemLog log_;
    bool alt_ = false;
    bool mouse_down_ = false;
    ImVec2 mouse_{-1, -1};
};

} // namespace quill
