// The Compare stage on hand-made libraries: exact names, the files it hands the removal, a library
// compared with itself, a failed and a cancelled read; and Tags and Compare run by search() from
// the table of stages.
//
// [SECTION] Helpers
// [SECTION] Matching names
// [SECTION] Files the removal keeps
// [SECTION] Failures and cancel
// [SECTION] The table of stages
#include "duplicates/removal/remove.h"
#include "duplicates/search/search.h"
#include "lib/records.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_cancel.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::NamedFile;

// [SECTION] Helpers

// The records the stage marked, with their metadata-free texts.
RecordSet records_of(const StageResult& r) {
    // A result can carry marks as ready records and as rows still to be turned into records.
    // Starting from a copy of the first and inserting the second gives one set that can be
    // compared in either case.
    RecordSet out = r.records;
    // The rows pointer may be null, as in a result without row marks, and then the records alone
    // are the answer.
    if (r.rows)
        for (size_t i = 0; i < r.rows->size(); ++i) out.insert((*r.rows)[i].record());
    return out;
}

// Collects into a set, so a row marked twice looks the same as a row marked once. Tests that care
// about the number of marks use marks() or the log instead.
std::set<RowId> ids_of(const StageResult& r) {
    std::set<RowId> out;
    for (const auto& rec : records_of(r)) out.insert(rec.id);
    return out;
}

// Each marked row's paths in the other library.
std::map<RowId, Strings> files_elsewhere_of(const StageResult& r) {
    std::map<RowId, Strings> out;
    // The null check sits in the loop condition, so a result without rows gives an empty map.
    // Entry i of rows_elsewhere belongs to row i, and at() throws if the two lists differ in
    // length instead of pairing a row with the wrong paths.
    for (size_t i = 0; r.rows && i < r.rows->size(); ++i)
        out[(*r.rows)[i].id] = r.elsewhere->paths(r.rows_elsewhere.at(i));
    return out;
}

// Calls the stage directly, without search(), so a test sees the raw StageResult and catches the
// stage's own exceptions.
StageResult compare(const Database& target, const Database& other, const TaskContext& ctx = {}) {
    return run_compare(target, CompareOptions{true, other}, ctx);
}

// [SECTION] Matching names

TEST(CompareStage, MarksExactNamesInEveryFolderWithTheirCounterparts) {
    test::TempDir dir;
    // The rows get the ids 1 to 5 in the order listed, and the expectations below name them by
    // these ids.
    Database target = Database::init(test::small_library(dir / "target.sqlite", {{"Door.wav", "/a/Door.wav"},
                                                                                 {"Door.wav", "/b/Door.wav"},
                                                                                 {"door.wav", "/c/door.wav"},
                                                                                 {"Wind.wav", "/a/Wind.wav"},
                                                                                 {"Rain.wav", "/a/Rain.wav"}})
                                         .string());
    // Only Door.wav is a byte-for-byte match, for rows 1 and 2. WIND.wav differs in case from row
    // 4, and "Rain.wav " has a trailing space that row 5 lacks.
    Database other = Database::init(test::small_library(dir / "other.sqlite", {{"Door.wav", "/x/Door.wav"},
                                                                               {"WIND.wav", "/x/WIND.wav"},
                                                                               {"Rain.wav ", "/x/Rain.wav "},
                                                                               {"Door.wav", "/y/Door.wav"}})
                                        .string());
    // The capture starts once both libraries are open. Opening logs a line about extensions, which
    // would otherwise upset the comparison of the whole list of lines at the end.
    test::LogCapture log;
    const StageResult r = compare(target, other);
    EXPECT_EQ(ids_of(r), (std::set<RowId>{1, 2})) << "case and every character count, folders do not";
    EXPECT_FALSE(r.grouping);
    const auto elsewhere = files_elsewhere_of(r);
    // Counterparts belong to the name, not to a pairing of rows: both target rows list both paths,
    // in the row order of the other library.
    for (RowId id : {1, 2}) {
        ASSERT_TRUE(elsewhere.count(id));
        EXPECT_EQ(elsewhere.at(id), (Strings{"/x/Door.wav", "/y/Door.wav"}));
    }
    // The loop above only proves that rows 1 and 2 are present; the size rules out an entry for a
    // third row.
    EXPECT_EQ(elsewhere.size(), 2u);
    std::map<RowId, std::string> reasons;
    // One shared reason text serves all rows of the result, so each id is given the same string
    // here.
    for (RowId id : ids_of(r)) reasons[id] = *r.rows_reason;
    const std::string also = "Also in " + (dir / "other.sqlite").string();
    EXPECT_EQ(reasons, (std::map<RowId, std::string>{{1, also}, {2, also}}));
    EXPECT_TRUE(r.kept.empty());
    // The gathering line appears twice, once for each library. The count is of marked target rows:
    // two rows here, not the four pairs they form with the two counterparts.
    EXPECT_EQ(log.info_lines(),
              (Strings{"task spawn compare", "Gathering all records from database",
                       "Gathering all records from database", "Comparing filenames between databases",
                       "Found 2 overlapping file records."}));
}

