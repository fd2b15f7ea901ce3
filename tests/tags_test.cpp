// The Tags stage on small libraries: literal tags, ASCII case, the default and Kestrel lists, its
// status and progress, a failed query, a cancelled run.
//
// [SECTION] Helpers
// [SECTION] Matching
// [SECTION] Reports and failures
#include "duplicates/pipeline/duplicates.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_cancel.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// [SECTION] Helpers

// A library of one row per name, paths "/lib/<name>".
fs::path library_of(const fs::path& file, const Names& names) {
    std::vector<test::NamedFile> rows;
    for (const auto& n : names) rows.push_back({n, "/lib/" + n});
    // Row ids follow the order of `names` from 1, which the tests that look up a record or reason
    // by id rely on.
    return test::small_library(file, rows);
}

// The records' file names, sorted so that a comparison does not depend on the order in which the
// records are held. Each name is dereferenced, so a record without one must not reach this point.
Names names_of(const StageResult& r) {
    Names out;
    for (const auto& rec : r.records) out.push_back(*rec.filename);
    std::sort(out.begin(), out.end());
    return out;
}

// A default context, for runs whose status and progress the test does not look at.
TaskContext quiet() {
    return TaskContext{};
}

// [SECTION] Matching

struct MatchCase {
    // Also becomes the test's name, so two cases must still differ once their spaces and
    // punctuation have turned into underscores.
    const char* what;
    Names tags;
    Names marked; // the names of the library below that the tags mark, sorted
};

// Every case runs on this one library.
const Names library_names = {
    "Door-1eqa_.wav",  "DOOR-1EQA_.WAV",      "Door-1eqaX.wav", "Gun-PShot.wav",
    "Door-Dnk.wav",    "Rain-RVRS_-PSh_.wav", "Door.new.wav",   "Plain.wav",
    "Mix50%.wav",      "Mix500.wav",          "xa_b.wav",       "xacb.wav",
    "back\\slash.wav", "Café-Dn_.wav",        "CAFÉ.wav",
};

class TagsMatch : public ::testing::TestWithParam<MatchCase> {};

