// The review of a marked set: its rows, the filter, sparing records and the exports.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/review/review.h"
#include "duplicates/search/search.h"
#include "platform/file_dialog.h"
#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using namespace quill;
using quill::test::eventually;

namespace {

// Builds a record with only the fields these tests read. The file name is whatever follows the
// last slash; a path with no slash is taken whole, because npos + 1 wraps to 0.
FileRecord record(RowId id, const std::string& path) {
    FileRecord r;
    r.id = id;
    r.path = std::make_shared<const std::string>(path);
    r.filename = std::make_shared<const std::string>(path.substr(path.rfind('/') + 1));
    // The duration is derived from the id, so export columns can be told apart: id 6 gives
    // "0:06.000". Only the last digit counts, so ids 3 and 13 would share one.
    r.duration = std::make_shared<const std::string>("0:0" + std::to_string(id % 10) + ".000");
    return r;
}

SharedText text(const std::string& t) {
    return std::make_shared<const std::string>(t);
}

// A grouping stage's result: `groups` of row ids, the first of each kept, the rest marked with
// `reason`.
StageResult grouping(StageId stage, const std::vector<std::vector<RowId>>& groups,
                     const std::string& reason) {
    StageResult r;
    r.stage = stage;
    r.grouping = true;
    r.groups = groups;
    // The match text comes from the stage's title, as in "Basic match", so a test can tell which
    // stage a group belongs to even when its rows were marked by another.
    r.match = std::string(find_stage(stage).title) + " match";
    for (const auto& g : groups)
        for (size_t i = 0; i < g.size(); ++i) {
            FileRecord rec = record(g[i], "/lib/" + std::to_string(g[i]) + ".wav");
            // The first id goes into `kept` only. The others go into `records` with an entry in
            // `reasons`, so a group of n ids yields n - 1 marks.
            if (i == 0) {
                r.kept.insert(std::move(rec));
            } else {
                r.reasons[g[i]] = text(reason);
                r.records.insert(std::move(rec));
            }
        }
    return r;
}

// Basic groups {1,2,3} and {4,5}; Deep group {2,8,6} that keeps 2 and 8, though Basic marks 2;
// Tags marks 7 and 3. Row 6 has a path of its own for the filter to find.
SharedMarked sample_set() {
    StageResult basic = grouping(StageId::Basic, {{1, 2, 3}, {4, 5}}, "Prefer Largest Duration");
    StageResult deep = grouping(StageId::Deep, {{2, 8, 6}}, "Variant of 'Door'");
    // The helper has just marked both 8 and 6. Replacing `records` drops 8 and gives 6 its own
    // path, whose comma and quotes also make the CSV export quote and escape the field.
    deep.records = {record(6, "/other/Door, \"take\" 2.wav")};
    // Moving 8 to the kept side takes all three steps: out of `records` above, into `kept` here,
    // and its reason erased below. Otherwise the stage's result would contradict itself about row
    // 8.
    deep.kept.insert(record(8, "/lib/8.wav"));
    deep.reasons.erase(8);
    StageResult tags;
    tags.stage = StageId::Tags;
    // The ids are given in descending order on purpose for the row test, which expects 3 before 7
    // and so shows that path order decides. Row 3 is also marked by Basic, so it turns up in two
    // groups.
    for (RowId id : {7, 3}) {
        tags.records.insert(record(id, "/lib/" + std::to_string(id) + ".wav"));
        tags.reasons[id] = text("Tag 'eqa'");
    }
    auto set = std::make_shared<MarkedSet>();
    set->unite_all({std::make_shared<const StageResult>(basic), std::make_shared<const StageResult>(deep),
                    std::make_shared<const StageResult>(tags)});
    return set;
}

// One review row flattened to plain values, so that whole reviews can be compared with a literal
// list. The tests fill it by position, so the order of the fields matters.
struct Shown {
    uint32_t group;
    RowId id;
    std::string stage;
    std::string role;
    std::string reason;

