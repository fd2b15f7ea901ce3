// The search view drawn headless: its states without records, with a working stage and after a
// run, the action row, the records window's place, opacity and groups, and bounded text.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/pipeline/records_view.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_results.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
using quill::test::eventually;
using test::deliberate;
using test::grouping;
using test::record;

namespace {

// Shared setup: a library of 400 rows opened as the database, a pipeline, and the harness that
// draws without a screen. Members are destroyed in reverse order, so the harness and the pipeline
// go before the database, and the database before its directory.
class DuplicatesView : public ::testing::Test {
protected:
    // A frame as the app draws it: the pipeline is polled, then the view drawn.
    void frame() {
        h.frame([&] { draw(db); });
    }
    // The harness gets the same drawing code as frame(), so the frames it draws to carry out a
    // click also poll the pipeline.
    bool click(const std::string& label) {
        return h.click(label, [&] { draw(db); });
    }
    void draw(const Database& database) {
        dups.poll();
        render_duplicates(dups, &database);
    }
    // Clicks "Search for Duplicates" and draws frames until the run ends; false if either fails.
    bool search() {
        test::LogCapture lines;
        frame();
        // The && skips the wait when the click fails. The wait draws before it asks any_task(),
        // because in these tests the run moves on through the poll() inside each frame.
        bool finished = click("Search for Duplicates") && eventually([&] {
                            frame();
                            return !dups.any_task();
                        });
        return finished;
    }

    test::TempDir dir;
    // The row count matters beyond size: the removal test expects 400 minus the removed records in
    // the written library.
    Database db = Database::init(test::make_library(dir / "lib.sqlite", {.rows = 400}).string());
    Duplicates dups;
    ImGuiHarness h;
};

} // namespace

TEST_F(DuplicatesView, WithoutRecordsOnlyTheReasonIsShown) {
    Database empty = Database::init(test::make_library(dir / "empty.sqlite", {.rows = 0}).string());
    struct Case {
        const Database* database;
        const char* heading;
    };
    // A null database and an open one with zero rows are separate cases with separate headings.
    for (const Case& c : {Case{nullptr, "No Open Database"}, Case{&empty, "No Records in Database"}}) {
        h.frame([&] { render_duplicates(dups, c.database); });
        // Exactly one item means nothing but the heading is drawn; the ASSERT also guards the
        // items()[0] read below.
        ASSERT_EQ(h.items().size(), 1u) << c.heading;
        EXPECT_EQ(h.items()[0].label, c.heading);
    }
}

TEST_F(DuplicatesView, ARunThatMarksNothingSaysSo) {
    // SQLite yields 1 for a true comparison. COUNT(DISTINCT) leaves out NULLs, so a row without a
    // path would fail this check as well as a repeated path.
    ASSERT_EQ(test::query(dir / "lib.sqlite",
                          "SELECT COUNT(DISTINCT FilePath) = COUNT(*) FROM wavlibmetadata")[0][0],
              "1")
        << "every record has a path of its own, so a search on FilePath finds no duplicates";
    dups.stage<Basic>().options.criteria = {"FilePath"};
    frame();
    ASSERT_TRUE(search());
    frame();
    EXPECT_TRUE(h.has("Found 0 duplicate records"));
    EXPECT_TRUE(h.has("No Records Marked for Removal"));
    EXPECT_FALSE(h.has("Show Records"));
    EXPECT_FALSE(h.has("Remove Duplicates"));
    EXPECT_TRUE(h.has("Search for Duplicates"));
}

