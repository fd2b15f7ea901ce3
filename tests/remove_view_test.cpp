// The removal's options drawn headless: each warning follows the options it warns about.
#include "duplicates/removal/remove.h"
#include "duplicates/removal/remove_view.h"
#include "support/imgui_harness.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// The text is looked for only in a frame drawn after the click, since the frame that takes the
// click may have drawn its warnings from the old options.
TEST(RemoveOptionsTest, WarningsFollowTheOptions) {
    ImGuiHarness ui;
    Remove remove;
    auto draw = [&] { render_remove_options(remove); };
    ui.frame(draw);
    EXPECT_TRUE(ui.has("Remove Options"));
    EXPECT_FALSE(ui.has("UNSAFE!"));
    EXPECT_FALSE(ui.has("delete action"));

    ASSERT_TRUE(ui.click("Create New Safety Database of Thinned Records", draw));
    EXPECT_FALSE(remove.options.safe);
    ui.frame(draw);
    EXPECT_TRUE(ui.has("Will remove records from current database"));

    // The label's last character is a space, which is part of the text to look up.
    ASSERT_TRUE(ui.click("Remove Duplicate Files From Disk ", draw));
    EXPECT_TRUE(remove.options.remove_files);
    ui.frame(draw);
    EXPECT_TRUE(ui.has("delete action"));
    EXPECT_FALSE(ui.has("This is NOT undoable"));
    // Set directly, without the widget: up to here the default action, Trash, was in force and
    // drew no such warning.
    remove.options.delete_action = Delete::Permanent;
    ui.frame(draw);
    EXPECT_TRUE(ui.has("This is NOT undoable"));
}

} // namespace
} // namespace quill
