// The frame handler: what one frame collects from background tasks and what it draws.
//
// Index of this file:
// [SECTION] One frame
// [SECTION] Menu bar
// [SECTION] Database header
// [SECTION] Central area

#include "app/app.h"
#include "app/config.h"
#include "app/update_view.h"
#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/pipeline/records_view.h"
#include "duplicates/rules/order_view.h"
#include "duplicates/stages/tags_view.h"
#include "find_replace/find_replace_view.h"
#include "platform/browser.h"
#include "ui/widgets_view.h"

#include <imgui.h>

#include <mutex>
#include <string>

namespace quill {

namespace {

void file_menu(App& app, ShellRequests& shell);
void pref_menu(App& app, ShellRequests& shell);
void view_menu(App& app);
void help_menu(App& app);
void render_db(App& app);
void render_view(App& app);

// A drop-down of the menu bar whose title is drawn at size 18. The title font is popped only
// after the menu ends: popping it while the pop-up is the current window would take the font
// texture off the pop-up's draw list instead.
template <typename F> void menu(const char* title, F&& items) {
    ImGui::PushFont(ui::font(18));
    if (ui::begin_menu(title)) {
        ImGui::PushFont(ui::font(14));
        items();
        ImGui::PopFont();
        ImGui::EndMenu();
    }
    ImGui::PopFont();
}

} // namespace

// [SECTION] One frame

void App::update_frame(ShellRequests& shell) {
    if (!first_frame_done) {
        update.check(); // quietly: only the version bar reacts to this answer
        first_frame_done = true;
    }

    // Whatever the open task delivers replaces the open database, even nothing (a cancelled dialog).
    receive_database();
    if (db.value) db.value->extensions.recv2();
    update.receive();
    // Polled whichever view is shown, so a running search's sends never wait on the view.
    duplicates.poll();

    if (bool& open = duplicates.stage<Tags>().open_panel; open) {
        open = false;
        view = View::Tags;
    }

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    constexpr ImGuiWindowFlags host_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_MenuBar |
                                            ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                            ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("Quillmate", nullptr, host_flags);
    ImGui::PopStyleVar();

    if (ImGui::BeginMenuBar()) {
        file_menu(*this, shell);
        pref_menu(*this, shell);
        view_menu(*this);
        help_menu(*this);

        // The theme switch only when it fits beside the four titles.
        const char* label = shell.theme == Theme::Light ? "Dark" : "Light";
        float width = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
        float remaining = ImGui::GetContentRegionAvail().x;
        if (remaining > 20 && remaining >= width) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + remaining - width);
            if (ui::selectable(label, false, 0, ImVec2(ImGui::CalcTextSize(label).x, 0)))
                shell.theme = shell.theme == Theme::Light ? Theme::Dark : Theme::Light;
        }
        ImGui::EndMenuBar();
    }

    ui::empty_row();
    render_db(*this);
    ui::empty_row();
    ui::separator();
    ui::empty_row();

    ImGui::BeginChild("view", ImVec2(0, 0), false);
    if (finishing_removal())
        ui::rich_text("Finishing removal…", 20, true);
    else
        render_view(*this);
    ui::empty_row();
    ImGui::EndChild();

    ImGui::End();

    render_records_window(duplicates);
    render_update_window(update);
    render_version_bar(update);
}

