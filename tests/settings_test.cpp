// The persisted settings record: its written form, round trips, rejection of damaged records,
// restoring the App from real storage, the Kestrel preset and the built-in lists.
#include "app/app.h"
#include "app/settings.h"
#include "duplicates/rules/order.h"
#include "platform/storage.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace quill;
using nlohmann::json;
namespace fs = std::filesystem;

namespace quill {
// gtest finds this printer by argument-dependent lookup, so it has to live in the namespace of
// PreservationLogic. A failed comparison then shows a rule as {Pathname, Contains, "LIBRARY"}.
void PrintTo(const PreservationLogic& r, std::ostream* os) {
    *os << "{" << r.column << ", " << variant_name(r.operator_) << ", \"" << r.variable << "\"}";
}
} // namespace quill

namespace {

// Every persisted field of both records, listed independently of the codec, so that a field the
// codec drops or crosses with another shows up as a difference.
json persisted(const FindPanel& f, const Duplicates& d) {
    json rules = json::array();
    const OrderPanel& o = d.order->panel;
    // Each rule becomes a three-element array, so a change in a rule's text, its operator or its
    // place in the list makes the results differ.
    for (const auto& r : o.list) rules.push_back({r.column, variant_name(r.operator_), r.variable});
    // The keys are flat, and the prefix tells which record a field belongs to. The restore tests
    // rely on it: keys starting with "fr." are the find and replace half, the others the
    // duplicates half.
    return {
        {"fr.column", f.column},
        {"fr.find", f.find},
        {"fr.find_buf", f.find_buf},
        {"fr.replace", f.replace},
        {"fr.replace_buf", f.replace_buf},
        {"fr.search_replace_path", f.search_replace_path},
        {"fr.path_buf", f.path_buf},
        {"fr.dirty", f.dirty},
        {"fr.case_sensitive", f.case_sensitive},
        {"basic.enabled", d.stage<Basic>().options.enabled},
        {"basic.match_criteria", d.stage<Basic>().options.criteria},
        {"basic.match_null", d.stage<Basic>().options.match_null},
        {"deep.enabled", d.stage<Deep>().options.enabled},
        {"deep.ignore_extension", d.stage<Deep>().options.ignore_extension},
        {"tags.enabled", d.stage<Tags>().options.enabled},
        {"tags.list", d.stage<Tags>().options.tags},
        {"tags.open_panel", d.stage<Tags>().open_panel},
        {"waves.enabled", d.stage<Waves>().options.enabled},
        {"waves.ignore_filetype", d.stage<Waves>().options.ignore_filetype},
        {"compare.enabled", d.stage<Compare>().options.enabled},
        {"remove.safe", d.remove.options.safe},
        {"remove.dupes_db", d.remove.options.dupes_db},
        {"remove.remove_files", d.remove.options.remove_files},
        {"remove.delete_action", variant_name(d.remove.options.delete_action)},
        {"order.list", rules},
        {"order.column", o.column},
        {"order.operator", variant_name(o.operator_)},
    };
}

json persisted(const App& app) {
    return persisted(app.find_replace, app.duplicates);
}

// The values of freshly built records. Tests that start from a fresh pair compare with this to
// show that a refused decode wrote nothing.
json defaults() {
    return persisted(FindPanel{}, Duplicates{});
}

// Moves every persisted field away from its default.
void change_everything(FindPanel& f, Duplicates& d) {
    f.column = "Library";
    // The text and its buffer get different values, here and for the replacement, so a codec that
    // swaps the two is caught. The quotes and the non-ASCII letters also exercise escaping and
    // UTF-8.
    f.find = "Door \"Slam\"";
    f.find_buf = "Door";
    f.replace = "Tür ✓";
    f.replace_buf = "T";
    f.search_replace_path = true;
    f.path_buf = true;
    f.dirty = true;
    f.case_sensitive = true;
    // Basic starts out enabled, so moving it off its default means switching it off. The same
    // holds for safe and dupes_db below.
    d.stage<Basic>().options.enabled = false;
    d.stage<Basic>().options.criteria = {"Filename", "Category"};
    d.stage<Basic>().options.match_null = true;
    d.stage<Deep>().options.enabled = true;
    d.stage<Deep>().options.ignore_extension = true;
    d.stage<Tags>().options.enabled = true;
    d.stage<Tags>().options.tags = {"-RVRS_", "Ünï"};
    d.stage<Tags>().open_panel = true;
    d.stage<Waves>().options.enabled = true;
    d.stage<Waves>().options.ignore_filetype = true;
    d.stage<Compare>().options.enabled = true;
    d.remove.options.safe = false;
    d.remove.options.dupes_db = false;
    d.remove.options.remove_files = true;
    d.remove.options.delete_action = Delete::Permanent;
    // The variables carry what a text codec can damage: both kinds of quote, a backslash, a line
    // break, a character outside the basic Unicode plane, and an empty string. The preset test
    // counts on there being three rules.
    d.order->panel.list = {{"Pathname", OrderOperator::Is, "It's a \"quote\" \\ back"},
                           {"Catégorie", OrderOperator::DoesNotContain, "雷鳴 🌩\n"},
                           {"Duration", OrderOperator::IsEmpty, ""}};
    d.order->panel.column = "BWDate";
    d.order->panel.operator_ = OrderOperator::IsNotEmpty;
}

// The stored form of the changed records. The damaged, cut and extended texts in the tests below
// are made from it.
std::string changed_text() {
    FindPanel f;
    Duplicates d;
    change_everything(f, d);
    return encode_settings(f, d);
}

// A good record with one change made by `edit`, so that a rejection can only come from that change.
template <class F> std::string edited(F edit) {
    // Parsing into plain json sorts the keys by name, so the edited text no longer has the
    // encoder's field order. Cases that still restore from it also show that the decoder goes by
    // name and not by position.
    json j = json::parse(changed_text());
    edit(j);
    return j.dump();
}

// The field values that a full restore of changed_text() must give.
json changed() {
    FindPanel f;
    Duplicates d;
    change_everything(f, d);
    return persisted(f, d);
}

// A fresh folder under the system temp folder, removed with the fixture.
class SettingsStorage : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "storage.json"; }

    // Stores `text` under "app" through a real storage file and loads that file back.
    platform::Storage stored(const std::optional<std::string>& text) const {
        // The returned storage is loaded from disk a second time, so tests see what was written
        // and not what the first object held in memory. Without a text, nothing is set under
        // "app", which is the first-run case.
        auto storage = platform::Storage::load(file());
        if (text) storage.set("app", *text);
        // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
        // that returns one.
        EXPECT_TRUE(storage.flush());
        return platform::Storage::load(file());
    }

    test::TempDir dir_;
};

} // namespace