// Checks the marked names against the case's sorted list. names_of() keeps duplicates, so a name
// delivered twice, say because two tags match it, would make the lists differ.
TEST_P(TagsMatch, MarksNamesContainingATagAsLiteralTextOnce) {
    const MatchCase& c = GetParam();
    test::TempDir dir;
    Database db = Database::init(library_of(dir / "lib.sqlite", library_names).string());
    const StageResult r = run_tags(db, TagsOptions{true, c.tags}, quiet());
    EXPECT_EQ(names_of(r), c.marked);
    EXPECT_FALSE(r.grouping) << "tag marks are deliberate and never taken back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagsMatch,
    ::testing::Values(
        // "-PSh_" must not mark "Gun-PShot.wav", nor "-Dn_" "Door-Dnk.wav"; "-1eqa_" not "-1eqaX".
        MatchCase{"default list",
                  default_tags(),
                  {"Café-Dn_.wav", "DOOR-1EQA_.WAV", "Door-1eqa_.wav", "Rain-RVRS_-PSh_.wav"}},
        MatchCase{
            "Kestrel list adds dotted tags",
            kestrel_tags(),
            {"Café-Dn_.wav", "DOOR-1EQA_.WAV", "Door-1eqa_.wav", "Door.new.wav", "Rain-RVRS_-PSh_.wav"}},
        MatchCase{"percent is literal", {"50%"}, {"Mix50%.wav"}},
        MatchCase{"underscore is literal", {"a_b"}, {"xa_b.wav"}},
        MatchCase{"the escape character is literal", {"k\\s"}, {"back\\slash.wav"}},
        MatchCase{"ASCII letters ignore case, others do not", {"café"}, {"Café-Dn_.wav"}},
        MatchCase{"upper-case tag", {"PLAIN"}, {"Plain.wav"}}, MatchCase{"no tags", {}, {}},
        // Every name contains the empty text; a hand-edited settings record must not mark them all.
        MatchCase{"an empty tag marks nothing", {"", "-PSh_"}, {"Rain-RVRS_-PSh_.wav"}}),
    [](const auto& info) {
        std::string name;
        // GoogleTest allows only letters, digits and underscores in these names, so "upper-case
        // tag" becomes "upper_case_tag". The cast is needed because isalnum is undefined for the
        // negative values a plain char can hold.
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(TagsStage, DeliversWholeRecordsAndSkipsNullNames) {
    test::TempDir dir;
    const fs::path file = library_of(dir / "lib.sqlite", {"Plain.wav", "Door-GAIN_.wav"});
    // Adds row 3 with a NULL Filename. The values follow the column order Filename, Pathname,
    // FilePath, Duration, AudioFileType.
    test::execute(file, "INSERT INTO wavlibmetadata VALUES (NULL, '/lib/', '/lib/x', NULL, 'WAV');");
    Database db = Database::init(file.string());
    const StageResult r = run_tags(db, TagsOptions{true, {"-GAIN_", ".wav"}}, quiet());
    ASSERT_EQ(r.records.size(), 2u) << "\".wav\" matches every name but the NULL one";
    // Row 2 holds both tags and still counts once among the two records. It is looked up by id, so
    // the check does not depend on the order of the records.
    const FileRecord& rec =
        *std::find_if(r.records.begin(), r.records.end(), [](const FileRecord& x) { return x.id == 2; });
    EXPECT_EQ(*rec.filename, "Door-GAIN_.wav");
    EXPECT_EQ(*rec.path, "/lib/Door-GAIN_.wav");
    // small_library() writes the row id into the duration without padding, hence "2" and not "02".
    EXPECT_EQ(*rec.duration, "00:00:2");
}

// The reason follows the order of the tag list, not the place of the tag in the name: row 1 has
// "-RVRS_" before "-PSh_", yet the first case, whose list starts with "-PSh_", names that one. Row
// 2 matches "-1eqa_" without regard to case, and its reason keeps the spelling of the list, not
// that of the file name. Row 3 holds none of the tags and gets no reason.
TEST(TagsStage, EachMarkNamesTheFirstOfItsTagsInTheList) {
    test::TempDir dir;
    Database db = Database::init(
        library_of(dir / "lib.sqlite", {"Rain-RVRS_-PSh_.wav", "DOOR-1EQA_.WAV", "Plain.wav"}).string());
    using Reasons = std::map<RowId, std::string>;
    const struct {
        Names tags;
        Reasons expected;
    } cases[] = {
        {{"-PSh_", "-1eqa_", "-RVRS_"}, {{1, "Tag '-PSh_'"}, {2, "Tag '-1eqa_'"}}},
        {{"-RVRS_", "-PSh_", "-1eqa_"}, {{1, "Tag '-RVRS_'"}, {2, "Tag '-1eqa_'"}}},
    };
    for (const auto& c : cases) {
        const StageResult r = run_tags(db, TagsOptions{true, c.tags}, quiet());
        Reasons reasons;
        // The reason texts are held through pointers; copying them into a plain map makes the
        // comparison go by content.
        for (const auto& [id, text] : r.reasons) reasons[id] = *text;
        EXPECT_EQ(reasons, c.expected) << ::testing::PrintToString(c.tags);
        EXPECT_TRUE(r.kept.empty());
        EXPECT_TRUE(r.match.empty());
    }
}

// Enough rows that the names are read by several range queries at once.
TEST(TagsStage, ManyRowsSplitIntoRangesMarkWhatOneScanWould) {
    test::TempDir dir;
    const fs::path file = dir / "big.sqlite";
    // Multiples of 997 carry the tag. Multiples of 1009 carry the near miss "-norm-", which would
    // be marked as well if the tag's underscore were taken for a wildcard.
    test::counted_library(
        file, 200000,
        "'Name ' || i || CASE WHEN i % 997 = 0 THEN '-NORM_' WHEN i % 1009 = 0 THEN '-norm-' "
        "ELSE '' END || '.wav'",
        "'/' || i");
    // Leaves gaps in the row ids, so that a range of ids holds fewer rows than it is wide.
    test::execute(file, "DELETE FROM wavlibmetadata WHERE rowid % 3 = 0;");
    Database db = Database::init(file.string());
    // The expected count comes from one plain scan by SQLite. Its LIKE ignores ASCII case, and the
    // escaped underscore is literal, so "-norm-" is not counted.
    const auto expected =
        test::query(file, "SELECT count(*) FROM wavlibmetadata WHERE filename LIKE '%-norm\\_%' ESCAPE '\\'");
    const StageResult r = run_tags(db, TagsOptions{true, {"-NORM_"}}, quiet());
    EXPECT_EQ(std::to_string(r.records.size()), *expected.at(0).at(0));
    // Rules out that the two counts agree only because both are tiny: of the 200 multiples of 997
    // up to 200000, 66 are also multiples of 3 and were deleted, which leaves 134.
    EXPECT_GT(r.records.size(), 100u);
}

// [SECTION] Reports and failures

TEST(TagsStage, SaysEachTagAndReportsItsPositionWhenItsJobFinishes) {
    test::TempDir dir;
    Database db = Database::init(library_of(dir / "lib.sqlite", library_names).string());
    // Both tunnels are read only after run_tags() has returned on this same thread, so they need
    // room for every message: a send that waits on a full tunnel would get no reader.
    AsyncTunnel<SharedText> status(100);
    AsyncTunnel<Progress> progress(100);
    test::LogCapture log;
    const Names& tags = kestrel_tags();
    run_tags(db, TagsOptions{true, tags}, TaskContext{{}, progress.sender(), status.sender()});

    Names said;
    while (auto s = status.recv()) said.push_back(**s);
    ASSERT_EQ(said.size(), tags.size() + 1);
    EXPECT_EQ(said.front(), "Searching for Filenames with Specified Tags");
    // The heading must come first, but the lines after it are compared as multisets, because the
    // tags' lines may come in any order while each must come exactly once.
    std::multiset<std::string> per_tag(said.begin() + 1, said.end()), expected;
    for (const auto& t : tags) expected.insert("Searching for tag: " + t);
    EXPECT_EQ(per_tag, expected);

    std::vector<uint64_t> counters;
    while (auto p = progress.recv()) {
        EXPECT_EQ(p->total, tags.size());
        counters.push_back(p->counter);
    }
    // Each tag reports its own position from 0, so three tags would give 0, 1 and 2 in some order.
    // Sorting removes that order, and a position missing or reported twice still shows.
    std::sort(counters.begin(), counters.end());
    std::vector<uint64_t> positions(tags.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    EXPECT_EQ(counters, positions);
    EXPECT_EQ(log.info_lines(), Names{"Found Tags"});
}

TEST(TagsStage, AFailedQueryFailsTheStageWithoutAResult) {
    test::TempDir dir;
    const fs::path file = library_of(dir / "lib.sqlite", library_names);
    // Changed before the library opens: its background read of the file types would lock it.
    test::execute(file, "ALTER TABLE wavlibmetadata RENAME COLUMN Filename TO Name;");
    Database db = Database::init(file.string());
    test::LogCapture log;
    // The stage reads a column that no longer has its name. The error has to leave run_tags() as
    // an exception, since an empty result would look like a library without matches.
    EXPECT_THROW(run_tags(db, TagsOptions{true, default_tags()}, quiet()), DbError);
    EXPECT_TRUE(log.info_lines().empty()) << "no \"Found Tags\" after a failure";

    // The window's node shows the failure and delivers nothing.
    Node node;
    // The same failure, this time inside a task: the exception ends up as the node's `failed`
    // flag, which the test sees by calling receive() repeatedly, as a frame would.
    node.wrap_async([&](const TaskContext& ctx) { return run_tags(db, TagsOptions{true, {"-1eqa_"}}, ctx); });
    ASSERT_TRUE(test::eventually([&] {
        node.receive();
        return node.failed;
    }));
    EXPECT_EQ(node.records.value, nullptr);
    EXPECT_NE(log.err().find("Task Results Error HashSet"), std::string::npos);
}

TEST(TagsStage, CancelWhileItsQueriesRunStopsPromptlyAndDeliversNothing) {
    test::TempDir dir;
    const fs::path file = dir / "big.sqlite";
    // Long names so that reading them takes a while.
    test::counted_library(file, 200000, "hex(zeroblob(150)) || i || '-NORM_.wav'", "'/' || i");
    Database db = Database::init(file.string());
    test::LogCapture log;
    Node node;
    // If the status never shows, cancel_on_status() returns the largest duration, so this bound
    // fails in that case too.
    EXPECT_LT(test::cancel_on_status(node, "Searching for Filenames with Specified Tags",
                                     [&](const TaskContext& ctx) {
                                         return run_tags(db, TagsOptions{true, kestrel_tags()}, ctx);
                                     }),
              1s);
    // cancel_on_status() has waited for the task to end, so an empty tunnel here means that no
    // result was sent, not that one is still on its way.
    EXPECT_FALSE(node.records.recv().has_value());
    for (const auto& line : log.info_lines())
        EXPECT_NE(line, "Found Tags") << "the run finished before the cancel";
}

} // namespace
} // namespace quill