TEST(CompareStage, MarkedRowsReadAsRecordsAndOneThatIsNoRecordFailsTheStage) {
    struct Case {
        const char* name;
        const char* change; // run on the target before it opens
        std::string error;  // what the failure says; empty: the stage marks rows 1 and 3
    };
    // Rows 1 and 3 have counterparts in both other libraries and row 2 has none, so the same
    // broken path is harmless in row 2 and fatal in row 3. The blob made from '12' keeps the bytes
    // of the name, so that row still matches and fails only when its name is read as text.
    const std::vector<Case> cases = {
        {"texts as stored", "UPDATE wavlibmetadata SET Duration = '0:01.5' WHERE rowid = 1", ""},
        {"a NULL duration reads empty", "UPDATE wavlibmetadata SET Duration = NULL WHERE rowid = 3", ""},
        {"an unmarked row need not be a record",
         "UPDATE wavlibmetadata SET FilePath = X'2F61' WHERE rowid = 2", ""},
        {"a marked path that is not text", "UPDATE wavlibmetadata SET FilePath = X'2F61' WHERE rowid = 3",
         "the file path of a record is not text"},
        {"a marked name that is not text",
         "UPDATE wavlibmetadata SET Filename = CAST('12' AS BLOB) WHERE rowid = 3",
         "the file name of a record is not text"},
    };
    // A small other library is looked up row by row, a large one in batches of target rows: the
    // target's rows 1 to 3 come after more rows than one batch holds, which sort first by row id.
    test::TempDir libs;
    const fs::path small =
        test::small_library(libs / "small.sqlite", {{"Door.wav", "/x/Door.wav"}, {"12", "/x/12"}});
    // None of the 150000 generated names occurs in the target. The two matching rows are added
    // afterwards, so both other libraries must lead to the same marks and the same errors.
    const fs::path large =
        test::counted_library(libs / "large.sqlite", 150000, "'Name ' || i || '.wav'", "'/x/' || i");
    test::execute(large,
                  "INSERT INTO wavlibmetadata (Filename, FilePath) VALUES ('Door.wav', '/x/Door.wav'), "
                  "('12', '/x/12');");
    std::string fillers = "INSERT INTO wavlibmetadata (rowid, Filename, FilePath) VALUES ";
    // Explicit negative ids put forty rows ahead of row 1 without disturbing ids 1 to 3. Their
    // names are in neither other library, so they never add a mark.
    for (int i = 1; i <= 40; ++i)
        fillers +=
            (i > 1 ? ", (" : "(") + std::to_string(-i) + ", 'Filler " + std::to_string(i) + ".wav', '/f')";
    for (const auto& c : cases)
        for (const fs::path& o : {small, large}) {
            SCOPED_TRACE(std::string(c.name) + " against " + o.filename().string());
            // The target is changed by each case and therefore built anew for each combination,
            // while the two other libraries are only read and can be shared.
            test::TempDir dir;
            const fs::path t = test::small_library(
                dir / "t.sqlite",
                {{"Door.wav", "/a/Door.wav"}, {"Wind.wav", "/a/Wind.wav"}, {"12", "/a/12"}});
            // The fillers and the change run as one script before the library is opened, so the
            // stage meets the finished state.
            test::execute(t, fillers + ";" + c.change);
            Database target = Database::init(t.string());
            Database other = Database::init(o.string());
            test::LogCapture log;
            if (!c.error.empty()) {
                // The exact message matters here, not just the type, hence a catch block.
                // ADD_FAILURE throws nothing, so a stage that wrongly succeeds is reported and the
                // loop goes on.
                try {
                    compare(target, other);
                    ADD_FAILURE() << "the stage did not fail";
                } catch (const DbError& e) {
                    EXPECT_EQ(std::string(e.what()), c.error);
                }
                continue;
            }
            // The expected side is read from the same target by a plain query. Whole records are
            // compared, so a text that changed on its way through the stage shows up as well as a
            // wrong id; the NULL duration has to read as empty on both sides.
            EXPECT_EQ(records_of(compare(target, other)),
                      fetch_filerecords(target,
                                        "SELECT rowid, filename, duration, filepath FROM wavlibmetadata "
                                        "WHERE rowid IN (1, 3)"));
        }
}