// [SECTION] The written form

TEST(Settings, DefaultRecordUsesTheFieldNamesAndOrderOfTheStoredForm) {
    // ordered_json keeps the keys as they were written. Plain json would sort them, and the
    // comparison below could not see a changed order.
    auto j = nlohmann::ordered_json::parse(encode_settings(FindPanel{}, Duplicates{}));
    // References into the parsed record, so that assigning to them further down replaces the lists
    // inside j.
    auto& tags = j["duplicates"]["tags"]["list"]["list"];
    auto& rules = j["duplicates"]["order"]["list"];
    // The sizes are checked before the lists give way to placeholders. Their entries are compared
    // one by one in the BuiltInLists tests.
    ASSERT_EQ(tags.size(), 43u);
    ASSERT_EQ(rules.size(), 12u);
    EXPECT_EQ(rules[0].dump(), R"({"column":"Description","operator":"IsNotEmpty","variable":""})");
    tags = "<tags>";
    rules = "<rules>";
    // The raw strings join into one literal that is compared as a whole, so a renamed, moved,
    // added or lost field fails, and so does a changed default.
    EXPECT_EQ(
        j.dump(),
        R"({"find_replace":{"column":"","find":"","find_buf":"","replace":"","replace_buf":"",)"
        R"("search_replace_path":false,"path_buf":false,"dirty":false,"case_sensitive":false},)"
        R"("duplicates":{"basic":{"enabled":true,"match_criteria":{"list":["Channels","Duration","Filename"]},)"
        R"("match_null":false},"deep":{"enabled":false,"ignore_extension":false},)"
        R"("tags":{"enabled":false,"list":{"list":"<tags>"},"open_panel":false},)"
        R"("waves":{"enabled":false,"ignore_filetype":false},"compare":{"enabled":false},"similar":{"enabled":false},)"
        R"("remove":{"safe":true,"dupes_db":true,"remove_files":false,"delete_action":"Trash"},)"
        R"("order":{"list":"<rules>","column":"","operator":"Contains"}}})");
}

// [SECTION] The stage table

// The settings record, the command line and the window all walk the table: each row is found by
// its id and by its name, switches only its own stage, and names the stage's stored record.
TEST(StageTable, EachRowIsFoundByIdAndNameSwitchesItsStageAndNamesItsRecord) {
    const auto record =
        nlohmann::ordered_json::parse(encode_settings(FindPanel{}, Duplicates{}))["duplicates"];
    std::vector<std::string> keys;
    // The keys come in stored order, which the final comparison needs, since the stage table has
    // to match the record in sequence as well as in names.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    std::vector<std::string> names;
    for (const Stage& stage : stages()) {
        names.emplace_back(stage.name);
        // Addresses are compared, so both lookups must return the table's own row and not an equal
        // copy.
        EXPECT_EQ(&find_stage(stage.id), &stage);
        EXPECT_EQ(find_stage(std::string(stage.name)), &stage);
        SearchOptions o;
        // Everything is switched off first because Basic is on by default and would otherwise run
        // beside the stage under test. With only Deep on, for example, runs() must be true for
        // Deep and false for the others; with only Compare on, it is false for all of them.
        for (const Stage& other : stages()) other.enable(o, false);
        stage.enable(o, true);
        // Compare also needs a second library before it runs.
        for (const Stage& other : stages())
            EXPECT_EQ(other.runs(o), &other == &stage && stage.id != StageId::Compare)
                << stage.name << " on, " << other.name;
    }
    // These two sub-records follow the stages in the stored form but have no row in the table, so
    // they are added by hand.
    names.emplace_back("remove");
    names.emplace_back("order");
    EXPECT_EQ(keys, names);
    EXPECT_EQ(find_stage(std::string("Waveforms")), nullptr) << "titles are not names";
}

