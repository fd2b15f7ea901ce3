// The frame loop driven headless: deliveries, the header, the menus and their actions.
#include "app/app.h"
#include "lib/records.h"
#include "platform/file_dialog.h"
#include "platform/open_database.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;

namespace {

// Runs the whole application frame by frame without a host window and checks both the items it
// drew and the state it holds. A scripted answer replaces the file dialog; a click or a direct
// call starts a background task, and its result reaches the App only in a later frame, so tests
// keep drawing frames until the effect shows. Clicks and item lookups work on labels, which means
// a frame must have drawn an item before a test can use it. The tests cover opening and closing
// libraries, menus, layout, searches that outlive their library, and quitting during a removal.
class AppFrame : public ::testing::Test {
protected:
    void SetUp() override { harness.host_window = false; }
    // The dialog override belongs to the platform namespace, not to this fixture, so without the
    // reset the next test would inherit this one's answer.
    void TearDown() override { platform::set_file_dialog_for_tests({}); }

    void frame() {
        harness.frame([&] { app.update_frame(shell); });
    }

    // Takes the same frame callback as frame(), because the harness plays the click through the
    // real update_frame. The result says whether the click took place, so tests assert it.
    bool click(const std::string& label) {
        return harness.click(label, [&] { app.update_frame(shell); });
    }

    // Opens a menu of the menu bar and clicks one of its items.
    void choose(const std::string& menu, const std::string& item) {
        // The first frame draws the menu bar so that its title can be clicked, the second draws
        // the items of the menu now open, and the last lets the effect of the choice show. A
        // failed ASSERT leaves only this helper; the calling test records the failure and goes on.
        frame();
        ASSERT_TRUE(click(menu)) << menu;
        frame();
        ASSERT_TRUE(click(item)) << item;
        frame();
    }

    // Runs frames until `cond` holds or five seconds pass; background tasks deliver meanwhile.
    template <typename F> bool frames_until(F&& cond) {
        // A frame is drawn before each look at `cond`, so the condition sees whatever that frame
        // took in. Waiting without frames would never see a delivery that update_frame has to pick
        // up.
        return test::eventually(
            [&] {
                frame();
                return cond();
            },
            5s);
    }

    // The dialog answers with `answer`, as if the user had picked it (or cancelled).
    void dialog_answers(std::optional<std::string> answer) {
        // The answer is captured by value, since the dialog is asked long after this call returns.
        // Each request gets the same answer until the next call replaces it, and std::nullopt
        // stands for a cancelled dialog.
        platform::set_file_dialog_for_tests([answer](const platform::FileDialogRequest&) { return answer; });
    }

    // Picks `bad` through `open` and waits for the window's line saying why it failed to open.
    std::optional<ui::LoggedItem> failure_line(const std::filesystem::path& bad,
                                               const std::function<void()>& open);

    // The first frame asks for the latest version: a closed loopback port answers at once.
    test::ScopedEnv website{"QUILLMATE_WEBSITE", "http://127.0.0.1:9"};
    ImGuiHarness harness;
    // Members are built in the order declared and destroyed in reverse: the environment variable
    // is set before the App exists, and the App is gone before the ImGui harness it draws with.
    App app;
    ShellRequests shell;
};

} // namespace

TEST_F(AppFrame, OpensALibraryFromTheButtonAndShowsItsNameAndCount) {
    test::TempDir dir;
    // The name holds a space and a non-ASCII letter, so the header check also covers how the path
    // travels from the dialog to the title. 321 is the number the header must show as "321
    // records".
    auto file = test::make_library(dir / "Sound Library é.sqlite", {.rows = 321});
    dialog_answers(file.string());

    frame();
    EXPECT_TRUE(harness.has("Open Database"));
    EXPECT_FALSE(harness.has("321 records"));
    ASSERT_TRUE(click("Open Database"));
    ASSERT_TRUE(frames_until([&] { return harness.has("Sound Library é.sqlite"); }));
    EXPECT_TRUE(harness.has("321 records"));
    EXPECT_FALSE(harness.has("Open Database")) << "the header shows the title instead of the button";
    // The file types come separately from the library itself, hence a second wait. Reading through
    // app.db.value is valid here because the title seen above means a library is open.
    ASSERT_TRUE(frames_until([&] { return !app.db.value->extensions.value.empty(); }))
        << "the file types are stored when they arrive";
}