TEST(CompareStage, EveryFormOfPathReadsBackAsStoredInBothLibraries) {
    // Each name's paths take one form: the folder and the name, a file part of another name, no
    // separator, Windows separators, a name holding a separator, an empty or NULL path, an empty
    // name; folders come back after others, and more folders than the first table of them holds;
    // names and durations on either side of the longest a row keeps without its sizes in its text.
    std::vector<NamedFile> rows = {{"Door.wav", "/a/Door.wav"},
                                   {"Wind.wav", "/b/Wind.wav"},
                                   {"Rain.wav", "/a/Rain.wav"},
                                   {"Gate.wav", "/a/xGate.wav"},
                                   {"Gate.wav", "/a/Gate.WAV"},
                                   {"Bell.wav", "Bell.wav"},
                                   {"Bell.wav", "C:\\s\\Bell.wav"},
                                   {"x/Hum.wav", "/a/x/Hum.wav"},
                                   {"Hiss.wav", ""},
                                   {"Hiss.wav", "/"},
                                   {"", "/a/"},
                                   {"Step.wav", "/a/b/Step.wav"},
                                   {"Step.wav", "/a/Step.wav/"}};
    // Folders 0 to 69 come first and 0 to 29 come back for i from 70 to 99. The 13 rows above take
    // ids 1 to 13, so these take 14 to 113.
    for (int i = 0; i < 100; ++i) rows.push_back({"Many.wav", "/m/" + std::to_string(i % 70) + "/Many.wav"});
    // 32767 is the largest value that fits in 15 bits, and 32766 is one below it. The four rows
    // get ids 114 to 117, and id 116 is the longer name with a path that ends in it.
    for (const size_t size : {32766, 32767}) {
        const std::string name(size, 'n');
        rows.push_back({name, "/a/" + name});
        rows.push_back({name, "/a/short.wav"});
    }
    test::TempDir dir;
    const fs::path t = test::small_library(dir / "t.sqlite", rows);
    std::vector<NamedFile> others = rows;
    // Each path moves below /z: "/a/Door.wav" becomes "/z/a/Door.wav", and "Bell.wav" becomes
    // "/zBell.wav". An empty path would give just "/z", so it gets the name appended instead.
    for (auto& o : others) o.path = o.path.empty() ? "/z/" + o.name : "/z" + o.path; // other folders
    // A second Door.wav, with the very path of target row 1, gives that row two counterparts, one
    // of them equal to its own path.
    others.push_back({"Door.wav", "/a/Door.wav"});
    const fs::path o = test::small_library(dir / "o.sqlite", others);
    // hex() writes two digits for each byte, so 32768 zero bytes make 65536 characters. Rows 4 and
    // 116 get that length and row 3 one character less, 65535, the largest 16-bit value. Row 9 is
    // the Hiss.wav whose path was empty.
    test::execute(t, "UPDATE wavlibmetadata SET FilePath = NULL WHERE rowid = 9;"
                     "UPDATE wavlibmetadata SET Duration = NULL WHERE rowid = 2;"
                     "UPDATE wavlibmetadata SET Duration = substr(hex(zeroblob(32768)), 2) WHERE rowid = 3;"
                     "UPDATE wavlibmetadata SET Duration = hex(zeroblob(32768)) WHERE rowid IN (4, 116);");
    test::execute(o, "UPDATE wavlibmetadata SET FilePath = NULL WHERE rowid = 10;");
    Database target = Database::init(t.string());
    Database other = Database::init(o.string());
    const StageResult r = compare(target, other);
    // The other library holds all of the target's names, so the whole table must come back as
    // marked, without a WHERE clause.
    EXPECT_EQ(records_of(r), fetch_filerecords(target, "SELECT rowid, filename, duration, filepath FROM "
                                                       "wavlibmetadata"));
    // The expected counterparts are built by joining on the name in plain code. Reading the other
    // library in rowid order fixes the order of the paths, and ifnull turns a NULL path into the
    // empty text the stage is expected to report.
    std::map<std::string, Strings> by_name;
    for (const auto& row : test::query(o, "SELECT ifnull(filename, ''), ifnull(filepath, '') FROM "
                                          "wavlibmetadata ORDER BY rowid"))
        by_name[*row[0]].push_back(*row[1]);
    std::map<RowId, Strings> expected;
    for (const auto& row : test::query(t, "SELECT rowid, filename FROM wavlibmetadata"))
        expected[std::stoll(*row[0])] = by_name.at(*row[1]);
    EXPECT_EQ(files_elsewhere_of(r), expected);
    // One entry is also written out by hand, so the check does not rest on the computed map alone.
    EXPECT_EQ(expected.at(1), (Strings{"/z/a/Door.wav", "/a/Door.wav"}));
}