// [SECTION] Decoding

TEST(Settings, RoundTripRestoresEveryPersistedFieldAndOnlyThose) {
    FindPanel f;
    Duplicates d;
    change_everything(f, d);
    const json original = persisted(f, d), fresh = defaults();
    ASSERT_EQ(original.size(), fresh.size());
    // Checks the test's own data: a field left at its default would survive the round trip even if
    // the codec dropped it, because the target starts from defaults.
    for (auto& [key, value] : original.items()) EXPECT_NE(value, fresh.at(key)) << key << " is not changed";

    FindPanel f2;
    Duplicates d2;
    // Leftovers of the session that must not survive a restore, and runtime state it must not touch.
    d2.stage<Tags>().edit.entry = "-half";
    // These positions fit the default lists but not the restored ones. Tags 40 and 41 exist among
    // 43 but not among 2, criterion 2 exists among 3 but not among 2, and rule 11 exists among 12
    // but not among 3. A selection that survived the restore would point past the end.
    d2.stage<Tags>().edit.selected = {40, 41};
    d2.stage<Basic>().edit.selected = {2};
    d2.order->panel.selection = 11;
    d2.order->panel.entry = "LIBR";
    // The match count and the pending removal are not part of the stored record, so decoding must
    // leave them as they are.
    f2.found = 17;
    d2.remove.pending_removal = true;

    ASSERT_TRUE(decode_settings(encode_settings(f, d), f2, d2));
    EXPECT_EQ(persisted(f2, d2), original);
    EXPECT_TRUE(d2.stage<Tags>().edit.entry.empty());
    EXPECT_TRUE(d2.stage<Tags>().edit.selected.empty());
    EXPECT_TRUE(d2.stage<Basic>().edit.selected.empty());
    EXPECT_FALSE(d2.order->panel.selection.has_value());
    EXPECT_TRUE(d2.order->panel.entry.empty());
    EXPECT_EQ(f2.found, 17u);
    EXPECT_TRUE(d2.remove.pending_removal);
}

// A command line reads the same record without a window: it must run what the window would.
TEST(Settings, RunSettingsDecodeToTheOptionsTheWindowWouldRunWith) {
    FindPanel f;
    Duplicates d;
    change_everything(f, d);
    const std::string text = encode_settings(f, d);
    auto run = decode_run_settings(text);
    ASSERT_TRUE(run.has_value());
    Duplicates restored;
    // Only the duplicates half is compared here, so f serves again as the target for the other
    // half.
    ASSERT_TRUE(decode_settings(text, f, restored));
    // options() gathers what the window's stages hold after a restore. Both ways of reading the
    // text must end in the same search options.
    const SearchOptions want = restored.options();
    EXPECT_EQ(run->search.get<BasicOptions>().criteria, want.get<BasicOptions>().criteria);
    EXPECT_EQ(run->search.get<BasicOptions>().match_null, want.get<BasicOptions>().match_null);
    EXPECT_EQ(run->search.get<BasicOptions>().enabled, want.get<BasicOptions>().enabled);
    EXPECT_EQ(run->search.get<DeepOptions>().ignore_extension, want.get<DeepOptions>().ignore_extension);
    EXPECT_EQ(run->search.get<TagsOptions>().tags, want.get<TagsOptions>().tags);
    EXPECT_EQ(run->search.get<WavesOptions>().ignore_filetype, want.get<WavesOptions>().ignore_filetype);
    EXPECT_EQ(run->search.get<CompareOptions>().enabled, want.get<CompareOptions>().enabled);
    EXPECT_EQ(run->search.order, want.order);
    // The removal options are checked against the constants set by change_everything(), both of
    // which differ from the defaults.
    EXPECT_EQ(run->removal.safe, false);
    EXPECT_EQ(run->removal.delete_action, Delete::Permanent);

    // Defaults where the record is silent; nothing where the window would refuse it.
    auto empty = decode_run_settings("{}");
    // An empty object is a valid record that leaves every field at its default, whereas the array
    // at the end is not a record at all. The first gives options, the second none.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->search.order, default_order());
    EXPECT_EQ(empty->search.get<BasicOptions>().criteria,
              Duplicates{}.options().get<BasicOptions>().criteria);
    EXPECT_FALSE(decode_run_settings(R"({"duplicates":{"remove":{"delete_action":"Shred"}}})").has_value());
    EXPECT_FALSE(decode_run_settings("[]").has_value());
}

