// The frame loop driven headless: deliveries, the header, the menus and their actions.
#include "app.h"
#include "platform/file_dialog.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quill;
using namespace std::chrono_literals;

namespace {

// GoogleTest builds a new fixture for every test, so the app, the shell requests and the harness
// start fresh each time. Tests put a canned answer in the file dialog, run `App::update_frame`
// through the harness, then check both the drawn labels and the app's own state.
class AppFrame : public ::testing::Test {
protected:
    void SetUp() override { harness.host_window = false; }
    // The canned answer is set through a free function and is not held by the fixture, so without
    // this reset it would carry over into the next test.
    void TearDown() override { platform::set_file_dialog_for_tests({}); }

    void frame() {
        harness.frame([&] { app.update_frame(shell); });
    }

    bool click(const std::string& label) {
        return harness.click(label, [&] { app.update_frame(shell); });
    }

    // Opens a menu of the menu bar and clicks one of its items.
    void choose(const std::string& menu, const std::string& item) {
        // Labels can be clicked only once they are drawn: this frame draws the menu bar, and the
        // one after the first click draws the opened menu's items. A failed ASSERT here returns
        // from `choose` alone; the calling test carries on.
        frame();
        ASSERT_TRUE(click(menu)) << menu;
        frame();
        ASSERT_TRUE(click(item)) << item;
        frame();
    }

    // Runs frames until `cond` holds or five seconds pass; background tasks deliver meanwhile.
    template <typename F> bool frames_until(F&& cond) {
        return test::eventually(
            [&] {
                // Each poll draws before it checks, so `cond` sees whatever that frame took in
                // from the background tasks.
                frame();
                return cond();
            },
            5s);
    }

    // The dialog answers with `answer`, as if the user had picked it (or cancelled).
    void dialog_answers(std::optional<std::string> answer) {
        // `answer` is captured by value because the callback runs long after this function has
        // returned. Every request gets the same answer until another call replaces it.
        platform::set_file_dialog_for_tests(
            [answer](const platform::FileDialogRequest&) { return answer; });
    }

    // The first frame asks for the latest version: a closed loopback port answers at once.
    test::ScopedEnv website{"QUILLMATE_WEBSITE", "http://127.0.0.1:9"};
    // Members are built in order and destroyed in reverse, so the website override and the harness
    // exist before `app` and outlast it.
    ImGuiHarness harness;
    App app;
    ShellRequests shell;
};

} // namespace

TEST_F(AppFrame, OpensALibraryFromTheButtonAndShowsItsNameAndCount) {
    test::TempDir dir;
    auto file = test::make_library(dir / "Sound Library é.sqlite", {.rows = 321});
    dialog_answers(file.string());

    frame();
    EXPECT_TRUE(harness.has("Open Database"));
    EXPECT_FALSE(harness.has("321 records"));
    ASSERT_TRUE(click("Open Database"));
    // Opening runs in the background, so the title needs a wait. The record count gets none: it
    // has to be there as soon as the title is.
    ASSERT_TRUE(frames_until([&] { return harness.has("Sound Library é.sqlite"); }));
    EXPECT_TRUE(harness.has("321 records"));
    EXPECT_FALSE(harness.has("Open Database")) << "the header shows the title instead of the button";
    ASSERT_TRUE(frames_until([&] { return !app.db.value->extensions.value.empty(); }))
        << "the file types are stored when they arrive";
}

TEST_F(AppFrame, ACancelledDialogFromTheTitleClosesTheLibrary) {
    test::TempDir dir;
    auto file = test::make_library(dir / "lib.sqlite");
    dialog_answers(file.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("lib.sqlite"); }));

    // Replaces the first answer, so the click on the title asks again and gets a cancel.
    dialog_answers(std::nullopt);
    ASSERT_TRUE(click("lib.sqlite"));
    ASSERT_TRUE(frames_until([&] { return harness.has("Open Database"); }));
    EXPECT_FALSE(app.db.value.has_value());
}

TEST_F(AppFrame, AFailedOpenKeepsTheOpenLibrary) {
    test::TempDir dir;
    auto good = test::make_library(dir / "good.sqlite");
    // A valid SQLite file without the expected tables, so the failure comes from the size query
    // and not from the file being unreadable.
    test::execute(dir / "empty.sqlite", "CREATE TABLE other(x);");
    dialog_answers(good.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("good.sqlite"); }));

    dialog_answers((dir / "empty.sqlite").string());
    testing::internal::CaptureStderr();
    // The free function returns the task, which lets the test wait for its end without drawing
    // frames. The wait uses EXPECT because an ASSERT would leave the test with stderr still
    // captured.
    auto task = start_open_task(app.db.sender());
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }));
    std::string err = testing::internal::GetCapturedStderr();
    // Lets the app take in anything the task sent before the library is checked.
    frame();
    EXPECT_NE(err.find("get db size"), std::string::npos) << err;
    ASSERT_TRUE(app.db.value.has_value());
    EXPECT_EQ(app.db.value->name, "good.sqlite");
}

