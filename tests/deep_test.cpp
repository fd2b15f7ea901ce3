// The Deep stage: file-name roots, groups and survivors on real libraries, progress, the survivor
// rule shared with Basic, and Cancel.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/rules/ranking.h"
#include "duplicates/stages/deep.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_results.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;

namespace {

using O = OrderOperator;
using Ids = std::set<RowId>;

const std::set<std::string> record_columns = {"rowid", "Filename", "Pathname", "FilePath"};

// A library of the given (file name, channels) rows, each in its own folder, numbered from 1.
std::filesystem::path library_of(const std::filesystem::path& file,
                                 const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string sql =
        "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT,"
        " Channels, Description TEXT, AudioFileType TEXT);";
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string folder = "/f" + std::to_string(i + 1) + "/";
        sql += "INSERT INTO wavlibmetadata VALUES ('" + rows[i].first + "', '" + folder + "', '" + folder +
               rows[i].first + "', '00:00:01.000', '" + rows[i].second + "', '', 'WAV');";
    }
    test::execute(file, sql);
    return file;
}

Ids marked_ids(const StageResult& result) {
    return test::ids_of(test::marks_of(result));
}

StageResult deep(const std::filesystem::path& file, bool ignore_extension,
                 const std::vector<PreservationLogic>& rules = {}, const TaskContext& ctx = {}) {
    Database db = Database::open_pool(file.string());
    std::set<std::string> columns = record_columns;
    for (const auto& rule : rules) columns.insert(rule.column);
    return run_deep(db, DeepOptions{true, ignore_extension}, rules, columns, ctx);
}

// The root as the test reads the rule: without the extension, strip ".<ASCII digits>" and ".M"
// from the right while something is left.
std::string expected_root(const std::string& filename, bool ignore_extension) {
    const size_t dot = filename.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    std::string stem = has_ext ? filename.substr(0, dot) : filename;
    for (;;) {
        const size_t d = stem.rfind('.');
        if (d == std::string::npos || d == 0) break;
        const std::string tail = stem.substr(d + 1);
        const bool suffix =
            tail == "M" || (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos);
        if (!suffix) break;
        stem.resize(d);
    }
    return ignore_extension ? stem : stem + "." + (has_ext ? filename.substr(dot + 1) : "");
}

} // namespace

// [SECTION] Roots

TEST(RootFilename, StripsNumberedAndMSuffixes) {
    // A thousand suffixes: a backtracking pattern runs out of stack on these.
    std::string many_suffixes = "Door";
    for (int i = 0; i < 1000; ++i) many_suffixes += ".1";
    const struct {
        std::string name;
        std::string root;         // extension kept
        std::string root_ignored; // extension ignored
        bool unmatched;           // writes "<name> Did not match Regex"
    } cases[] = {
        {"Door.wav", "Door.wav", "Door", false},
        {"Door.1.wav", "Door.wav", "Door", false},
        {"Door.2.3.wav", "Door.wav", "Door", false},
        {"Door.M.wav", "Door.wav", "Door", false},
        {"Door.M.1.wav", "Door.wav", "Door", false},
        {"Door.m.wav", "Door.m.wav", "Door.m", false}, // lower-case m is no suffix
        {"Door_01.wav", "Door_01.wav", "Door_01", false},
        {"Take.1.aif", "Take.aif", "Take", false},
        {"Door.\u0661.wav", "Door.wav", "Door", false}, // an Arabic-Indic one is a digit too
        {"Door Slam.12.M.007.WAV", "Door Slam.WAV", "Door Slam", false},
        {"Door.1x.wav", "Door.1x.wav", "Door.1x", false},
        {"Take.L", "Take.L", "Take", false},
        {"Door.M", "Door.M", "Door", false}, // M as the extension
        {"Door", "Door.", "Door", false},    // no extension
        {"Door.", "Door.", "Door", false},
        {"1.wav", "1.wav", "1", false},
        {"..1.wav", "..wav", ".", false},
        {".wav", ".wav.", ".wav", false},
        {"/lib/Door.1.wav", "Door.wav", "Door", false},
        {"Café.1.wav", "Café.wav", "Café", false},
        {"Caf\xe9.1.wav", "Caf\xe9.wav", "Caf\xe9", false}, // Latin-1, not UTF-8: read byte-wise
        {"Caf\xe9.\u0661.wav", "Caf\xe9.\u0661.wav", "Caf\xe9.\u0661", false},
        {many_suffixes + ".wav", "Door.wav", "Door", false},
        {many_suffixes + "x.wav", many_suffixes + "x.wav", many_suffixes + "x", false},
        {"", ".", "", true},
        {"..", ".", "", true},
        {"Door\n.1.wav", "Door\n.1.wav", "Door\n.1", true}, // "." stops at a line break
        {"Door\n.wav", "Door\n.wav", "Door\n", true},       // "$" only at the very end
    };
    for (const auto& c : cases) {
        test::LogCapture lines;
        EXPECT_EQ(get_root_filename(c.name, false), c.root) << "'" << c.name << "'";
        EXPECT_EQ(get_root_filename(c.name, true), c.root_ignored) << "'" << c.name << "'";
        const std::vector<std::string> expected_lines =
            c.unmatched ? std::vector<std::string>(2, c.name + " Did not match Regex")
                        : std::vector<std::string>{};
        EXPECT_EQ(lines.info_lines(), expected_lines) << "'" << c.name << "'";
    }
}

