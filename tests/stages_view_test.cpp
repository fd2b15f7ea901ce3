// Each stage's row of the search view drawn headless: Basic's criteria that cannot be emptied into a
// search, its restored defaults and the choice only Alt reveals; Deep's file types; the Tags
// editor; the Waveforms warnings; Compare off until a second library is picked.
//
// [SECTION] Basic
// [SECTION] Deep
// [SECTION] Tags
// [SECTION] Waveforms
// [SECTION] Compare
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/stages/compare_view.h"
#include "duplicates/stages/deep_view.h"
#include "duplicates/stages/stages_view.h"
#include "duplicates/stages/tags_view.h"
#include "duplicates/stages/waves_view.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// [SECTION] Basic

namespace {

// Every test gets its own library file, stage state and ImGui harness, so criteria, ticks and a
// held Alt key set in one test can't reach the next.
class BasicView : public ::testing::Test {
protected:
    void frame() {
        h.frame([&] { render_stage(basic, &db); });
    }
    // The harness is given the drawing code rather than a finished frame, so the lambda must draw
    // the same stage as frame() for the label to be found.
    bool click(const std::string& label) {
        return h.click(label, [&] { render_stage(basic, &db); });
    }

    // The colours the last frame drew the item `label` in.
    std::set<ImU32> colours(const std::string& label) const {
        // The set reduces an item's many vertices to its distinct colours. Comparing it with a
        // one-colour set shows that the whole item has that colour, while count() tells only
        // whether the colour occurs at all. With no vertices the set is empty, and a check that a
        // colour is missing would pass.
        std::set<ImU32> out;
        for (const ImDrawVert& v : h.vertices(label)) out.insert(v.col);
        return out;
    }

    // The order matters: db is opened from a file under dir, and since members are destroyed in
    // reverse, db goes before the directory it lives in.
    test::TempDir dir;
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
    // The selection has to be empty here, so that the second round removes just the two criteria
    // clicked next.
    EXPECT_TRUE(basic.edit.selected.empty());
    EXPECT_TRUE(basic.options.enabled) << "criteria remain";

    ASSERT_TRUE(click("Channels"));
    ASSERT_TRUE(click("Filename"));
    ASSERT_TRUE(click("Remove Selected"));
    EXPECT_TRUE(basic.options.criteria.empty());
    basic.options.match_null = true; // "Restore Defaults" gives back the criteria only
    // One more frame draws the row from the state the click left behind, so the checks below don't
    // depend on where within a frame the removal is handled.
    frame();
    EXPECT_FALSE(basic.options.enabled);
    EXPECT_FALSE(h.has("Match Criteria"));
    ASSERT_TRUE(h.has(hint));
    // Equality with a one-colour set requires the entire hint to be light red; the next check
    // needs only that the caption has none of it.
    EXPECT_EQ(colours(hint), std::set<ImU32>{ImGui::ColorConvertFloat4ToU32(ui::light_red)});
    EXPECT_FALSE(colours("Duplicate Match Criteria: ").count(ImGui::ColorConvertFloat4ToU32(ui::light_red)));

    ASSERT_TRUE(click("Basic Duplicate Search"));
    EXPECT_FALSE(basic.options.enabled) << "the checkbox cannot stay ticked without criteria";

    ASSERT_TRUE(click("Restore Defaults"));
    // Vector comparison is sensitive to order: the restored list runs Filename, Duration,
    // Channels, whereas a new stage starts with Channels, Duration, Filename.
    EXPECT_EQ(basic.options.criteria, (Strings{"Filename", "Duration", "Channels"}));
    // Getting the criteria back doesn't tick the stage again; that takes the separate click at the
    // end of the test.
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

    // Alt stays held through the clicks below, which draw the row again and would not find the
    // choice without it.
    h.set_alt(true);
    frame();
    for (const auto& label : choice) EXPECT_TRUE(h.has(label)) << label;
    ASSERT_TRUE(click("Process Together"));
    EXPECT_TRUE(basic.options.match_null);
    ASSERT_TRUE(click("Ignore"));
    EXPECT_FALSE(basic.options.match_null);
    // Ends on true, the opposite of what "Ignore" sets, so a reset to false when the choice is
    // hidden would be noticed.
    ASSERT_TRUE(click("Process Together"));

