// The Basic stage's options drawn headless: criteria that cannot be emptied into a search, the
// restored defaults, the choice for unmatched records that only Alt reveals.
#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/stages/basic.h"
#include "duplicates/stages/stages_view.h"
#include "support/imgui_harness.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace quill;
using Strings = std::vector<std::string>;

namespace {

// Draws the Basic stage's options through an ImGui harness and checks the rules that tie the
// criteria, the checkbox and the unmatched-records choice together. Drawing and clicking both run
// render_stage on the one basic object, so a click changes the same options that the tests read
// and edit directly. What was drawn is then looked up by label for presence, colour or position.
// Those lookups answer from drawn frames, so a direct edit of the options or a change of Alt needs
// a new frame before it can be seen.
class BasicView : public ::testing::Test {
protected:
    void frame() {
        h.frame([&] { render_stage(basic, &db); });
    }
    bool click(const std::string& label) {
        return h.click(label, [&] { render_stage(basic, &db); });
    }

    // The colours the last frame drew the item `label` in.
    std::set<ImU32> colours(const std::string& label) const {
        std::set<ImU32> out;
        // Repeated colours collapse, so comparing with a set of one shows that no vertex of the
        // item had another colour.
        for (const ImDrawVert& v : h.vertices(label)) out.insert(v.col);
        return out;
    }

    test::TempDir dir;
    // Members are initialised in this order, and the path of the library is built from dir.
    Database db = Database::init(test::make_library(dir / "lib.sqlite").string());
    Basic basic;
    ImGuiHarness h;
};

const char* const hint = "Add Match Criteria to Enable Search";

} // namespace

TEST_F(BasicView, RemovingEveryCriterionDisablesTheStageUntilDefaultsAreRestored) {
    EXPECT_EQ(basic.options.criteria, (Strings{"Channels", "Duration", "Filename"}));
    frame();
    EXPECT_TRUE(h.has("Match Criteria"));
    EXPECT_FALSE(h.has(hint));
    EXPECT_FALSE(h.has("Restore Defaults"));

    ASSERT_TRUE(click("Duration"));
    ASSERT_TRUE(click("Remove Selected"));
    EXPECT_EQ(basic.options.criteria, (Strings{"Channels", "Filename"}));
    // A selection left behind would carry over into the next removal.
    EXPECT_TRUE(basic.edit.selected.empty());
    EXPECT_TRUE(basic.options.enabled) << "criteria remain";

    // The second click adds to the selection, since the single removal after it takes both rows.
    ASSERT_TRUE(click("Channels"));
    ASSERT_TRUE(click("Filename"));
    ASSERT_TRUE(click("Remove Selected"));
    EXPECT_TRUE(basic.options.criteria.empty());
    basic.options.match_null = true; // "Restore Defaults" gives back the criteria only
    frame();
    EXPECT_FALSE(basic.options.enabled);
    EXPECT_FALSE(h.has("Match Criteria"));
    ASSERT_TRUE(h.has(hint));
    EXPECT_EQ(colours(hint), std::set<ImU32>{ImGui::ColorConvertFloat4ToU32(ui::light_red)});
    EXPECT_FALSE(colours("Duplicate Match Criteria: ").count(ImGui::ColorConvertFloat4ToU32(ui::light_red)));

    ASSERT_TRUE(click("Basic Duplicate Search"));
    EXPECT_FALSE(basic.options.enabled) << "the checkbox cannot stay ticked without criteria";

    ASSERT_TRUE(click("Restore Defaults"));
    // Vectors compare by position, so the order counts: it is the reverse of the list the stage
    // started with.
    EXPECT_EQ(basic.options.criteria, (Strings{"Filename", "Duration", "Channels"}));
    // Restoring the criteria does not switch the stage back on; that takes the click at the end.
    EXPECT_FALSE(basic.options.enabled);
    EXPECT_TRUE(basic.options.match_null);
    frame();
    EXPECT_TRUE(h.has("Match Criteria"));
    EXPECT_FALSE(h.has(hint));
    EXPECT_FALSE(h.has("Restore Defaults"));
    ASSERT_TRUE(click("Basic Duplicate Search"));
    EXPECT_TRUE(basic.options.enabled);
}

TEST_F(BasicView, UnmatchedRecordsChoiceOnlyWhileAltIsHeld) {
    const Strings choice = {"Unmatched Records: ", "Ignore", "Process Together"};
    frame();
    for (const auto& label : choice) EXPECT_FALSE(h.has(label)) << label;

    h.set_alt(true);
    frame();
    for (const auto& label : choice) EXPECT_TRUE(h.has(label)) << label;
    ASSERT_TRUE(click("Process Together"));
    EXPECT_TRUE(basic.options.match_null);
    ASSERT_TRUE(click("Ignore"));
    EXPECT_FALSE(basic.options.match_null);
    // Leaves match_null true, so the last check can tell a kept choice from one that fell back to
    // false.
    ASSERT_TRUE(click("Process Together"));

    h.set_alt(false);
    frame();
    EXPECT_FALSE(h.has("Unmatched Records: "));
    EXPECT_TRUE(basic.options.match_null) << "hiding the choice keeps it";
}

TEST_F(BasicView, RowsBelowTheCheckboxAreIndented) {
    // Without criteria the hint and the restore button are drawn, and Alt adds the unmatched row,
    // so one frame holds all five labels.
    basic.options.criteria.clear();
    h.set_alt(true);
    frame();
    const float left = h.find("Basic Duplicate Search")->min.x;
    for (const char* label :
         {"Duplicate Match Criteria: ", hint, "Restore Defaults", "Add:", "Unmatched Records: "}) {
        ASSERT_TRUE(h.has(label)) << label;
        // With the checkbox at x = 8, for example, each row has to start at exactly 32.
        EXPECT_EQ(h.find(label)->min.x, left + 24) << label;
    }
}