// [SECTION] Groups and survivors

TEST(DeepSearch, PlainNamesSurviveElseTheBestRankedOne) {
    test::TempDir dir;
    using Rows = std::vector<std::pair<std::string, std::string>>;
    using Reasons = std::map<RowId, std::string>;
    const std::vector<PreservationLogic> most_channels = {{"Channels", O::Largest, ""}};
    const std::string variant = "Variant of 'Door.wav'", channels = "Prefer Largest Channels";
    const struct {
        const char* name;
        Rows rows; // (file name, channels), row ids from 1
        bool ignore_extension;
        std::vector<PreservationLogic> rules;
        Ids marked;
        std::vector<std::vector<RowId>> groups;
        Ids kept;
        Reasons reasons;
    } cases[] = {
        {"the plain name survives whatever the rules say",
         {{"Door.1.wav", "8"}, {"Door.wav", "1"}, {"Door.M.wav", "6"}},
         false,
         most_channels,
         {1, 3},
         {{2, 1, 3}},
         {2},
         {{1, variant}, {3, variant}}},
        {"without a plain name the rules choose",
         {{"Door.1.wav", "1"}, {"Door.2.wav", "2"}},
         false,
         most_channels,
         {1},
         {{2, 1}},
         {2},
         {{1, channels}}},
        {"tied on every rule, the first fetched survives",
         {{"Door.1.wav", "2"}, {"Door.2.wav", "2"}},
         false,
         most_channels,
         {2},
         {{1, 2}},
         {1},
         {{2, "Tied on every rule"}}},
        {"other extensions are other roots",
         {{"Door.wav", "1"}, {"Door.aif", "1"}},
         false,
         {},
         {},
         {},
         {},
         {}},
        {"ignoring extensions, both plain names survive",
         {{"Door.wav", "1"}, {"Door.aif", "1"}},
         true,
         {},
         {},
         {{1, 2}},
         {1, 2},
         {}},
        {"ignoring extensions, the plain stem survives",
         {{"Door.1.wav", "8"}, {"Door.aif", "1"}},
         true,
         most_channels,
         {1},
         {{2, 1}},
         {2},
         {{1, "Variant of 'Door'"}}},
        {"one plain name in two folders",
         {{"Door.wav", "1"}, {"Door.1.wav", "1"}, {"Door.wav", "2"}},
         false,
         most_channels,
         {2},
         {{3, 1, 2}},
         {1, 3},
         {{2, variant}}},
        {"marked members in rank order",
         {{"Door.1.wav", "1"},
          {"Door.2.wav", "4"},
          {"Door.3.wav", "9"},
          {"Door.wav", "1"},
          {"Gate.wav", "1"}},
         false,
         most_channels,
         {1, 2, 3},
         {{4, 3, 2, 1}},
         {4},
         {{1, variant}, {2, variant}, {3, variant}}},
        {"a Latin-1 name groups with its numbered copy",
         {{"Caf\xe9.1.wav", "1"}, {"Caf\xe9.wav", "1"}},
         false,
         {},
         {1},
         {{2, 1}},
         {2},
         {{1, "Variant of 'Caf\xe9.wav'"}}},
        {"case matters",
         {{"Door.1.wav", "1"}, {"door.2.wav", "1"}, {"Door.2.WAV", "1"}},
         false,
         {},
         {},
         {},
         {},
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = library_of(dir / ("lib" + std::to_string(n++) + ".sqlite"), c.rows);
        test::LogCapture quiet;
        const StageResult result = deep(file, c.ignore_extension, c.rules);
        EXPECT_EQ(marked_ids(result), c.marked);
        EXPECT_EQ(result.groups, c.groups);
        EXPECT_TRUE(result.grouping);
        const std::vector<FileRecord> kept = test::kept_of(result);
        EXPECT_EQ(test::ids_of(kept), c.kept);
        for (const auto& r : kept) EXPECT_EQ(*r.filename, c.rows[r.id - 1].first);
        EXPECT_EQ(test::reasons_of(result), c.reasons);
        EXPECT_EQ(result.match, "Filename root");
    }
}

TEST(DeepSearch, GroupsAGeneratedLibraryByRoot) {
    test::TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 4000, .seed = 5});
    const auto rows = test::query(file, "SELECT rowid, Filename FROM wavlibmetadata ORDER BY rowid");
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        // With no rules the first fetched record (lowest row id) survives a group without a
        // plain name.
        std::map<std::string, std::vector<std::pair<RowId, std::string>>> by_root;
        for (const auto& row : rows)
            by_root[expected_root(row[1].value_or(""), ignore)].emplace_back(std::stoll(*row[0]),
                                                                             row[1].value_or(""));
        Ids marked;
        std::set<Ids> groups;
        size_t plain_groups = 0;
        for (const auto& [root, members] : by_root) {
            if (members.size() < 2) continue;
            Ids group, survivors;
            for (const auto& [id, name] : members) {
                group.insert(id);
                const std::string key = ignore ? name.substr(0, name.rfind('.')) : name;
                if (key == root) survivors.insert(id);
            }
            if (survivors.empty())
                survivors.insert(members.front().first);
            else
                ++plain_groups;
            for (RowId id : group)
                if (!survivors.count(id)) marked.insert(id);
            groups.insert(group);
        }
        ASSERT_GT(plain_groups, 10u);
        ASSERT_GT(groups.size(), plain_groups) << "some groups lack a plain name";

        test::LogCapture quiet;
        const StageResult result = deep(file, ignore);
        EXPECT_EQ(marked_ids(result), marked);
        std::set<Ids> got;
        for (const auto& g : result.groups) {
            got.insert(Ids(g.begin(), g.end()));
            EXPECT_FALSE(marked.count(g.front())) << "a group starts with a survivor";
        }
        EXPECT_EQ(got, groups);
    }
}