    bool operator==(const Shown&) const = default;
};

// Lets GoogleTest print readable rows when a comparison fails, rather than raw bytes.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.group << ", " << s.id << ", " << s.stage << ", " << s.role << ", " << s.reason
               << "}";
}

// Flattens the review as it looks with `spared` left out of the removal. The stage and the role
// are separate: the stage is the row's own, while `goes` decides between marked and kept. The
// reason is blank for a kept row and for a marked row that has none.
std::vector<Shown> shown(const Review& review, const SparedIds& spared = {}) {
    std::vector<Shown> out;
    for (const ReviewRow& row : review.rows) {
        const bool goes = review.goes(row, spared);
        out.push_back({row.group, row.record.id, find_stage(row.stage).title, goes ? "marked" : "kept",
                       goes && row.reason ? *row.reason : ""});
    }
    return out;
}

// RFC 4180 records of `csv`: quoted fields may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(const std::string& csv) {
    // Starts with one open record, and each CRLF closes it and opens the next. Text after the last
    // CRLF is therefore dropped, so the input must end with a line end.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (quoted) {
            // Looks one character ahead to tell an escaped quote from a closing one. Inside a
            // quoted field, `""take""` yields `"take"`, and the extra increment skips the second
            // quote of each pair.
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                field += csv[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is collected.
            field.clear();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            // Only a CR followed by LF outside quotes ends a record. A lone CR or LF falls through
            // to the last branch and becomes part of the field, where a comparison would then
            // expose it.
            rows.back().push_back(std::move(field));
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    rows.pop_back(); // after the last line end
    return rows;
}

} // namespace

// [SECTION] The rows

TEST(Review, GroupsListTheirFirstRecordFirstAndEachMarkWithTheStageThatMadeIt) {
    const Review review = build_review(sample_set());
    const std::vector<Shown> expected{
        {1, 1, "Basic", "kept", ""},
        {1, 2, "Basic", "marked", "Prefer Largest Duration"},
        {1, 3, "Basic", "marked", "Prefer Largest Duration"},
        {2, 4, "Basic", "kept", ""},
        {2, 5, "Basic", "marked", "Prefer Largest Duration"},
        // Deep keeps row 2, but Basic marks it: the row says so.
        {3, 2, "Basic", "marked", "Prefer Largest Duration"},
        {3, 8, "Deep", "kept", ""},
        {3, 6, "Deep", "marked", "Variant of 'Door'"},
        // The marks of stages that do not group, each a group of its own, in path order.
        {4, 3, "Tags", "marked", "Tag 'eqa'"},
        {5, 7, "Tags", "marked", "Tag 'eqa'"},
    };
    EXPECT_EQ(shown(review), expected);
    EXPECT_EQ(review.groups(), 5u);
    // Row index 5 is record 2 in group 3, whose own stage is Basic. Its match still reads "Deep
    // match", because the match belongs to the group and not to the stage that marked the row.
    EXPECT_EQ(review.match(review.rows[5]), "Deep match");
    EXPECT_EQ(review.rows[8].group_stage, StageId::Tags);
}

TEST(Review, AGroupEveryStageMarkedShowsTheRecordKeptForItAsKept) {
    // Deep marks 9 in {8, 9}; Tags marks 8; the union gives 9 back so the group keeps a member.
    StageResult deep = grouping(StageId::Deep, {{8, 9}}, "Prefer Smallest Duration");
    StageResult tags;
    tags.stage = StageId::Tags;
    // No reason is set for 8, so its rows are expected with an empty one. Record 8 appears twice:
    // in Deep's group and in a group of its own for Tags.
    tags.records = {record(8, "/lib/8.wav")};
    MarkedSet set;
    set.unite_all({std::make_shared<const StageResult>(deep), std::make_shared<const StageResult>(tags)});
    const Review review = build_review(std::make_shared<const MarkedSet>(std::move(set)));
    EXPECT_EQ(shown(review),
              (std::vector<Shown>{
                  {1, 8, "Tags", "marked", ""}, {1, 9, "Deep", "kept", ""}, {2, 8, "Tags", "marked", ""}}));
}

