/*
 * Runs Dear ImGui frames in a context of its own, feeding input by writing to ImGuiIO. Everything
 * goes through frame, which copies the stored mouse and Alt state into io, runs the draw callback
 * and renders, while the item log fills with the labels and rectangles drawn. click and vertices
 * look labels up in that log, so a frame showing the item must have run first.
 */
#include "support/imgui_harness.h"

namespace quill {

namespace {
ImVec2 centre(const ui::LoggedItem& item) {
    return ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}
} // namespace

ImGuiHarness::ImGuiHarness(ImVec2 display_size) {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from reading or writing its settings and log files, so no state
    // carries over between tests.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display_size;
    io.DeltaTime = 1.0f / 60;
    // An identity map: each ImGuiKey value is its own index into KeysDown.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    // Building the atlas is all the toolkit needs to run frames; nothing is uploaded anywhere.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ui::set_item_log(&log_);
}

ImGuiHarness::~ImGuiHarness() {
    // Detached first, because log_ is a member and is gone once this destructor ends.
    ui::set_item_log(nullptr);
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
}

void ImGuiHarness::frame(const Draw& draw) {
    ImGui::SetCurrentContext(context_);
    // Set again for each frame because another harness may have redirected the log since.
    ui::set_item_log(&log_);
    log_.items.clear();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse_;
    io.MouseDown[0] = mouse_down_;
    io.KeyAlt = alt_;
    ImGui::NewFrame();
    if (host_window) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##harness", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        draw();
        ImGui::End();
    } else {
        draw();
    }
    ImGui::Render();
}

void ImGuiHarness::press(ImGuiKey key, const Draw& draw) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[key]] = true;
    frame(draw);
    // ImGui tells a new press from a held key by the frames before it, so the key must be seen
    // released before it can be pressed again.
    io.KeysDown[io.KeyMap[key]] = false;
    frame(draw);
}

bool ImGuiHarness::click(const std::string& label, const Draw& draw) {
    const ui::LoggedItem* item = log_.find(label);
    if (!item) return false;
    mouse_ = centre(*item);
    frame(draw);
    // A pop-up drawn for the first time is laid out again on its second frame.
    item = log_.find(label);
    if (!item) return false;
    const ImVec2 settled = centre(*item);
    if (settled.x != mouse_.x || settled.y != mouse_.y) {
        mouse_ = settled;
        frame(draw);
    }
    // ImGui detects clicks from changes between frames, so press and release each need their own
    // frame.
    mouse_down_ = true;
    frame(draw);
    mouse_down_ = false;
    frame(draw);
    return true;
}

std::vector<ImDrawVert> ImGuiHarness::vertices(const std::string& label) const {
    std::vector<ImDrawVert> out;
    const ui::LoggedItem* item = log_.find(label);
    ImGui::SetCurrentContext(context_);
    const ImDrawData* data = ImGui::GetDrawData();
    if (!item || !data) return out;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
            // Selects by position only, edges included, so vertices of a background or neighbour
            // inside the rectangle count too. A shape that covers the item but has its corners
            // outside adds nothing.
            if (v.pos.x >= item->min.x && v.pos.x <= item->max.x && v.pos.y >= item->min.y &&
                v.pos.y <= item->max.y)
                out.push_back(v);
        }
    }
    return out;
}

} // namespace quill