TEST_F(AppFrame, ACancelledDialogFromTheTitleClosesTheLibrary) {
    test::TempDir dir;
    auto file = test::make_library(dir / "lib.sqlite");
    dialog_answers(file.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("lib.sqlite"); }));

    // The title of an open library is itself a button that asks for another file. Cancelling that
    // dialog leaves no library open, unlike a failed open, which keeps the current one.
    dialog_answers(std::nullopt);
    ASSERT_TRUE(click("lib.sqlite"));
    ASSERT_TRUE(frames_until([&] { return harness.has("Open Database"); }));
    EXPECT_FALSE(app.db.value.has_value());
}

TEST_F(AppFrame, AFailedOpenKeepsTheOpenLibrary) {
    test::TempDir dir;
    auto good = test::make_library(dir / "good.sqlite");
    // This is a proper SQLite file with a table, but not the one a library needs, so it fails when
    // its records are counted rather than when the file is read.
    test::execute(dir / "empty.sqlite", "CREATE TABLE other(x);");
    dialog_answers(good.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("good.sqlite"); }));

    dialog_answers((dir / "empty.sqlite").string());
    test::LogCapture lines;
    // Starting the task directly with the App's sender gives the test a handle to wait on. Once it
    // has finished, the log is complete, and a single frame lets the App take in whatever was
    // sent.
    auto task = start_open_task(app.db.sender());
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }));
    std::string err = lines.err();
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
    // This task ends only when a stop is requested, and sets `stopped` after leaving its loop. The
    // flag therefore proves that closing the database asked the task to stop, not merely that the
    // stage dropped its handle.
    app.duplicates.stage<Basic>().node.task = spawn([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        stopped = true;
    });
    app.duplicates.stage<Basic>().node.working = true;
    // Closing the database empties the stage's own handle, so a copy is kept to wait on. The wait
    // also matters for lifetime: the task writes to a local variable of this test.
    auto task = *app.duplicates.stage<Basic>().node.task;

    choose("File", "Close Database");
    EXPECT_FALSE(app.db.value.has_value());
    EXPECT_EQ(app.view, View::Order);
    EXPECT_FALSE(app.duplicates.stage<Basic>().node.task.has_value());
    EXPECT_FALSE(app.duplicates.stage<Basic>().node.working);
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(harness.has("Open Database"));

    choose("File", "Close Database"); // with nothing open it changes nothing
    EXPECT_FALSE(app.db.value.has_value());
}

TEST_F(AppFrame, ASearchFinishesWhileAnotherViewIsShown) {
    test::TempDir dir;
    dialog_answers(test::make_library(dir / "lib.sqlite", {.rows = 3000}).string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return app.db.value.has_value(); }));
    // With another view chosen, the duplicate view is not the one shown during the search, so
    // results must be taken in by a part of the frame that runs whatever the view.
    app.view = View::FindReplace;
    test::LogCapture lines;
    app.duplicates.gather(*app.database());
    ASSERT_TRUE(frames_until([&] { return !app.duplicates.any_task(); }))
        << "only the duplicate view used to take in the stage's status, progress and result";
    EXPECT_EQ(app.view, View::FindReplace);
    // The count from the merged set is compared with the number in the stage's message, so both
    // the result and the status must have arrived. The check for more than zero rules out an empty
    // search passing.
    const size_t marked = app.duplicates.remove.marked->size();
    EXPECT_GT(marked, 0u);
    EXPECT_EQ(app.duplicates.stage<Basic>().node.status_text(),
              "Found " + std::to_string(marked) + " duplicate records");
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
    // From the second case on, the expected view differs from the one the previous case left, so
    // an item that did nothing would fail its check.
    for (const auto& c : cases) {
        choose(c.menu, c.item);
        EXPECT_EQ(app.view, c.view) << c.item;
    }

    // A one-shot request: the frame that acts on it also clears it. If it stayed set, later frames
    // would keep pulling the user back to the tag editor.
    app.duplicates.stage<Tags>().open_panel = true;
    frame();
    EXPECT_EQ(app.view, View::Tags) << "the tag editor request switches the view once";
    EXPECT_FALSE(app.duplicates.stage<Tags>().open_panel);
}