TEST(CompareStage, NoCommonNameMarksNothingAndSaysSo) {
    test::TempDir dir;
    Database target =
        Database::init(test::small_library(dir / "t.sqlite", {{"Door.wav", "/a/Door.wav"}}).string());
    Database other =
        Database::init(test::small_library(dir / "o.sqlite", {{"Gate.wav", "/a/Door.wav"}}).string());
    test::LogCapture log;
    // The two rows share the path /a/Door.wav and differ only in name.
    EXPECT_EQ(compare(target, other).marks(), 0u) << "paths do not count, names do";
    EXPECT_EQ(log.info_lines().back(), "NO OVERLAPPING FILE RECORDS FOUND!");
    // Without a second library the stage returns an empty result; it does not throw.
    EXPECT_EQ(run_compare(target, CompareOptions{true, std::nullopt}, {}).marks(), 0u);
}

// [SECTION] Files the removal keeps

class CompareRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "t");
        fs::create_directories(dir / "o");
        // D.wav gets no partner in the other folder, so it stands for a row that is not marked.
        for (const char* name : {"A.wav", "B.wav", "C.wav", "D.wav"})
            test::write_file(dir / "t" / name, std::string("audio of ") + name);
        fs::create_hard_link(dir / "t" / "A.wav", dir / "o" / "A.wav"); // one drive, two libraries
        // The contents differ from t/B.wav on purpose. The removal is still expected to delete
        // that file, as the names decide and the bytes are not compared.
        test::write_file(dir / "o" / "B.wav", "a copy of B.wav");
        // o/C.wav is missing from disk.
    }

    std::string t(const char* name) const { return (dir / "t" / name).string(); }
    std::string o(const char* name) const { return (dir / "o" / name).string(); }

    // Removes what `result` marks from `library` with files deleted permanently.
    void remove(const fs::path& library, const StageResult& result) {
        // remove() goes the way a search result takes: the stage's result is united into a
        // MarkedSet, a plan is made from it, and the plan is carried out.
        auto marked = std::make_shared<MarkedSet>();
        marked->unite(result);
        RemovalOptions options;
        options.dupes_db = false;
        options.remove_files = true;
        options.delete_action = Delete::Permanent;
        // ASSERT_TRUE needs a function that returns void, and it leaves only this helper. The
        // calling test carries on after a failure.
        ASSERT_TRUE(remove_marked(plan_removal(library.string(), options, marked), TaskContext{}));
    }

    // GoogleTest makes a new fixture object for each test, so each one gets its own folder and its
    // own audio files.
    test::TempDir dir;
};

TEST_F(CompareRemoval, KeepsFilesTheComparisonLibraryHasOrLacksOnDisk) {
    const fs::path target = test::small_library(
        dir / "target.sqlite",
        {{"A.wav", t("A.wav")}, {"B.wav", t("B.wav")}, {"C.wav", t("C.wav")}, {"D.wav", t("D.wav")}});
    Database other = Database::init(
        test::small_library(dir / "other.sqlite",
                            {{"A.wav", o("A.wav")}, {"B.wav", o("B.wav")}, {"C.wav", o("C.wav")}})
            .string());
    // The target is opened only for this statement; the removal afterwards takes the library by
    // its path.
    const StageResult r = compare(Database::init(target.string()), other);
    EXPECT_EQ(ids_of(r), (std::set<RowId>{1, 2, 3}));
    // Started after the comparison, so that the text searched below comes from the removal.
    test::LogCapture log;
    remove(target, r);

    EXPECT_TRUE(fs::exists(t("A.wav"))) << "the same file as the comparison library's";
    EXPECT_FALSE(fs::exists(t("B.wav"))) << "a duplicate of a file the comparison library still has";
    EXPECT_TRUE(fs::exists(t("C.wav"))) << "the comparison library's file is gone: this is the last copy";
    EXPECT_TRUE(fs::exists(t("D.wav")));
    EXPECT_TRUE(fs::exists(o("A.wav")));
    EXPECT_TRUE(fs::exists(o("B.wav")));
    // The result is read from the database at safety_database_path, where only the unmarked D.wav
    // is left. A.wav and C.wav lose their rows although their files stay on disk.
    EXPECT_EQ(test::query(safety_database_path(target.string()), "SELECT filename FROM wavlibmetadata"),
              (test::Rows{{"D.wav"}}))
        << "every marked row goes, whatever happens to its file";
    const std::string out = log.out();
    EXPECT_NE(out.find("Kept file " + t("A.wav") + ": same file as " + o("A.wav")), std::string::npos) << out;
}

