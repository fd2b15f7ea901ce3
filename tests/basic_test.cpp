// The Basic stage on real libraries: the best of every group survives, the statements it prints,
// empty values, each mark's losing rule, a vanished column, search() without a window, progress
// and Cancel, and its marks against SQLite's own ranked query on libraries that probe its order.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/search/search.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_results.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
using quill::test::eventually;
using test::ids_of;

namespace {

// Fixture for the tests of the Basic stage. run() drives a whole pipeline the way a window would
// and leaves what it printed and its final status line in the members, so a test calls run() first
// and looks at them afterwards. Tests that need other options, an error or a Cancel build their
// own pipeline or call run_basic() directly and use only `dir`.
class BasicSearch : public ::testing::Test {
protected:
    // Opens `file` and runs one Basic search through the pipeline; returns the marked ids.
    std::set<RowId> run(const std::filesystem::path& file, std::vector<std::string> criteria,
                        std::vector<PreservationLogic> rules, bool match_null = false) {
        Database db = Database::init(file.string());
        Duplicates dups;
        dups.stage<Basic>().options.criteria = std::move(criteria);
        dups.stage<Basic>().options.match_null = match_null;
        dups.order->panel.list = std::move(rules);
        // The capture has to exist before gather() starts the work; otherwise the first lines of
        // the search could be printed before anything records them.
        test::LogCapture lines;
        dups.gather(db);
        // Results reach `dups` through poll(), so the wait itself has to poll: waiting on
        // any_task() alone would leave finished work uncollected. `done` is false when the wait
        // gives up.
        bool done = eventually([&] {
            dups.poll();
            return !dups.any_task();
        });
        last_stdout = lines.out();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function returns one. After a timeout the status and marks are still read, and the
        // test has already been recorded as failed.
        EXPECT_TRUE(done);
        status = dups.stage<Basic>().node.status_text();
        return ids_of(*dups.remove.marked);
    }

    // Both strings belong to the latest run() and are overwritten by the next one, so a loop over
    // several libraries must check them within the same round.
    std::string last_stdout;
    std::string status;
    test::TempDir dir;
};

// The survivor of each group of equal (Filename, Duration, Channels), ranked in the test itself:
// a Pathname containing "LIBRARY" first (ASCII case ignored, as LIKE does), then a non-empty
// Description, then the lowest row id.
std::set<RowId> expected_marks(const std::filesystem::path& file) {
    // Columns are read by position below: r[0] is the row id, r[1] to r[3] the criteria, r[4] the
    // Pathname and r[5] the Description. Reordering the SELECT list means renumbering these. A
    // NULL arrives as an empty optional, hence the checks before each dereference.
    auto rows = test::query(
        file, "SELECT rowid, Filename, Duration, Channels, Pathname, Description FROM wavlibmetadata");
    auto upper = [](std::string s) {
        // The cast to unsigned char is needed because toupper() is undefined for negative values,
        // which bytes of non-ASCII letters can be where char is signed.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Each member is a tuple whose natural ascending order is the ranking: the first rule, then
    // the second, then the row id. For instance (0, 1, 9) sorts before (1, 0, 2), so a library
    // path without a description beats a described record elsewhere, although its row id is
    // higher.
    std::map<std::vector<std::string>, std::vector<std::tuple<int, int, RowId>>> groups;
    for (const auto& r : rows) {
        // A record with a NULL or empty criterion joins no group, which is what a search with
        // `match_null` false does. This function therefore predicts only such searches.
        if (!r[1] || !r[2] || !r[3] || r[1]->empty() || r[2]->empty() || r[3]->empty()) continue;
        // 0 stands for the preferred value and 1 for the other, since the lowest tuple wins.
        int library = r[4] && upper(*r[4]).find("LIBRARY") != std::string::npos ? 0 : 1;
        int described = r[5] && !r[5]->empty() ? 0 : 1;
        groups[{*r[1], *r[2], *r[3]}].emplace_back(library, described, std::stoll(*r[0]));
    }
    std::set<RowId> marked;
    for (auto& [key, members] : groups) {
        std::sort(members.begin(), members.end());
        // Counting starts at 1 because member 0 is the survivor. A group of one record marks
        // nothing.
        for (size_t i = 1; i < members.size(); ++i) marked.insert(std::get<2>(members[i]));
    }
    return marked;
}

// The same two rules, in the same order, as the tuples in expected_marks(). Change one only
// together with the other, or the generated-library test compares two different rankings.
const std::vector<PreservationLogic> library_then_description = {
    {"Pathname", OrderOperator::Contains, "LIBRARY"},
    {"Description", OrderOperator::IsNotEmpty, ""},
};

} // namespace

// Compares the pipeline with a ranking computed in C++ from the raw rows, so a mistake in the SQL
// the program builds cannot hide in both sides of the comparison.
TEST_F(BasicSearch, MarksAllButTheBestOfEveryGroupOnGeneratedLibraries) {
    for (uint64_t seed : {1, 2, 3}) {
        auto file = test::make_library(dir / ("lib" + std::to_string(seed) + ".sqlite"),
                                       {.rows = 3000, .seed = seed});
        auto expected = expected_marks(file);
        // Without this, a generated library that happened to hold no duplicates would let the
        // comparison below pass on two empty sets.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(run(file, {"Filename", "Duration", "Channels"}, library_then_description), expected)
            << seed;
        // The status counts marked records, not groups: three equal records add two. It is set by
        // the run() just above, so this check has to come after it.
        EXPECT_EQ(status, "Found " + std::to_string(expected.size()) + " duplicate records");
    }
}

TEST_F(BasicSearch, PrintsEachStatementItRuns) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 50});
    run(file, {"Filename"}, {{"Pathname", OrderOperator::Contains, "LIBRARY"}});
    // Cuts the output right after the first "received rows\n", which is 14 characters long, so
    // that later lines do not matter. If that line is absent, npos + 14 wraps round to 13 and only
    // 13 characters are compared, which fails against the longer expected text.
    EXPECT_EQ(last_stdout.substr(0, last_stdout.find("received rows\n") + 14),
              "basic search begin\n"
              "fetching rows: BEGIN\n"
              "fetching rows: SELECT max(rowid) FROM wavlibmetadata\n"
              "fetching rows: SELECT rowid, \"Filename\", \"Filename\" IS NOT NULL AND \"Filename\" !='' "
              "FROM wavlibmetadata\n"
              "fetching rows: SELECT rowid, filename, duration, filepath, \"Filename\", CASE WHEN "
              "\"Pathname\" LIKE '%LIBRARY%' THEN 0 ELSE 1 END FROM wavlibmetadata WHERE rowid = ?1\n"
              "fetching rows: COMMIT\n"
              "received rows\n");
    // The ranked query is only built here, not run. It is the statement that oracle() uses further
    // down, so its grouping by the criteria and its fall-back order by row id are checked on their
    // own.
    std::string query = ranked_query({"Filename"}, {}, false);
    EXPECT_NE(query.find("PARTITION BY \"Filename\""), std::string::npos);
    EXPECT_NE(query.find("ORDER BY rowid ASC"), std::string::npos) << "an empty rule list still orders";
}