TEST(DeepSearch, ReportsStatusAndProgressEveryHundredRecords) {
    test::TempDir dir;
    const auto file = dir / "many.sqlite";
    test::execute(file,
                  "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)"
                  " INSERT INTO wavlibmetadata SELECT 'Door.' || i || '.wav', '/p/', '/p/x', '1' FROM n;");
    AsyncTunnel<Progress> progress(32);
    AsyncTunnel<SharedText> status(8);
    test::LogCapture lines;
    const StageResult result = deep(file, false, {}, TaskContext{{}, progress.sender(), status.sender()});
    EXPECT_EQ(result.marks(), 249u);
    std::vector<uint64_t> counters;
    while (auto p = progress.recv()) {
        EXPECT_EQ(p->total, 250u);
        counters.push_back(p->counter);
    }
    EXPECT_EQ(counters, (std::vector<uint64_t>{100, 200}));
    std::vector<std::string> texts;
    while (auto s = status.recv()) texts.push_back(**s);
    EXPECT_EQ(texts, (std::vector<std::string>{"Gathering Duplicates with Similar Filenames",
                                               "Organizing Results", "Processing Records", "Finishing up",
                                               "Found 249 duplicate records"}));
    EXPECT_NE(
        lines.out().find("rowid, filename, duration, filepath, CAST(\"FilePath\" AS TEXT) AS \"FilePath\""),
        std::string::npos)
        << "the column list is printed";
}

