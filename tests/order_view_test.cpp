// The preservation rules' editor drawn headless: without a library, adding a rule from the drop
// downs, the SQL that Alt shows, and a clicked rule moved down.
#include "duplicates/rules/order.h"
#include "duplicates/rules/order_view.h"
#include "lib/database.h"
#include "support/imgui_harness.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quill;
using O = OrderOperator;

// Tests change the panel or the database, draw a frame and then ask the harness which labels
// appeared. Clicking draws through the same call as a plain frame, so both see the same widgets.
class OrderView : public ::testing::Test {
protected:
    void frame() {
        // A null pointer tells the panel that no library is open. It is worked out in each frame,
        // so opening one shows from the next frame on.
        harness.frame([&] { render_order_panel(panel, database ? &*database : nullptr); });
    }
    bool click(const std::string& label) {
        return harness.click(label, [&] { render_order_panel(panel, database ? &*database : nullptr); });
    }
    void open_library() { database = Database::init(test::make_library(dir / "lib.sqlite").string()); }

    // Members are destroyed in reverse order, so the database closes before the folder that holds
    // its file goes.
    test::TempDir dir;
    std::optional<Database> database;
    ImGuiHarness harness;
    OrderPanel panel;
};

TEST_F(OrderView, WithoutADatabaseRulesShowButNothingCanBeAdded) {
    frame();
    EXPECT_TRUE(harness.has("Duplicate Filename Preservation Priority"));
    EXPECT_TRUE(harness.has("Open DB to enable ADD NEW"));
    EXPECT_FALSE(harness.has("Add Line"));
    EXPECT_FALSE(harness.has("order_column"));
    EXPECT_TRUE(harness.has("01 : Description is NOT empty"));
    EXPECT_TRUE(harness.has("12 : Smallest ScannedDate"));
}

TEST_F(OrderView, AddsARuleChosenInTheDropDowns) {
    open_library();
    frame();
    EXPECT_FALSE(harness.has("Open DB to enable ADD NEW"));
    EXPECT_TRUE(harness.has("##order_entry")) << "Contains compares with an entry";

    // A successful click means only that the button was there and pressed; whether the rule was
    // accepted shows in the list.
    ASSERT_TRUE(click("Add Line"));
    EXPECT_EQ(panel.list.size(), 12u) << "no column chosen yet";

    // The two drop-downs differ by one character: order_column picks the column, order column with
    // a space picks the operator. Each has to be opened before an entry in it can be clicked.
    ASSERT_TRUE(click("order_column"));
    ASSERT_TRUE(click("Channels")); // among the first entries: the pop-up shows only eight
    ASSERT_TRUE(click("order column"));
    ASSERT_TRUE(click("Smallest"));
    // Another frame is needed so that the panel is drawn with the operator just chosen.
    frame();
    ASSERT_EQ(panel.column, "Channels");
    ASSERT_EQ(panel.operator_, O::Smallest);
    EXPECT_FALSE(harness.has("##order_entry")) << "Smallest takes no entry";
    ASSERT_TRUE(click("Add Line"));
    ASSERT_EQ(panel.list.size(), 13u);
    EXPECT_EQ(panel.list.back(), (PreservationLogic{"Channels", O::Smallest, ""}));
    frame();
    EXPECT_TRUE(harness.has("13 : Smallest Channels"));
}

TEST_F(OrderView, AltShowsTheSqlOfEveryRule) {
    harness.set_alt(true);
    frame();
    EXPECT_TRUE(harness.has(R"(07 : "duration" DESC)"));
    EXPECT_TRUE(harness.has(R"(04 : CASE WHEN "Pathname" LIKE '%LIBRARY%' THEN 0 ELSE 1 END ASC)"));
    EXPECT_FALSE(harness.has("07 : Largest Duration"));
    harness.set_alt(false);
    frame();
    EXPECT_TRUE(harness.has("07 : Largest Duration"));
}

TEST_F(OrderView, AClickedRuleMovesDownAndStaysSelected) {
    frame();
    // Label 02 is index 1. After the move the same rule is labelled 03, so the second click has to
    // use the new text.
    ASSERT_TRUE(click("02 : Pathname does NOT contain 'Audio Files'"));
    EXPECT_EQ(panel.selection, 1u);
    ASSERT_TRUE(click("Move Down"));
    EXPECT_EQ(panel.list[2], (PreservationLogic{"Pathname", O::DoesNotContain, "Audio Files"}));
    EXPECT_EQ(panel.selection, 2u);
    frame();
    ASSERT_TRUE(click("03 : Pathname does NOT contain 'Audio Files'"));
    EXPECT_EQ(panel.selection, std::nullopt) << "a second click clears the selection";
    // With nothing selected, Remove must leave all 12 rules in place.
    ASSERT_TRUE(click("Remove"));
    EXPECT_EQ(panel.list.size(), 12u);
}