TEST(Settings, MissingFieldsKeepTheValuesPassedInAndUnknownOnesAreIgnored) {
    FindPanel f;
    Duplicates d;
    // Starting from changed values separates keeping a field from resetting it: had decoding
    // fallen back to defaults, the result would differ from changed() in far more than one field.
    change_everything(f, d);
    // Unknown keys appear at the top, inside a stage and as a sub-record of their own. The empty
    // "order" object is present but silent, so the three changed rules must stay.
    ASSERT_TRUE(decode_settings(
        R"({"view":"Tags","duplicates":{"basic":{"match_null":false,"weight":3},"order":{},"future":{}}})", f,
        d));
    json expected = changed();
    // The one known field in the text, which goes from true to false.
    expected["basic.match_null"] = false;
    EXPECT_EQ(persisted(f, d), expected);
}

// An empty tag is in every file name: kept, it would mark every record of the library.
TEST(Settings, EmptyTagsAreDroppedWithALineForTheWindowAndTheCommandLine) {
    // Two of the three entries are empty, yet one line is expected in the log: the message comes
    // once for a decode, not once for each dropped tag.
    const std::string text = R"({"duplicates":{"tags":{"list":{"list":["", "eqa_", ""]}}}})";
    {
        // The inner block ends this capture before the next one starts, so each decoder's output
        // is judged alone.
        test::LogCapture lines;
        auto run = decode_run_settings(text);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->search.get<TagsOptions>().tags, std::vector<std::string>{"eqa_"});
        EXPECT_EQ(lines.err(), "Ignored an empty tag in the settings\n");
    }
    test::LogCapture lines;
    FindPanel f;
    Duplicates d;
    ASSERT_TRUE(decode_settings(text, f, d));
    EXPECT_EQ(d.stage<Tags>().options.tags, std::vector<std::string>{"eqa_"});
    EXPECT_EQ(lines.err(), "Ignored an empty tag in the settings\n");
}

// Column names come from library files and may hold bytes that are not UTF-8; a save must not
// throw over them (the shell would lose every other setting).
TEST(Settings, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    FindPanel f;
    Duplicates d;
    // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on such text unless told to
    // replace it. The byte comes back as U+FFFD, which is EF BF BD in UTF-8.
    f.column = "Lib\xff";
    std::string text;
    ASSERT_NO_THROW(text = encode_settings(f, d));
    FindPanel f2;
    ASSERT_TRUE(decode_settings(text, f2, d));
    EXPECT_EQ(f2.column, "Lib\xEF\xBF\xBD");
}

// One way to damage a stored record. The name becomes part of the gtest name, so it must be unique
// and free of spaces and punctuation.
struct BadRecord {
    const char* name;
    const char* pointer; // where the valid record is damaged; empty: `value` is the whole text
    json value;
};
// Without this printer gtest would show the parameter as raw bytes.
void PrintTo(const BadRecord& b, std::ostream* os) {
    *os << b.name;
}

// Each damage comes after fields that would decode well, so a decoder that writes as it reads
// leaves a half-restored state behind.
class SettingsRejects : public ::testing::TestWithParam<BadRecord> {};

TEST_P(SettingsRejects, WholeRecordAndLeavesBothRecordsUntouched) {
    const auto& bad = GetParam();
    std::string text;
    // With a pointer, a single value inside a good record is overwritten. With an empty one, the
    // JSON string in value is taken out and used as the raw input, which allows text that is not
    // JSON.
    if (*bad.pointer) {
        text = edited([&](json& j) { j[json::json_pointer(bad.pointer)] = bad.value; });
    } else {
        text = bad.value.get<std::string>();
    }
    FindPanel f;
    Duplicates d;
    EXPECT_FALSE(decode_settings(text, f, d)) << text;
    // The text around the damage holds changed values, all different from the defaults, so even
    // one field written before the refusal would show up here.
    EXPECT_EQ(persisted(f, d), defaults());
}