TEST_F(CompareRemoval, ALibraryComparedWithItselfMarksEveryRecordAndRemovesNoFile) {
    // Rows 2 and 3 name the same file, so a marked row's counterpart can be the row itself or
    // another row with the same path. In both cases the file is the comparison library's own and
    // has to stay.
    const fs::path library = test::small_library(
        dir / "lib.sqlite",
        {{"A.wav", t("A.wav")}, {"B.wav", t("B.wav")}, {"B.wav", t("B.wav")}, {"D.wav", t("D.wav")}});
    Database db = Database::init(library.string());
    const StageResult r = compare(db, db);
    EXPECT_EQ(ids_of(r), (std::set<RowId>{1, 2, 3, 4}));
    remove(library, r);
    for (const char* name : {"A.wav", "B.wav", "D.wav"}) EXPECT_TRUE(fs::exists(t(name))) << name;
    // All four rows were marked, so the resulting library has its table but no rows.
    EXPECT_TRUE(
        test::query(safety_database_path(library.string()), "SELECT rowid FROM wavlibmetadata").empty());
}

// [SECTION] Failures and cancel

TEST(CompareStage, AFailedReadOfEitherLibraryFailsWithItsLine) {
    // The same fault is put into the other library first and then into the target, as each is read
    // separately.
    for (const bool break_other : {true, false}) {
        test::TempDir dir;
        const fs::path t = test::small_library(dir / "t.sqlite", {{"Door.wav", "/a/Door.wav"}});
        const fs::path o = test::small_library(dir / "o.sqlite", {{"Door.wav", "/b/Door.wav"}});
        // Changed before the libraries open: their background reads of the file types would lock them.
        test::execute(break_other ? o : t, "ALTER TABLE wavlibmetadata RENAME COLUMN FilePath TO Path;");
        Database target = Database::init(t.string());
        Database other = Database::init(o.string());
        test::LogCapture log;
        EXPECT_THROW(compare(target, other), DbError);
        ASSERT_FALSE(log.error_lines().empty());
        // rfind with position 0 can match only at the start, so a result of 0 means that the line
        // begins with this prefix.
        EXPECT_EQ(log.error_lines().front().rfind("error on compare db: ", 0), 0u) << log.err();
        // Both closing messages of a finished run contain this word, so neither a count nor "none
        // found" may be logged after a failed read.
        for (const auto& line : log.info_lines()) EXPECT_EQ(line.find("overlapping"), std::string::npos);
    }
}

TEST(CompareStage, CancelDuringItsReadsStopsPromptlyAndDeliversNothing) {
    test::TempDir dir;
    const fs::path file = dir / "big.sqlite";
    // Each path starts with 200 zeros, which makes the 300000 rows long and gives the reads enough
    // work to be caught in the middle.
    test::counted_library(file, 300000, "'Name ' || i || '.wav'", "hex(zeroblob(100)) || i");
    Database db = Database::init(file.string());
    test::LogCapture log;
    Node node;
    // The context made for the node is passed through to the stage, so its status line and the
    // cancel act on the same run. The measured time must stay below a second.
    EXPECT_LT(test::cancel_on_status(node, "Comparing against big.sqlite",
                                     [&](const TaskContext& ctx) { return compare(db, db, ctx); }),
              1s);
    EXPECT_FALSE(node.records.recv().has_value());
    // This line is logged after both libraries have been gathered. Finding it would mean that the
    // cancel came too late to say anything about the reads.
    for (const auto& line : log.info_lines())
        EXPECT_NE(line, "Comparing filenames between databases") << "the run finished before the cancel";
    // A cancelled run is not a failed one and must not log the line that a failed read logs.
    for (const auto& line : log.error_lines()) EXPECT_EQ(line.find("error on compare db"), std::string::npos);
}
// [SECTION] The table of stages

