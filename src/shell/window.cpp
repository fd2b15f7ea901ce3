// [SECTION] Shell settings: window geometry and theme kept in the storage
// [SECTION] Input tracking: how fast the frame loop needs to run
// [SECTION] Window creation
// [SECTION] Frame loop
#include "shell/window.h"

#include "app/app.h"
#include "app/window_geometry.h"
#include "lib/log.h"
#include "lib/task.h"
#include "platform/diagnostics.h"
#include "platform/storage.h"
#include "shell/fonts.h"
#include "ui/widgets_view.h"

#include "quill_icon.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

// The OpenGL loader of the ImGui backend covers only what it draws with; these three are all the
// shell needs of its own and are in every OpenGL since 1.0, so the system library exports them.
extern "C" {
void glViewport(int x, int y, int width, int height);
void glClearColor(float r, float g, float b, float a);
void glClear(unsigned int mask);
}

namespace quill::shell {

namespace {

// One line per widget, "x0 y0 x1 y1 label", rewritten (atomically) only when it changed.
void write_item_log(const ui::ItemLog& log, const char* file, std::string& last) {
    std::ostringstream out;
    for (const auto& item : log.items)
        out << static_cast<int>(item.min.x) << ' ' << static_cast<int>(item.min.y) << ' '
            << static_cast<int>(item.max.x) << ' ' << static_cast<int>(item.max.y) << ' ' << item.label
            << '\n';
    std::string text = out.str();
    if (text == last) return;
    last = text;
    std::string temp = std::string(file) + ".tmp";
    std::ofstream(temp, std::ios::trunc) << text;
    std::rename(temp.c_str(), file);
}

constexpr int initial_size = 750;
constexpr int minimum_size = 620;
// The largest window any platform makes; the bound when no monitor is known.
constexpr int maximum_size = 16384;
constexpr double save_interval = 30.0;    // seconds between periodic saves
constexpr double busy_timeout = 1.0 / 60; // frame pace while the user interacts
// Frame pace while only tasks run: the spinner and the progress change every frame, so each
// frame is drawn, and under a software renderer drawing at 60 a second costs a search's CPU.
constexpr double task_timeout = 1.0 / 30;
constexpr double idle_timeout = 0.25; // idle pace: tunnels are still polled 4 times a second
constexpr double input_linger = 0.5;  // how long after input the busy pace is kept, so hover
                                      // highlights and menus settle at full frame rate
constexpr unsigned int gl_color_buffer_bit = 0x00004000;

// [SECTION] Shell settings: window geometry and theme kept in the storage

std::optional<WindowRect> read_geometry(const platform::Storage& storage) {
    auto text = storage.get("window");
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    WindowRect g;
    for (auto [name, field] : {std::pair{"x", &g.x}, {"y", &g.y}, {"w", &g.w}, {"h", &g.h}}) {
        auto it = json.find(name);
        if (it == json.end() || !it->is_number_integer()) return std::nullopt;
        *field = it->get<int>();
    }
    return g;
}

std::string write_geometry(const WindowRect& g) {
    return nlohmann::json{{"x", g.x}, {"y", g.y}, {"w", g.w}, {"h", g.h}}.dump();
}

const char* theme_name(Theme theme) {
    switch (theme) {
    case Theme::Light:
        return "Light";
    case Theme::Dark:
        return "Dark";
    case Theme::System:
        break;
    }
    return "System";
}

Theme read_theme(const platform::Storage& storage) {
    auto text = storage.get("theme");
    if (text == "Light") return Theme::Light;
    if (text == "Dark") return Theme::Dark;
    return Theme::System;
}

void apply_theme(Theme theme) {
    // Linux has no one system-wide light/dark setting that every desktop honours; Quillmate's
    // own look is dark, so "follow the system" means dark there (and on macOS until it asks).
    if (theme == Theme::Light)
        ImGui::StyleColorsLight();
    else
        ImGui::StyleColorsDark();
}

// Fitted to the work area of the monitor showing the stored position, else the primary one: a hand
// edit or a monitor gone since the last run must not open the window out of reach.
WindowRect place_restored(const WindowRect& stored) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    GLFWmonitor* chosen = glfwGetPrimaryMonitor();
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && stored.x >= mx && stored.x < mx + mode->width && stored.y >= my &&
            stored.y < my + mode->height) {
            chosen = monitors[i];
            break;
        }
    }
    WindowRect area{stored.x, stored.y, maximum_size, maximum_size};
    if (chosen) glfwGetMonitorWorkarea(chosen, &area.x, &area.y, &area.w, &area.h);
    return fit_window(stored, area, minimum_size);
}