// Similar Audio says per group how alike its sounds are; the other stages' groups keep their
// stage's words, also in a set united after them and in the copy a removal makes.
TEST(Review, AGroupWithAMatchOfItsOwnShowsItAndTheOthersShowTheirStages) {
    StageResult basic = grouping(StageId::Basic, {{1, 2}}, "Prefer Largest Duration");
    StageResult similar = grouping(StageId::Similar, {{3, 4}, {5, 6, 7}}, "Same sound");
    // One entry per group, in the order of `groups`: the first describes {3, 4}, the second {5, 6,
    // 7}.
    similar.group_matches = {"Same sound, 97 % alike", "Same sound, 88\u2013100 % alike"};
    StageResult tags;
    tags.stage = StageId::Tags;
    tags.records = {record(9, "/lib/9.wav")};
    MarkedSet set;
    set.unite_all({std::make_shared<const StageResult>(basic), std::make_shared<const StageResult>(similar),
                   std::make_shared<const StageResult>(tags)});
    // Runs the same checks on the united set and on a copy without row 2. That row is the only
    // mark in the Basic group, yet the group must stay in the copy with its match, so the count is
    // 4 both times.
    for (const MarkedSet& s : {set, set.without({2})}) {
        const Review review = build_review(std::make_shared<const MarkedSet>(s));
        ASSERT_EQ(review.groups(), 4u);
        std::vector<std::string> matches;
        // `group_starts[g]` is the index of a group's first row, which is enough to look up the
        // match of the whole group. The Tags group has no match text, hence the empty last entry.
        for (size_t g = 0; g < review.groups(); ++g)
            matches.push_back(review.match(review.rows[review.group_starts[g]]));
        EXPECT_EQ(matches, (std::vector<std::string>{"Basic match", "Same sound, 97 % alike",
                                                     "Same sound, 88\u2013100 % alike", ""}));
        // The JSON array is indexed from 0, so entry 2 is the group {5, 6, 7}. This checks that
        // the export carries the group's own match too.
        const auto json = nlohmann::json::parse(review_json(review, {}));
        EXPECT_EQ(json[2]["match"], "Same sound, 88\u2013100 % alike");
    }
}

TEST(Review, SparingTakesARecordOutOfTheRemovalOnly) {
    SharedMarked set = sample_set();
    const Review review = build_review(set);
    const SparedIds spared{3};
    const auto rows = shown(review, spared);
    // Row indices 2 and 8 are the same record, 3, once in Basic's group and once in the Tags
    // group. Both must turn to kept, and both lose their reason.
    EXPECT_EQ(rows[2], (Shown{1, 3, "Basic", "kept", ""}));
    EXPECT_EQ(rows[8], (Shown{4, 3, "Tags", "kept", ""})) << "spared in every group it is in";

    const MarkedSet removal = set->without(spared);
    // Two stages mark row 3, yet the size drops by one: a record counts once however many stages
    // mark it.
    EXPECT_EQ(removal.size(), set->size() - 1);
    EXPECT_FALSE(removal.contains(3));
    ASSERT_TRUE(removal.record(3).has_value()) << "a spared record stays known to its groups";
    EXPECT_EQ(removal.record(3)->path, "/lib/3.wav");
    EXPECT_TRUE(set->contains(3)) << "the search's own set is left as it was";
}