TEST_F(BasicSearch, EmptyValuesAreIgnoredOrGroupedTogether) {
    auto file = dir / "empty.sqlite";
    // The table declares no integer key, so SQLite numbers the rows 1 to 6 in the order inserted:
    // 1 to 3 have an empty name, 4 and 5 have NULL, and 6 is 'x', alone in its group.
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT);"
                        "INSERT INTO wavlibmetadata VALUES ('', '1', '/a'), ('', '1', '/b'), ('', '1', '/c'),"
                        " (NULL, '1', '/d'), (NULL, '1', '/e'), ('x', '1', '/f');");
    EXPECT_EQ(run(file, {"Filename"}, {}, false), (std::set<RowId>{}));
    // Rows 1 and 4 survive as the lowest of {1, 2, 3} and {4, 5}, which leaves 2, 3 and 5. Were
    // empty text and NULL treated as equal, row 4 would be marked as well.
    EXPECT_EQ(run(file, {"Filename"}, {}, true), (std::set<RowId>{2, 3, 5}))
        << "empty names form one group, NULL names another; the lowest row id survives each";
}

TEST_F(BasicSearch, EachMarkSaysTheFirstRuleOnWhichItLostToItsSurvivor) {
    auto file = dir / "reasons.sqlite";
    // Rows 1 to 4 share a name but no path contains "library", so only Channels separates them. In
    // the second group row 5 has the library path and row 6 the higher Channels, which shows that
    // a later rule cannot overturn an earlier one. Row 7 has no duplicate and must not appear in
    // any result.
    test::execute(
        file, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Pathname TEXT,"
              " Channels);"
              "INSERT INTO wavlibmetadata VALUES ('a', '1', '/f/1', '/x/', 1), ('a', '1', '/f/2', '/x/', 2),"
              " ('a', '1', '/f/3', '/y/', 2), ('a', '1', '/f/4', '/x/', 1),"
              " ('b', '1', '/f/5', '/library/', 1), ('b', '1', '/f/6', '/z/', 9),"
              " ('c', '1', '/f/7', '/z/', 1);");
    auto pool = ConnectionPool::open(file.string());
    const std::vector<PreservationLogic> rules = {{"Pathname", OrderOperator::Contains, "LIBRARY"},
                                                  {"Channels", OrderOperator::Largest, ""}};
    test::LogCapture quiet;
    const StageResult r = run_basic(*pool, BasicOptions{true, {"Filename", "Duration"}, false}, rules, {});
    // Each group starts with its survivor and goes on in rank order: Channels 2 puts rows 2 and 3
    // ahead of rows 1 and 4, and equal Channels fall back to the row id. The groups themselves
    // follow the row id of their survivors, here 2 and then 5.
    EXPECT_EQ(r.groups, (std::vector<std::vector<RowId>>{{2, 3, 1, 4}, {5, 6}}));
    // A reason compares a mark with the survivor of its group, not with its neighbour in the
    // ranking. Row 4 ties with row 1 just before it, yet its reason is Channels, because that is
    // where it lost to row 2.
    const std::map<RowId, std::string> reasons = test::reasons_of(r);
    // Row 3 ties row 2 on both rules and loses on its row id; LIKE finds "LIBRARY" in "/library/".
    EXPECT_EQ(reasons, (std::map<RowId, std::string>{{1, "Prefer Largest Channels"},
                                                     {3, "Tied on every rule"},
                                                     {4, "Prefer Largest Channels"},
                                                     {6, "Prefer Pathname contains 'LIBRARY'"}}));
    // Only survivors of groups that have marks are kept entries, so row 7 is absent here too.
    std::map<RowId, std::string> kept;
    for (const auto& k : test::kept_of(r)) kept[k.id] = *k.filename + " " + *k.path;
    EXPECT_EQ(kept, (std::map<RowId, std::string>{{2, "a /f/2"}, {5, "b /f/5"}}));
    EXPECT_EQ(r.match, "Filename, Duration");
}