// [SECTION] Input tracking: how fast the frame loop needs to run

double g_last_input = 0;
std::string g_last_glfw_error;

bool g_needs_redraw = true;     // the window system lost the picture (exposed, restored)
bool g_geometry_changed = true; // moved, resized, iconified or maximised since last read

void note_input() {
    g_last_input = glfwGetTime();
}

// Installed before the toolkit's backend, which keeps and calls them after its own handling.
void install_input_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { note_input(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { note_input(); });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { note_input(); });
    glfwSetKeyCallback(window, [](GLFWwindow*, int, int, int, int) { note_input(); });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { note_input(); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { note_input(); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { note_input(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { g_needs_redraw = true; });
    // Reading the geometry costs round trips to the window system; read it only after a change.
    glfwSetWindowPosCallback(window, [](GLFWwindow*, int, int) { g_geometry_changed = true; });
    glfwSetWindowSizeCallback(window, [](GLFWwindow*, int, int) { g_geometry_changed = true; });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow*, int) { g_geometry_changed = true; });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow*, int) { g_geometry_changed = true; });
}

void on_glfw_error(int code, const char* description) {
    g_last_glfw_error = description ? description : "unknown error";
    platform::diagnostic("glfw", "error " + std::to_string(code) + ": " + g_last_glfw_error);
}

// FNV-1a over everything that decides the pixels of a frame: the framebuffer size and every
// draw command with its vertices and indices.
uint64_t frame_fingerprint(const ImDrawData* data, int fb_w, int fb_h) {
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void* bytes, size_t size) {
        auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    };
    mix(&fb_w, sizeof fb_w);
    mix(&fb_h, sizeof fb_h);
    if (!data) return hash;
    mix(&data->DisplayPos, sizeof data->DisplayPos);
    mix(&data->DisplaySize, sizeof data->DisplaySize);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        mix(list->VtxBuffer.Data, list->VtxBuffer.size_in_bytes());
        mix(list->IdxBuffer.Data, list->IdxBuffer.size_in_bytes());
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
            // A callback draws something the buffers do not show; never skip such a frame.
            if (cmd.UserCallback) {
                double now = glfwGetTime();
                mix(&now, sizeof now);
            }
        }
    }
    return hash;
}

// [SECTION] Window creation

struct Icon {
    int width = 0, height = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
};

std::optional<Icon> decode_icon() {
    Icon icon;
    int channels = 0;
    icon.pixels.reset(stbi_load_from_memory(quill_icon_png, static_cast<int>(quill_icon_png_size),
                                            &icon.width, &icon.height, &channels, 4));
    if (!icon.pixels) return std::nullopt;
    return icon;
}

struct GlfwSession {
    bool ok = glfwInit() == GLFW_TRUE;
    ~GlfwSession() {
        if (ok) glfwTerminate();
    }
};