namespace {

// [SECTION] Menu bar

void file_menu(App& app, ShellRequests& shell) {
    menu("File", [&] {
        if (ui::menu_item("Open Database")) app.start_open_task();
        if (ui::menu_item("Close Database")) app.close_database();
        ui::separator();
        if (ui::menu_item("Quit")) shell.close = true;
    });
}

void pref_menu(App& app, ShellRequests& shell) {
    menu("Preferences", [&] {
        if (ui::menu_item("Filename Preservation Priority")) app.view = View::Order;
        if (ui::menu_item("Audiosuite Tags Editor")) app.view = View::Tags;
        ui::separator();
        if (ui::menu_item("Restore Defaults")) app.restore_defaults();
        if (ImGui::GetIO().KeyAlt && ui::menu_item("Kestrel Defaults")) app.kestrel_defaults();
        ui::separator();
        if (ui::radio_button("System", shell.theme == Theme::System)) shell.theme = Theme::System;
        ImGui::SameLine();
        if (ui::radio_button("Light", shell.theme == Theme::Light)) shell.theme = Theme::Light;
        ImGui::SameLine();
        if (ui::radio_button("Dark", shell.theme == Theme::Dark)) shell.theme = Theme::Dark;
    });
}

void view_menu(App& app) {
    menu("Action", [&] {
        if (ui::menu_item("Search for Duplicates")) app.view = View::Duplicates;
        if (ui::menu_item("Find and Replace")) app.view = View::FindReplace;
    });
}

void help_menu(App& app) {
    menu("Help", [&] {
        if (ui::menu_item("Check For Update")) app.update.check_from_menu();
        // A browser that cannot be launched is not worth interrupting the user for.
        if (ui::menu_item("Open Website")) platform::open_url(website_address());
    });
}

// [SECTION] Database header

// Centres the next item of `width` in the current column.
void centre_next(float width) {
    float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

// The database's name as a clickable title: size 24, strong, 5 points between letters.
bool title_button(const std::string& name) {
    constexpr float spacing = 5;
    ImFont* font = ui::font(24, true);
    ImGui::PushFont(font);
    const char* const begin = name.data();
    const char* const end = begin + name.size();
    float width = 0;
    for (const char* p = begin; p < end;) {
        const char* next = ui::next_glyph(p, end);
        width += ImGui::CalcTextSize(p, next).x + (p == begin ? 0 : spacing);
        p = next;
    }
    float height = ImGui::GetTextLineHeight();
    centre_next(width);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::Selectable("##database title", false, 0, ImVec2(width, height));
    ui::log_item(name.c_str());
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    for (const char* p = begin; p < end;) {
        const char* next = ui::next_glyph(p, end);
        draw->AddText(pos, colour, p, next);
        pos.x += ImGui::CalcTextSize(p, next).x + spacing;
        p = next;
    }
    ImGui::PopFont();
    return clicked;
}

// Why the last open failed, centred under the header in light red; wrapped when wider than the
// window.
void open_error_line(const std::string& error) {
    if (error.empty()) return;
    const float avail = ImGui::GetContentRegionAvail().x;
    const float width = ImGui::CalcTextSize(error.c_str()).x;
    ImGui::PushStyleColor(ImGuiCol_Text, ui::light_red);
    if (width <= avail) {
        centre_next(width);
        ui::text(error.c_str());
    } else {
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(error.c_str());
        ImGui::PopTextWrapPos();
        ui::log_item(error);
    }
    ImGui::PopStyleColor();
}

void render_db(App& app) {
    if (!app.db.value) {
        centre_next(200);
        ui::large_button("Open Database", [&] { app.start_open_task(); });
        open_error_line(app.open_error.value);
        return;
    }
    const Database& db = *app.db.value;
    if (title_button(db.name)) app.start_open_task();
    std::string count = std::to_string(db.size) + " records";
    centre_next(ImGui::CalcTextSize(count.c_str()).x);
    ui::text(count.c_str());
    open_error_line(app.open_error.value);
}

// [SECTION] Central area

void render_view(App& app) {
    // Views not listed here arrive with their own modules; until then each shows an empty area.
    switch (app.view) {
    case View::FindReplace:
        render_find_panel(app.find_replace, app.database());
        break;
    case View::Duplicates:
        render_duplicates(app.duplicates, app.database());
        break;
    case View::Order: {
        // Edits happen under the write lock; search tasks read the rules under the read lock.
        std::unique_lock lock(app.duplicates.order->lock);
        render_order_panel(app.duplicates.order->panel, app.database());
        break;
    }
    case View::Tags:
        render_tag_editor(app.duplicates.stage<Tags>());
        break;
    }
}

} // namespace

} // namespace quill