// The cases fix how strict the decoder is. Types are not converted: 1 is no flag, and null does
// not count as a missing field. Enumeration names must match exactly, in case too, and the display
// text "Move to Trash" is no substitute for "Trash". A rule needs both its column and its
// variable, unlike the fields of the records themselves, which may be absent. The last case
// damages a field near the end, when almost everything else would already have been read.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRejects,
    ::testing::Values(
        BadRecord{"NotJson", "", "app=(find_replace: ())"}, BadRecord{"Empty", "", ""},
        BadRecord{"Truncated", "", changed_text().substr(0, changed_text().size() / 2)},
        BadRecord{"TopLevelArray", "", "[{\"duplicates\":{}}]"}, BadRecord{"TopLevelString", "", "\"app\""},
        BadRecord{"FlagAsText", "/duplicates/basic/enabled", "yes"},
        BadRecord{"FlagAsNumber", "/find_replace/case_sensitive", 1},
        BadRecord{"FlagAsNull", "/duplicates/deep/ignore_extension", nullptr},
        BadRecord{"TextAsNumber", "/find_replace/find", 42},
        BadRecord{"SubRecordNotObject", "/find_replace", json::array()},
        BadRecord{"StageNotObject", "/duplicates/waves", true},
        BadRecord{"ListNotArray", "/duplicates/tags/list/list", "-PSh_"},
        BadRecord{"ListElementNotText", "/duplicates/basic/match_criteria/list/1", 7},
        BadRecord{"UnknownDeleteAction", "/duplicates/remove/delete_action", "Shred"},
        BadRecord{"DeleteActionDisplayText", "/duplicates/remove/delete_action", "Move to Trash"},
        BadRecord{"UnknownRuleOperator", "/duplicates/order/list/1/operator", "Bigger"},
        BadRecord{"PanelOperatorWrongCase", "/duplicates/order/operator", "contains"},
        BadRecord{
            "RuleWithoutColumn", "/duplicates/order/list/0", {{"operator", "Largest"}, {"variable", ""}}},
        BadRecord{"RuleWithoutVariable",
                  "/duplicates/order/list/2",
                  {{"column", "Duration"}, {"operator", "Largest"}}},
        BadRecord{"RuleNotObject", "/duplicates/order/list/0", "Duration DESC"},
        BadRecord{"LastFieldWrong", "/duplicates/order/column", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// [SECTION] Restoring the App from the shell's storage

TEST(SettingsRestore, WithoutStorageGivesDefaults) {
    // A null storage is a valid argument and means that there is nothing to restore from.
    App app = App::restore(nullptr);
    EXPECT_EQ(persisted(app), defaults());
    EXPECT_EQ(app.view, View::Duplicates);
    EXPECT_EQ(app.database(), nullptr);
}

// A stored text and the halves of the App that must come back from it. The flags are separate
// because a record without one half still restores the other.
struct StoredCase {
    const char* name;
    std::optional<std::string> text; // none: nothing stored under "app"
    bool find_replace_restored;
    bool duplicates_restored;
};
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

// SettingsStorage already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class SettingsRestoreFrom : public SettingsStorage, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(SettingsRestoreFrom, StoredRecord) {
    const auto& c = GetParam();
    auto storage = stored(c.text);
    // Capturing starts after the storage has been prepared, so the text holds what the restore
    // itself prints.
    test::LogCapture lines;
    App app = App::restore(&storage);
    const std::string err = lines.err();
    // A stored record that is not restored at all could not be read: the file is kept aside.
    const bool kept = c.text && !c.find_replace_restored && !c.duplicates_restored;
    // For a record that merely lacks "find_replace", the duplicates half is restored, so no copy
    // is made and nothing is printed. Nothing stored at all is not an unreadable record either.
    EXPECT_EQ(fs::exists(file().string() + ".unreadable"), kept);
    EXPECT_EQ(err.empty(), !kept) << err;

    // Starts from the defaults and overlays the halves that should return. For the record without
    // "find_replace", "fr.find" stays empty while "deep.enabled" becomes true.
    json expected = defaults(), full = changed();
    for (auto& [key, value] : full.items()) {
        bool restored = key.starts_with("fr.") ? c.find_replace_restored : c.duplicates_restored;
        if (restored) expected[key] = value;
    }
    EXPECT_EQ(persisted(app), expected);
    EXPECT_EQ(app.view, View::Duplicates);
}

// Shared with the save test below, which checks that the added field is gone after a save.
std::string with_extra_field() {
    return edited([](json& j) { j["window"] = {{"width", 900}}; });
}

// A missing half and a bad half are treated differently. Without "find_replace" the duplicates
// still return, but one wrong type inside "duplicates" costs the find and replace settings too,
// since the record is refused as a whole. The last case loses its closing braces with the final 40
// bytes and is no longer JSON.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRestoreFrom,
    ::testing::Values(
        StoredCase{"NothingStored", std::nullopt, false, false},
        StoredCase{"FullRecord", changed_text(), true, true},
        StoredCase{"WithoutFindReplace", edited([](json& j) { j.erase("find_replace"); }), false, true},
        StoredCase{"ExtraTopLevelField", with_extra_field(), true, true},
        StoredCase{"NotJson", "(find_replace: (column: \"Library\"))", false, false},
        StoredCase{"WrongType", edited([](json& j) { j["duplicates"]["compare"]["enabled"] = "false"; }),
                   false, false},
        StoredCase{"UnknownEnumName",
                   edited([](json& j) { j["duplicates"]["order"]["list"][0]["operator"] = "Biggest"; }),
                   false, false},
        StoredCase{"HalfWritten", changed_text().substr(0, changed_text().size() - 40), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The data folder as the program finds it: a settings file that cannot be read is kept beside
// it, once and only the last one, and the save that follows writes the defaults.
TEST(SettingsUnreadable, FileIsKeptBesideTheNewOneAndOnlyTheLastOne) {
    test::TempDir dir;
    // load_default() takes no path, so this variable is what leads it to the temp folder.
    test::ScopedEnv data("QUILLMATE_DATA_DIR", dir.path().string());
    const fs::path file = dir / "settings.json", kept = dir / "settings.json.unreadable";
    // The App's record is a string inside the outer JSON object, so it is encoded twice. The file
    // can therefore be readable while the record within it is not.
    auto with_app = [](const std::string& app) { return json{{"app", app}, {"theme", "Light"}}.dump(); };
    struct Case {
        const char* name;
        std::string content;
        bool others_kept; // the entries beside "app" are still in use
    };
    // The first three cases spoil the outer file, so "theme" is lost with it. The last two spoil
    // only the text under "app", so "theme" must still be found after the restore.
    const Case cases[] = {
        {"not JSON", "app=(find_replace: ())", false},
        {"cut short", with_app(changed_text()).substr(0, 100), false},
        {"JSON but not an object", R"(["app", "theme"])", false},
        {"record of the wrong type",
         with_app(edited([](json& j) { j["duplicates"]["compare"]["enabled"] = "false"; })), true},
        {"unknown enumeration name",
         with_app(edited([](json& j) { j["duplicates"]["remove"]["delete_action"] = "Shred"; })), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(file, c.content);
        test::LogCapture lines;
        auto storage = platform::Storage::load_default();
        App app = App::restore(&storage);
        const std::string err = lines.err();
        // Comparing the whole output also shows that the message is printed just once, although
        // loading and restoring are two separate steps.
        EXPECT_EQ(err, "Cannot read the settings in " + file.string() + ": kept the file as " +
                           kept.string() + " and using the defaults\n");
        EXPECT_EQ(test::file_bytes(kept), c.content); // replaces the one of the case before
        EXPECT_EQ(persisted(app), defaults());
        EXPECT_EQ(storage.get("theme").has_value(), c.others_kept);

        // Saving after a refused restore must replace the bad file with a good one. The reload
        // proves it by restoring the defaults.
        app.save(storage);
        ASSERT_TRUE(storage.flush());
        auto reloaded = platform::Storage::load(file);
        EXPECT_EQ(persisted(App::restore(&reloaded)), defaults());
        // Checked again after the save and the reload: neither may replace the kept copy with the
        // new, readable file.
        EXPECT_EQ(test::file_bytes(kept), c.content);
    }

    // A readable file leaves the kept one alone and says nothing.
    const std::string last = test::file_bytes(kept);
    test::write_file(file, with_app(changed_text()));
    test::LogCapture lines;
    auto storage = platform::Storage::load_default();
    App app = App::restore(&storage);
    EXPECT_EQ(lines.err(), "");
    EXPECT_EQ(persisted(app), changed());
    EXPECT_EQ(test::file_bytes(kept), last);
    std::vector<std::string> names;
    // The listing shows that five refused files left one kept copy and no other file. Directory
    // order is unspecified, hence the sort before comparing.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
}

TEST_F(SettingsStorage, SaveDropsAnExtraTopLevelFieldAndRestoresTheSame) {
    auto storage = stored(with_extra_field());
    App app = App::restore(&storage);
    // The save builds the record anew from the App's own fields, so what the decoder ignored is
    // not written back.
    app.save(storage);
    ASSERT_TRUE(storage.flush());

    auto reloaded = platform::Storage::load(file());
    auto text = reloaded.get("app");
    ASSERT_TRUE(text.has_value());
    // The storage hands back the record as text, which has to be parsed before its keys can be
    // looked at.
    auto j = json::parse(*text);
    EXPECT_FALSE(j.contains("window"));
    EXPECT_EQ(persisted(App::restore(&reloaded)), changed());
}

// [SECTION] The Kestrel preset

TEST(Kestrel, PresetReplacesEveryStageWhateverCameBefore) {
    FindPanel f;
    Duplicates d;
    // Starting from changed values gives the preset something to undo, including options of stages
    // it leaves switched off, such as ignore_filetype of Waves.
    change_everything(f, d);
    d.order->panel.selection = 1;
    d.order->panel.entry = "typed";
    d.records_window.visible = true;
    // Holds on to the present rules as a running task would, to see further down that the reset
    // does not alter them.
    auto old_order = d.order;

    d.reset_to_kestrel_defaults();

    EXPECT_TRUE(d.stage<Basic>().options.enabled);
    EXPECT_EQ(d.stage<Basic>().options.criteria, std::vector<std::string>{"Filename"});
    EXPECT_FALSE(d.stage<Basic>().options.match_null);
    EXPECT_TRUE(d.stage<Deep>().options.enabled);
    EXPECT_TRUE(d.stage<Deep>().options.ignore_extension);
    EXPECT_TRUE(d.stage<Tags>().options.enabled);
    EXPECT_EQ(d.stage<Tags>().options.tags, kestrel_tags());
    EXPECT_FALSE(d.stage<Tags>().open_panel);
    EXPECT_FALSE(d.stage<Waves>().options.enabled);
    EXPECT_FALSE(d.stage<Waves>().options.ignore_filetype);
    EXPECT_FALSE(d.stage<Compare>().options.enabled);
    EXPECT_TRUE(d.remove.options.safe);
    EXPECT_FALSE(d.remove.options.dupes_db);
    EXPECT_FALSE(d.remove.options.remove_files);
    EXPECT_EQ(d.remove.options.delete_action, Delete::Trash);
    EXPECT_FALSE(d.records_window.visible);

    // A task still holding the old rules keeps them; the preset lives in a new panel.
    ASSERT_NE(d.order, old_order);
    // The three rules set by change_everything(), not the 22 of the preset.
    EXPECT_EQ(old_order->panel.list.size(), 3u);
    // The panel is read under its shared lock. The lock is taken after the reset because the reset
    // puts a new order object, with a lock of its own, in place of the old one.
    std::shared_lock lock(d.order->lock);
    const OrderPanel& o = d.order->panel;
    EXPECT_EQ(o.list, kestrel_order());
    EXPECT_EQ(o.list.size(), 22u);
    EXPECT_TRUE(o.column.empty());
    EXPECT_TRUE(o.entry.empty());
    EXPECT_FALSE(o.selection.has_value());
    EXPECT_EQ(o.operator_, OrderOperator::Contains);
}

TEST(Kestrel, AppPresetAlsoResetsFindReplace) {
    App app;
    change_everything(app.find_replace, app.duplicates);
    // The preset of Duplicates cannot reach the find and replace fields, so the App's version has
    // to clear those as well.
    app.kestrel_defaults();
    EXPECT_EQ(persisted(app).at("fr.find"), "");
    EXPECT_FALSE(app.find_replace.case_sensitive);
    EXPECT_TRUE(app.duplicates.stage<Deep>().options.enabled);
}

// The Kestrel lists are the standard ones with additions; checking that relation catches a tag or
// rule lost or altered in either copy.
TEST(Kestrel, ListsExtendTheStandardOnes) {
    auto tags = default_tags();
    ASSERT_EQ(tags.size(), 43u);
    // Each addition is placed right after a named neighbour, so the position counts as well as the
    // presence. The position is searched for again each time, since an insertion can invalidate
    // iterators. The result has 43 + 2 + 4 = 49 tags.
    tags.insert(std::find(tags.begin(), tags.end(), "-PSh_") + 1, "-Reverse_");
    tags.insert(std::find(tags.begin(), tags.end(), "-RVRS_") + 1, "-RING_");
    tags.insert(tags.end(), {".new.", ".aif.", ".mp3.", ".wav."});
    EXPECT_EQ(kestrel_tags(), tags);

    auto standard = default_order();
    auto kestrel = kestrel_order();
    // These sizes must hold before same() runs, because it does no bounds check of its own. Its
    // furthest reads end at 16 + 6 = 22 and 6 + 6 = 12, exactly the ends of the two lists.
    ASSERT_EQ(standard.size(), 12u);
    ASSERT_EQ(kestrel.size(), 22u);
    // True if the n rules of the Kestrel list from position k equal the n rules of the standard
    // list from position s.
    auto same = [&](std::ptrdiff_t k, std::ptrdiff_t s, std::ptrdiff_t n) {
        return std::equal(kestrel.begin() + k, kestrel.begin() + k + n, standard.begin() + s);
    };
    // Together the four calls cover every standard rule once: 2, then 0 to 1, 3 to 5 and 6 to 11.
    // The other ten Kestrel rules are the additions.
    EXPECT_TRUE(same(1, 2, 1));  // LIBRARIES
    EXPECT_TRUE(same(3, 0, 2));  // Description not empty, not in "Audio Files"
    EXPECT_TRUE(same(8, 3, 3));  // the three LIBRARY rules
    EXPECT_TRUE(same(16, 6, 6)); // the technical tie-breakers
    for (const auto& r : kestrel) {
        // These four operators work on the column alone, so their rules must have an empty
        // variable, and rules with another operator must have one. {"Duration", Largest, "5"}
        // would fail, and so would {"Pathname", Contains, ""}.
        bool takes_variable =
            r.operator_ != OrderOperator::Largest && r.operator_ != OrderOperator::Smallest &&
            r.operator_ != OrderOperator::IsEmpty && r.operator_ != OrderOperator::IsNotEmpty;
        EXPECT_EQ(takes_variable, !r.variable.empty()) << r.column << " " << r.variable;
    }
}

// [SECTION] Built-in lists, entry by entry

namespace {

// Entry by entry, so a failure names the entry (gtest shortens long lists when printing them).
template <typename T>
void expect_entries(const std::vector<T>& actual, const std::vector<T>& expected, const char* list) {
    // A wrong size is reported without stopping, and the loop ends with the shorter list, so the
    // entries both lists have are still compared. Entries are numbered from 1 in the message.
    EXPECT_EQ(actual.size(), expected.size()) << list;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        EXPECT_EQ(actual[i], expected[i]) << list << ", entry " << i + 1;
}

} // namespace

// The lists are written out here rather than taken from the code's tables, so a mistyped entry
// fails.
TEST(BuiltInLists, TagsAreTheStandardAndKestrelOnesExactly) {
    const std::vector<std::string> standard = {
        "-1eqa_",    "-6030_", "-7eqa_",    "-A2sA_",    "-A44m_",   "-A44s_", "-Alt7S_",  "-ASMA_",
        "-AVrP_",    "-AVrT_", "-AVSt_",    "-DEC4_",    "-Delays_", "-Dn_",   "-DUPL_",   "-DVerb_",
        "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",    "-PiSh_",   "-PnT2_", "-PnTPro_", "-ProQ2_",
        "-PSh_",     "-RVRS_", "-RX7Cnct_", "-spce_",    "-TCEX_",   "-TiSh_", "-TmShft_", "-VariFi_",
        "-VlhllVV_", "-VSPD_", "-VitmnMn_", "-VtmnStr_", "-X2mA_",   "-X2sA_", "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_", "-ZXN5_",
    };
    const std::vector<std::string> kestrel = {
        "-1eqa_",    "-6030_",    "-7eqa_",    "-A2sA_", "-A44m_",    "-A44s_",   "-Alt7S_",
        "-ASMA_",    "-AVrP_",    "-AVrT_",    "-AVSt_", "-DEC4_",    "-Delays_", "-Dn_",
        "-DUPL_",    "-DVerb_",   "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",   "-PiSh_",
        "-PnT2_",    "-PnTPro_",  "-ProQ2_",   "-PSh_",  "-Reverse_", "-RVRS_",   "-RING_",
        "-RX7Cnct_", "-spce_",    "-TCEX_",    "-TiSh_", "-TmShft_",  "-VariFi_", "-VlhllVV_",
        "-VSPD_",    "-VitmnMn_", "-VtmnStr_", "-X2mA_", "-X2sA_",    "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_",    "-ZXN5_",    ".new.",  ".aif.",     ".mp3.",    ".wav.",
    };
    // The lists are read from the stage's options and not from default_tags() or kestrel_tags(),
    // so the test also covers how they get there: by construction first, then by the preset on the
    // same object.
    Duplicates d;
    expect_entries(d.stage<Tags>().options.tags, standard, "standard tags");
    d.reset_to_kestrel_defaults();
    expect_entries(d.stage<Tags>().options.tags, kestrel, "Kestrel tags");
}

TEST(BuiltInLists, RulesAreTheStandardAndKestrelOnesExactly) {
    using O = OrderOperator;
    // The sequence is part of the expectation: the same rules in another order would fail at each
    // entry that moved.
    const std::vector<PreservationLogic> standard = {
        {"Description", O::IsNotEmpty, ""},
        {"Pathname", O::DoesNotContain, "Audio Files"},
        {"Pathname", O::Contains, "LIBRARIES"},
        {"Pathname", O::Contains, "LIBRARY"},
        {"Pathname", O::Contains, "/LIBRARY"},
        {"Pathname", O::Contains, "LIBRARY/"},
        {"Duration", O::Largest, ""},
        {"Channels", O::Largest, ""},
        {"SampleRate", O::Largest, ""},
        {"BitDepth", O::Largest, ""},
        {"BWDate", O::Smallest, ""},
        {"ScannedDate", O::Smallest, ""},
    };
    const std::vector<PreservationLogic> kestrel = {
        {"Pathname", O::Contains, "KESTREL RECORDINGS"},
        {"Pathname", O::Contains, "LIBRARIES"},
        {"Pathname", O::DoesNotContain, "SHOWS/Halvard"},
        {"Description", O::IsNotEmpty, ""},
        {"Pathname", O::DoesNotContain, "Audio Files"},
        {"Pathname", O::Contains, "RECORD"},
        {"Pathname", O::Contains, "CREATED SFX"},
        {"Pathname", O::Contains, "CREATED FX"},
        {"Pathname", O::Contains, "LIBRARY"},
        {"Pathname", O::Contains, "/LIBRARY"},
        {"Pathname", O::Contains, "LIBRARY/"},
        {"Pathname", O::Contains, "SIGNATURE"},
        {"Pathname", O::Contains, "PULLS"},
        {"Pathname", O::DoesNotContain, "EDIT"},
        {"Pathname", O::DoesNotContain, "MIX"},
        {"Pathname", O::DoesNotContain, "SESSION"},
        {"Duration", O::Largest, ""},
        {"Channels", O::Largest, ""},
        {"SampleRate", O::Largest, ""},
        {"BitDepth", O::Largest, ""},
        {"BWDate", O::Smallest, ""},
        {"ScannedDate", O::Smallest, ""},
    };
    Duplicates d;
    expect_entries(d.order->panel.list, standard, "standard rules");
    d.reset_to_kestrel_defaults();
    // Taken only now, since locking d.order before the reset would hold the lock of the object
    // that the reset replaces.
    std::shared_lock lock(d.order->lock);
    expect_entries(d.order->panel.list, kestrel, "Kestrel rules");
}