TEST_F(AppFrame, RestoreDefaultsReplacesSettingsButKeepsTheView) {
    // The view and the settings are changed together, across two stages and the find text, so the
    // test can tell a reset of the settings from a reset of everything.
    app.view = View::Tags;
    app.duplicates.stage<Tags>().options.tags = {"-Mine_"};
    app.duplicates.stage<Basic>().options.enabled = false;
    app.find_replace.find = "door";

    choose("Preferences", "Restore Defaults");
    EXPECT_EQ(app.view, View::Tags);
    EXPECT_EQ(app.duplicates.stage<Tags>().options.tags, default_tags());
    EXPECT_TRUE(app.duplicates.stage<Basic>().options.enabled);
    EXPECT_EQ(app.find_replace.find, "");
}

TEST_F(AppFrame, KestrelDefaultsAppearOnlyWhileAltIsHeld) {
    frame();
    ASSERT_TRUE(click("Preferences"));
    frame();
    EXPECT_TRUE(harness.has("Restore Defaults"));
    EXPECT_FALSE(harness.has("Kestrel Defaults"));

    // The menu stays open throughout; only the Alt state changes between frames. The item has to
    // appear and vanish with the key, without the menu being opened again.
    harness.set_alt(true);
    frame();
    EXPECT_TRUE(harness.has("Kestrel Defaults"));
    harness.set_alt(false);
    frame();
    EXPECT_FALSE(harness.has("Kestrel Defaults")) << "releasing Alt hides the item again";

    // Alt goes down again and a frame is drawn first, because the item can be clicked only once it
    // is on screen.
    harness.set_alt(true);
    frame();
    ASSERT_TRUE(click("Kestrel Defaults"));
    EXPECT_EQ(app.duplicates.stage<Tags>().options.tags, kestrel_tags());
    EXPECT_TRUE(app.duplicates.stage<Deep>().options.enabled);
    EXPECT_EQ(app.duplicates.order->panel.list, kestrel_order());
}

TEST_F(AppFrame, QuitAsksTheShellToClose) {
    // Quitting only leaves a request in `shell` for its owner to act on. choose() draws one more
    // frame after the click, so the request must also survive that frame.
    choose("File", "Quit");
    EXPECT_TRUE(shell.close);
}

// [SECTION] Failed opens are shown

namespace {

// Files that end in ".sqlite" and are no library: what a user picks by mistake, or a copy cut
// short.
std::vector<std::filesystem::path> broken_libraries(const std::filesystem::path& dir) {
    const auto text = dir / "notes.sqlite";
    test::write_file(text, "not a database\n");
    const auto cut = test::make_library(dir / "cut.sqlite", {.rows = 400});
    // Halving the file keeps its beginning, so it still starts like a SQLite database while its
    // later pages are gone. The text file fails from its first bytes, which gives the two cases
    // different ways to fail.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    return {text, cut};
}

// The item drawn last frame whose label starts with `prefix`.
const ui::LoggedItem* item_starting(const ImGuiHarness& harness, const std::string& prefix) {
    // Searches from the end, so the last matching item drawn wins. The pointer leads into the
    // harness's own list; copy the item if it is needed after another frame.
    for (auto it = harness.items().rbegin(); it != harness.items().rend(); ++it)
        if (it->label.starts_with(prefix)) return &*it;
    return nullptr;
}

// The prefix contains the file's name, as in "Could not open notes.sqlite: ", so a line left by an
// earlier bad file is not taken for this one. The dialog answer is set before `open` runs, because
// `open` is what leads to the dialog. Gives std::nullopt if no such line appears in time.
std::optional<ui::LoggedItem> AppFrame::failure_line(const std::filesystem::path& bad,
                                                     const std::function<void()>& open) {
    const std::string prefix = "Could not open " + bad.filename().string() + ": ";
    test::LogCapture lines;
    dialog_answers(bad.string());
    open();
    if (!frames_until([&] { return item_starting(harness, prefix) != nullptr; })) return std::nullopt;
    // No frame is drawn between the wait and this second search, so it finds the same item; it is
    // returned as a copy that outlasts later frames.
    return *item_starting(harness, prefix);
}

} // namespace