TEST_F(DuplicatesView, AWorkingStageShowsItsCountsAndProgressBar) {
    // A stage that has reported 12,300 of 19,999 rows and goes on only when the test lets it;
    // it then marks 19,999 records of one group.
    std::atomic<bool> finish{false};
    dups.stage<Basic>().node.wrap_async([&](const TaskContext& ctx) {
        ctx.say("Organizing Records");
        // Reports 100, 200 and so on up to 12300, so whichever value a frame catches is a multiple
        // of 100.
        for (uint64_t n = 100; n <= 12300; n += 100) ctx.report(Progress{n, 19999});
        while (!finish && !ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        // Ids 1 to 20000 in one group. One record of the group is kept, so 19999 are marked, which
        // is the total expected at the end.
        std::vector<RowId> group(20000);
        for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<RowId>(i + 1);
        return grouping({group});
    });
    // The file types arrive as the window takes them; until then Deep's row shows a spinner too.
    ASSERT_TRUE(eventually([&] { return db.extensions.recv2(); }));
    // The this-> is needed: inside its own initializer a plain draw would name this lambda, whose
    // type is not yet deduced, and not the fixture's method.
    const auto draw = [&] { this->draw(db); };
    const Node& node = dups.stage<Basic>().node;
    test::LogCapture lines;
    // Frames may catch earlier reports first, so this waits for the last one. The outcome is
    // stored and asserted later, after the stage has been let go.
    bool counting = eventually([&] {
        h.frame(draw);
        return node.progress.value.counter == 12300;
    });
    // A copy, because the node's progress can change once the stage goes on, and the checks
    // further down compare against what was drawn here.
    const Progress shown = node.progress.value;
    const std::string counts = std::to_string(shown.counter) + " / 19999";
    const bool drawn =
        h.has("spinner") && h.has(counts) && h.has("Organizing Records") && h.has("progress bar");
    float filled = 0;
    if (drawn) {
        const ui::LoggedItem bar = *h.find("progress bar");
        EXPECT_GE(bar.min.y, h.find(counts)->max.y) << "the bar lies below the counts";
        const ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
        // Starts at the bar's left edge, so a bar with no fill measures 0. The rightmost vertex in
        // the fill colour marks how far it reaches: for a bar from x 100 to 500, 12300 of 19999
        // ends near 346, and 246 / 400 is 0.615.
        float right = bar.min.x;
        for (const ImDrawVert& v : h.vertices("progress bar"))
            if (v.col == fill) right = std::max(right, v.pos.x);
        filled = (right - bar.min.x) / (bar.max.x - bar.min.x);
    }
    // Set before the assertions below, since a failing ASSERT returns from the test at once and
    // would leave the stage waiting.
    finish = true;
    bool finished = eventually(
        [&] {
            h.frame(draw);
            return !dups.any_task();
        },
        60s);
    ASSERT_TRUE(counting);
    EXPECT_TRUE(drawn) << counts;
    EXPECT_EQ(shown.counter % 100, 0u);
    // The tolerance is one hundredth of the bar's width.
    EXPECT_NEAR(filled, static_cast<double>(shown.counter) / 19999, 0.01);
    ASSERT_TRUE(finished);

    h.frame(draw);
    EXPECT_TRUE(h.has("Found 19999 duplicate records"));
    EXPECT_TRUE(h.has("19999 total records marked for removal"));
    // Holds for the whole view only because the file types were received earlier; otherwise Deep's
    // row would still have a spinner.
    EXPECT_FALSE(h.has("spinner"));
    EXPECT_FALSE(h.has("progress bar"));
    // Matches on the ending, so a leftover counter is caught whatever number it stopped at.
    EXPECT_TRUE(std::none_of(h.items().begin(), h.items().end(),
                             [](const ui::LoggedItem& item) { return item.label.ends_with(" / 19999"); }));
}

TEST_F(DuplicatesView, ActionRowFollowsThePipelineState) {
    frame();
    EXPECT_TRUE(h.has("Search for Duplicates"));
    EXPECT_FALSE(h.has("Remove Duplicates")) << "nothing is marked yet";
    h.set_alt(true);
    frame();
    EXPECT_TRUE(h.has("Search and Remove Duplicates"));
    EXPECT_FALSE(h.has("Search for Duplicates"));
    // Alt stays held until it is cleared, and search() clicks the plain label, which is not drawn
    // while Alt is down.
    h.set_alt(false);
    frame();

    ASSERT_TRUE(search());
    ASSERT_FALSE(dups.remove.marked->empty());
    frame();
    EXPECT_TRUE(h.has("Remove Duplicates"));
    EXPECT_TRUE(h.has("Show Records"));
    EXPECT_TRUE(h.has(std::to_string(dups.remove.marked->size()) + " total records marked for removal"));

    // The task is put on the node directly, so it runs although the stage is switched off. With
    // this stage off no method is on, which is why the row ends at "No Search Methods are enabled"
    // after the cancel.
    dups.stage<Basic>().options.enabled = false;
    dups.stage<Basic>().node.wrap_async([](const TaskContext& ctx) {
        while (!ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return StageResult{};
    });
    frame();
    EXPECT_TRUE(h.has("Cancel"));
    EXPECT_FALSE(h.has("Show Records")) << "hidden while a stage runs";
    ASSERT_TRUE(click("Cancel"));
    frame();
    EXPECT_TRUE(h.has("No Search Methods are enabled"));
}

TEST_F(DuplicatesView, ShowRecordsOpensTheSortedListAtTheTop) {
    StageResult r = deliberate({});
    // The record with the lower id has the later path, so the expected list shows an order by path
    // and not by id or insertion.
    r.records.insert(record(1, "/lib/b.wav"));
    r.records.insert(record(2, "/lib/A.wav"));
    MarkedSet marked;
    marked.unite(r);
    dups.set_marked(std::make_shared<const MarkedSet>(std::move(marked)));
    frame();
    ASSERT_TRUE(click("Show Records"));
    // Accepts either sign of arrival, so it does not matter whether the list is taken by this call
    // or was already taken before it.
    ASSERT_TRUE(eventually([&] { return dups.records_window.receive() || dups.records_window.visible; }));
    EXPECT_EQ(dups.records_window.list->text, "/lib/A.wav\n/lib/b.wav");
    EXPECT_TRUE(dups.records_window.scroll_to_top);
    h.frame([&] { render_records_window(dups); });
    EXPECT_TRUE(h.has("/lib/A.wav"));
    // The request to scroll is used up by the first drawn frame; if it stayed set, later frames
    // would keep pulling the list back to the top.
    EXPECT_FALSE(dups.records_window.scroll_to_top);
}

// The window opened at the toolkit's default place, so its right edge and close button lay past
// the main window's border.
TEST_F(DuplicatesView, RecordsWindowStaysInsideTheMainWindow) {
    StageResult r = deliberate({});
    // A path of 309 characters, far wider than any display below, so the content would press the
    // window past the border if its size followed the text.
    r.records.insert(record(1, "/lib/" + std::string(300, 'x') + ".wav"));
    MarkedSet marked;
    marked.unite(r);
    dups.records_window.open(std::make_shared<const MarkedSet>(std::move(marked)));
    ASSERT_TRUE(eventually([&] { return dups.records_window.receive(); }));

    h.host_window = false;
    const auto draw = [&] { render_records_window(dups); };
    // Draws two frames so that a changed display size or position has settled before measuring. A
    // window that does not exist gives an empty rectangle, which the width assertion in the loop
    // catches.
    const auto rect = [&] {
        h.frame(draw);
        h.frame(draw);
        const ImGuiWindow* w = ImGui::FindWindowByName("Records Marked as Duplicates");
        return w ? w->Rect() : ImRect();
    };
    struct Case {
        const char* name;
        ImVec2 display;
        std::function<void()> before;
    };
    // The cases build on one another: each starts from the size and place the previous one left.
    // The move by name also needs the window to exist already, so the order must stay.
    const Case cases[] = {
        {"opened", {750, 750}, [] {}},
        {"main window shrunk", {640, 620}, [] {}},
        {"moved partly out",
         {640, 620},
         [] { ImGui::SetWindowPos("Records Marked as Duplicates", ImVec2(300, 250)); }},
        {"main window shrunk again", {620, 620}, [] {}},
    };
    for (const auto& c : cases) {
        ImGui::GetIO().DisplaySize = c.display;
        c.before();
        const ImRect r = rect();
        ASSERT_GT(r.GetWidth(), 0) << c.name;
        EXPECT_GE(r.Min.x, 0) << c.name;
        EXPECT_GE(r.Min.y, 0) << c.name;
        EXPECT_LE(r.Max.x, c.display.x) << c.name;
        EXPECT_LE(r.Max.y, c.display.y) << c.name;
        // Leaves at least 20 pixels of the main window's width free, for example at most 620 on a
        // display 640 wide.
        EXPECT_LE(r.GetWidth(), c.display.x - 20) << c.name;
    }
    EXPECT_TRUE(h.has("/lib/" + std::string(300, 'x') + ".wav"));
}

TEST_F(DuplicatesView, SearchAndRemoveRemovesOnceTheSearchEnds) {
    h.set_alt(true);
    frame();
    test::LogCapture lines;
    bool clicked = click("Search and Remove Duplicates");
    // No further click: the removal starts in the first frame without a task and ends in a reset.
    bool removed = eventually([&] {
        frame();
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        return dups.remove.node.status_text().rfind("Removed ", 0) == 0;
    });
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(removed) << dups.remove.node.status_text();
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_FALSE(dups.remove.pending_removal);
    auto thinned = dir / "lib_thinned.sqlite";
    ASSERT_TRUE(std::filesystem::exists(thinned));
    // Cuts the number out of the status. In "Removed 37 ..." the digits start at 8, after "Removed
    // ", and the next space is at 10, so 10 - 8 = 2 characters are taken.
    std::string n = dups.remove.node.status_text().substr(8, dups.remove.node.status_text().find(' ', 8) - 8);
    // Without this, a removal of nothing would pass the row count below. With 37 removed, that
    // count must be 363.
    EXPECT_GT(std::stoull(n), 0u);
    EXPECT_EQ(test::query(thinned, "SELECT COUNT(*) FROM wavlibmetadata")[0][0],
              std::to_string(400 - std::stoull(n)));
}

// A stage switched off kept its count from the last run, beside a total that no longer held it.
TEST_F(DuplicatesView, ASwitchedOffStageShowsNoCount) {
    ASSERT_TRUE(search());
    frame();
    // Copied while the stage is still on, as the later checks look for this exact text after the
    // status may have changed.
    const std::string found = dups.stage<Basic>().node.status_text();
    ASSERT_TRUE(found.starts_with("Found ")) << found;
    ASSERT_TRUE(h.has(found));

    dups.stage<Basic>().options.enabled = false;
    frame();
    EXPECT_FALSE(h.has(found)) << "switched off after the run";

    // A run with no stage on (Deep's and Tags' worker pools would only trouble the race checker).
    dups.gather(db);
    ASSERT_TRUE(eventually([&] {
        frame();
        return !dups.any_task();
    }));
    // Switching the stage back on must not bring the old count back: the run without it has to
    // have emptied the node's status, not just hidden it.
    dups.stage<Basic>().options.enabled = true;
    frame();
    EXPECT_FALSE(h.has(found)) << "switched off during the last run, on again since";
    EXPECT_EQ(dups.stage<Basic>().node.status_text(), "");
}

TEST_F(DuplicatesView, ANewRunClearsTheLastExportsLine) {
    ASSERT_TRUE(search());
    const std::string exported = "Exported the groups to " + (dir / "groups.csv").string();
    // Set by hand, with no export made, so the second search is what has to clear it.
    dups.records_window.export_status = exported;
    frame();
    ASSERT_TRUE(search());
    frame();
    ASSERT_TRUE(click("Show Records"));
    // Changed after the click, because "Show Records" belongs to the main view while the records
    // window is drawn on its own.
    h.host_window = false;
    ASSERT_TRUE(eventually([&] {
        h.frame([&] { render_records_window(dups); });
        return dups.records_window.visible;
    }));
    // Shows that the window has drawn its summary, so the missing export line is not merely the
    // result of an empty window.
    EXPECT_TRUE(h.has(marked_summary(dups.remove.marked_count())));
    EXPECT_FALSE(h.has(exported));
}

// The main view showed through the records window's rows.
TEST_F(DuplicatesView, TheRecordsWindowIsOpaque) {
    ASSERT_TRUE(search());
    dups.records_window.open(dups.remove.marked);
    h.host_window = false;
    ASSERT_TRUE(eventually([&] {
        h.frame([&] { render_records_window(dups); });
        return dups.records_window.visible;
    }));
    h.frame([&] { render_records_window(dups); });
    const ImGuiWindow* window = ImGui::FindWindowByName("Records Marked as Duplicates");
    ASSERT_NE(window, nullptr);
    // The alpha bits are masked off so background vertices are found by colour alone; their alpha
    // is then checked separately.
    const ImU32 rgb = ImGui::GetColorU32(ImGuiCol_WindowBg) & ~IM_COL32_A_MASK;
    ASSERT_LT(ImGui::GetStyleColorVec4(ImGuiCol_WindowBg).w, 1.0f) << "the theme alone is translucent";
    // Counted so that the loop cannot pass by matching no vertex at all.
    size_t background = 0;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if ((v.col & ~IM_COL32_A_MASK) != rgb) continue;
        ++background;
        EXPECT_EQ(v.col & IM_COL32_A_MASK, IM_COL32_A_MASK);
    }
    EXPECT_GT(background, 0u);
}

TEST_F(DuplicatesView, GroupsWithNothingMarkedShowOnlyWhenAskedFor) {
    ASSERT_TRUE(search());
    RecordsWindow& window = dups.records_window;
    const auto draw = [&] { render_records_window(dups); };
    // Filtering can span several frames, so this draws until the window is visible with no filter
    // requested or under way. Rows checked earlier could belong to the previous filter.
    const auto settled = [&] {
        return eventually([&] {
            h.frame(draw);
            return window.visible && !window.refilter && !window.filtering;
        });
    };
    h.host_window = false;
    // A search's set, then one holding a group in which nothing is marked beside a marked one.
    StageResult result = grouping({{1, 2}, {901, 902}});
    // Replaces the marks made by grouping(): record 2 alone is marked, so group {1, 2} has a mark
    // and group {901, 902} has none.
    result.records.clear();
    result.records.insert(record(2));
    result.kept = {record(1), record(901), record(902)};
    auto with_unmarked = std::make_shared<MarkedSet>();
    with_unmarked->unite(result);
    for (const SharedMarked& set : {dups.remove.marked, SharedMarked(with_unmarked)}) {
        window.close();
        // Reset on each pass, so both sets start with unmarked groups hidden.
        window.show_unmarked_groups = false;
        window.open(set);
        window.select_groups = true;
        ASSERT_TRUE(settled());
        const Review& review = window.list->review;
        std::vector<RowId> members;
        // Entries of group_starts bound half-open ranges of rows: the first group runs from entry
        // 0 up to, but not including, entry 1.
        for (uint32_t r = review.group_starts[0]; r < review.group_starts[1]; ++r)
            members.push_back(review.rows[r].record.id);
        const auto shown = [&](const std::vector<RowId>& ids) {
            return std::count_if(ids.begin(), ids.end(),
                                 [&](RowId id) { return h.has("row " + std::to_string(id)); });
        };
        // Compares shared pointers, so this is true for the search's own set and false for the
        // handmade one.
        if (set == dups.remove.marked) {
            // Every mark of a group kept by the user: the group stays, so its "Undo" stays in reach.
            for (uint32_t r = review.group_starts[0]; r < review.group_starts[1]; ++r) {
                // Spares just the rows that would still be removed, after which nothing in the
                // group goes. Unlike a group that never had a mark, it must stay listed.
                if (review.goes(review.rows[r], dups.remove.spared)) {
                    ASSERT_TRUE(dups.spare(review.rows[r].record.id, true));
                }
            }
            ASSERT_TRUE(settled());
            h.frame(draw);
            EXPECT_EQ(shown(members), static_cast<std::ptrdiff_t>(members.size()));
            continue;
        }
        h.frame(draw);
        EXPECT_EQ(shown({901, 902}), 0) << "a group with nothing marked is hidden";
        EXPECT_EQ(shown({1, 2}), 2) << "the other groups stay";
        ASSERT_TRUE(h.click("Show groups with nothing marked", draw));
        ASSERT_TRUE(settled());
        h.frame(draw);
        EXPECT_EQ(shown({901, 902}), 2);
    }
}

TEST_F(DuplicatesView, OnlyABoundedStartOfAnyTextIsDrawn) {
    const std::string huge(50u << 20, 'p');
    // The leading one-byte "a" puts each two-byte character at an odd offset, so an even limit
    // falls inside one. With a limit of 4, the characters take bytes 1-2 and 3-4; cutting at 4
    // would split the second, so 3 bytes are drawn.
    const std::string accents = "a" + [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "\u00e9";
        return s;
    }();
    // The text is a view, so the strings it points to must outlive the table.
    struct Case {
        const char* name;
        std::string_view text;
        size_t drawn;
    };
    const std::string path = "/lib/" + std::string(300, 'x') + ".wav";
    const std::string limit(max_drawn_bytes, 'q');
    const Case cases[] = {
        {"a path", path, path.size()},
        {"exactly the limit", limit, limit.size()},
        {"50 MB", huge, max_drawn_bytes},
        {"a two-byte character across the limit", accents, max_drawn_bytes - 1},
    };
    for (const Case& c : cases) {
        const std::string_view part = drawn_part(c.text);
        EXPECT_EQ(part.size(), c.drawn) << c.name;
        // The same start address shows that the part is a view into the caller's text, so even the
        // 50 MB string is not copied.
        EXPECT_EQ(part.data(), c.text.data()) << c.name;
    }
}