// The name and path are read once however a rule spells them: each marked record's fields are
// still the record's own as the library stores them.
TEST(DeepSearch, MarkedRecordsKeepTheirFieldsAsStoredWhateverARuleSpellsThem) {
    test::TempDir dir;
    const auto file = library_of(dir / "lib.sqlite", {{"A.1.wav", "1"}, {"A.2.wav", "2"}, {"A.3.wav", "3"}});
    // A NULL path, a path that does not end in the name, a duration stored as bytes, not text.
    test::execute(file, "UPDATE wavlibmetadata SET FilePath = NULL WHERE rowid = 1;"
                        "UPDATE wavlibmetadata SET Filename = 'A.2.wav', FilePath = '/elsewhere/x.wav',"
                        " Duration = X'3135' WHERE rowid = 2;");
    const std::vector<std::string> spellings[] = {
        {"Filename", "FilePath", "Duration"},
        {"FILENAME", "filepath", "Pathname", "rowid"},
        {"filename", "Description", "FILEPATH", "duration", "Channels"},
    };
    test::LogCapture quiet;
    for (const auto& columns : spellings) {
        std::vector<PreservationLogic> rules = {{"Channels", O::Largest, ""}};
        for (const auto& c : columns) rules.push_back({c, O::Largest, ""});
        const StageResult result = deep(file, false, rules);
        ASSERT_EQ(marked_ids(result), (Ids{1, 2})) << columns[0];
        for (const FileRecord& r : test::marks_of(result)) {
            const auto row = test::query(file, "SELECT Filename, Duration, FilePath FROM wavlibmetadata"
                                               " WHERE rowid = " +
                                                   std::to_string(r.id))[0];
            EXPECT_EQ(*r.filename, row[0].value_or(""));
            EXPECT_EQ(*r.duration, r.id == 2 ? "" : row[1].value_or("")) << "bytes are no duration";
            EXPECT_EQ(*r.path, row[2].value_or(""));
        }
    }
}

// A name kept once as its path's tail reads back exactly, for the records, the variant text and
// a rule on the name, however the path ends.
TEST(DeepSearch, NamesThatEndTheirPathReadBackAsStored) {
    test::TempDir dir;
    // (file name, path): the path ends in the name after a "/", without one, or is the name.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"A.1.wav", "/f/A.1.wav"}, {"A.2.wav", "/f/xA.2.wav"},
        {"A.3.wav", "A.3.wav"},    {"sub/A.4.wav", "/f/sub/A.4.wav"},
        {"A.wav", "/g/xA.wav"},    {"A.5.wav", "/A.5.wav"},
        {"A.wav", "/f/A.wav"},
    };
    const auto file = dir / "lib.sqlite";
    std::string sql =
        "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT);";
    for (const auto& [name, path] : rows)
        sql += "INSERT INTO wavlibmetadata VALUES ('" + name + "', '/', '" + path + "', '1');";
    test::execute(file, sql);
    test::LogCapture quiet;
    const StageResult result = deep(file, false, {{"Filename", O::Is, "sub/A.4.wav"}});
    EXPECT_EQ(result.groups, (std::vector<std::vector<RowId>>{{5, 7, 4, 1, 2, 3, 6}}));
    EXPECT_EQ(test::ids_of(test::kept_of(result)), (Ids{5, 7}));
    for (const auto& [id, reason] : test::reasons_of(result)) EXPECT_EQ(reason, "Variant of 'A.wav'") << id;
    std::vector<FileRecord> records = test::marks_of(result);
    for (FileRecord& r : test::kept_of(result)) records.push_back(std::move(r));
    ASSERT_EQ(records.size(), rows.size());
    for (const FileRecord& r : records) {
        EXPECT_EQ(*r.filename, rows[r.id - 1].first) << r.id;
        EXPECT_EQ(*r.path, rows[r.id - 1].second) << r.id;
    }
}