// `placed`: the restored geometry, already fitted to a monitor; none on a first run.
GLFWwindow* create_window(const std::optional<WindowRect>& placed, Icon& icon) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    // Hidden until placed, so a restored window does not appear first where the system put it.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    int w = placed ? placed->w : initial_size;
    int h = placed ? placed->h : initial_size;
    GLFWwindow* window = glfwCreateWindow(w, h, "Quillmate", nullptr, nullptr);
    if (!window) return nullptr;
    glfwSetWindowSizeLimits(window, minimum_size, minimum_size, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (placed) glfwSetWindowPos(window, placed->x, placed->y);
    GLFWimage image{icon.width, icon.height, icon.pixels.get()};
    glfwSetWindowIcon(window, 1, &image);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwShowWindow(window);
    return window;
}

// [SECTION] Frame loop

// Everything the shell keeps across runs, written into `storage` (not flushed).
void save_all(const App& app, Theme theme, const WindowRect& geometry, platform::Storage& storage) {
    app.save(storage);
    storage.set("window", write_geometry(geometry));
    storage.set("imgui", ImGui::SaveIniSettingsToMemory());
    ImGui::GetIO().WantSaveIniSettings = false;
    storage.set("theme", theme_name(theme));
}

// The window's current restorable geometry; an iconified or maximised window keeps the last
// normal one, so the next run does not start minimised or screen-filling.
void track_geometry(GLFWwindow* window, WindowRect& geometry) {
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) || glfwGetWindowAttrib(window, GLFW_MAXIMIZED)) return;
    WindowRect g;
    glfwGetWindowPos(window, &g.x, &g.y);
    glfwGetWindowSize(window, &g.w, &g.h);
    if (g.w >= minimum_size && g.h >= minimum_size) geometry = g;
}

// Window automation (the tests under Xvfb): with QUILLMATE_ITEM_LOG set, the label and window
// rectangle of every widget of the last frame are kept in that file, so a script can click
// widgets by label instead of by guessed coordinates.
struct ItemLogFile {
    const char* file = std::getenv("QUILLMATE_ITEM_LOG");
    ui::ItemLog log;
    std::string last;

    bool on() const { return file && *file; }
};

// Waits for input, or until the pace the window's state asks for has passed.
void wait_for_events() {
    const bool interacting = glfwGetTime() - g_last_input < input_linger;
    glfwWaitEventsTimeout(interacting ? busy_timeout : live_task_count() > 0 ? task_timeout : idle_timeout);
}

