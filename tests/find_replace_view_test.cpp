// The find and replace panel drawn headless over a real library: its headings, the column choice,
// the count and the replacement as the user sees them, and what a failure says.
#include "find_replace/find_replace.h"
#include "find_replace/find_replace_view.h"
#include "support/find_replace_library.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quill;
namespace fs = std::filesystem;
using test::Cell;
using test::eventually;
using test::find_replace_rows;

namespace {

// Draws the find and replace panel frame by frame and reads back the labels it put on screen.
// Tests set panel_ fields directly or click through the harness, then draw again so the panel can
// react. The draw closure reads shown_ on each frame, so assigning another pointer is enough to
// switch or close the library. Counts and replacements finish as tasks, so tests wait for their
// results with frames_until. The first draw turns on FilePath mode, and tests of another column
// leave that mode only afterwards.
class FindReplaceView : public test::FindReplaceLibrary {
protected:
    void SetUp() override {
        FindReplaceLibrary::SetUp();
        reopen();
    }
    // Also called in mid-test, once file_ names another library; db_ is assigned in place, so &db_
    // stays valid.
    void reopen() {
        db_ = open();
        draw_ = [this] { render_find_panel(panel_, shown_); };
        shown_ = &db_;
    }

    // Draws frames until `label` appears (tasks deliver between frames).
    bool frames_until(const std::string& label) {
        // Each poll draws first and looks second, so a label counts only if the newest frame drew
        // it.
        return eventually([&] {
            ui_.frame(draw_);
            return ui_.has(label);
        });
    }

    ImGuiHarness ui_;
    Database db_;
    const Database* shown_ = nullptr;
    FindPanel panel_;
    ImGuiHarness::Draw draw_;
};

} // namespace

TEST_F(FindReplaceView, HeadingsWithoutADatabaseOrWithoutRecords) {
    shown_ = nullptr;
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("No Open Database"));
    EXPECT_FALSE(ui_.has("Find and Replace Metadata"));

    const fs::path empty = dir_ / "empty.sqlite";
    test::make_library(empty, {.rows = 0});
    Database none = open(empty);
    shown_ = &none;
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("No Records in Database"));
    EXPECT_FALSE(ui_.has("Find Records"));
}

TEST_F(FindReplaceView, FirstDrawPicksFilePathAndTheDropDownNeverOffersPathColumns) {
    ui_.frame(draw_);
    EXPECT_EQ(panel_.column, "Library");
    EXPECT_TRUE(panel_.search_replace_path);
    EXPECT_FALSE(ui_.has("Find Records")); // empty find text: no button, no result area
    EXPECT_FALSE(ui_.has("Mark Records as Dirty?"));

    // The click opens the drop-down; the extra frame draws its entries so they can be looked up.
    ASSERT_TRUE(ui_.click("find_column", draw_));
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("Description"));
    EXPECT_TRUE(ui_.has("Channels"));
    // has() can't tell one item from two, and "FilePath" is also the radio button's label, so the
    // items are counted: a drop-down entry would make it 2.
    auto drawn = [&](const std::string& label) {
        size_t n = 0;
        for (const auto& item : ui_.items()) n += item.label == label;
        return n;
    };
    EXPECT_EQ(drawn("Filename"), 0u);
    EXPECT_EQ(drawn("Pathname"), 0u);
    EXPECT_EQ(drawn("FilePath"), 1u); // the radio button only

    ASSERT_TRUE(ui_.click("Description", draw_));
    EXPECT_EQ(panel_.column, "Description");
    ASSERT_TRUE(ui_.click("Other", draw_));
    EXPECT_FALSE(panel_.search_replace_path);
    EXPECT_TRUE(ui_.has("Mark Records as Dirty?"));
}

TEST_F(FindReplaceView, ClickOnCaseSensitiveTextTogglesTheOption) {
    ui_.frame(draw_);
    const ui::LoggedItem* option = ui_.find("Case Sensitive");
    ASSERT_NE(option, nullptr);
    // The harness clicks the middle of the item, which must be on the text, right of the box.
    EXPECT_GT((option->min.x + option->max.x) / 2, option->min.x + ImGui::GetFrameHeight());
    ASSERT_TRUE(ui_.click("Case Sensitive", draw_));
    EXPECT_TRUE(panel_.case_sensitive);
    ASSERT_TRUE(ui_.click("Case Sensitive", draw_));
    EXPECT_FALSE(panel_.case_sensitive);
}