// Tags (marking "-gain_") and Compare against `other`, nothing else.
SearchOptions tags_and_compare(const Database& other) {
    SearchOptions o;
    // Basic is turned off explicitly, so that the marks in these tests come from the two stages
    // under test.
    o.get<BasicOptions>().enabled = false;
    o.get<TagsOptions>() = {true, {"-gain_"}};
    o.get<CompareOptions>() = {true, other};
    return o;
}

TEST(StageTable, SearchRunsTagsAndCompareAndSkipsCompareWithoutASecondLibrary) {
    test::TempDir dir;
    // The tag "-gain_" is found in "Door-GAIN_.wav", so tags ignore case where Compare does not.
    // Row 2 is for Compare, and row 3 matches neither.
    Database target = Database::init(
        test::small_library(dir / "t.sqlite",
                            {{"Door-GAIN_.wav", "/a/1"}, {"Wind.wav", "/a/2"}, {"Rain.wav", "/a/3"}})
            .string());
    Database other = Database::init(test::small_library(dir / "o.sqlite", {{"Wind.wav", "/b/2"}}).string());
    SearchOptions o = tags_and_compare(other);
    SharedMarked marked = search(target, o, TaskContext{});
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->ids().size(), 2u);
    EXPECT_TRUE(marked->contains(1) && marked->contains(2));
    EXPECT_EQ(marked->stage_of(1), StageId::Tags);
    EXPECT_EQ(marked->stage_of(2), StageId::Compare);
    ASSERT_TRUE(marked->files_elsewhere(2).has_value());
    EXPECT_EQ(*marked->files_elsewhere(2), Strings{"/b/2"});

    // Only the library is taken away and the flag stays true, so search() has to skip the stage by
    // itself. Row 2 then loses its mark and row 1 keeps it.
    o.get<CompareOptions>().other.reset();
    marked = search(target, o, TaskContext{});
    EXPECT_EQ(marked->ids(), std::vector<RowId>{1});
}

TEST(StageTable, ARowTagsAndCompareBothMarkKeepsEachStagesReasonAndTheOtherLibrarysFiles) {
    test::TempDir dir;
    Database target = Database::init(
        test::small_library(dir / "t.sqlite", {{"Door-GAIN_.wav", "/a/1"}, {"Wind.wav", "/a/2"}}).string());
    Database other = Database::init(
        test::small_library(dir / "o.sqlite", {{"Door-GAIN_.wav", "/b/1"}, {"Door-GAIN_.wav", "/c/1"}})
            .string());
    SearchOptions o = tags_and_compare(other);
    SharedMarked marked = search(target, o, TaskContext{});
    ASSERT_TRUE(marked);
    // Row 1 is marked by both stages but listed once; the two marks are counted separately by
    // deliberate_marks() below.
    EXPECT_EQ(marked->ids(), std::vector<RowId>{1});
    EXPECT_EQ(marked->stage_of(1), StageId::Tags) << "the first stage in the table keeps the row";
    ASSERT_TRUE(marked->reason(StageId::Compare, 1));
    EXPECT_EQ(*marked->reason(StageId::Compare, 1), "Also in " + (dir / "o.sqlite").string());
    EXPECT_TRUE(marked->reason(StageId::Tags, 1));
    EXPECT_FALSE(marked->reason(StageId::Compare, 2));
    EXPECT_EQ(marked->files_elsewhere(1), (Strings{"/b/1", "/c/1"}));
    // A row without a mark gives no value at all, which is different from an empty list of files.
    EXPECT_FALSE(marked->files_elsewhere(2));
    EXPECT_EQ(marked->deliberate_marks().size(), 2u) << "one mark of each stage";

    // A spared row leaves the copy, its record and its files stay known.
    const MarkedSet removal = marked->without({1});
    // Emptiness is judged by the marks left, so the set is empty although it can still answer for
    // row 1.
    EXPECT_TRUE(removal.empty());
    ASSERT_TRUE(removal.record(1));
    EXPECT_EQ(removal.record(1)->path, "/a/1");
    EXPECT_EQ(removal.files_elsewhere(1), (Strings{"/b/1", "/c/1"}));
}

} // namespace
} // namespace quill