TEST_F(AppFrame, AFailedOpenSaysWhyUnderTheHeaderUntilAnOpenSucceeds) {
    test::TempDir dir;
    const auto good = test::make_library(dir / "good.sqlite");
    dialog_answers(good.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("good.sqlite"); }));

    for (const auto& bad : broken_libraries(dir.path())) {
        const std::string name = bad.filename().string();
        const auto shown = failure_line(bad, [&] { app.start_open_task(); });
        ASSERT_TRUE(shown) << name;
        const ui::LoggedItem line = *shown;
        ASSERT_TRUE(harness.has("good.sqlite")) << "the open library stays";
        // In screen coordinates y grows downwards: the line's top must be at or below the title's
        // bottom, and its bottom at or above the top of the search button, which places it between
        // the two.
        EXPECT_GE(line.min.y, harness.find("good.sqlite")->max.y) << name;
        EXPECT_LE(line.max.y, harness.find("Search for Duplicates")->min.y) << name;
        const ImU32 light_red = ImGui::GetColorU32(ui::light_red);
        const auto verts = harness.vertices(line.label);
        // ImGui stores the colour of text in the vertices it draws, so one vertex of that colour
        // shows that the line was drawn in light red.
        EXPECT_TRUE(std::any_of(verts.begin(), verts.end(), [&](const ImDrawVert& v) {
            return v.col == light_red;
        })) << name;
    }

    dialog_answers(good.string());
    app.start_open_task();
    // The error is gone only once the new open has been delivered, so the test waits for the line
    // to vanish instead of looking after one frame.
    ASSERT_TRUE(frames_until([&] { return !item_starting(harness, "Could not open "); }));
    EXPECT_TRUE(app.open_error.value.empty());
}

TEST_F(AppFrame, AComparisonLibraryThatFailsToOpenSaysWhyBesideSelectDb) {
    test::TempDir dir;
    const auto library = test::make_library(dir / "lib.sqlite");
    const auto other = test::make_library(dir / "other.sqlite", {.seed = 3});
    dialog_answers(library.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("Select DB"); }));

    for (const auto& bad : broken_libraries(dir.path())) {
        const std::string name = bad.filename().string();
        // Only the way of opening differs from the header's test: the dialog is reached through
        // the comparison button. The lambda uses EXPECT and not ASSERT, so a failed click still
        // goes on to the wait, which then reports the missing line.
        const auto shown = failure_line(bad, [&] { EXPECT_TRUE(click("Select DB")); });
        ASSERT_TRUE(shown) << name;
        const ui::LoggedItem line = *shown;
        const ui::LoggedItem select = *harness.find("Select DB");
        // The line starts at or right of the button's right edge, and its top lies above the
        // button's bottom edge; otherwise it would have wrapped to a row below.
        EXPECT_GE(line.min.x, select.max.x) << name;
        EXPECT_LT(line.min.y, select.max.y) << "on the row of Select DB: " << name;
    }

    dialog_answers(other.string());
    ASSERT_TRUE(click("Select DB"));
    ASSERT_TRUE(frames_until([&] { return harness.has("other.sqlite"); }));
    EXPECT_FALSE(item_starting(harness, "Could not open "));
}