// SQLite can read a double-quoted name that matches no column as a string constant. Every row
// would then share one value and form a single group, and all but one record would be marked. The
// search has to fail with an error instead.
TEST_F(BasicSearch, AVanishedCriteriaColumnFailsInsteadOfMarkingEverything) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 200});
    Database db = Database::init(file.string());
    Duplicates dups;
    dups.stage<Basic>().options.criteria = {"Gone Column"};
    // Set before the search starts, so the last check below shows that the failure itself
    // withdraws the request. Left standing, it could apply to the marks of a later search.
    dups.remove.pending_removal = true; // "Search and Remove"
    test::LogCapture lines;
    dups.gather(db);
    bool ended = eventually([&] {
        dups.poll();
        return !dups.any_task();
    });
    // Copied before the assertions so that the captured text can be shown as their message when
    // one of them fails.
    std::string err = lines.err();
    ASSERT_TRUE(ended) << "a failed stage stops working";
    EXPECT_NE(err.find("Task Results Error HashSet"), std::string::npos) << err;
    EXPECT_NE(err.find("no such column"), std::string::npos) << err;
    // A failed search has to leave the pipeline idle and harmless: nothing marked, the stage no
    // longer working but flagged as failed, SQLite's message in its status, and the removal step
    // reporting that it has nothing to do.
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_FALSE(dups.stage<Basic>().node.working);
    EXPECT_TRUE(dups.stage<Basic>().node.failed);
    EXPECT_EQ(dups.stage<Basic>().node.status_text(), "Search failed: no such column: Gone Column");
    EXPECT_EQ(dups.remove.node.status_text(), "No Records Marked for Removal");
    EXPECT_FALSE(dups.remove.pending_removal) << "a failed search removes nothing";
}

// Runs the same library and options twice, once through the polled pipeline and once through
// search(), which returns its result directly. Both the marked ids and the groups must agree,
// since equal ids alone would not show a different survivor order or grouping.
TEST_F(BasicSearch, SearchWithoutAWindowMarksAndGroupsWhatThePipelineDoes) {
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        auto file = test::make_library(dir / ("lib" + std::to_string(seed) + ".sqlite"),
                                       {.rows = 3000, .seed = seed});
        Database db = Database::init(file.string());
        Duplicates dups;
        dups.order->panel.list = library_then_description;
        test::LogCapture quiet;
        dups.gather(db);
        const bool done = eventually([&] {
            dups.poll();
            return !dups.any_task();
        });
        const SharedMarked headless = search(db, dups.options(), TaskContext{});
        ASSERT_TRUE(done);
        // search() returns a null pointer when it is stopped, so this has to hold before the
        // result is dereferenced.
        ASSERT_TRUE(headless);
        EXPECT_EQ(ids_of(*headless), ids_of(*dups.remove.marked));
        EXPECT_EQ(headless->groups(), dups.remove.marked->groups());
    }
}

// The two ways of not finishing stay distinguishable for a caller: an error is thrown as DbError,
// while a stop returns a null pointer without throwing.
TEST_F(BasicSearch, SearchWithoutAWindowFailsOrStopsAsItsStagesDo) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 200});
    Database db = Database::init(file.string());
    SearchOptions options;
    options.get<BasicOptions>().criteria = {"Gone Column"};
    test::LogCapture quiet;
    EXPECT_THROW(search(db, options, TaskContext{}), DbError);
    // A valid column again, so that the stop is the only thing that can keep the second search
    // from finishing. It is requested before the call, which makes the result independent of
    // timing.
    options.get<BasicOptions>().criteria = {"Filename"};
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(search(db, options, TaskContext{stopped.get_token(), {}, {}}), nullptr);
}