// IsEmpty and IsNotEmpty read a cell as the other rules do, cast to text: empty only for NULL and
// text or bytes of length 0, whatever the column holds; a column another rule also reads keeps its text.
TEST(DeepSearch, EmptinessRulesSeeTextOfAnyStoredKind) {
    test::TempDir dir;
    const struct {
        const char* value; // as SQL, in a column without a type
        bool empty;
        bool holds_a;
    } cases[] = {
        {"NULL", true, false},  {"''", true, false},     {"X''", true, false},
        {"X'41'", false, true}, {"X'00'", false, false}, {"0", false, false},
        {"0.5", false, false},  {"' '", false, false},   {"'xA'", false, true},
    };
    // Group i is row 2i + 1, holding 'x', and row 2i + 2, holding the case's value.
    const auto file = dir / "lib.sqlite";
    std::string sql =
        "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT, Notes);";
    for (size_t i = 0; i < std::size(cases); ++i)
        for (const int copy : {1, 2})
            sql += "INSERT INTO wavlibmetadata VALUES ('G" + std::to_string(i) + "." + std::to_string(copy) +
                   ".wav', '/', '/p', '1', " + (copy == 1 ? "'x'" : cases[i].value) + ");";
    test::execute(file, sql);
    const std::vector<PreservationLogic> empty_first = {{"Notes", O::IsEmpty, ""}};
    const std::vector<PreservationLogic> a_then_filled = {{"Notes", O::Contains, "A"},
                                                          {"Notes", O::IsNotEmpty, ""}};
    test::LogCapture quiet;
    const auto by_empty = test::reasons_of(deep(file, false, empty_first));
    const auto by_filled = test::reasons_of(deep(file, false, a_then_filled));
    const std::string tie = rule_reason(empty_first, std::nullopt);
    using Reasons = std::map<RowId, std::string>;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.value);
        const RowId x = static_cast<RowId>(2 * i + 1), value = x + 1;
        const auto group_of = [&](const Reasons& all) {
            Reasons group;
            for (const RowId id : {x, value})
                if (all.count(id)) group[id] = all.at(id);
            return group;
        };
        const Reasons if_empty = c.empty ? Reasons{{x, rule_reason(empty_first, 0)}} : Reasons{{value, tie}};
        const Reasons if_filled = c.holds_a ? Reasons{{x, rule_reason(a_then_filled, 0)}}
                                  : c.empty ? Reasons{{value, rule_reason(a_then_filled, 1)}}
                                            : Reasons{{value, tie}};
        EXPECT_EQ(group_of(by_empty), if_empty);
        EXPECT_EQ(group_of(by_filled), if_filled);
    }
}

// A Duration rule ranks the column cast to text, which is the record's duration only where the
// library stores text: bytes and numbers rank by their text, and the records keep no such duration.
TEST(DeepSearch, ADurationRuleRanksTheColumnNotTheRecordsDuration) {
    test::TempDir dir;
    const auto file = dir / "lib.sqlite";
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration);"
                        "INSERT INTO wavlibmetadata VALUES"
                        " ('A.1.wav', '/', '/A.1.wav', NULL),"
                        " ('A.2.wav', '/', '/A.2.wav', 4)," // an integer below any span
                        " ('A.3.wav', '/', '/A.3.wav', '00:00:02.000'),"
                        " ('A.4.wav', '/', '/A.4.wav', X'30303A30303A30332E303030');"); // '00:00:03.000'
    test::LogCapture quiet;
    const StageResult result = deep(file, false, {{"Duration", O::Largest, ""}});
    EXPECT_EQ(result.groups, (std::vector<std::vector<RowId>>{{4, 3, 2, 1}}));
    std::map<RowId, std::string> durations;
    for (const FileRecord& r : test::marks_of(result)) durations[r.id] = *r.duration;
    for (const FileRecord& r : test::kept_of(result)) durations[r.id] = *r.duration;
    EXPECT_EQ(durations, (std::map<RowId, std::string>{{1, ""}, {2, ""}, {3, "00:00:02.000"}, {4, ""}}));
}