// The window opened with the search's start below the fold, and the right column's warnings cut
// off at its edge.
TEST_F(AppFrame, TheActionRowAndEveryRemoveOptionFitTheWindow) {
    test::TempDir dir;
    dialog_answers(test::make_library(dir / "lib.sqlite", {.rows = 400}).string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("lib.sqlite"); }));
    Duplicates& dups = app.duplicates;
    // Each stage and the options that bring up warnings are switched on, so the window has its
    // fullest content to fit.
    dups.stage<Basic>().options.enabled = dups.stage<Deep>().options.enabled =
        dups.stage<Tags>().options.enabled = dups.stage<Waves>().options.enabled = true;
    dups.remove.options.safe = false;
    dups.remove.options.remove_files = true;
    dups.remove.options.delete_action = Delete::Permanent;
    test::LogCapture lines;
    ASSERT_TRUE(click("Search for Duplicates"));
    ASSERT_TRUE(frames_until([&] { return harness.has("Show Records"); }));
    // The status wording depends on what the search found, so it is read from the node and then
    // looked up on screen like the fixed labels.
    const std::string status = dups.remove.node.status_text();

    const char* const bottom[] = {"Search for Duplicates", "Remove Duplicates", "Show Records"};
    const char* const right[] = {"Create New Safety Database of Thinned Records",
                                 "UNSAFE!",
                                 "Will remove records from current database",
                                 "Create New Database of Duplicate Records",
                                 "Remove Duplicate Files From Disk ",
                                 "delete action",
                                 "This is NOT undoable"};
    for (const ImVec2 display : {ImVec2(750, 750), ImVec2(620, 620)}) {
        ImGui::GetIO().DisplaySize = display;
        frame();
        frame(); // the first frame at a size lays out with the last size's footer
        const std::string size = std::to_string(int(display.x)) + "x" + std::to_string(int(display.y));
        std::vector<std::string> labels(std::begin(bottom), std::end(bottom));
        labels.push_back(status);
        labels.insert(labels.end(), std::begin(right), std::end(right));
        for (const std::string& label : labels) {
            const ui::LoggedItem* item = harness.find(label);
            ASSERT_NE(item, nullptr) << label << " at " << size;
            EXPECT_LE(item->max.y, display.y) << label << " at " << size;
            // The right limit leaves out the window's padding: with a padding of 8, a 620 wide
            // display allows items up to x = 612. An item past that would run into the margin or
            // be cut off.
            EXPECT_LE(item->max.x, display.x - ImGui::GetStyle().WindowPadding.x) << label << " at " << size;
        }
    }
}

// [SECTION] One library's marks never reach another

TEST_F(AppFrame, OpeningAnotherLibraryForgetsEverythingFoundInTheFirst) {
    test::TempDir dir;
    const auto first = test::make_library(dir / "First.sqlite", {.rows = 400, .seed = 1});
    const auto second = test::make_library(dir / "Second.sqlite", {.rows = 400, .seed = 2});
    // The second library's bytes are kept from before it is opened, to show at the end that
    // nothing found in the first was applied to it.
    const std::string second_bytes = test::file_bytes(second);
    dialog_answers(first.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("First.sqlite"); }));

    test::LogCapture lines;
    ASSERT_TRUE(click("Search for Duplicates"));
    ASSERT_TRUE(frames_until([&] { return harness.has("Remove Duplicates"); }));
    ASSERT_FALSE(app.duplicates.remove.marked->empty());
    // A search of the first library still running when the second arrives.
    std::atomic<bool> release{false};
    // The task holds the stage busy until `release` is set, which fixes the order of events: the
    // second library is in place before this search can deliver anything.
    app.duplicates.stage<Tags>().node.wrap_async([&](const TaskContext&) {
        while (!release) std::this_thread::sleep_for(1ms);
        StageResult late;
        late.records = fetch_filerecords(*app.db.value, "SELECT rowid, filename, duration, filepath "
                                                        "FROM wavlibmetadata WHERE rowid <= 50");
        return late;
    });
    // Opening the second library drops the stage's task, so this copy is what lets the test wait
    // for the late one to finish.
    auto late_task = *app.duplicates.stage<Tags>().node.task;

    app.duplicates.records_window.export_status = "Exported the groups to " + (dir / "groups.csv").string();

    dialog_answers(second.string());
    ASSERT_TRUE(click("First.sqlite")); // the title opens another library
    ASSERT_TRUE(frames_until([&] { return harness.has("Second.sqlite"); }));
    release = true;
    ASSERT_TRUE(test::eventually([&] { return late_task.finished(); }));
    // An absence cannot be waited for, so after the late task has ended several frames give the
    // App every chance to take in its result before the checks.
    for (int i = 0; i < 5; ++i) frame();

    EXPECT_TRUE(app.duplicates.remove.marked->empty());
    EXPECT_FALSE(app.duplicates.any_task());
    EXPECT_FALSE(harness.has("Remove Duplicates"));
    EXPECT_FALSE(harness.has("Show Records"));
    EXPECT_EQ(app.duplicates.remove.node.status_text(), "");
    EXPECT_EQ(app.duplicates.stage<Tags>().node.status_text(), "");
    EXPECT_EQ(app.duplicates.records_window.export_status, "") << "it spoke of the first library's groups";
    EXPECT_EQ(test::file_bytes(second), second_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "Second_thinned.sqlite"));
}