namespace {

// 251 records with one file name: one group of 251, the lowest row id its survivor.
std::filesystem::path same_name_library(const std::filesystem::path& file, int rows = 251) {
    // The recursive query counts from 1 to `rows` and each number becomes one record. The paths
    // differ, but name and duration are the same throughout, so grouping by Filename gives one
    // large group.
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(rows) +
                            ")"
                            " INSERT INTO wavlibmetadata SELECT 'same', '1', '/p/' || i FROM n;");
    return file;
}

} // namespace

TEST_F(BasicSearch, ReportsProgressEveryHundredRowsOfEachPass) {
    auto pool = ConnectionPool::open(same_name_library(dir / "many.sqlite").string());
    // Nothing receives while run_basic() is working, so the tunnel needs room for all the reports
    // of the run. There are six, well within 32.
    AsyncTunnel<Progress> progress(32);
    AsyncTunnel<SharedText> status(8);
    test::LogCapture lines;
    StageResult result = run_basic(*pool, BasicOptions{true, {"Filename"}, false}, {},
                                   TaskContext{{}, progress.sender(), status.sender()});
    // 251 records in one group leave one survivor and 250 marks.
    EXPECT_EQ(result.marks(), 250u);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    while (auto p = progress.recv()) reports.emplace_back(p->counter, p->total);
    // The scan counts its place in the row id range; reading and ranking count the 251 rows in a group.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{100, 251}, {200, 251}, {100, 251},
                                                                 {200, 251}, {100, 251}, {200, 251}};
    // Reports come at full hundreds only, so each of the three passes gives 100 and 200 of 251 and
    // no closing 251 of 251. A different interval, or another pass that reports, changes this
    // list.
    EXPECT_EQ(reports, expected);
    // ASSERT, because the next lines index into the first group.
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].front(), 1u) << "the survivor leads its group";
    EXPECT_EQ(result.groups[0].size(), 251u);
}

