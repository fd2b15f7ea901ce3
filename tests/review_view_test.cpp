// The records window drawn headless over a real search: Keep and Undo spare and mark again what
// the removal takes, the filter narrows both tabs, and Export writes where the save dialog says.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/pipeline/records_view.h"
#include "platform/file_dialog.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quill;
using quill::test::eventually;

namespace {

// Fixture that owns a 400-row library, the search state and a headless ImGui harness. Members are
// destroyed in reverse order, so the temp folder, declared first, outlives the database and the
// search that use its files.
class ReviewView : public ::testing::Test {
protected:
    void draw() {
        dups.poll();
        render_records_window(dups);
    }
    void frame() {
        h.frame([&] { draw(); });
    }
    bool click(const std::string& label) {
        return h.click(label, [&] { draw(); });
    }
    // Runs the Basic stage on the library and opens the records window on what it marked.
    void search_and_open() {
        // No frame is drawn during this wait, so it has to poll for itself.
        dups.gather(db);
        ASSERT_TRUE(eventually([&] {
            dups.poll();
            return !dups.any_task();
        }));
        // At least two marked records are needed: the tests spare one and still expect work for
        // the removal.
        ASSERT_GT(dups.remove.marked->size(), 1u);
        dups.records_window.open(dups.remove.marked);
        ASSERT_TRUE(eventually([&] {
            frame();
            return dups.records_window.visible;
        }));
    }
    // The first row of the Groups tab that the removal takes.
    const ReviewRow& first_marked() {
        // Walks the rows as the filter left them, which are indexes into the review. Sparing a
        // record makes goes() false for it, so the answer can change after a Keep.
        const Review& review = dups.records_window.list->review;
        for (uint32_t r : dups.records_window.shown.rows) {
            const ReviewRow& row = review.rows[r];
            if (review.goes(row, dups.remove.spared)) return row;
        }
        throw std::runtime_error("nothing marked");
    }

    test::TempDir dir;
    Database db = Database::init(test::make_library(dir / "lib.sqlite", {.rows = 400}).string());
    Duplicates dups;
    ImGuiHarness h{ImVec2(1280, 720)};
};

} // namespace

TEST_F(ReviewView, KeepSparesARecordUndoMarksItAgainAndTheRemovalLeavesItInTheThinnedCopy) {
    h.host_window = false;
    search_and_open();
    const size_t marked = dups.remove.marked->size();
    ASSERT_TRUE(click("Groups"));
    frame();
    // Id and path are copied before the click, because first_marked() would name another row once
    // this one is spared.
    const RowId id = first_marked().record.id;
    const std::string path(first_marked().record.path);
    // The path is pasted between single quotes in the SQL below, so a quote inside it would end
    // the literal early.
    ASSERT_EQ(path.find('\''), std::string::npos);
    ASSERT_TRUE(h.has("row " + std::to_string(id))) << "the Groups tab lists the marked record";
    EXPECT_TRUE(h.has(std::to_string(marked) + " total records marked for removal"));

    // ImGui hides what follows ## but uses it for the widget's identity, so the id picks this
    // row's button.
    ASSERT_TRUE(click("Keep##" + std::to_string(id)));
    frame();
    EXPECT_EQ(dups.remove.spared, SparedIds{id});
    EXPECT_EQ(dups.remove.node.status_text(),
              std::to_string(marked - 1) + " total records marked for removal");
    EXPECT_TRUE(h.has(std::to_string(marked - 1) + " total records marked for removal"));
    ASSERT_TRUE(h.has("Undo##" + std::to_string(id)));

    ASSERT_TRUE(click("Undo##" + std::to_string(id)));
    frame();
    EXPECT_TRUE(dups.remove.spared.empty());
    EXPECT_EQ(dups.remove.node.status_text(), std::to_string(marked) + " total records marked for removal");
    EXPECT_FALSE(dups.spare(999999, true)) << "a record that is not marked cannot be added";

    ASSERT_TRUE(click("Keep##" + std::to_string(id)));
    dups.remove.process(db);
    ASSERT_TRUE(eventually([&] {
        dups.poll();
        return !dups.any_task();
    }));
    // With 30 marked and one spared, the removal reports 29 and the thinned copy keeps 400 - 29 =
    // 371 rows.
    EXPECT_EQ(dups.remove.node.status_text(), "Removed " + std::to_string(marked - 1) + " duplicates");
    const auto thinned = dir / "lib_thinned.sqlite";
    // Compacting the copies renumbers their rows; the path tells the record.
    const std::string is_spared = "SELECT COUNT(*) FROM wavlibmetadata WHERE FilePath = '" + path + "'";
    EXPECT_EQ(test::query(thinned, is_spared)[0][0], "1");
    EXPECT_EQ(test::query(thinned, "SELECT COUNT(*) FROM wavlibmetadata")[0][0],
              std::to_string(400 - (marked - 1)));
    EXPECT_EQ(test::query(dir / "lib_dupes.sqlite", is_spared)[0][0], "0");
}

