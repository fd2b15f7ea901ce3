// List edits and the shared widgets, drawn by the real toolkit in headless frames.
#include "lib/list_edit.h"
#include "support/imgui_harness.h"
#include "ui/widgets_view.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <map>

namespace quill {
namespace {

using Strings = std::vector<std::string>;
using Positions = std::vector<size_t>;

// [SECTION] The harness itself

TEST(HarnessTest, HoverPressReleaseClicksAButtonExactlyOnce) {
    ImGuiHarness h;
    int clicks = 0;
    const auto draw = [&] {
        if (ui::button("Go")) ++clicks;
    };
    // Logs the button under its label, which is the name click() is given.
    h.frame(draw);
    ASSERT_TRUE(h.click("Go", draw));
    EXPECT_EQ(clicks, 1);
    for (int i = 0; i < 5; ++i) h.frame(draw); // the mouse rests on the button, released
    EXPECT_EQ(clicks, 1);
    ASSERT_TRUE(h.click("Go", draw));
    EXPECT_EQ(clicks, 2);
    // No button with this label is drawn, and click() reports that by returning false.
    EXPECT_FALSE(h.click("Stop", draw));
}

TEST(HarnessTest, AltKeyReachesTheFrame) {
    ImGuiHarness h;
    bool alt = false;
    // Read while the frame is being drawn, which is when a widget would look at the key.
    const auto draw = [&] { alt = ImGui::GetIO().KeyAlt; };
    h.set_alt(true);
    h.frame(draw);
    EXPECT_TRUE(alt);
    h.set_alt(false);
    h.frame(draw);
    EXPECT_FALSE(alt);
}

// An open menu replaces the toolkit's last item with its pop-up window; the log must still
// hold the menu title where it is drawn.
TEST(HarnessTest, MenuOpensAndItsItemFiresOnce) {
    ImGuiHarness h;
    // BeginMainMenuBar opens a window of its own.
    h.host_window = false;
    int opened = 0;
    const auto draw = [&] {
        if (ImGui::BeginMainMenuBar()) {
            if (ui::begin_menu("File")) {
                if (ui::menu_item("Open")) ++opened;
                // EndMenu may be called only when the menu was begun with success, and the same
                // holds for EndMainMenuBar below; an unmatched call breaks the toolkit's window
                // stack.
                ImGui::EndMenu();
            }
            ImGui::EndMainMenuBar();
        }
    };
    h.frame(draw);
    // A copy and not a reference, because the frames that follow log their items anew and the
    // title's first place is compared with its later one.
    const ui::LoggedItem closed_title = *h.find("File");
    EXPECT_FALSE(h.has("Open"));
    ASSERT_TRUE(h.click("File", draw));
    // The click opens the menu; one more frame draws its items, so that "Open" is in the log.
    h.frame(draw);
    ASSERT_TRUE(h.has("Open"));
    EXPECT_EQ(h.find("File")->min.x, closed_title.min.x);
    EXPECT_EQ(h.find("File")->max.y, closed_title.max.y);
    ASSERT_TRUE(h.click("Open", draw));
    EXPECT_EQ(opened, 1);
    h.frame(draw);
    EXPECT_FALSE(h.has("Open")); // the click closed the menu
}

// [SECTION] List edits

TEST(ListEditTest, RemoveSelected) {
    struct Case {
        const char* name;
        Positions selected;
        Strings left;
    };
    // Selected positions refer to the list as it was before the removal. With {0, 2}, taking out
    // "a" moves "c" to position 1, yet "b" must be what stays. Position 7 lies past the three
    // items and has to be passed over.
    const Case cases[] = {
        {"first and last", {0, 2}, {"b"}},
        {"order of clicks does not matter", {2, 0}, {"b"}},
        {"stale position ignored", {1, 7}, {"a", "c"}},
        {"position listed twice removes one item", {1, 1}, {"a", "c"}},
        {"nothing selected", {}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        Strings list{"a", "b", "c"};
        ListEdit l{"", c.selected};
        l.remove_selected(list);
        EXPECT_EQ(list, c.left) << c.name;
        // The selection is emptied in every case, stale positions included, because old positions
        // would point at other items in the shortened list.
        EXPECT_TRUE(l.selected.empty()) << c.name;
    }
}

TEST(ListEditTest, AddSortsByUnicodeLowerCase) {
    struct Case {
        const char* name;
        Strings list;
        std::string entry;
        // Entries are ordered by their lower-case form but keep their own spelling, and a new
        // entry lands behind those with an equal key.
        Strings after;
    };
    const Case cases[] = {
        {"empty entry is ignored", {"b", "a"}, "", {"b", "a"}},
        {"case is ignored", {"Alpha", "gamma"}, "beta", {"Alpha", "beta", "gamma"}},
        {"shorter prefix first", {"abc"}, "ab", {"ab", "abc"}},
        // "Éz" before "éa" if only ASCII letters were lowered
        {"non-ASCII capitals are lowered", {"Éz"}, "éa", {"éa", "Éz"}},
        // keys compare as UTF-8 bytes: é (C3 A9) sorts after z
        {"byte-wise UTF-8 order", {"eve", "Zed"}, "Émile", {"eve", "Zed", "Émile"}},
        {"equal keys keep their order", {"beta"}, "Beta", {"beta", "Beta"}},
        {"duplicates are allowed", {"a", "b"}, "b", {"a", "b", "b"}},
    };
    for (const auto& c : cases) {
        Strings list = c.list;
        ListEdit l{c.entry, {1, 5}};
        add_entry(list, l);
        EXPECT_EQ(list, c.after) << c.name;
        EXPECT_EQ(l.entry, "") << c.name;
        // Adding leaves the selected positions as they are, even when the sort has moved other
        // items to them. Position 5 lies past the end of every list here and stays as well.
        EXPECT_EQ(l.selected, (Positions{1, 5})) << c.name;
    }
}

TEST(ListEditTest, UnicodeLowerIsLocaleFreeAndKeepsInvalidBytes) {
    // Capital sigma shows that lowering looks at context: the last one of a word becomes ς, the
    // first σ. The byte \377 never occurs in valid UTF-8, and \303 opens a two-byte sequence that
    // the end of the text cuts short; both must come through unchanged while the letters beside
    // them are lowered. The NUL case gives its length, as the string would otherwise end at the
    // first zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"ÉCOLE Ærø ΣΑΣ", "école ærø σας"},
        {"A\377B\303", "a\377b\303"}, // octal escapes: a hex one would swallow the B
        {std::string("X\0Y", 3), std::string("x\0y", 3)},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

// [SECTION] Grid

// Items of the last frame grouped into rows by their top edge, in drawing order.
std::vector<Strings> rows_of(const ImGuiHarness& h, const Strings& texts) {
    // The map sorts by top edge, so the rows come out from top to bottom. Items count as one row
    // only if their tops are exactly equal.
    std::map<float, Strings> by_top;
    for (const auto& item : h.items()) {
        // Keeps only the list's own texts, which leaves out other logged items such as the grid
        // itself.
        if (std::find(texts.begin(), texts.end(), item.label) != texts.end())
            by_top[item.min.y].push_back(item.label);
    }
    std::vector<Strings> rows;
    for (auto& [top, row] : by_top) rows.push_back(row);
    return rows;
}

TEST(UiGridTest, WrapsAfterEveryFullRow) {
    struct Case {
        size_t items;
        unsigned columns;
        std::vector<size_t> row_sizes;
    };
    // Each case gives items, columns and the expected row sizes. Seven items in three columns fill
    // two rows and leave one over; six end exactly with a full row and start no third one; two in
    // six columns make a single short row.
    const Case cases[] = {
        {7, 3, {3, 3, 1}}, {6, 3, {3, 3}}, {0, 3, {}}, {2, 6, {2}}, {3, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        ImGuiHarness h;
        Strings list;
        ListEdit l;
        for (size_t i = 0; i < c.items; ++i) list.push_back("item " + std::to_string(i));
        h.frame([&] { ui::render_grid(list, l, c.columns, "grid"); });
        const auto rows = rows_of(h, list);
        std::vector<size_t> sizes;
        for (const auto& row : rows) sizes.push_back(row.size());
        EXPECT_EQ(sizes, c.row_sizes) << c.items << " items in " << c.columns << " columns";
        ASSERT_TRUE(h.has("grid"));
        if (c.items == 0) {
            EXPECT_EQ(h.find("grid")->min.y, h.find("grid")->max.y) << "an empty grid has no rows";
        }
    }
}

TEST(UiGridTest, ClickTogglesAndReselectingAppends) {
    ImGuiHarness h;
    Strings list{"a", "b", "c"};
    // Position 1 starts out first. A click on "b" takes it out wherever it stands, and the next
    // click puts it at the end, so {1, 0} becomes {0} and then {0, 1}.
    ListEdit l{"", {1, 0}};
    const auto draw = [&] { ui::render_grid(list, l, 3, "grid"); };
    h.frame(draw);
    h.click("b", draw);
    EXPECT_EQ(l.selected, (Positions{0}));
    h.click("b", draw);
    EXPECT_EQ(l.selected, (Positions{0, 1}));
    h.click("c", draw);
    EXPECT_EQ(l.selected, (Positions{0, 1, 2}));
}

TEST(UiGridTest, EqualTextsAreSeparateItems) {
    ImGuiHarness h;
    // The toolkit derives an item's identity from its label and hides what follows "##", so equal
    // texts would clash if they were used as they are. The grid has to tell its items apart by
    // position.
    Strings list{"x", "x", "tag##1"};
    ListEdit l;
    const auto draw = [&] { ui::render_grid(list, l, 6, "grid"); };
    h.frame(draw);
    ASSERT_TRUE(h.click("x", draw)); // the last one drawn
    EXPECT_EQ(l.selected, (Positions{1}));
    ASSERT_TRUE(h.click("tag##1", draw)); // logged under its full text
    EXPECT_EQ(l.selected, (Positions{1, 2}));
}

TEST(UiGridTest, FramedListReservesItsFrameAndStaysClickable) {
    ImGuiHarness h;
    Strings list{"a", "b", "c", "d"};
    ListEdit l;
    const auto draw = [&] {
        ImGui::TextUnformatted("above");
        ui::render_list(list, l, 3, "Match Criteria", true);
        ui::text("below");
    };
    h.frame(draw);
    // Refers to the log of the frame just drawn, so it is used before the click below draws
    // further frames.
    const auto& grid = *h.find("Match Criteria");
    const ImGuiStyle& style = ImGui::GetStyle();
    // The grid's logged box does not include the frame around it, so the next text has to start
    // lower than the grid's bottom edge, or it would run into the frame.
    EXPECT_GE(h.find("below")->min.y, grid.max.y + style.WindowPadding.y + 8);
    EXPECT_LE(grid.max.x, 750 - style.WindowPadding.x - 8 - 2) << "the grid stays inside the frame";
    h.click("d", draw);
    EXPECT_EQ(l.selected, (Positions{3}));
}

// [SECTION] Shared widgets

TEST(UiWidgetTest, LargeButtonRunsItsActionOncePerClick) {
    ImGuiHarness h;
    int runs = 0;
    const auto draw = [&] { ui::large_button("Open Database", [&] { ++runs; }); };
    h.frame(draw);
    const auto& b = *h.find("Open Database");
    EXPECT_EQ(b.max.x - b.min.x, 200);
    EXPECT_EQ(b.max.y - b.min.y, 50);
    h.click("Open Database", draw);
    EXPECT_EQ(runs, 1);
    h.frame(draw);
    h.click("Open Database", draw);
    EXPECT_EQ(runs, 2);
}

TEST(UiWidgetTest, AddComboBoxOffersOnlyOptionsNotListed) {
    ImGuiHarness h;
    Strings list{"Duration"};
    ListEdit l;
    // Options are compared with the list exactly: "duration" differs from the listed "Duration" by
    // case and therefore stays on offer.
    const Strings options = {"Channels", "Duration", "duration", "Filename"};
    const auto draw = [&] { ui::add_combo_box(list, l, options); };
    // Asks the log for each option in turn, so the result follows the order of `options` and says
    // nothing about the order on the screen.
    const auto offered = [&] {
        Strings shown;
        for (const auto& o : options)
            if (h.has(o)) shown.push_back(o);
        return shown;
    };

    h.frame(draw);
    EXPECT_EQ(offered(), Strings{}) << "closed";
    ASSERT_TRUE(h.click("match criteria", draw));
    // The click opens the drop-down, and this frame draws and logs its options.
    h.frame(draw);
    EXPECT_EQ(offered(), (Strings{"Channels", "duration", "Filename"}));

    ASSERT_TRUE(h.click("Filename", draw));
    EXPECT_EQ(list, (Strings{"Duration", "Filename"}));
    EXPECT_EQ(l.entry, "");

    h.frame(draw);
    EXPECT_EQ(offered(), Strings{}) << "the click closed the drop-down";
    ASSERT_TRUE(h.click("match criteria", draw));
    h.frame(draw);
    EXPECT_EQ(offered(), (Strings{"Channels", "duration"}));
}

TEST(UiWidgetTest, FontFallsBackToTheNearestRegisteredSize) {
    ImGuiHarness h;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const auto add = [&](float size) {
        ImFontConfig config;
        // AddFontDefault takes the size from the config, so each call gives a separate font of the
        // size wanted.
        config.SizePixels = size;
        return atlas.AddFontDefault(&config);
    };
    ImFont* const regular13 = add(13);
    ImFont* const regular18 = add(18);
    ImFont* const strong24 = add(24);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Called for its effect of building the atlas, which has to follow the adding of fonts; the
    // pixels themselves are not used.
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);

    EXPECT_EQ(ui::font(14), ImGui::GetDefaultFont()) << "nothing registered";
    ui::register_font(13, false, regular13);
    ui::register_font(18, false, regular18);
    ui::register_font(24, true, strong24);
    // Weight is matched before size. Regular 17 is 1 away from 18 and 4 from 13, so it takes 18,
    // while 14 takes 13. Strong 16 takes the strong 24 although the regular 18 is nearer, and
    // regular 24 takes the regular 18 although a strong 24 exists.
    const struct {
        float size;
        bool strong;
        ImFont* expected;
    } cases[] = {
        {18, false, regular18}, {17, false, regular18}, {14, false, regular13},
        {24, true, strong24},   {16, true, strong24},   {24, false, regular18},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::font(c.size, c.strong), c.expected) << c.size << " " << c.strong;
    // Registering null takes a font out again. The atlas owns the fonts and the registrations are
    // not part of this test's harness, so they are cleared here, or later tests could be handed
    // pointers to fonts that are gone.
    for (float size : {13.0f, 18.0f, 24.0f}) {
        ui::register_font(size, false, nullptr);
        ui::register_font(size, true, nullptr);
    }
    EXPECT_EQ(ui::font(24, true), ImGui::GetDefaultFont());
}

TEST(UiWidgetTest, LetterSpacingWidensRichTextBetweenCharacters) {
    ImGuiHarness h;
    h.frame([] {
        ui::rich_text("plain", 13);
        ui::rich_text("spaced", 13, false, 5);
    });
    const auto width = [&](const char* label) { return h.find(label)->max.x - h.find(label)->min.x; };
    EXPECT_FLOAT_EQ(width("plain"), ImGui::CalcTextSize("plain").x);
    // The spacing goes between characters and not after the last one: "spaced" has six letters and
    // so five gaps of 5, which makes it 25 wider.
    EXPECT_FLOAT_EQ(width("spaced"), ImGui::CalcTextSize("spaced").x + 5 * 5);
}

enum class Fruit { Apple, Pear, Plum };
// The value passed is ignored; its type selects the overload. Together with display_text() this is
// what lets the combo box list the choices of an enum and label them.
std::array<Fruit, 3> variants(Fruit) {
    return {Fruit::Apple, Fruit::Pear, Fruit::Plum};
}
const char* display_text(Fruit f) {
    switch (f) {
    case Fruit::Apple:
        return "Apple";
    case Fruit::Pear:
        return "Pear";
    case Fruit::Plum:
        return "Plum";
    }
    // Reached only by a value that is none of the enumerators; it gives the function a result on
    // that path too.
    return "";
}

TEST(UiWidgetTest, EnumComboBoxWritesTheChosenVariant) {
    ImGuiHarness h;
    // Starts on Pear, so that finding Plum at the end can only come from the click.
    Fruit fruit = Fruit::Pear;
    const auto draw = [&] { ui::enum_combo_box(fruit, "fruit"); };
    h.frame(draw);
    ASSERT_TRUE(h.click("fruit", draw));
    // The options are logged only once a frame has been drawn with the box open.
    h.frame(draw);
    for (const char* name : {"Apple", "Pear", "Plum"}) EXPECT_TRUE(h.has(name)) << name;
    ASSERT_TRUE(h.click("Plum", draw));
    EXPECT_EQ(fruit, Fruit::Plum);
}

} // namespace
} // namespace quill