    h.set_alt(false);
    frame();
    EXPECT_FALSE(h.has("Unmatched Records: "));
    EXPECT_TRUE(basic.options.match_null) << "hiding the choice keeps it";
}

TEST_F(BasicView, RowsBelowTheCheckboxAreIndented) {
    // Both steps are needed to have all five labels in one frame: the empty list brings up the
    // hint and "Restore Defaults", and Alt brings up "Unmatched Records: ".
    basic.options.criteria.clear();
    h.set_alt(true);
    frame();
    const float left = h.find("Basic Duplicate Search")->min.x;
    for (const char* label :
         {"Duplicate Match Criteria: ", hint, "Restore Defaults", "Add:", "Unmatched Records: "}) {
        // ASSERT ends the test when a label is missing, before the next line dereferences the
        // result of find().
        ASSERT_TRUE(h.has(label)) << label;
        // The indent is exact: with the checkbox at x = 10, each of these labels must start at 34.
        EXPECT_EQ(h.find(label)->min.x, left + 24) << label;
    }
}

// [SECTION] Deep

TEST(DeepView, FileTypeRowFollowsTheLibrarysTypes) {
    // Built without opening a library, so its list of types has no value and the first frame shows
    // the spinner. The test then assigns the list by hand instead of waiting for a query.
    Database db;
    Deep deep;
    ImGuiHarness h;
    auto draw = [&] { render_stage(deep, &db); };

    h.frame(draw);
    EXPECT_TRUE(h.has("Similar Filename Duplicate Search"));
    EXPECT_TRUE(h.has("spinner"));
    EXPECT_TRUE(h.has("Gathering Filetypes from DB"));
    EXPECT_FALSE(h.has("Ignore Filetypes"));

    ASSERT_TRUE(h.click("Similar Filename Duplicate Search", draw));
    EXPECT_TRUE(deep.options.enabled);

    db.extensions.value = {"WAV"};
    // Set to true before the checkbox is hidden, so that the last check of this step can tell a
    // kept value from a cleared one.
    deep.options.ignore_extension = true;
    h.frame(draw);
    EXPECT_FALSE(h.has("spinner"));
    ASSERT_TRUE(h.has("All Records are of Filetype:"));
    ASSERT_TRUE(h.has("WAV"));
    EXPECT_EQ(h.find("WAV")->min.y, h.find("All Records are of Filetype:")->min.y) << "one row";
    EXPECT_FALSE(h.has("Ignore Filetypes"));
    EXPECT_TRUE(deep.options.ignore_extension) << "hidden, the choice keeps its value";

    // The types are deliberately not in alphabetical order: the text must join them in the order
    // of the list.
    db.extensions.value = {"WAV", "AIF", "FLAC"};
    h.frame(draw);
    EXPECT_TRUE(h.has("Database contains: WAV, AIF, FLAC"));
    // The option is still true from the single-type step, so the first click clears it and the
    // second sets it again.
    ASSERT_TRUE(h.click("Ignore Filetypes", draw));
    EXPECT_FALSE(deep.options.ignore_extension);
    ASSERT_TRUE(h.click("Ignore Filetypes", draw));
    EXPECT_TRUE(deep.options.ignore_extension);
    EXPECT_GE(h.find("Database contains: WAV, AIF, FLAC")->min.x,
              h.find("Similar Filename Duplicate Search")->min.x + 24)
        << "indented by 24 points";
}

TEST(DeepView, DrawnBelowBasicInTheSearchView) {
    test::TempDir dir;
    Database db = Database::init(test::make_library(dir / "lib.sqlite", {.rows = 20}).string());
    Duplicates dups;
    ImGuiHarness h;
    h.frame([&] { render_duplicates(dups, &db); });
    ASSERT_TRUE(h.has("Basic Duplicate Search"));
    ASSERT_TRUE(h.has("Similar Filename Duplicate Search"));
    // Screen y grows downwards, so the larger value is the lower row.
    EXPECT_GT(h.find("Similar Filename Duplicate Search")->min.y, h.find("Basic Duplicate Search")->min.y);
    quill::test::eventually([&] { return db.extensions.recv2(); }); // let the type query finish
}

// [SECTION] Tags

namespace {

using Names = std::vector<std::string>;

// The row and the tag editor are drawn by separate functions that share one Tags object. Each
// click helper draws just one of them, so a label is looked up in that part alone. The row is
// given no database.
class TagsView : public ::testing::Test {
protected:
    bool click_row(const std::string& label) {
        return h.click(label, [&] { render_stage(tags, nullptr); });
    }
    bool click_editor(const std::string& label) {
        return h.click(label, [&] { render_tag_editor(tags); });
    }
    void editor_frame() {
        h.frame([&] { render_tag_editor(tags); });
    }
    std::set<ImU32> colours(const std::string& label) const {
        std::set<ImU32> out;
        for (const ImDrawVert& v : h.vertices(label)) out.insert(v.col);
        return out;
    }