// [SECTION] Quitting during a removal

TEST_F(AppFrame, QuitDuringARemovalStopsItAndLeavesNoIncompleteOutput) {
    test::TempDir dir;
    // The library is large so that the removal is still running when the first request to close
    // arrives a moment later.
    const auto library = test::make_library(dir / "Big.sqlite", {.rows = 200000});
    const std::string before = test::file_bytes(library);
    dialog_answers(library.string());
    app.start_open_task();
    ASSERT_TRUE(frames_until([&] { return harness.has("Big.sqlite"); }));
    // Marking every third row avoids a long search. If the rowids run from 1 to 200000, that is
    // 66666 records, and a complete thinned copy would hold the other 133334.
    StageResult marked;
    marked.records = fetch_filerecords(*app.db.value, "SELECT rowid, filename, duration, filepath "
                                                      "FROM wavlibmetadata WHERE rowid % 3 = 0");
    auto set = std::make_shared<MarkedSet>();
    set->unite(marked);
    app.duplicates.set_marked(std::move(set));

    test::LogCapture lines;
    app.duplicates.remove.process(*app.db.value);
    // A request to close answers false while the removal is still winding down, and the caller
    // must ask again. The loop below does so after each frame until the answer is true.
    EXPECT_FALSE(app.request_close()) << "the removal is still under way";
    frame();
    EXPECT_TRUE(harness.has("Finishing removal…"));
    const bool closed = frames_until([&] { return app.request_close(); });
    ASSERT_TRUE(closed);

    // The removal writes to other files, so stopping it must leave the source library the same
    // byte for byte.
    EXPECT_EQ(test::file_bytes(library), before);
    const auto rows = [](const std::filesystem::path& f) {
        return std::stoull(*test::query(f, "SELECT count(*) FROM wavlibmetadata")[0][0]);
    };
    // Whatever the stop interrupted, an output under its final name is complete or absent.
    if (std::filesystem::exists(dir / "Big_thinned.sqlite")) {
        EXPECT_EQ(rows(dir / "Big_thinned.sqlite"), 200000u - marked.records.size());
    }
    if (std::filesystem::exists(dir / "Big_dupes.sqlite")) {
        EXPECT_EQ(rows(dir / "Big_dupes.sqlite"), marked.records.size());
    }
    // Any name containing ".partial" marks an unfinished output; none may be left in the folder
    // once the App agrees to close.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

// Escape used to leave a menu open, so the next click on its title closed it instead.
TEST_F(AppFrame, OneClickOpensAMenuWhateverClosedTheLastOne) {
    struct Case {
        const char* closer;
        std::function<void()> close;
    };
    // Four ways to close the File menu. No library is open in this test, so "Close Database"
    // changes nothing but the menu, and "No Open Database" is there as a place to click outside
    // it.
    const Case cases[] = {
        {"Escape", [&] { harness.press(ImGuiKey_Escape, [&] { app.update_frame(shell); }); }},
        {"a click on its title", [&] { ASSERT_TRUE(click("File")); }},
        {"a chosen item", [&] { ASSERT_TRUE(click("Close Database")); }},
        {"a click outside it", [&] { ASSERT_TRUE(click("No Open Database")); }},
    };
    // All cases share one App, so each must leave its menus closed; otherwise the next case's
    // first click on File would close a menu instead of opening it.
    for (const auto& c : cases) {
        frame();
        ASSERT_TRUE(click("File")) << c.closer;
        frame();
        ASSERT_TRUE(harness.has("Quit")) << c.closer;
        c.close();
        frame();
        frame();
        ASSERT_FALSE(harness.has("Quit")) << c.closer << " closed the menu";
        // The same menu or another one, each opened by one click and closed by a second.
        for (const auto& [title, item] : {std::pair{"Action", "Find and Replace"}, {"File", "Quit"}}) {
            // A title works as a toggle: this click must open the menu and the one after the check
            // must close it. If the menu still counted as open, the first click would close it and
            // the item would be missing.
            ASSERT_TRUE(click(title)) << c.closer;
            frame();
            EXPECT_TRUE(harness.has(item)) << "one click on " << title << " after " << c.closer;
            ASSERT_TRUE(click(title)) << c.closer;
            frame();
        }
    }
}