TEST_F(ReviewView, TheFilterNarrowsBothTabsAndSparedRecordsLeaveThePathList) {
    h.host_window = false;
    search_and_open();
    RecordsWindow& w = dups.records_window;
    // Frames until the filter's task has delivered.
    const auto filtered = [&] {
        // A raised refilter is a request not yet taken up and filtering is one at work, so the
        // result counts only when both are clear.
        return eventually([&] {
            frame();
            return !w.refilter && !w.filtering;
        });
    };
    ASSERT_TRUE(filtered());
    EXPECT_EQ(w.shown.lines.size(), dups.remove.marked->size());
    const ReviewRow& row = first_marked();
    const std::string path(row.record.path);
    // A full path is the narrowest text filter: one line stays in the path list, while the Groups
    // tab shows rows of that record's group.
    w.filter.text = path;
    w.refilter = true;
    ASSERT_TRUE(filtered());
    EXPECT_EQ(w.shown.lines.size(), 1u);
    frame();
    EXPECT_TRUE(h.has(path)) << "the Paths tab shows the one path";
    ASSERT_FALSE(w.shown.rows.empty());
    for (uint32_t r : w.shown.rows) EXPECT_EQ(w.list->review.rows[r].group, row.group) << "only its group";

    // The filter still holds this path, so sparing its record takes the list from one line to
    // none.
    ASSERT_TRUE(dups.spare(row.record.id, true));
    ASSERT_TRUE(filtered());
    EXPECT_TRUE(w.shown.lines.empty());
    // With the text cleared, the stage alone must empty both tabs.
    w.filter = {"", StageId::Deep};
    w.refilter = true;
    ASSERT_TRUE(filtered());
    EXPECT_TRUE(w.shown.rows.empty()) << "only Basic ran";
    EXPECT_TRUE(w.shown.lines.empty());
}

TEST_F(ReviewView, ExportWritesTheFileTheSaveDialogNames) {
    h.host_window = false;
    search_and_open();
    const auto target = dir / "groups.json";
    std::vector<platform::FileDialogRequest> asked;
    // Stands in for the save dialog: it records the request and answers with the target path.
    platform::set_file_dialog_for_tests([&](const platform::FileDialogRequest& r) {
        asked.push_back(r);
        return std::optional(target.string());
    });
    // Both outcomes are kept as plain values and asserted later. An ASSERT here could return from
    // the test with the dialog hook still installed, and that hook refers to locals of this test.
    const bool clicked = click("Export…");
    const bool reported = eventually([&] {
        frame();
        return !dups.records_window.export_status.empty();
    });
    platform::set_file_dialog_for_tests({});
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(reported);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].save);
    EXPECT_EQ(dups.records_window.export_status, "Exported the groups to " + target.string());
    EXPECT_TRUE(h.has(dups.records_window.export_status));
    const auto json = nlohmann::json::parse(test::file_bytes(target));
    // The export has one top-level JSON element for each group of the review.
    EXPECT_EQ(json.size(), dups.records_window.list->review.groups());
}