// One frame of the app, built but not drawn.
void build_frame(App& app, ShellRequests& shell, std::optional<Theme>& applied, ItemLogFile& items) {
    if (applied != shell.theme) {
        apply_theme(shell.theme);
        applied = shell.theme;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    items.log.items.clear();
    ImGui::NewFrame();
    app.update_frame(shell);
    ImGui::Render();
    if (items.on()) write_item_log(items.log, items.file, items.last);
}

// Rasterising costs far more than building a frame (all of it, under a software renderer), and
// an idle window produces the same frame again and again: only a changed or lost one is drawn.
void present_frame(GLFWwindow* window, uint64_t& last_frame) {
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    const uint64_t frame = frame_fingerprint(ImGui::GetDrawData(), fb_w, fb_h);
    if (frame == last_frame && !g_needs_redraw) return;
    glViewport(0, 0, fb_w, fb_h);
    const ImVec4& bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(gl_color_buffer_bit);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    last_frame = frame;
    g_needs_redraw = false;
}

// The storage written every 30 seconds on a thread of its own: at most one write under way, and
// none while nothing changed since the last one, which spares the disk an fsync of an idle window.
class PeriodicSave {
public:
    explicit PeriodicSave(platform::Storage flushed)
        : next_save_(glfwGetTime() + save_interval), last_flushed_(std::move(flushed)) {}

    // Takes a finished write, and starts the next once its time has come.
    void poll(const App& app, Theme theme, const WindowRect& geometry, platform::Storage& storage) {
        if (saving_.valid() && saving_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            // A failed flush has written its own line and is retried at the next save.
            if (saving_.get()) std::swap(last_flushed_, saving_copy_);
        }
        if (saving_.valid() || glfwGetTime() < next_save_) return;
        next_save_ = glfwGetTime() + save_interval;
        save_all(app, theme, geometry, storage);
        if (storage != last_flushed_) {
            saving_copy_ = storage;
            saving_ = platform::flush_in_background(storage);
        }
    }

    // A write finishing after the last one would put older settings back.
    void finish() {
        if (saving_.valid()) saving_.wait();
    }

private:
    double next_save_;
    platform::Storage last_flushed_;
    std::future<bool> saving_; // the write under way, if any
    platform::Storage saving_copy_;
};

// Everything from the first frame until the window closes, and the last save.
void run_frames(GLFWwindow* window, platform::Storage& storage, const std::optional<WindowRect>& placed) {
    ItemLogFile items;
    if (items.on()) ui::set_item_log(&items.log);

    ShellRequests shell;
    shell.theme = read_theme(storage);
    std::optional<Theme> applied;
    WindowRect geometry = placed.value_or(WindowRect{0, 0, initial_size, initial_size});
    track_geometry(window, geometry);

    App app = App::restore(&storage);
    PeriodicSave saves(storage);
    uint64_t last_frame = 0;
    while (!glfwWindowShouldClose(window)) {
        wait_for_events();
        build_frame(app, shell, applied, items);
        present_frame(window, last_frame);

        // A close asked for by the window's button or by Quit waits for a removal to stop.
        if (glfwWindowShouldClose(window)) shell.close = true;
        if (shell.close) glfwSetWindowShouldClose(window, app.request_close() ? GLFW_TRUE : GLFW_FALSE);
        if (std::exchange(g_geometry_changed, false)) track_geometry(window, geometry);
        saves.poll(app, shell.theme, geometry, storage);
    }

    saves.finish();
    save_all(app, shell.theme, geometry, storage);
    // A failed flush has written its line; the window still closed normally, so status stays 0.
    storage.flush();
    if (items.on()) ui::set_item_log(nullptr); // `items` ends here
}

// The toolkit's context, its fonts and its backends; false (everything undone) when the renderer
// cannot start.
bool start_imgui(GLFWwindow* window, const platform::Storage& storage) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // the toolkit's memory lives in the storage under "imgui"
    if (const auto ini = storage.get("imgui")) {
        const std::string& text = *ini; // data and size of one string, not each through the optional
        ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
    }

    int fb_w = 0, fb_h = 0, win_w = 0, win_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glfwGetWindowSize(window, &win_w, &win_h);
    const float pixel_scale =
        win_w > 0 ? std::max(1.0f, static_cast<float>(fb_w) / static_cast<float>(win_w)) : 1.0f;
    load_fonts(io, pixel_scale);

    const bool platform_ok = ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!platform_ok || !ImGui_ImplOpenGL3_Init("#version 150")) {
        log::error("Error: cannot set up the OpenGL renderer");
        if (platform_ok) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        return false;
    }
    return true;
}

} // namespace

int run(platform::Storage& storage) {
    glfwSetErrorCallback(on_glfw_error);

    std::optional<Icon> icon = decode_icon();
    if (!icon || icon->width != 740 || icon->height != 740) {
        log::error("Failed to load icon");
        return 1;
    }

    GlfwSession glfw;
    if (!glfw.ok) {
        log::error("Error: " + g_last_glfw_error);
        return 1;
    }
    std::optional<WindowRect> placed = read_geometry(storage);
    if (placed) placed = place_restored(*placed);
    GLFWwindow* window = create_window(placed, *icon);
    if (!window) {
        log::error("Error: " + g_last_glfw_error);
        return 1;
    }
    icon.reset(); // GLFW copied the pixels

    install_input_callbacks(window);
    if (!start_imgui(window, storage)) {
        glfwDestroyWindow(window);
        return 1;
    }

    run_frames(window, storage, placed);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return 0;
}

} // namespace quill::shell