// Cells are kept with 16-bit ends per row; a row longer than that reads back exactly, and so do
// the rows before and after it.
TEST(DeepSearch, ARowLongerThanShortEndsReachReadsBackWithItsNeighbours) {
    test::TempDir dir;
    const auto file = dir / "lib.sqlite";
    const std::string folder = "/" + std::string(70000, 'x') + "/";
    test::execute(file,
                  "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT,"
                  " Channels INTEGER);"
                  "INSERT INTO wavlibmetadata VALUES"
                  " ('A.1.wav', '/a/', '/a/A.1.wav', '1', 8),"
                  " ('A.2.wav', '" +
                      folder + "needle', '" + folder +
                      "A.2.wav', '2', 1),"
                      " ('A.3.wav', '/needle/', '/needle/A.3.wav', '3', 2);");
    test::LogCapture quiet;
    const StageResult result =
        deep(file, false, {{"Pathname", O::Contains, "needle"}, {"Channels", O::Largest, ""}});
    EXPECT_EQ(result.groups, (std::vector<std::vector<RowId>>{{3, 2, 1}}));
    std::vector<FileRecord> records = test::marks_of(result);
    for (FileRecord& r : test::kept_of(result)) records.push_back(std::move(r));
    ASSERT_EQ(records.size(), 3u);
    const std::string paths[] = {"/a/A.1.wav", folder + "A.2.wav", "/needle/A.3.wav"};
    for (const FileRecord& r : records) {
        EXPECT_EQ(*r.filename, "A." + std::to_string(r.id) + ".wav");
        EXPECT_EQ(*r.duration, std::to_string(r.id));
        EXPECT_EQ(*r.path, paths[r.id - 1]);
    }
}

TEST(DeepSearch, BasicAndDeepDisagreeingOnAGroupLeaveOneSurvivor) {
    // Channels stored as text: the database orders '9' above '10', the typed ranking 10 above 9.
    test::TempDir dir;
    const auto file = library_of(dir / "lib.sqlite", {{"Door.1.wav", "9"}, {"Door.1.wav", "10"}});
    Database db = Database::init(file.string());
    SearchOptions options;
    options.get<BasicOptions>() = BasicOptions{true, {"Filename"}, false};
    options.get<DeepOptions>() = DeepOptions{true, false};
    options.order = {{"Channels", O::Largest, ""}};
    test::LogCapture quiet;
    EXPECT_EQ(marked_ids(run_basic(*db.pool, options.get<BasicOptions>(), options.order, {})), Ids{2});
    EXPECT_EQ(marked_ids(run_stage(*find_stage("deep"), db, options, {})), Ids{1});
    const SharedMarked marked = search(db, options, TaskContext{});
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->size(), 1u) << "one record of the pair survives";
}

TEST(DeepSearch, AFailingQueryThrows) {
    test::TempDir dir;
    const auto file = library_of(dir / "lib.sqlite", {{"A.wav", "1"}});
    test::LogCapture quiet;
    EXPECT_THROW(deep(file, false, {{"No Such Column", O::Largest, ""}}), DbError);
}