TEST_F(BasicSearch, ACancelEndsEveryPassWithTheInterruptedError) {
    // 20,000 rows: the scan runs far past the statement's check interval.
    auto pool = ConnectionPool::open(same_name_library(dir / "many.sqlite", 20000).string());
    // One case for each point at which a Cancel can arrive. `last_printed` proves that the stage
    // got that far, so a stop that came too early for the case is noticed.
    struct Case {
        const char* when;
        bool before_start;        // else: when the second status line is waiting to be shown
        const char* last_printed; // the last line the stage prints before it stops
    };
    const Case cases[] = {
        {"during the scan", true,
         "fetching rows: SELECT rowid, \"Filename\", \"Filename\" IS NOT NULL AND \"Filename\" !='' FROM "
         "wavlibmetadata"},
        {"before the ranking", false, "received rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        std::stop_source stop;
        if (c.before_start) stop.request_stop();
        AsyncTunnel<Progress> progress(32);
        // With one slot and nobody receiving, the first status line fills the tunnel and the stage
        // is held at the second. That gives the test a fixed point between reading and ranking at
        // which to request the stop, instead of a race against a fast search.
        AsyncTunnel<SharedText> status(1); // "Organizing Records" waits until the first is taken
        test::LogCapture lines;
        // 0 is also SQLITE_OK, so a run that ends without any DbError leaves it unchanged and
        // fails the check against SQLITE_INTERRUPT.
        int code = 0;
        // The token handed in by spawn() is ignored; the stage listens to `stop`, which the test
        // controls. The lambda writes to `code` by reference, so `code` is read only after the
        // task has finished.
        TaskHandle task = spawn([&](std::stop_token) {
            try {
                run_basic(*pool, BasicOptions{true, {"Filename"}, false}, {},
                          TaskContext{stop.get_token(), progress.sender(), status.sender()});
            } catch (const DbError& e) {
                code = e.code();
            }
        });
        if (!c.before_start) {
            // "received rows" is printed after the reading pass, so once it appears the stop can
            // no longer fall into the scan.
            ASSERT_TRUE(eventually([&] { return lines.out().find("received rows\n") != std::string::npos; }));
            stop.request_stop();
        }
        ASSERT_TRUE(eventually([&] { return task.finished(); }));
        EXPECT_EQ(code, SQLITE_INTERRUPT);
        const std::string out = lines.out();
        EXPECT_NE(out.find(c.last_printed), std::string::npos) << out;
        if (c.before_start) {
            // In the first case the stop must take effect inside the scan. Had the scan run to its
            // end, this line would have been printed.
            EXPECT_EQ(out.find("received rows"), std::string::npos) << out;
        }
    }
}

// [SECTION] The route against the ranked query

namespace {

// What the ranked query itself marks: the stage's result before its route changed, or its error.
struct Outcome {
    std::set<RowId> marked;
    std::vector<std::vector<RowId>> groups;
    std::string error;
    // All three members count, including the order of groups and of members within them. Two
    // failed searches are equal only if they failed with the same message.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest prints a mismatch through this operator, so a failing comparison shows the error and
// the groups instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "error '" << o.error << "', " << o.marked.size() << " marked, groups:";
    for (const auto& g : o.groups) {
        os << " (";
        for (auto id : g) os << id << " ";
        os << ")";
    }
    return os;
}

// Runs the ranked query directly and shapes its rows like a StageResult. It is the reference for
// the tests below, so it should stay a plain reading of the query and share no code with the
// stage's own grouping and ranking.
Outcome oracle(ConnectionPool& pool, const BasicOptions& options, const std::vector<std::string>& rules) {
    Outcome out;
    struct Row {
        // `keep` is the row id of the group's survivor and `rn` the record's rank within its
        // group.
        RowId id, keep, rn;
    };
    std::vector<Row> rows;
    try {
        auto conn = pool.acquire({});
        SQLite::Statement q(*conn, ranked_query(options.criteria, rules, options.match_null));
        while (q.executeStep()) {
            // The record itself is not used. The call is here so that a marked row which cannot be
            // read as a file record ends in an error, as the probe library's blob file name is
            // meant to show.
            FileRecord::from_row(q);
            rows.push_back({q.getColumn(0).getInt64(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64()});
        }
    } catch (const std::exception& e) {
        // `out` has no marks or groups yet, as rows are collected apart and turned into groups
        // only after the whole query has succeeded. An error outcome thus never carries partial
        // results.
        out.error = e.what();
        return out;
    }
    // Survivors in ascending order, then rank: this is the order in which the stage lists its
    // groups. The ids are signed, so negative ones come first.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.keep != b.keep ? a.keep < b.keep : a.rn < b.rn; });
    for (size_t i = 0; i < rows.size(); ++i) {
        // The query returns only the losing rows, so a new `keep` value opens a group with the
        // survivor in front. Rows with (id, keep, rn) of (3, 2, 2), (1, 2, 3) and (4, 2, 4) become
        // the group 2, 3, 1, 4, with 3, 1 and 4 marked.
        if (i == 0 || rows[i].keep != rows[i - 1].keep) out.groups.push_back({rows[i].keep});
        out.groups.back().push_back(rows[i].id);
        out.marked.insert(rows[i].id);
    }
    return out;
}

// The counterpart of oracle(): runs the stage itself and reports marks, groups or error in the
// same shape, so that the two can be compared with ==.
Outcome route(ConnectionPool& pool, const BasicOptions& options,
              const std::vector<PreservationLogic>& rules) {
    Outcome out;
    try {
        test::LogCapture quiet;
        StageResult r = run_basic(pool, options, rules, TaskContext{});
        EXPECT_EQ(test::reasons_of(r).size(), r.marks()) << "every mark has its reason";
        out.marked = test::ids_of(test::marks_of(r));
        // Moved out last, since the reasons and marks above are read from the same result.
        out.groups = std::move(r.groups);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

struct Search {
    std::vector<std::string> criteria;
    std::vector<PreservationLogic> rules;
};

// Each search, NULL and empty values left out and then grouped, marks what the ranked query marks;
// `marking`: the query marks something in each.
void expect_marks_of_ranked_query(ConnectionPool& pool, const std::vector<Search>& searches, bool marking) {
    // Both sides get the same rules, each in its own form: oracle() as the SQL terms of
    // order_sql(), route() as the rule objects.
    for (const Search& s : searches) {
        for (bool match_null : {false, true}) {
            const BasicOptions options{true, s.criteria, match_null};
            SCOPED_TRACE(::testing::PrintToString(s.criteria) + " by " +
                         ::testing::PrintToString(order_sql(s.rules)) +
                         (match_null ? " grouping NULLs" : ""));
            const Outcome expected = oracle(pool, options, order_sql(s.rules));
            if (marking) {
                // Guards against a comparison of two empty results, or of two equal errors,
                // passing for agreement on real marks.
                ASSERT_FALSE(expected.marked.empty());
            }
            EXPECT_EQ(route(pool, options, s.rules), expected);
        }
    }
}

} // namespace

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksOnValuesThatProbeSqliteOrdering) {
    // Values SQLite orders and equates by rules of its own: integers against reals against text,
    // NULL against empty text, declared NOCASE and RTRIM collations (ASCII case only), non-ASCII
    // letters, long texts differing at their end, blobs against text of the same bytes, bytes
    // that are not UTF-8, texts holding a zero byte (NOCASE compares only up to it, then lengths).
    const std::vector<std::string> values = {"2",
                                             "2.0",
                                             "'2'",
                                             "'2'",
                                             "NULL",
                                             "NULL",
                                             "''",
                                             "''",
                                             "2.5",
                                             "2.5",
                                             "-0.0",
                                             "0",
                                             "9223372036854775807",
                                             "9223372036854775807.0",
                                             "X'00ff10'",
                                             "X'00ff10'",
                                             "'abc'",
                                             "X'616263'",
                                             "CAST(X'c3ff' AS TEXT)",
                                             "CAST(X'c3ff' AS TEXT)",
                                             "'Café'",
                                             "'CAFÉ'",
                                             "'café'",
                                             "'Door'",
                                             "'DOOR'",
                                             "'door '",
                                             "'a'",
                                             "'a  '",
                                             "'A'",
                                             "printf('%.3000c', 'x') || 'a'",
                                             "printf('%.3000c', 'x') || 'b'",
                                             "printf('%.3000c', 'x') || 'a'",
                                             "'a' || char(0) || 'b'",
                                             "'A' || char(0) || 'c'",
                                             "'a' || char(0) || 'bc'",
                                             "'a' || char(0) || 'B'"};
    const std::vector<std::string> paths = {"'/x/LIBRARY/'", "'/x/library/'", "'/x/Lİbrary/'", "NULL", "''"};
    const std::vector<std::string> descriptions = {"NULL", "''", "'d'"};
    std::string sql = "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Pathname "
                      "TEXT, Description TEXT, Val, Nc TEXT COLLATE NOCASE, Rt TEXT COLLATE RTRIM);";
    size_t row = 0;
    // Three copies of each of the 36 values make 108 rows, so each value has duplicates to be
    // grouped with. Path and description shift with the copy: the first value gets paths 0, 1 and
    // 2 and descriptions 0, 2 and 1, which gives the rules something to tell the copies apart by.
    for (size_t copy = 0; copy < 3; ++copy) {
        for (size_t i = 0; i < values.size(); ++i, ++row) {
            const std::string& v = values[i];
            // The step of 7 shares no factor with 36, so within one copy Duration takes each value
            // once, in another order than Val. `v` goes into three columns: Val has no declared
            // type and keeps integers, reals and text apart, while Nc and Rt are TEXT and turn
            // numbers into text before their collations compare them.
            sql += "INSERT INTO wavlibmetadata VALUES ('n' || " + std::to_string(i % 4) + ", " +
                   values[(i * 7 + copy) % values.size()] + ", '/f/" + std::to_string(row) + "', " +
                   paths[(i + copy) % paths.size()] + ", " +
                   descriptions[(i + 2 * copy) % descriptions.size()] + ", " + v + ", " + v + ", " + v + ");";
        }
    }
    // A text file name for every row but one: a marked record needs one.
    sql += "UPDATE wavlibmetadata SET Filename = X'00' WHERE rowid = 3;";
    const auto file = dir / "probe.sqlite";
    test::execute(file, sql);
    auto pool = ConnectionPool::open(file.string());

    using O = OrderOperator;
    // `marking` is false because the last search names a column that does not exist: it marks
    // nothing, and what is compared there is the error.
    expect_marks_of_ranked_query(
        *pool,
        {
            {{"Val"}, {}},
            {{"Val"}, {{"Pathname", O::Contains, "library"}, {"Description", O::IsNotEmpty, ""}}},
            {{"Nc"}, {{"Val", O::Largest, ""}}},
            {{"Rt", "Filename"}, {{"Val", O::Smallest, ""}, {"Pathname", O::DoesNotContain, "LIBRARY"}}},
            {{"Filename", "Duration"},
             {{"Nc", O::Largest, ""}, {"Rt", O::Smallest, ""}, {"Description", O::IsEmpty, ""}}},
            {{"Val", "Nc", "Rt"}, {{"Pathname", O::Is, "/x/library/"}, {"Val", O::IsNot, "2"}}},
            {{"Filename"}, {{"Val", O::Largest, ""}}}, // marks the row whose file name is a blob
            {{"Gone"}, {}},
        },
        false);
}

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksWhenValuesOutgrowTheRowsBeforeThem) {
    // Integers at each edge of one, two, four and eight bytes, then a real, a text and NULL: Up
    // takes them in row order, small first, Down the other way round, so each column meets values
    // wider or of another type than those of the rows already read, in groups of either order.
    const std::vector<std::string> values = {"-1",
                                             "1",
                                             "127",
                                             "-128",
                                             "128",
                                             "-129",
                                             "32767",
                                             "-32768",
                                             "32768",
                                             "-32769",
                                             "2147483647",
                                             "-2147483648",
                                             "2147483648",
                                             "-2147483649",
                                             "-9223372036854775808",
                                             "9223372036854775807",
                                             "1.5",
                                             "'t'",
                                             "NULL",
                                             "-1",
                                             "128",
                                             "-32769",
                                             "2147483648"};
    std::string sql = "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Up, Down);";
    // Down takes the list from its far end, so the first row has Up -1 and Down 2147483648. The
    // names n0 to n2 form three groups of seven or eight rows. The last four values repeat earlier
    // ones, which gives the searches that group by Up or Down pairs to mark.
    for (size_t i = 0; i < values.size(); ++i)
        sql += "INSERT INTO wavlibmetadata VALUES ('n' || " + std::to_string(i % 3) + ", '1', '/f/" +
               std::to_string(i) + "', " + values[i] + ", " + values[values.size() - 1 - i] + ");";
    const auto file = dir / "widths.sqlite";
    test::execute(file, sql);
    auto pool = ConnectionPool::open(file.string());

    using O = OrderOperator;
    expect_marks_of_ranked_query(*pool,
                                 {
                                     {{"Filename"}, {{"Up", O::Largest, ""}}},
                                     {{"Filename"}, {{"Down", O::Smallest, ""}}},
                                     {{"Filename"}, {{"Up", O::Is, "1"}, {"Down", O::Largest, ""}}},
                                     {{"Up"}, {{"Down", O::Largest, ""}}},
                                     {{"Down"}, {{"Up", O::Smallest, ""}}},
                                 },
                                 true);
}

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksWhenARuleReadsACriteriaColumn) {
    // SQLite ignores the case of ASCII letters only in a column's name: "cÉ" is "CÉ", on which a
    // group's members tie, but "Cé" is a column of its own that ranks them.
    const auto file = dir / "criteria rules.sqlite";
    test::execute(
        file, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, \"CÉ\","
              " \"Cé\", Nc TEXT COLLATE NOCASE);"
              "INSERT INTO wavlibmetadata VALUES ('a', '1', '/1', 1, 3, 'x'), ('a', '1', '/2', 1, 5, 'X'),"
              " ('a', '1', '/3', 1, 4, 'x'), ('b', '1', '/4', 2, 1, 'y'), ('b', '1', '/5', 2, 2, 'Y');");
    auto pool = ConnectionPool::open(file.string());
    using O = OrderOperator;
    // In the first search the rule on CÉ ties, and Cé ranks rows 2, 3, 1 by their 5, 4 and 3.
    // Taking the two names for one column would leave only the row id, and row 1 would survive. In
    // the third, NC does name the column Nc, whose 'x' and 'X' are equal under NOCASE, so Cé
    // decides again.
    expect_marks_of_ranked_query(*pool,
                                 {
                                     {{"Filename", "CÉ"}, {{"CÉ", O::Largest, ""}, {"Cé", O::Largest, ""}}},
                                     {{"CÉ"}, {{"Cé", O::Smallest, ""}}},
                                     {{"Nc"}, {{"NC", O::Largest, ""}, {"Cé", O::Largest, ""}}},
                                 },
                                 true);
}

namespace {

// Runs `sql` on a new `file` through a connection that knows the collation "Foo" (byte order),
// which Quillmate's connections do not: SQLite refuses to declare a column with an unknown one.
void execute_knowing_foo(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // An ASSERT in a helper returns from the helper only, so the calling test goes on and fails
    // later on the library it did not get.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto bytes = [](void*, int n1, const void* a, int n2, const void* b) {
        // Compares the common length first and lets the shorter text sort first when that part is
        // equal: "ab" against "abc" gives 2 - 3, a negative result.
        const int r = std::memcmp(a, b, static_cast<size_t>(std::min(n1, n2)));
        return r ? r : n1 - n2;
    };
    // A collation belongs to the connection and is not stored in the file, so it has to be
    // registered before the statements run, and connections opened later do not have it.
    EXPECT_EQ(sqlite3_create_collation(db, "Foo", SQLITE_UTF8, nullptr, bytes), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

} // namespace

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksOnLibrariesThatCompareTextTheirOwnWay) {
    using O = OrderOperator;
    struct Search {
        std::vector<std::string> criteria;
        std::vector<PreservationLogic> rules;
    };
    struct Library {
        const char* name;
        std::string sql;
        std::vector<Search> searches;
    };
    // In UTF-16, BINARY orders U+FF61 after U+10000 (a surrogate pair), and a lone surrogate
    // followed by 'A' is a text of its own, which NOCASE sees joined into the pair's character.
    auto utf16 = [](const std::string& encoding, const char* lone, const char* pair) {
        // The encoding has to be set before the first table is created, as SQLite fixes it from
        // then on. The hex texts are passed in for each byte order because casting a blob to TEXT
        // takes its bytes as they are, in the database's own encoding.
        return "PRAGMA encoding = '" + encoding +
               "';"
               "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, V TEXT,"
               " Nc TEXT COLLATE NOCASE);"
               "INSERT INTO wavlibmetadata VALUES ('a', '1', '/1', char(0xFF61), 'n'), ('a', '1', '/2',"
               " char(0x10000), 'n'), (CAST(X'" +
               lone + "' AS TEXT), '1', '/3', 'x', CAST(X'" + lone + "' AS TEXT)), (CAST(X'" + pair +
               "' AS TEXT), '1', '/4', 'x', CAST(X'" + pair + "' AS TEXT));";
    };
    // The first search ranks rows 1 and 2 by V. By code point row 2 would be the larger, 0x10000
    // against 0xFF61, but in UTF-16 byte order row 1 is, so a comparison made on converted text
    // would keep the wrong record.
    const std::vector<Search> utf16_searches = {{{"Filename"}, {{"V", O::Largest, ""}}},
                                                {{"Nc"}, {{"V", O::Smallest, ""}}}};
    // Left open after the comma: each library adds its own last column and closes the list.
    const std::string plain = "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, ";
    // In the third library NOCASE makes 'B' larger than 'a', so row 2 survives, whereas plain byte
    // order would keep row 1. The words in the column's name must not be mistaken for a COLLATE
    // clause. In the fourth, the searches have to compare a column whose collation the connection
    // does not know.
    const Library libraries[] = {
        {"UTF-16le", utf16("UTF-16le", "3dd84100", "3dd841dc"), utf16_searches},
        {"UTF-16be", utf16("UTF-16be", "d83d0041", "d83ddc41"), utf16_searches},
        {"a column named with COLLATE in it",
         plain + "\"x collate nocase\" TEXT COLLATE NOCASE);"
                 "INSERT INTO wavlibmetadata VALUES ('a', '1', '/1', 'a'), ('a', '1', '/2', 'B');",
         {{{"Filename"}, {{"x collate nocase", O::Largest, ""}}}}},
        {"a collation Quillmate lacks",
         plain + "Foo TEXT COLLATE Foo);"
                 "INSERT INTO wavlibmetadata VALUES ('a', '1', '/1', 'q'), ('a', '1', '/2', 'r');",
         {{{"Foo"}, {}}, {{"Filename"}, {{"Foo", O::Smallest, ""}}}}},
    };
    for (const Library& library : libraries) {
        const auto file = dir / (std::string(library.name) + ".sqlite");
        execute_knowing_foo(file, library.sql);
        auto pool = ConnectionPool::open(file.string());
        for (const Search& s : library.searches) {
            for (bool match_null : {false, true}) {
                const BasicOptions options{true, s.criteria, match_null};
                SCOPED_TRACE(std::string(library.name) + " " + ::testing::PrintToString(s.criteria) +
                             (match_null ? " grouping NULLs" : ""));
                const Outcome expected = oracle(*pool, options, order_sql(s.rules));
                // No marks are demanded first, because an error can be the right outcome for a
                // library; the stage must then report the same message as the query.
                EXPECT_EQ(route(*pool, options, s.rules), expected);
            }
        }
    }
}

TEST_F(BasicSearch, GroupsAndRanksNegativeRowIdsInSqlitesNumericOrder) {
    // Compared unsigned, -1 would follow 2: rows 0 and 1 would survive, and the groups would
    // swap places.
    const auto file = test::negative_ids_library(dir / "negative.sqlite");
    auto pool = ConnectionPool::open(file.string());
    struct Case {
        std::vector<PreservationLogic> rules;
        std::vector<std::vector<RowId>> groups;
    };
    // Without rules the lowest id leads, so -5 and -3 survive. With the library rule row 2 moves
    // to the front of its group, the others keep their numeric order, and the group still comes
    // second because 2 is greater than -5.
    const std::vector<Case> cases = {
        {{}, {{-5, 1}, {-3, -1, 0, 2}}},
        {{{"Pathname", OrderOperator::Contains, "LIBRARY"}}, {{-5, 1}, {2, -3, -1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.size());
        const BasicOptions options{true, {"Filename", "Duration", "Channels"}, false};
        const Outcome expected = oracle(*pool, options, order_sql(c.rules));
        // The reference is itself checked against groups written by hand, so the stage and the
        // query cannot agree on the same wrong order unnoticed.
        EXPECT_EQ(expected.groups, c.groups) << expected.error;
        EXPECT_EQ(route(*pool, options, c.rules), expected);
    }
}

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksOnGeneratedLibraries) {
    struct Case {
        std::vector<std::string> criteria;
        std::vector<PreservationLogic> rules;
    };
    // The default criteria and order, a single criterion under another rule list, and a search
    // without rules, which leaves only the row id to rank by. With three libraries and both
    // settings for NULL this makes 18 comparisons.
    const Case cases[] = {
        {BasicOptions{}.criteria, default_order()},
        {{"Filename"}, kestrel_order()},
        {{"Description", "SampleRate"}, {}},
    };
    for (uint64_t seed : {1, 2, 3}) {
        auto file = test::make_library(dir / ("lib" + std::to_string(seed) + ".sqlite"),
                                       {.rows = 3000, .seed = seed});
        auto pool = ConnectionPool::open(file.string());
        for (const Case& c : cases) {
            for (bool match_null : {false, true}) {
                const BasicOptions options{true, c.criteria, match_null};
                SCOPED_TRACE("seed " + std::to_string(seed) + " " + ::testing::PrintToString(c.criteria) +
                             (match_null ? " grouping NULLs" : ""));
                const Outcome expected = oracle(*pool, options, order_sql(c.rules));
                // Generated data has to contain duplicates for each of these searches; if a change
                // to the generator removed them, this fails rather than letting the comparison
                // pass on nothing.
                ASSERT_FALSE(expected.marked.empty());
                EXPECT_EQ(route(*pool, options, c.rules), expected);
            }
        }
    }
}