// A real search with three stages on a small library: each group's rows, without group numbers
// (the order of Deep's groups is its own), against what the rules and stages decide.
TEST(Review, ARealSearchShowsEachStagesVerdictAndTheRuleThatDecidedIt) {
    // Declared before the database so that it outlives it, as locals are destroyed in reverse
    // order.
    test::TempDir dir;
    // The expected ids follow the order of this list, starting at 1: the LIBRARY copy is 2, the
    // numbered copy 3, the tagged file 4 and the two Wind files 5 and 6.
    const auto file = test::small_library(dir / "lib.sqlite", {{"Door.wav", "/a/Door.wav"},
                                                               {"Door.wav", "/LIBRARY/Door.wav"},
                                                               {"Door.1.wav", "/a/Door.1.wav"},
                                                               {"Bang-1eqa_.wav", "/a/Bang-1eqa_.wav"},
                                                               {"Wind.wav", "/a/Wind.wav"},
                                                               {"Wind.wav", "/b/Wind.wav"}});
    const Database db = Database::init(file.string());
    SearchOptions o;
    o.get<BasicOptions>().criteria = {"Filename"};
    o.get<DeepOptions>().enabled = true;
    o.get<TagsOptions>().enabled = true;
    o.get<TagsOptions>().tags = {"eqa"};
    o.order = {{"Pathname", OrderOperator::Contains, "LIBRARY"}};
    const SharedMarked marked = search(db, o, TaskContext{});
    ASSERT_TRUE(marked);
    const Review review = build_review(marked);

    using Group = std::vector<Shown>; // group numbers zeroed
    std::vector<Group> groups;
    for (const Shown& row : shown(review)) {
        // Opens a new group when the row's number exceeds the groups collected so far. This relies
        // on numbers that start at 1 and rise without gaps, and on a group's rows being adjacent.
        if (groups.size() < row.group) groups.emplace_back();
        groups.back().push_back({0, row.id, row.stage, row.role, row.reason});
    }
    const std::string library = "Prefer Pathname contains 'LIBRARY'";
    const std::vector<Group> expected{
        // Basic: the copy in a LIBRARY folder stays; the two Wind copies tie, the first row stays.
        {{0, 2, "Basic", "kept", ""}, {0, 1, "Basic", "marked", library}},
        {{0, 5, "Basic", "kept", ""}, {0, 6, "Basic", "marked", "Tied on every rule"}},
        // Deep: both plain names stay for Deep, but Basic marks one; the numbered copy goes.
        {{0, 2, "Deep", "kept", ""},
         {0, 1, "Basic", "marked", library},
         {0, 3, "Deep", "marked", "Variant of 'Door.wav'"}},
        {{0, 5, "Deep", "kept", ""}, {0, 6, "Basic", "marked", "Tied on every rule"}},
        {{0, 4, "Tags", "marked", "Tag 'eqa'"}},
    };
    // Orders groups by the stage and id of their first row, so both lists compare equal whatever
    // order Deep's groups came in. The five keys differ, from (Basic, 2) to (Tags, 4), so there
    // are no ties. Each group needs at least one row, since `a[0]` is read unchecked.
    auto sorted = [](std::vector<Group> g) {
        std::sort(g.begin(), g.end(), [](const Group& a, const Group& b) {
            return std::tie(a[0].stage, a[0].id) < std::tie(b[0].stage, b[0].id);
        });
        return g;
    };
    EXPECT_EQ(sorted(groups), sorted(expected));
    // Here the match of a Basic group is the criterion it was compared by, not a text made up by
    // the test helper.
    EXPECT_EQ(review.match(review.rows[0]), "Filename");
}

// [SECTION] The filter

