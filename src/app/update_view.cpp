// Drawing of the latest-version check: the result window and the version bar.
#include "app/update_view.h"
#include "app/config.h"
#include "platform/browser.h"
#include "ui/widgets_view.h"

#include <imgui.h>

#include <string>

namespace quill {

void render_update_window(Update& update) {
    // Closed: wanted but hidden, so the toolkit draws nothing until the next answer.
    if (update.window != UpdateWindow::Open) return;

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(200, 100));

    bool open = true;
    bool dismissed = false;
    const CheckResult& result = update.latest.value;
    const std::string& latest = result.reply;
    // A failed check says why, even when an earlier reply found an update.
    const bool offer = update.available && !result.failed();
    const char* title = offer ? "Update Available" : "No Update Available";
    if (ImGui::Begin(title, &open, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::PushTextWrapPos(0);
        if (result.failed()) {
            ui::text(result.failure.c_str());
        } else if (offer) {
            ui::text(("Latest Version is " + latest).c_str());
            ui::large_button("Download", [&] {
                // A browser that cannot be launched is not worth interrupting the user for.
                platform::open_url(download_link());
                dismissed = true;
            });
        } else if (!parse_version(latest)) {
            ui::text("Could not read the latest version");
        } else {
            ui::text(("Version " + latest + " is the Current Version").c_str());
        }
        ImGui::PopTextWrapPos();
    }
    ImGui::End();

    if (dismissed) {
        update.window = UpdateWindow::None;
    } else if (!open) {
        update.window = UpdateWindow::Closed;
    }
}

void render_version_bar(Update& update) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImVec2 corner(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y);
    ImGui::SetNextWindowPos(corner, ImGuiCond_Always, ImVec2(1, 1));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_NoBackground;
    if (ImGui::Begin("##version bar", nullptr, flags)) {
        if (update.available) {
            ImGui::PushStyleColor(ImGuiCol_Text, ui::red);
            ui::rich_text("Update Available", 14, true);
            ImGui::PopStyleColor();
            ImGui::SameLine();
            // An explicit width: a full-width selectable would make the auto-sized bar grow.
            if (ui::selectable("Download", false, 0, ImVec2(ImGui::CalcTextSize("Download").x, 0)))
                platform::open_url(download_link());
            ImGui::SameLine();
        }
        static const std::string version = "Version: " + std::string(kVersion) + "    ";
        ui::text(version.c_str());
    }
    ImGui::End();
}

} // namespace quill