    Tags tags;
    ImGuiHarness h;
};

const char* const checkbox_label = "Search for Records with AudioSuite Tags in Filename";

} // namespace

TEST_F(TagsView, TheRowOpensTheEditorAndGreysItsTextWithoutTags) {
    h.frame([&] { render_stage(tags, nullptr); });
    ASSERT_TRUE(click_row(checkbox_label));
    EXPECT_TRUE(tags.options.enabled);
    ASSERT_TRUE(click_row("Edit List of Tags"));
    EXPECT_TRUE(tags.open_panel);
    const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    // This relies on a new Tags already holding some tags, since the label turns grey when the
    // list is empty.
    EXPECT_FALSE(colours(checkbox_label).count(weak));

    tags.options.tags.clear();
    // One click checks two things: it unticks the stage that was ticked above, and it draws the
    // label with the list now empty.
    ASSERT_TRUE(click_row(checkbox_label));
    EXPECT_FALSE(tags.options.enabled) << "the checkbox stays usable without tags";
    EXPECT_TRUE(colours(checkbox_label).count(weak));
}

TEST_F(TagsView, TheEditorAddsTagsAsTypedAndRemovesTheSelectedOnes) {
    // The mixed case tells the two sort orders apart. By byte value 'B' (66) comes before 'a'
    // (97), which would give -Beta_, -Gamma_, -alpha_; ignoring case gives -alpha_, -Beta_,
    // -Gamma_.
    tags.options.tags = {"-Beta_", "-alpha_"};
    editor_frame();
    for (const char* text :
         {"Tag Editor", "Protools Audiosuite Tags use the following format:  -example_",
          "You can enter any string of text and if it is a match, the file will be marked for removal",
          "tags editor", "Remove Selected Tags"})
        EXPECT_TRUE(h.has(text)) << text;

    // The entry is filled in directly instead of by key presses. Its trailing space would be lost
    // if the editor trimmed its input.
    tags.edit.entry = "-Gamma_ ";
    ASSERT_TRUE(click_editor("Add Tag:"));
    EXPECT_EQ(tags.options.tags, (Names{"-alpha_", "-Beta_", "-Gamma_ "}))
        << "the tag goes in exactly as typed and the list is sorted ignoring case";
    EXPECT_TRUE(tags.edit.entry.empty());
    ASSERT_TRUE(click_editor("Add Tag:"));
    EXPECT_EQ(tags.options.tags.size(), 3u) << "an empty entry adds nothing";

    // Selections add up over clicks, so one removal takes both tags. The second label needs its
    // trailing space, as that is part of the tag.
    ASSERT_TRUE(click_editor("-alpha_"));
    ASSERT_TRUE(click_editor("-Gamma_ "));
    ASSERT_TRUE(click_editor("Remove Selected Tags"));
    EXPECT_EQ(tags.options.tags, Names{"-Beta_"});
    ASSERT_TRUE(click_editor("-Beta_"));
    ASSERT_TRUE(click_editor("Remove Selected Tags"));
    editor_frame();
    EXPECT_FALSE(h.has("Remove Selected Tags")) << "nothing left to remove";
    EXPECT_TRUE(h.has("Add Tag:"));
}

// [SECTION] Waveforms

TEST(WavesView, WarningsFollowTheCheckboxAndIgnoreFiletypesStays) {
    Waves waves;
    ImGuiHarness h;
    auto draw = [&] { render_stage(waves, nullptr); };
    const std::vector<std::string> warnings = {"This can be very slow on large databases",
                                               "Recommend running other searches first"};
    const std::string hover =
        "Will match identical audio content with different filenames.\n"
        "Recommend running other searches first and this one on an already thinned database";
    h.frame(draw);
    ASSERT_TRUE(h.has("Audio Content Duplicate Search"));
    ASSERT_TRUE(h.has("Ignore Filetypes"));
    for (const auto& w : warnings) EXPECT_FALSE(h.has(w)) << w;
    EXPECT_FALSE(h.has(hover));

    ASSERT_TRUE(h.click("Audio Content Duplicate Search", draw));
    EXPECT_TRUE(waves.options.enabled);
    EXPECT_TRUE(h.has(hover)) << "the hover text shows while the pointer rests on the checkbox";
    ASSERT_TRUE(h.click("Ignore Filetypes", draw)); // the pointer leaves, and the hover text with it
    EXPECT_TRUE(waves.options.ignore_filetype);
    EXPECT_TRUE(waves.options.enabled);
    // A further frame with the pointer away from the checkbox, so the labels and positions read
    // below come from a row without the hover text.
    h.frame(draw);
    EXPECT_FALSE(h.has(hover));
    const float left = h.find("Audio Content Duplicate Search")->min.x;
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(ui::light_red);
    for (const auto& w : warnings) {
        ASSERT_TRUE(h.has(w)) << w;
        EXPECT_EQ(h.find(w)->min.x, left + 24) << w;
        // Each vertex is compared, so a warning drawn only partly in red would fail.
        for (const ImDrawVert& v : h.vertices(w)) EXPECT_EQ(v.col, red) << w;
    }
    EXPECT_EQ(h.find("Ignore Filetypes")->min.x, left + 24);

    // The second click unticks the stage. The warnings must go, while the file type choice stays
    // visible and keeps its tick.
    ASSERT_TRUE(h.click("Audio Content Duplicate Search", draw));
    h.frame(draw);
    EXPECT_FALSE(waves.options.enabled);
    for (const auto& w : warnings) EXPECT_FALSE(h.has(w)) << w;
    EXPECT_TRUE(h.has("Ignore Filetypes"));
    EXPECT_TRUE(waves.options.ignore_filetype);
}

// [SECTION] Compare

TEST(CompareView, TheStageStaysOffUntilASecondLibraryIsPicked) {
    test::TempDir dir;
    Compare compare;
    ImGuiHarness h;
    auto draw = [&] { render_stage(compare, nullptr); };
    const char* const label = "Compare against database: ";
    // Reads the vertices of the last frame drawn, so each call must follow the frame it is meant
    // to check.
    auto colours = [&] {
        std::set<ImU32> out;
        for (const ImDrawVert& v : h.vertices(label)) out.insert(v.col);
        return out;
    };
    // The colour comes from the current ImGui style and so needs a live context; the harness
    // therefore has to be constructed first.
    const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);