TEST_F(AppFrame, CloseDatabaseStopsRunningStagesAndKeepsTheView) {
    test::TempDir dir;
    dialog_answers(test::make_library(dir / "lib.sqlite").string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return app.db.value.has_value(); }));
    app.view = View::Order;

    std::atomic<bool> stopped{false};
    // Stands in for a long stage: it ends only when a stop is requested, so reaching `stopped =
    // true` proves that the request arrived.
    app.duplicates.basic.node.task = spawn([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        stopped = true;
    });
    app.duplicates.basic.node.working = true;
    // Closing empties `node.task`, so a copy of the handle is kept to wait on afterwards.
    auto task = *app.duplicates.basic.node.task;

    choose("File", "Close Database");
    EXPECT_FALSE(app.db.value.has_value());
    EXPECT_EQ(app.view, View::Order);
    EXPECT_FALSE(app.duplicates.basic.node.task.has_value());
    EXPECT_FALSE(app.duplicates.basic.node.working);
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(harness.has("Open Database"));

    choose("File", "Close Database"); // with nothing open it changes nothing
    EXPECT_FALSE(app.db.value.has_value());
}

TEST_F(AppFrame, MenusSwitchViews) {
    struct Case {
        const char* menu;
        const char* item;
        View view;
    };
    const Case cases[] = {
        {"Preferences", "Filename Preservation Priority", View::Order},
        {"Preferences", "Audiosuite Tags Editor", View::Tags},
        {"Action", "Find and Replace", View::FindReplace},
        {"Action", "Search for Duplicates", View::Duplicates},
    };
    // One app runs through all the cases, and neighbouring cases differ in view, so each choice
    // has to make a real change.
    for (const auto& c : cases) {
        choose(c.menu, c.item);
        EXPECT_EQ(app.view, c.view) << c.item;
    }

    // The frame must clear this flag as well as act on it; left set, it would pull the user back
    // to the tag editor on every frame.
    app.duplicates.tags.open_panel = true;
    frame();
    EXPECT_EQ(app.view, View::Tags) << "the tag editor request switches the view once";
    EXPECT_FALSE(app.duplicates.tags.open_panel);
}

TEST_F(AppFrame, RestoreDefaultsReplacesSettingsButKeepsTheView) {
    app.view = View::Tags;
    app.duplicates.tags.list.list = {"-Mine_"};
    app.duplicates.basic.enabled = false;
    app.find_replace.find = "door";

    choose("Preferences", "Restore Defaults");
    EXPECT_EQ(app.view, View::Tags);
    EXPECT_EQ(app.duplicates.tags.list.list, default_tags());
    EXPECT_TRUE(app.duplicates.basic.enabled);
    EXPECT_EQ(app.find_replace.find, "");
}

TEST_F(AppFrame, KestrelDefaultsAppearOnlyWhileAltIsHeld) {
    frame();
    ASSERT_TRUE(click("Preferences"));
    frame();
    EXPECT_TRUE(harness.has("Restore Defaults"));
    EXPECT_FALSE(harness.has("Kestrel Defaults"));

    // The menu stays open while Alt changes, and each change needs a frame before the item list
    // reflects it.
    harness.set_alt(true);
    frame();
    EXPECT_TRUE(harness.has("Kestrel Defaults"));
    harness.set_alt(false);
    frame();
    EXPECT_FALSE(harness.has("Kestrel Defaults")) << "releasing Alt hides the item again";

    harness.set_alt(true);
    frame();
    ASSERT_TRUE(click("Kestrel Defaults"));
    EXPECT_EQ(app.duplicates.tags.list.list, kestrel_tags());
    EXPECT_TRUE(app.duplicates.deep.enabled);
    EXPECT_EQ(app.duplicates.order->panel.list, kestrel_order());
}

TEST_F(AppFrame, QuitAsksTheShellToClose) {
    choose("File", "Quit");
    // Quit only records a request in the `ShellRequests` passed to each frame, so it can be
    // checked with no real window to close.
    EXPECT_TRUE(shell.close);
}