// Rows are read in row-id ranges at once; a row no record can read fails the stage whether or not
// it is in a group, with the reason of the first such row.
TEST(DeepSearch, ARowNoRecordCanReadFailsTheStage) {
    test::TempDir dir;
    const struct {
        const char* name;
        std::string change;
        std::string reason;
    } cases[] = {
        // Blobs: the columns are TEXT, so numbers would be stored as text.
        {"a path that is not text, in no group",
         "UPDATE wavlibmetadata SET FilePath = X'2F62' WHERE Filename = 'B.wav'",
         "the file path of a record is not text"},
        {"two such rows far apart: the first one's",
         "UPDATE wavlibmetadata SET FilePath = X'2F61' WHERE rowid = 2000000;"
         "UPDATE wavlibmetadata SET Filename = X'41' WHERE rowid = 1",
         "the file name of a record is not text"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = library_of(dir / ("lib" + std::to_string(n++) + ".sqlite"),
                                     {{"A.wav", "1"}, {"A.1.wav", "1"}, {"B.wav", "1"}});
        // Far-apart row ids put the rows in different ranges of the read.
        test::execute(file, "UPDATE wavlibmetadata SET rowid = 1000000 WHERE rowid = 2;"
                            "UPDATE wavlibmetadata SET rowid = 2000000 WHERE rowid = 3;" +
                                c.change);
        test::LogCapture quiet;
        try {
            deep(file, false);
            ADD_FAILURE() << "no failure";
        } catch (const DbError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
}

// The rows of the groups are read after the names: a row deleted in between leaves its group, and
// a group left with one row is no group.
TEST(DeepSearch, RowsDeletedAfterTheNamesWereReadLeaveTheirGroups) {
    test::TempDir dir;
    const auto file =
        library_of(dir / "lib.sqlite",
                   {{"A.wav", "1"}, {"A.1.wav", "1"}, {"B.1.wav", "1"}, {"A.2.wav", "1"}, {"B.wav", "1"}});
    // Room for one status line: once "Organizing Results" is taken, the stage can say "Processing
    // Records" and group, but waits to say "Finishing up", before it reads the groups' rows, until
    // that line is taken too.
    AsyncTunnel<SharedText> status(1);
    test::LogCapture quiet;
    std::optional<StageResult> result;
    std::atomic<bool> done{false};
    std::thread stage([&] {
        result = deep(file, false, {}, TaskContext{{}, {}, status.sender()});
        done = true;
    });
    std::vector<std::string> seen;
    ASSERT_TRUE(test::eventually([&] {
        if (auto s = status.recv()) seen.push_back(**s);
        return !seen.empty() && seen.back() == "Organizing Results";
    }));
    test::execute(file, "DELETE FROM wavlibmetadata WHERE Filename IN ('A.1.wav', 'B.1.wav')");
    ASSERT_TRUE(test::eventually([&] {
        // Read before the tunnel is drained: the stage's last line was sent before it was done.
        const bool finished = done.load();
        if (auto s = status.recv()) seen.push_back(**s);
        return finished;
    }));
    stage.join();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Gathering Duplicates with Similar Filenames", "Organizing Results",
                                        "Processing Records", "Finishing up", "Found 1 duplicate records"}));
    EXPECT_EQ(result->groups, (std::vector<std::vector<RowId>>{{1, 4}}));
    EXPECT_EQ(marked_ids(*result), Ids{4});
    EXPECT_EQ(test::ids_of(test::kept_of(*result)), Ids{1});
    EXPECT_EQ(test::reasons_of(*result).size(), 1u);
}

// Kept out of the ThreadSanitizer run with its suite name: the conversion runs on TBB's workers.
TEST(Cancellation, StopsDeepDuringItsParallelConversion) {
    test::TempDir dir;
    // Large enough that its names take a while to read even on many cores: the stop must land in
    // that parallel read, not after it.
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 400000});
    Database db = Database::open_pool(file.string());
    Node node;
    std::atomic<bool> threw_interrupt{false};
    node.wrap_async([&](const TaskContext& ctx) {
        try {
            return run_deep(db, DeepOptions{true, false}, default_order(), SearchOptions{}.metadata_columns(),
                            ctx);
        } catch (const DbError& e) {
            threw_interrupt = e.code() == SQLITE_INTERRUPT;
            throw;
        }
    });
    TaskHandle task = *node.task;
    test::LogCapture quiet;
    ASSERT_TRUE(test::eventually([&] {
        node.receive();
        return node.status_text() == "Gathering Duplicates with Similar Filenames";
    }));
    std::this_thread::sleep_for(20ms); // the names are being read on the worker threads
    ASSERT_FALSE(task.finished()) << "the library is too small to stop the stage while it works";
    const auto stop = std::chrono::steady_clock::now();
    node.abort();
    ASSERT_TRUE(test::eventually([&] { return task.finished(); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s) << "the stop was not honoured promptly";
    EXPECT_TRUE(threw_interrupt);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(node.receive()) << "a stopped stage delivers nothing";
    EXPECT_FALSE(node.failed) << "a stop is not a failure";
}