    h.frame(draw);
    ASSERT_TRUE(h.click(label, draw));
    EXPECT_FALSE(compare.options.enabled) << "ticked without a second library, reset in the same frame";
    EXPECT_TRUE(h.has("Select DB"));
    EXPECT_TRUE(colours().count(weak));

    // What the pick task delivers: a library, then a cancelled dialog.
    ASSERT_TRUE(compare.picked.sender().try_send(Database::init(
        test::small_library(dir / "Other Sounds.sqlite", {{"Door.wav", "/a/Door.wav"}}).string())));
    // No dialog is opened: the library sent above waits in the channel until this frame takes it,
    // and the same frame already shows its file name in place of "Select DB".
    h.frame(draw);
    EXPECT_TRUE(h.has("Other Sounds.sqlite"));
    EXPECT_FALSE(h.has("Select DB"));
    // The earlier tick was reset, so this click goes from off to on, and with a second library
    // present it holds.
    ASSERT_TRUE(h.click(label, draw));
    EXPECT_TRUE(compare.options.enabled);
    EXPECT_FALSE(colours().count(weak));
    ASSERT_TRUE(compare.picked.sender().try_send(std::nullopt));
    // Two frames, so that a selection dropped while the empty result is being taken would show in
    // the labels of the second, wherever in the first it happened.
    h.frame(draw);
    h.frame(draw);
    EXPECT_TRUE(h.has("Other Sounds.sqlite")) << "a cancelled pick keeps the selection";
    EXPECT_TRUE(compare.options.enabled);
}