TEST(Review, TheFilterKeepsWholeGroupsOfTheStageWhoseRecordsMatch) {
    const Review review = build_review(sample_set());
    struct Case {
        ReviewFilter filter;
        std::vector<uint32_t> groups; // of the rows shown, in order, one entry per row
    };
    // An empty filter shows all ten rows. Text and stage must both hold: "/lib/" with Deep selects
    // group 3 alone, and row 6 is still shown there although its path is under /other. The dot in
    // "/lib/5." ties the text to row 5, whose group 2 then also shows row 4.
    const Case cases[] = {
        {{}, {1, 1, 1, 2, 2, 3, 3, 3, 4, 5}},
        {{"DOOR, \"TAKE", {}}, {3, 3, 3}}, // letter case aside, only the Deep group's row 6 matches
        {{"/lib/5.", {}}, {2, 2}},
        {{"", StageId::Tags}, {4, 5}},
        {{"/lib/", StageId::Deep}, {3, 3, 3}},
        {{"nowhere", {}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> groups;
        // `filter_rows` returns indices into `review.rows`, not records, so each is mapped back to
        // its group number.
        for (uint32_t r : filter_rows(review, c.filter)) groups.push_back(review.rows[r].group);
        EXPECT_EQ(groups, c.groups) << "filter '" << c.filter.text << "'";
    }
}

// [SECTION] Exports

TEST(Review, CsvAndJsonExportsReadBackAsTheRows) {
    test::TempDir dir;
    const Review review = build_review(sample_set());
    // Sparing 5 leaves group 2 with no marked row, so the exports must also write a group in which
    // both rows are kept and have no reason.
    const SparedIds spared{5};
    const std::vector<Shown> expected = shown(review, spared);

    ASSERT_NO_THROW(export_review(review, spared, (dir / "groups.csv").string()));
    const auto csv = parse_csv(test::file_bytes(dir / "groups.csv"));
    // One line more than the rows, for the header. Asserted rather than expected because the loop
    // below indexes `csv[i + 1]`.
    ASSERT_EQ(csv.size(), review.rows.size() + 1);
    EXPECT_EQ(csv[0], (std::vector<std::string>{"group", "role", "stage", "reason", "row_id", "path",
                                                "file_name", "duration"}));
    for (size_t i = 0; i < review.rows.size(); ++i) {
        const auto& line = csv[i + 1];
        ASSERT_EQ(line.size(), 8u);
        // The columns come in a different order from the fields of `Shown`: role is column 1,
        // stage 2, reason 3 and row id 4, so they are picked by index to match.
        EXPECT_EQ((Shown{static_cast<uint32_t>(std::stoul(line[0])), std::stoll(line[4]), line[2], line[1],
                         line[3]}),
                  expected[i]);
        EXPECT_EQ(line[5], review.rows[i].record.path);
        EXPECT_EQ(line[6], review.rows[i].record.filename);
        EXPECT_EQ(line[7], review.rows[i].record.duration);
    }

    // The extension alone selects the format, and in capitals it must still give JSON; `parse`
    // throws and fails the test if CSV was written.
    ASSERT_NO_THROW(export_review(review, spared, (dir / "groups.JSON").string()));
    const auto json = nlohmann::json::parse(test::file_bytes(dir / "groups.JSON"));
    ASSERT_EQ(json.size(), review.groups());
    // The group's stage is Deep even though its first record carries Basic, the stage that marked
    // it.
    EXPECT_EQ(json[2]["stage"], "Deep");
    EXPECT_EQ(json[2]["match"], "Deep match");
    std::vector<Shown> read;
    // Flattens the nested groups in file order, so the result can be compared with the same list
    // as the CSV. The group number comes from the group object, and the rest from each record.
    for (const auto& group : json)
        for (const auto& r : group["records"])
            read.push_back({group["group"].get<uint32_t>(), r["row_id"].get<RowId>(), r["stage"], r["role"],
                            r["reason"]});
    EXPECT_EQ(read, expected);
    EXPECT_EQ(json[2]["records"][2]["path"], "/other/Door, \"take\" 2.wav");
}

TEST(Review, ExportFailuresSayWhyAndLeaveNoFile) {
    test::TempDir dir;
    const Review review = build_review(sample_set());
    try {
        export_review(review, {}, (dir / "missing" / "groups.csv").string());
        // Reached only if the export did not throw. Any exception other than a `system_error`
        // passes the handler and fails the test as well.
        ADD_FAILURE() << "an export into a missing folder succeeded";
    } catch (const std::system_error& e) {
        // Compares the code with a portable condition, so the check does not depend on the raw
        // error number.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_STREQ(e.what(), "No such file or directory") << "the reason alone, for the caller's line";
    }
    // The export must not create the missing folder on its way to failing.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}