TEST_F(FindReplaceView, CountThenReplaceReportsTheRowsChangedAndAnEditClearsIt) {
    panel_.column = "Description";
    panel_.find = "door";
    panel_.replace = "gate";
    ui_.frame(draw_);
    // The first frame has switched to FilePath mode, so the preset column is used only once
    // "Other" is chosen.
    ASSERT_TRUE(ui_.click("Other", draw_));
    ASSERT_TRUE(ui_.click("Mark Records as Dirty?", draw_));
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    ASSERT_TRUE(frames_until(
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite"));
    EXPECT_TRUE(ui_.has("Replace with \"gate\" ?"));
    EXPECT_FALSE(ui_.has("This does not alter your file system."));

    ASSERT_TRUE(ui_.click("Replace Records", draw_));
    // Three rows matched, one changed: the label says what happened.
    ASSERT_TRUE(frames_until("1 records replaced"));
    EXPECT_FALSE(ui_.has("Replace Records"));
    // Only row 2, the one whose text changed, is marked dirty; the two other matches are left
    // alone.
    EXPECT_EQ(column("SELECT rowid FROM wavlibmetadata WHERE _Dirty = 1"), std::vector<Cell>{"2"});

    // One character less is enough to drop the result on the next frame, and the missing spinner
    // shows that an edit starts no count by itself.
    panel_.find = "doo";
    ui_.frame(draw_);
    EXPECT_FALSE(ui_.has("1 records replaced"));
    EXPECT_FALSE(ui_.has("spinner"));
}

TEST_F(FindReplaceView, FailedFilePathReplacementSaysNothingWasReplacedAndWhy) {
    struct Case {
        const char* name;
        const char* change;
        std::string reason;
    };
    // Dropping the table makes a statement of the replacement fail, so changes made before it must
    // be undone. The trigger would empty wavlibmetadata on the first update, so it must be refused
    // rather than run.
    const Case cases[] = {
        {"the last statement fails", "DROP TABLE wavlibrdb_Pathname", "no such table: wavlibrdb_Pathname"},
        {"a trigger is refused",
         "CREATE TRIGGER wipe AFTER UPDATE ON wavlibmetadata BEGIN DELETE FROM wavlibmetadata; END;",
         test::carries_triggers("wavlibmetadata", "wipe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a library of its own, so the dropped table of the first can't affect the
        // second.
        file_ = dir_ / (std::string(c.name) + ".sqlite");
        test::execute(file_, std::string(find_replace_rows) + c.change);
        reopen();
        panel_ = FindPanel{};
        panel_.find = "/Volumes/SFX/";
        panel_.replace = "/Volumes/Archive/";
        ui_.frame(draw_); // first draw: FilePath mode
        ASSERT_TRUE(ui_.click("Find Records", draw_));
        ASSERT_TRUE(frames_until("This does not alter your file system."));
        // Capturing starts after the count, so the log must hold exactly one line, from the
        // replacement.
        test::LogCapture lines;
        ASSERT_TRUE(ui_.click("Replace Records", draw_));
        const std::string why = "Failed to replace records, nothing was changed: " + c.reason;
        EXPECT_TRUE(frames_until(why));
        EXPECT_TRUE(ui_.has("0 records replaced"));
        EXPECT_EQ(lines.err(), why + "\n");
        // All three paths still start with the old prefix, so neither a partial replacement nor
        // the trigger's deletion stayed behind.
        EXPECT_EQ(column("SELECT count(*) FROM wavlibmetadata WHERE FilePath LIKE '/Volumes/SFX/%'"),
                  std::vector<Cell>{"3"});
    }
}

TEST_F(FindReplaceView, CountThatFailsSaysWhyInPlaceOfTheCount) {
    // SQLite refuses LIKE patterns over 50,000 bytes.
    panel_.column = "Description";
    // At 50,001 characters the text alone is one byte past the limit.
    panel_.find = std::string(50'001, 'x');
    ui_.frame(draw_);
    ASSERT_TRUE(ui_.click("Other", draw_));
    test::LogCapture lines;
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    const bool shown = frames_until("Failed to count records: LIKE or GLOB pattern too complex");
    const std::string err = lines.err();
    ASSERT_TRUE(shown);
    EXPECT_EQ(err, "Failed to count records: LIKE or GLOB pattern too complex\n");
    EXPECT_FALSE(ui_.has("spinner"));
    EXPECT_FALSE(ui_.has("Replace Records"));

    // A count that then works replaces the failure.
    panel_.find = "door";
    ui_.frame(draw_);
    EXPECT_FALSE(ui_.has("Failed to count records: LIKE or GLOB pattern too complex"));
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    EXPECT_TRUE(frames_until(
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite"));
    EXPECT_FALSE(ui_.has("Failed to count records: LIKE or GLOB pattern too complex"));
}

TEST_F(FindReplaceView, CancelEditsAndAnotherLibraryClearTheCount) {
    const std::string found =
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite";
    const fs::path other_file = dir_ / "Other.sqlite";
    // The same rows as in the first library, so 'door' matches as often in both and only the
    // switch itself can clear the count.
    test::execute(other_file, find_replace_rows);
    Database other_db = open(other_file);

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // "Door" differs from "door" only in case while the search ignores case, yet it must count as
    // an edit. ASSERT_TRUE inside the cancel lambda leaves only that lambda, so the checks below
    // still run.
    const Case cases[] = {
        {"cancel", [&] { ASSERT_TRUE(ui_.click("Cancel", draw_)); }},
        {"find text", [&] { panel_.find = "Door"; }},
        {"replacement", [&] { panel_.replace = "hatch"; }},
        {"case", [&] { panel_.case_sensitive = true; }},
        {"column", [&] { panel_.column = "Library"; }},
        {"mode", [&] { panel_.search_replace_path = true; }},
        {"library", [&] { shown_ = &other_db; }},
        {"closed library", [&] { shown_ = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel_ = FindPanel{};
        panel_.column = "Description";
        panel_.find = "door";
        panel_.replace = "gate";
        shown_ = &db_;
        ui_.frame(draw_);
        // The first frame picks FilePath mode, so the mode is turned off after it; the next frame
        // then draws the panel for the Description column.
        panel_.search_replace_path = false;
        ui_.frame(draw_);
        ASSERT_TRUE(ui_.click("Find Records", draw_));
        ASSERT_TRUE(frames_until(found));
        c.change();
        ui_.frame(draw_);
        if (shown_ == nullptr) shown_ = &db_; // back to the first library: nothing to show either
        ui_.frame(draw_);
        EXPECT_FALSE(ui_.has(found));
        EXPECT_FALSE(ui_.has("Replace Records"));
        // The stored count must be zero as well, not just hidden from the screen.
        EXPECT_EQ(panel_.found, 0u);
    }
}
