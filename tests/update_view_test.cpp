// The result of the latest-version check as drawn headless: the result window for each answer, a
// failed menu check and a quiet one, closing it, and the version bar with its download link.
#include "app/config.h"
#include "app/update_view.h"
#include "platform/browser.h"
#include "support/http_server.h"
#include "support/imgui_harness.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace quill;
using quill::test::CannedReply;
using quill::test::eventually;
using quill::test::HttpServer;
using quill::test::ScopedEnv;

namespace {

// Draws the update window or the version bar without a screen and checks the items that the
// harness logged. Tests put update_ into a state, either directly through answered() or with a
// real check, then call frame() or click(), which run draw_. Links go to opened_ instead of a
// browser.
class UpdateView : public ::testing::Test {
protected:
    UpdateView() {
        harness_.host_window = false;
        platform::set_url_opener_for_tests([this](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
    }
    // The opener set in the constructor holds a pointer to this fixture, so it has to be removed
    // before the fixture is gone.
    ~UpdateView() override { platform::set_url_opener_for_tests(nullptr); }

    void frame() { harness_.frame(draw_); }
    bool click(const std::string& label) { return harness_.click(label, draw_); }

    // An update that has received `text` in answer to a menu check.
    void answered(const std::string& text) {
        // Fills in by hand what receive() would leave after a menu check, so drawing can be tested
        // without a server or a task. The rule for available must stay the same as the real one:
        // text that does not parse, or a version no higher than kVersion, gives false.
        update_.latest.value = CheckResult{text, ""};
        auto v = parse_version(text);
        update_.available = v && *v > *parse_version(kVersion);
        update_.window = UpdateWindow::Open;
    }

    // The link expected when neither variable is set, which the two overrides below ensure.
    const std::string link_ = "https://quillmate.app/download.php?token=share-the-build-file";
    ScopedEnv site_{"QUILLMATE_WEBSITE", std::nullopt};
    ScopedEnv token_{"QUILLMATE_DOWNLOAD_TOKEN", std::nullopt};
    Update update_;
    std::vector<std::string> opened_;
    // The corner checks in the version bar test are worked out from this size of 800 by 600.
    ImGuiHarness harness_{ImVec2(800, 600)};
    bool bar_ = false; // draw the version bar instead of the result window; both offer "Download"
    ImGuiHarness::Draw draw_ = [this] {
        if (bar_)
            render_version_bar(update_);
        else
            render_update_window(update_);
    };
};

} // namespace

TEST_F(UpdateView, ResultWindowShowsTheAnswer) {
    struct Case {
        const char* reply;
        const char* title;
        const char* label;
    };
    // The titles assume a kVersion of 0.3.2. Any readable answer that is not newer is shown as the
    // current version, even the older 0.3.2-beta.
    const Case cases[] = {
        {"0.3.3", "Update Available", "Latest Version is 0.3.3"},
        {"0.3.2", "No Update Available", "Version 0.3.2 is the Current Version"},
        {"0.3.2-beta", "No Update Available", "Version 0.3.2-beta is the Current Version"},
        {"<html>oops</html>", "No Update Available", "Could not read the latest version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        answered(c.reply);
        frame();
        frame();
        EXPECT_TRUE(harness_.has(c.label));
        EXPECT_EQ(harness_.has("Download"), update_.available);
        // ImGui keeps a window it has once created, so finding it by name does not prove that it
        // is on screen. Active is true only if the window was drawn in the last frame, which
        // matters here because three rows share a title.
        ImGuiWindow* window = ImGui::FindWindowByName(c.title);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->Active);
        EXPECT_EQ(window->Size.x, 200);
        EXPECT_EQ(window->Size.y, 100);
    }
}

TEST_F(UpdateView, FailedMenuCheckOpensTheWindowSayingWhyAndAQuietOneShowsNothing) {
    HttpServer server;
    struct Case {
        std::string site;
        CannedReply reply;
        const char* line;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1", {}, "Could not reach the server"}, // nothing listens there
        {server.url(), {500, "text/plain", "0.9.0"}, "The server answered with status 500"},
        {server.url(), {200, "text/html", "<html>0.9.0</html>"}, "Could not read the latest version"},
    };
    // Each pass looks for all three lines, so a row fails if it shows another row's reason as well
    // as when its own is missing.
    const char* const lines[] = {"Could not reach the server", "The server answered with status 500",
                                 "Could not read the latest version"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedEnv site("QUILLMATE_WEBSITE", c.site);
        server.set_reply(c.reply);
        for (bool from_menu : {true, false}) {
            // A fresh Update clears the answer, the flag and the window state of the previous
            // pass.
            update_ = Update{};
            test::LogCapture captured;
            if (from_menu)
                update_.check_from_menu();
            else
                update_.check();
            const bool got = eventually([&] { return update_.receive(); });
            const std::string err = captured.err();
            ASSERT_TRUE(got);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            frame();
            frame();
            // A quiet check's window stays shut.
            ImGuiWindow* window = ImGui::FindWindowByName("No Update Available");
            // The menu pass runs first and leaves its window known to ImGui, so in the quiet pass
            // the pointer is set and Active has to be false. A null pointer counts as not shown.
            EXPECT_EQ(window && window->Active, from_menu);
            for (const char* line : lines)
                EXPECT_EQ(harness_.has(line), from_menu && line == std::string(c.line)) << line;
            EXPECT_FALSE(harness_.has("Download"));

            // After a failed check the bar has no update to offer either, whichever way the check
            // was started.
            bar_ = true;
            frame();
            frame();
            EXPECT_FALSE(harness_.has("Update Available"));
            EXPECT_FALSE(harness_.has("Download"));
            bar_ = false;
        }
    }
}

TEST_F(UpdateView, ClosedWindowDrawsNothingAndCloseButtonClosesIt) {
    answered("0.3.2");
    update_.window = UpdateWindow::Closed;
    frame();
    EXPECT_FALSE(harness_.has("Version 0.3.2 is the Current Version"));

    update_.window = UpdateWindow::Open;
    frame();
    frame();
    ImGuiWindow* window = ImGui::FindWindowByName("No Update Available");
    ASSERT_NE(window, nullptr);
    // The title bar's close button sits at its right end; drive the mouse there directly.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const float size = g.FontSize;
    // The button is a square of one font size, set in from the title bar's right and top edges by
    // the frame padding, and this is its centre. With a 13 pixel font and padding of 4 by 3, a
    // window 200 wide has it at 189.5 across and 9.5 down.
    ImVec2 close(window->Pos.x + window->Size.x - g.Style.FramePadding.x - size / 2,
                 window->Pos.y + g.Style.FramePadding.y + size / 2);
    // Hover, press and release each need a frame of their own, because an ImGui button acts when
    // the mouse is released over the item it was pressed on.
    for (bool down : {false, true, false}) {
        ImGui::GetIO().MousePos = close;
        ImGui::GetIO().MouseDown[0] = down;
        ImGui::NewFrame();
        draw_();
        ImGui::Render();
    }
    EXPECT_EQ(update_.window, UpdateWindow::Closed);
}

TEST_F(UpdateView, DownloadInTheWindowOpensTheLinkAndDismissesIt) {
    answered("0.4.0");
    frame();
    frame();
    const ui::LoggedItem* button = harness_.find("Download");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(click("Download"));
    EXPECT_EQ(opened_, std::vector<std::string>{link_});
    // Download leaves None, unlike the close button, which leaves Closed. Neither state draws the
    // window.
    EXPECT_EQ(update_.window, UpdateWindow::None);
    frame();
    EXPECT_FALSE(harness_.has("Latest Version is 0.4.0"));
}

TEST_F(UpdateView, VersionBarSitsInTheCornerAndOffersTheDownload) {
    bar_ = true;
    frame();
    frame();
    const ui::LoggedItem* version = harness_.find("Version: " + std::string(kVersion) + "    ");
    ASSERT_NE(version, nullptr);
    EXPECT_FALSE(harness_.has("Update Available"));
    EXPECT_FALSE(harness_.has("Download"));
    // On the 800 by 600 display this puts the text's right edge in the last 100 pixels and its
    // bottom edge in the last 50.
    EXPECT_GT(version->max.x, 700);
    EXPECT_GT(version->max.y, 550);

    update_.available = true;
    frame();
    frame();
    const ui::LoggedItem* marker = harness_.find("Update Available");
    const ui::LoggedItem* download = harness_.find("Download");
    // Looked up again because the new items have changed the layout since the first search.
    version = harness_.find("Version: " + std::string(kVersion) + "    ");
    ASSERT_TRUE(marker && download && version);
    // One row, left to right, ending at the bottom-right corner.
    EXPECT_LT(marker->max.x, download->min.x + 1);
    EXPECT_LT(download->max.x, version->min.x + 1);
    EXPECT_NEAR(marker->min.y, version->min.y, 4);
    EXPECT_LE(version->max.x, 800);
    EXPECT_LE(version->max.y, 600);
    EXPECT_GT(version->max.y, 550);

    // Set after the bar has already been drawn, so the link must use the value current at the
    // click. The space in it has to arrive as +.
    ScopedEnv token("QUILLMATE_DOWNLOAD_TOKEN", "tok en");
    ASSERT_TRUE(click("Download"));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://quillmate.app/download.php?token=tok+en"});
    EXPECT_EQ(update_.window, UpdateWindow::None); // the bar never touches the window
}
