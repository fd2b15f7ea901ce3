// The duplicate-search pipeline: uniting stage results, the Basic stage's ranked query, and the
// view's action row driven headless.
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/pipeline/duplicates_view.h"
#include "duplicates/pipeline/records_view.h"
#include "support/imgui_harness.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

using namespace quill;
using namespace std::chrono_literals;

using quill::test::eventually;

namespace {

// Sets nothing but the id and the path. An empty `path` turns into one built from the id, so
// record(1) has "/f/1"; the log line expected in the first test below relies on that form.
FileRecord record(RowId id, std::string path = "") {
    FileRecord r;
    r.id = id;
    r.path = std::make_shared<const std::string>(path.empty() ? "/f/" + std::to_string(id) : path);
    return r;
}

// A grouping stage's result for `groups` (survivor first): every member but the first is marked.
StageResult grouping(std::vector<std::vector<RowId>> groups) {
    // The `grouping` flag is what tells these marks from deliberate ones: a mark made by ranking
    // may be taken back when groups from several results overlap, a deliberate one may not.
    StageResult res;
    res.grouping = true;
    // Starts at index 1 because the first member is the survivor: {1, 2, 3} marks 2 and 3. A group
    // with one member or none marks nothing. The loop must run before `groups` is moved into the
    // result.
    for (const auto& g : groups)
        for (size_t i = 1; i < g.size(); ++i) res.records.insert(record(g[i]));
    res.groups = std::move(groups);
    return res;
}

// A result whose marks were made on purpose: it names no groups and leaves `grouping` at its
// default, so uniting has no survivor to protect on its account.
StageResult deliberate(std::vector<RowId> ids) {
    StageResult res;
    for (auto id : ids) res.records.insert(record(id));
    return res;
}

// Copies the ids into an ordered set, so that comparisons depend neither on the order in which the
// marked set lists them nor on how it stores them.
std::set<RowId> ids_of(const MarkedSet& m) {
    auto v = m.ids();
    return {v.begin(), v.end()};
}

// Wraps a result the way the pipeline passes it on, as a shared pointer to const. Anything a test
// wants to change, such as the stage, has to be set before this call.
SharedResult shared(StageResult r) {
    return std::make_shared<const StageResult>(std::move(r));
}

} // namespace

// [SECTION] Uniting results

TEST(MarkedSet, CountsARowOnceAndKeepsOneMemberOfEveryGroup) {
    struct Case {
        const char* name;
        std::vector<StageResult> results;
        std::set<RowId> marked;
    };
    // In the opposite-order case the first result marks 2 and the second marks 1, which would lose
    // the whole pair; 1 is taken back as the survivor of the earlier result. In the last case 1, 2
    // and 3 are all marked, 3 on purpose. Taking back 1, which leads the first group, leaves both
    // groups a member, so 2 stays marked.
    const Case cases[] = {
        {"same row from two stages", {grouping({{1, 2}}), deliberate({2, 3})}, {2, 3}},
        {"stages ranking a pair in opposite order", {grouping({{1, 2}}), grouping({{2, 1}})}, {2}},
        {"deliberate marks are never taken back", {deliberate({1}), grouping({{1, 2}})}, {1}},
        {"a group marked wholly by deliberate stages stays marked",
         {grouping({{1, 2}}), deliberate({1, 2})},
         {1, 2}},
        {"the best-ranked grouping-only member is kept",
         {grouping({{1, 2, 3}}), grouping({{3, 2, 1}}), deliberate({3})},
         {2, 3}},
    };
    for (const auto& c : cases) {
        MarkedSet m;
        std::vector<SharedResult> results;
        for (const auto& r : c.results) results.push_back(shared(r));
        // Has to exist before unite_all runs, since the line about a record taken back is printed
        // while the results are united.
        test::LogCapture lines;
        m.unite_all(results);
        std::string out = lines.out();
        EXPECT_EQ(ids_of(m), c.marked) << c.name;
        // This is the one case whose printed text is compared. It ties the message to the record
        // that was taken back, /f/1, and shows that one line is printed although two groups held
        // that record.
        if (std::string(c.name) == "stages ranking a pair in opposite order") {
            EXPECT_EQ(out, "Kept /f/1: every record of its duplicate group was marked\n");
        }
    }
}

// Checks rules that must hold for whatever the stages deliver, instead of fixed answers:
// deliberate marks stay, no mark appears that no stage made, and a group keeps a member unless
// deliberate stages marked all of it. The generator has a fixed seed, so a failing round can be
// run again.
TEST(MarkedSet, RandomStagesNeverEmptyAGroupTheyFormed) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<SharedResult> results;
        std::set<RowId> deliberate_ids, all_marked;
        std::vector<std::vector<RowId>> all_groups;
        int stages = 1 + static_cast<int>(rng() % 4);
        for (int s = 0; s < stages; ++s) {
            // About one stage in three marks on purpose. Its three ids come from 0 to 11, the same
            // range the grouping stages use, so the two kinds of marks often meet on one record;
            // an id may be drawn twice.
            if (rng() % 3 == 0) {
                std::vector<RowId> ids;
                for (int i = 0; i < 3; ++i) ids.push_back(rng() % 12);
                deliberate_ids.insert(ids.begin(), ids.end());
                all_marked.insert(ids.begin(), ids.end());
                results.push_back(shared(deliberate(ids)));
                continue;
            }
            // Shuffling the twelve ids and cutting the row into slices keeps the groups of one
            // stage apart from each other, while groups of different stages can overlap in any
            // way.
            std::vector<RowId> pool(12);
            for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<RowId>(i);
            std::shuffle(pool.begin(), pool.end(), rng);
            std::vector<std::vector<RowId>> groups;
            size_t at = 0;
            // Needs two ids left to form a group, and otherwise stops with a chance of one in four
            // before each group, so a stage may also deliver no group at all.
            while (at + 2 <= pool.size() && rng() % 4 != 0) {
                size_t len = 2 + rng() % 3;
                // Shortens the last group to what is left: with `at` at 10 and a drawn length of 4
                // it becomes 2. It cannot fall below 2, because the loop condition has already
                // seen two ids remaining.
                len = std::min(len, pool.size() - at);
                groups.emplace_back(pool.begin() + static_cast<long>(at),
                                    pool.begin() + static_cast<long>(at + len));
                at += len;
            }
            // Repeats the marking rule of grouping(), skipping the survivor, so that `all_marked`
            // holds the union of what the stages asked for.
            for (const auto& g : groups) all_marked.insert(g.begin() + 1, g.end());
            all_groups.insert(all_groups.end(), groups.begin(), groups.end());
            results.push_back(shared(grouping(groups)));
        }
        MarkedSet m;
        test::LogCapture lines;
        m.unite_all(results);
        auto marked = ids_of(m);
        for (auto id : deliberate_ids) EXPECT_TRUE(marked.count(id)) << "round " << round;
        for (auto id : marked) EXPECT_TRUE(all_marked.count(id)) << "round " << round;
        for (const auto& g : all_groups) {
            // An unmarked member is enough, whichever it is. With overlapping groups the one that
            // stays need not be the survivor its own stage chose.
            bool keeps_one = std::any_of(g.begin(), g.end(), [&](RowId id) { return !marked.count(id); });
            bool all_deliberate =
                std::all_of(g.begin(), g.end(), [&](RowId id) { return deliberate_ids.count(id) != 0; });
            EXPECT_TRUE(keeps_one || all_deliberate) << "round " << round;
        }
    }
}

// Which member of a group survives must not depend on which stage finished first: Basic and Deep
// ranking one pair in opposite order, Tags marking a third record, delivered in every order.
TEST(MarkedSet, ResultsInAnyOrderMarkTheSameRecords) {
    // The stage is stamped before the result is shared, because it is const from then on. The
    // stamp gives uniting something to order by other than the order of arrival.
    auto stamped = [](StageResult r, StageId stage) {
        r.stage = stage;
        return shared(std::move(r));
    };
    // Basic marks 2 and 6, Deep marks 1 and 7, Tags marks 7. The pair 1 and 2 is then wholly
    // marked, and so is the group of 6 and 7, so two records have to be taken back for different
    // reasons.
    std::vector<SharedResult> results = {stamped(grouping({{1, 2}, {5, 6}}), StageId::Basic),
                                         stamped(grouping({{2, 1}, {6, 7}}), StageId::Deep),
                                         stamped(deliberate({7}), StageId::Tags)};
    // next_permutation visits all six orders only when it starts from the sorted one. The sort is
    // by pointer, so which result comes first can differ between runs, but the set of orders tried
    // does not.
    std::sort(results.begin(), results.end());
    std::optional<std::set<RowId>> first;
    do {
        MarkedSet m;
        test::LogCapture quiet;
        m.unite_all(results);
        // The first order supplies the reference the other five are held to; the expected ids
        // themselves are checked once, after the loop.
        if (!first) first = ids_of(m);
        EXPECT_EQ(ids_of(m), *first);
    } while (std::next_permutation(results.begin(), results.end()));
    // In stage order Basic's ranking stands: its survivor of the pair stays; 6 stays for its group
    // with 7, which Tags marked on purpose.
    EXPECT_EQ(*first, (std::set<RowId>{2, 7}));
}

// [SECTION] Basic stage

namespace {

// Runs Basic either through the whole pipeline, by run(), or directly through run_basic() in the
// tests that look at a single result. `dir` gives each test a place of its own for its database
// files.
class BasicSearch : public ::testing::Test {
protected:
    // Opens `file` and runs one Basic search through the pipeline; returns the marked ids.
    std::set<RowId> run(const std::filesystem::path& file, std::vector<std::string> criteria,
                        std::vector<PreservationLogic> rules, bool match_null = false) {
        // Database and pipeline are made anew for each call, so marks, options and status lines of
        // an earlier run cannot reach a later one in the same test.
        Database db = Database::init(file.string());
        Duplicates dups;
        dups.stage<Basic>().options.criteria = std::move(criteria);
        dups.stage<Basic>().options.match_null = match_null;
        dups.order->panel.list = std::move(rules);
        test::LogCapture lines;
        dups.gather(db);
        // With no view to draw frames, the predicate itself has to poll: results arrive and are
        // united only as poll() is called. Waiting for any_task() to turn false covers the union
        // as well as the search.
        bool done = eventually([&] {
            dups.poll();
            return !dups.any_task();
        });
        last_stdout = lines.out();
        EXPECT_TRUE(done);
        // The status line and the printed text are copied into members because `dups` ends with
        // this call, and tests look at both afterwards.
        status = dups.stage<Basic>().node.status_text();
        return ids_of(*dups.remove.marked);
    }

    // What the last run() printed and the status line Basic ended with; each call overwrites both.
    std::string last_stdout;
    std::string status;
    test::TempDir dir;
};

// The survivor of each group of equal (Filename, Duration, Channels), ranked in the test itself:
// a Pathname containing "LIBRARY" first (ASCII case ignored, as LIKE does), then a non-empty
// Description, then the lowest row id.
std::set<RowId> expected_marks(const std::filesystem::path& file) {
    // Reads plain rows and does the grouping and ranking in C++, so the expectation shares no SQL
    // with the stage beyond reading the table.
    auto rows = test::query(
        file, "SELECT rowid, Filename, Duration, Channels, Pathname, Description FROM wavlibmetadata");
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    std::map<std::vector<std::string>, std::vector<std::tuple<int, int, RowId>>> groups;
    for (const auto& r : rows) {
        // A row with a null or empty value in any of the three columns joins no group, which
        // matches a search run with `match_null` off.
        if (!r[1] || !r[2] || !r[3] || r[1]->empty() || r[2]->empty() || r[3]->empty()) continue;
        // The preferred answer counts as 0, so that an ascending sort puts it first. A null
        // Pathname simply fails the preference instead of leaving the row out.
        int library = r[4] && upper(*r[4]).find("LIBRARY") != std::string::npos ? 0 : 1;
        int described = r[5] && !r[5]->empty() ? 0 : 1;
        // Tuples compare from left to right, which gives the order of the rules: (0, 1, 9) comes
        // before (1, 0, 2), so a library path wins over a description, and the row id decides only
        // full ties.
        groups[{*r[1], *r[2], *r[3]}].emplace_back(library, described, std::stoll(*r[0]));
    }
    std::set<RowId> marked;
    for (auto& [key, members] : groups) {
        std::sort(members.begin(), members.end());
        for (size_t i = 1; i < members.size(); ++i) marked.insert(std::get<2>(members[i]));
    }
    return marked;
}

// The same two preferences, in the same order, that expected_marks() works out by hand. The two
// have to change together. The lowest row id needs no entry, as it settles ties without a rule.
const std::vector<PreservationLogic> library_then_description = {
    {"Pathname", OrderOperator::Contains, "LIBRARY"},
    {"Description", OrderOperator::IsNotEmpty, ""},
};

} // namespace

TEST_F(BasicSearch, MarksAllButTheBestOfEveryGroupOnGeneratedLibraries) {
    for (uint64_t seed : {1, 2, 3}) {
        auto file = test::make_library(dir / ("lib" + std::to_string(seed) + ".sqlite"),
                                       {.rows = 3000, .seed = seed});
        auto expected = expected_marks(file);
        // Without this check an empty expectation would agree with a stage that finds nothing, and
        // the test would prove nothing for that seed.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(run(file, {"Filename", "Duration", "Channels"}, library_then_description), expected)
            << seed;
        EXPECT_EQ(status, "Found " + std::to_string(expected.size()) + " duplicate records");
    }
}

TEST_F(BasicSearch, PrintsEachStatementItRuns) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 50});
    run(file, {"Filename"}, {{"Pathname", OrderOperator::Contains, "LIBRARY"}});
    // Cuts the output just after "received rows\n", which is 14 characters long, so later lines do
    // not matter. Were the text missing, npos + 14 would wrap round to 13 and the short remainder
    // would still fail the comparison. The lookup by row id is listed once, with its parameter
    // unbound, although it serves many rows.
    EXPECT_EQ(last_stdout.substr(0, last_stdout.find("received rows\n") + 14),
              "basic search begin\n"
              "fetching rows: BEGIN\n"
              "fetching rows: SELECT max(rowid) FROM wavlibmetadata\n"
              "fetching rows: SELECT rowid, \"Filename\" FROM wavlibmetadata WHERE \"Filename\" IS NOT NULL "
              "AND \"Filename\" !=''\n"
              "fetching rows: SELECT rowid, filename, duration, filepath, \"Filename\", CASE WHEN "
              "\"Pathname\" LIKE '%LIBRARY%' THEN 0 ELSE 1 END FROM wavlibmetadata WHERE rowid = ?1\n"
              "fetching rows: COMMIT\n"
              "received rows\n");
    std::string query = ranked_query({"Filename"}, {}, false);
    EXPECT_NE(query.find("PARTITION BY \"Filename\""), std::string::npos);
    EXPECT_NE(query.find("ORDER BY rowid ASC"), std::string::npos) << "an empty rule list still orders";
}

TEST_F(BasicSearch, EmptyValuesAreIgnoredOrGroupedTogether) {
    auto file = dir / "empty.sqlite";
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT);"
                        "INSERT INTO wavlibmetadata VALUES ('', '1', '/a'), ('', '1', '/b'), ('', '1', '/c'),"
                        " (NULL, '1', '/d'), (NULL, '1', '/e'), ('x', '1', '/f');");
    // The table is new, so its rows get ids 1 to 6 in the order they are inserted: 1 to 3 have
    // empty names, 4 and 5 have NULL, and 6 has a name nobody shares. With `match_null` off
    // nothing is left to group.
    EXPECT_EQ(run(file, {"Filename"}, {}, false), (std::set<RowId>{}));
    EXPECT_EQ(run(file, {"Filename"}, {}, true), (std::set<RowId>{2, 3, 5}))
        << "empty names form one group, NULL names another; the lowest row id survives each";
}

TEST_F(BasicSearch, EachMarkSaysTheFirstRuleOnWhichItLostToItsSurvivor) {
    auto file = dir / "reasons.sqlite";
    // Group 'a' has no library path, so Channels decides: 2 and 3 have the value 2, then 1 and 4
    // have 1, and row ids settle each tie, giving 2, 3, 1, 4. In group 'b' row 5 wins on its path
    // although row 6 has more channels, since the earlier rule comes first. Row 7 is alone and
    // forms no group.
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
    // Calls the stage directly because reasons, kept records and the match text are looked at on
    // the result itself, before any uniting. The braces fill enabled, criteria and `match_null`,
    // in that order.
    const StageResult r = run_basic(*pool, BasicOptions{true, {"Filename", "Duration"}, false}, rules, {});
    EXPECT_EQ(r.groups, (std::vector<std::vector<RowId>>{{2, 3, 1, 4}, {5, 6}}));
    std::map<RowId, std::string> reasons;
    for (const auto& [id, text] : r.reasons) reasons[id] = *text;
    // Row 3 ties row 2 on both rules and loses on its row id; LIKE finds "LIBRARY" in "/library/".
    EXPECT_EQ(reasons, (std::map<RowId, std::string>{{1, "Prefer Largest Channels"},
                                                     {3, "Tied on every rule"},
                                                     {4, "Prefer Largest Channels"},
                                                     {6, "Prefer Pathname contains 'LIBRARY'"}}));
    // Survivors travel in `kept`, apart from the marked records, with a file name and path to
    // show. Row 7 is missing here because it belongs to no group.
    std::map<RowId, std::string> kept;
    for (const auto& k : r.kept) {
        kept[k.id] = *k.filename + " " + *k.path;
        EXPECT_TRUE(k.metadata.empty());
    }
    EXPECT_EQ(kept, (std::map<RowId, std::string>{{2, "a /f/2"}, {5, "b /f/5"}}));
    EXPECT_EQ(r.match, "Filename, Duration");
}

TEST_F(BasicSearch, AVanishedCriteriaColumnFailsInsteadOfMarkingEverything) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 200});
    Database db = Database::init(file.string());
    Duplicates dups;
    // Criteria are put into the SQL in double quotes, and SQLite can take a quoted name that
    // matches no column for a string literal. The criterion would then be equal on all rows, and
    // all but one record would be marked. The search has to fail with "no such column" instead.
    dups.stage<Basic>().options.criteria = {"Gone Column"};
    dups.remove.pending_removal = true; // "Search and Remove"
    test::LogCapture lines;
    dups.gather(db);
    bool ended = eventually([&] {
        dups.poll();
        return !dups.any_task();
    });
    // The text is taken before the assertions so that it can be shown with the ones that fail.
    std::string err = lines.err();
    ASSERT_TRUE(ended) << "a failed stage stops working";
    EXPECT_NE(err.find("Task Results Error HashSet"), std::string::npos) << err;
    EXPECT_NE(err.find("no such column"), std::string::npos) << err;
    // A failed stage has to leave the pipeline as if it had found nothing: no marks, not working,
    // its error in its own status line, and the removal line saying that nothing is marked.
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_FALSE(dups.stage<Basic>().node.working);
    EXPECT_TRUE(dups.stage<Basic>().node.failed);
    EXPECT_EQ(dups.stage<Basic>().node.status_text(), "Search failed: no such column: Gone Column");
    EXPECT_EQ(dups.remove.node.status_text(), "No Records Marked for Removal");
    EXPECT_FALSE(dups.remove.pending_removal) << "a failed search removes nothing";
}

TEST_F(BasicSearch, SearchWithoutAWindowMarksAndGroupsWhatThePipelineDoes) {
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        auto file = test::make_library(dir / ("lib" + std::to_string(seed) + ".sqlite"),
                                       {.rows = 3000, .seed = seed});
        Database db = Database::init(file.string());
        Duplicates dups;
        // The criteria stay at their defaults; just the order is set, on the pipeline, and it
        // reaches the search without a window through dups.options(), so both work from the same
        // settings.
        dups.order->panel.list = library_then_description;
        test::LogCapture quiet;
        dups.gather(db);
        const bool done = eventually([&] {
            dups.poll();
            return !dups.any_task();
        });
        const SharedMarked headless = search(db, dups.options(), TaskContext{});
        ASSERT_TRUE(done);
        ASSERT_TRUE(headless);
        EXPECT_EQ(ids_of(*headless), ids_of(*dups.remove.marked));
        // Equal marks alone would not show a different survivor order or a lost group, so the
        // groups are compared too.
        EXPECT_EQ(headless->groups(), dups.remove.marked->groups());
    }
}

TEST_F(BasicSearch, SearchWithoutAWindowFailsOrStopsAsItsStagesDo) {
    auto file = test::make_library(dir / "lib.sqlite", {.rows = 200});
    Database db = Database::init(file.string());
    SearchOptions options;
    options.get<BasicOptions>().criteria = {"Gone Column"};
    test::LogCapture quiet;
    // With no node to hold a failed state, the error goes to the caller as the exception itself.
    EXPECT_THROW(search(db, options, TaskContext{}), DbError);
    options.get<BasicOptions>().criteria = {"Filename"};
    // The stop is requested before the search starts. The answer is a null pointer and not an
    // empty set, which lets a caller tell a stopped search from one that found no duplicates.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(search(db, options, TaskContext{stopped.get_token(), {}, {}}), nullptr);
}

namespace {

// 251 records with one file name: one group of 251, the lowest row id its survivor.
std::filesystem::path same_name_library(const std::filesystem::path& file, int rows = 251) {
    // The recursive query counts from 1 to `rows`, so row i gets the path /p/i, and in a new table
    // its row id is i as well. One statement is enough however many rows are asked for.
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
    // run_basic works on this very thread, and nothing is received until it returns. Both tunnels
    // therefore need room for everything the stage sends: six progress reports here, and its
    // status lines.
    AsyncTunnel<Progress> progress(32);
    AsyncTunnel<SharedText> status(8);
    test::LogCapture lines;
    StageResult result = run_basic(*pool, BasicOptions{true, {"Filename"}, false}, {},
                                   TaskContext{{}, progress.sender(), status.sender()});
    EXPECT_EQ(result.records.size(), 250u);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    while (auto p = progress.recv()) reports.emplace_back(p->counter, p->total);
    // The scan counts its place in the row id range; reading and ranking count the 251 rows in a group.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{100, 251}, {200, 251}, {100, 251},
                                                                 {200, 251}, {100, 251}, {200, 251}};
    // 251 rows give a report at 100 and at 200 in each of three passes; the last 51 rows of a pass
    // are not reported. The comparison is exact, so an extra report at the end of a pass fails as
    // well.
    EXPECT_EQ(reports, expected);
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].front(), 1u) << "the survivor leads its group";
    EXPECT_EQ(result.groups[0].size(), 251u);
}

// Stops the stage at two points, once while a query is running and once between queries, and
// expects the same error code from both. Callers can then treat any cancelled search alike.
TEST_F(BasicSearch, ACancelEndsEveryPassWithTheInterruptedError) {
    // 20,000 rows: the scan runs far past the statement's check interval.
    auto pool = ConnectionPool::open(same_name_library(dir / "many.sqlite", 20000).string());
    struct Case {
        const char* when;
        bool before_start;        // else: when the second status line is waiting to be shown
        const char* last_printed; // the last line the stage prints before it stops
    };
    const Case cases[] = {
        {"during the scan", true, "fetching rows: SELECT rowid, \"Filename\" FROM wavlibmetadata"},
        {"before the ranking", false, "received rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        std::stop_source stop;
        // A stop requested this early still lets the stage begin: it prints its first statements
        // and gives up inside the scan, which is why the SELECT is expected in the output and
        // "received rows" is not.
        if (c.before_start) stop.request_stop();
        AsyncTunnel<Progress> progress(32);
        AsyncTunnel<SharedText> status(1); // "Organizing Records" waits until the first is taken
        test::LogCapture lines;
        int code = 0;
        // The stage runs on another thread because in the second case it blocks on the full status
        // tunnel while this thread watches its output. It obeys the token of `stop`; the one
        // spawn() hands over is left unnamed.
        TaskHandle task = spawn([&](std::stop_token) {
            try {
                run_basic(*pool, BasicOptions{true, {"Filename"}, false}, {},
                          TaskContext{stop.get_token(), progress.sender(), status.sender()});
            } catch (const DbError& e) {
                code = e.code();
            }
        });
        if (!c.before_start) {
            // The printed line shows that reading is over. The stage can go no further than its
            // second status line, because nobody takes the first, so the stop requested next is
            // sure to find it before the ranking.
            ASSERT_TRUE(eventually([&] { return lines.out().find("received rows\n") != std::string::npos; }));
            stop.request_stop();
        }
        ASSERT_TRUE(eventually([&] { return task.finished(); }));
        // `code` starts at 0, so a stage that ran to its end despite the stop would show up here.
        // It is read only after the task has finished, when nothing writes to it any more.
        EXPECT_EQ(code, SQLITE_INTERRUPT);
        const std::string out = lines.out();
        EXPECT_NE(out.find(c.last_printed), std::string::npos) << out;
        if (c.before_start) {
            EXPECT_EQ(out.find("received rows"), std::string::npos) << out;
        }
    }
}

// [SECTION] The route against the ranked query

namespace {

// What the ranked query itself marks: the stage's result before its route changed, or its error.
struct Outcome {
    // Either `error` is set and the other two are empty, or the marks and groups describe a
    // finished search. Groups list their survivor first and are ordered as the stage delivers
    // them.
    std::set<RowId> marked;
    std::vector<std::vector<RowId>> groups;
    std::string error;
    // Compares the error text as well, so where the ranked query fails, the stage must fail with
    // the same message, and must not succeed or fail for another reason.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this operator to print both sides of a failed comparison; without it an Outcome
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "error '" << o.error << "', " << o.marked.size() << " marked, groups:";
    for (const auto& g : o.groups) {
        os << " (";
        for (auto id : g) os << id << " ";
        os << ")";
    }
    return os;
}

// Gets the expected outcome from SQLite itself: one query groups and ranks, and the rows it
// returns are the marked records, each naming its survivor. Anything thrown on the way becomes the
// error of the outcome.
Outcome oracle(ConnectionPool& pool, const BasicOptions& options, const std::vector<std::string>& rules) {
    Outcome out;
    struct Row {
        RowId id, keep, rn;
    };
    std::vector<Row> rows;
    try {
        auto conn = pool.acquire({});
        SQLite::Statement q(*conn, ranked_query(options.criteria, rules, options.match_null));
        while (q.executeStep()) {
            // The record is not kept. The call is there for its failure: a marked row that cannot
            // be turned into a record has to end this side with an error too, as it ends the
            // stage.
            FileRecord::from_row(q);
            rows.push_back({q.getColumn(0).getInt64(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64()});
        }
    } catch (const std::exception& e) {
        out.error = e.what();
        return out;
    }
    // Brings the rows of one survivor together, in rank order. Groups come out by ascending
    // survivor id, compared as signed numbers, which is also the order demanded of the stage.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.keep != b.keep ? a.keep < b.keep : a.rn < b.rn; });
    for (size_t i = 0; i < rows.size(); ++i) {
        // The survivor is not among the rows, so a change of `keep` opens a group with it. Rows
        // with ids 3, 1 and 4 that all keep 2 become {2, 3, 1, 4}, with 3, 1 and 4 marked.
        if (i == 0 || rows[i].keep != rows[i - 1].keep) out.groups.push_back({rows[i].keep});
        out.groups.back().push_back(rows[i].id);
        out.marked.insert(rows[i].id);
    }
    return out;
}

// The stage's side of the comparison. It takes the rules themselves, while oracle() takes them as
// SQL from order_sql(). If run_basic throws, marks and groups stay empty, as they do there.
Outcome route(ConnectionPool& pool, const BasicOptions& options,
              const std::vector<PreservationLogic>& rules) {
    Outcome out;
    try {
        test::LogCapture quiet;
        StageResult r = run_basic(pool, options, rules, TaskContext{});
        EXPECT_EQ(r.reasons.size(), r.records.size()) << "every mark has its reason";
        for (const auto& rec : r.records) out.marked.insert(rec.id);
        out.groups = std::move(r.groups);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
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
    // LIKE ignores case for ASCII letters only, so the first two paths contain "library" and the
    // third, with its dotted capital I, does not. NULL and empty paths test what the rules do
    // without a value.
    const std::vector<std::string> paths = {"'/x/LIBRARY/'", "'/x/library/'", "'/x/Lİbrary/'", "NULL", "''"};
    const std::vector<std::string> descriptions = {"NULL", "''", "'d'"};
    // `Val` has no declared type, so values keep the type they are written with, while the TEXT
    // columns turn numbers into text. The same value can thus be equal to another in one column
    // and differ in the next.
    std::string sql = "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Pathname "
                      "TEXT, Description TEXT, Val, Nc TEXT COLLATE NOCASE, Rt TEXT COLLATE RTRIM);";
    size_t row = 0;
    // Each value is inserted three times, so even one that equals no other in the list still has a
    // group to be ranked in. The 36 values make 108 rows.
    for (size_t copy = 0; copy < 3; ++copy) {
        for (size_t i = 0; i < values.size(); ++i, ++row) {
            const std::string& v = values[i];
            // File names repeat every four values. Duration steps through the list by 7, which
            // shares no factor with 36, so within a copy it meets each value once. Path and
            // description shift with the copy, so rows with equal values differ in what the rules
            // look at; a value gets all three descriptions over its three copies.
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
    struct Case {
        std::vector<std::string> criteria;
        std::vector<PreservationLogic> rules;
    };
    // The rules are chosen so that columns with different collations serve both as criteria and as
    // ranking keys. The last case names a column that does not exist and compares the two errors.
    const Case cases[] = {
        {{"Val"}, {}},
        {{"Val"}, {{"Pathname", O::Contains, "library"}, {"Description", O::IsNotEmpty, ""}}},
        {{"Nc"}, {{"Val", O::Largest, ""}}},
        {{"Rt", "Filename"}, {{"Val", O::Smallest, ""}, {"Pathname", O::DoesNotContain, "LIBRARY"}}},
        {{"Filename", "Duration"},
         {{"Nc", O::Largest, ""}, {"Rt", O::Smallest, ""}, {"Description", O::IsEmpty, ""}}},
        {{"Val", "Nc", "Rt"}, {{"Pathname", O::Is, "/x/library/"}, {"Val", O::IsNot, "2"}}},
        {{"Filename"}, {{"Val", O::Largest, ""}}}, // marks the row whose file name is a blob
        {{"Gone"}, {}},
    };
    for (const Case& c : cases) {
        for (bool match_null : {false, true}) {
            const BasicOptions options{true, c.criteria, match_null};
            SCOPED_TRACE(::testing::PrintToString(c.criteria) + (match_null ? " grouping NULLs" : ""));
            // The ranked query runs first and sets the expectation, whether that is a set of marks
            // or an error.
            const Outcome expected = oracle(*pool, options, order_sql(c.rules));
            EXPECT_EQ(route(*pool, options, c.rules), expected);
        }
    }
}

namespace {

// Runs `sql` on a new `file` through a connection that knows the collation "Foo" (byte order),
// which Quillmate's connections do not: SQLite refuses to declare a column with an unknown one.
void execute_knowing_foo(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Compares the bytes both texts have, then the lengths: "ab" against "abc" gives 2 - 3, so the
    // shorter comes first. Without the second step a text would equal any longer one that begins
    // with it.
    auto bytes = [](void*, int n1, const void* a, int n2, const void* b) {
        const int r = std::memcmp(a, b, static_cast<size_t>(std::min(n1, n2)));
        return r ? r : n1 - n2;
    };
    // Must come before the SQL is run, which declares a column with the collation. The
    // registration belongs to this connection and not to the file, so connections opened later
    // find a column whose collation they do not know.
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
        // The encoding has to be set before the first table is created, since SQLite fixes it once
        // the database has content. CAST from a blob takes the bytes as they stand in that
        // encoding, which is why the caller passes `lone` and `pair` in the matching byte order.
        return "PRAGMA encoding = '" + encoding +
               "';"
               "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, V TEXT,"
               " Nc TEXT COLLATE NOCASE);"
               "INSERT INTO wavlibmetadata VALUES ('a', '1', '/1', char(0xFF61), 'n'), ('a', '1', '/2',"
               " char(0x10000), 'n'), (CAST(X'" +
               lone + "' AS TEXT), '1', '/3', 'x', CAST(X'" + lone + "' AS TEXT)), (CAST(X'" + pair +
               "' AS TEXT), '1', '/4', 'x', CAST(X'" + pair + "' AS TEXT));";
    };
    // The first search ranks by V, where the order of the two characters decides the survivor. The
    // second groups by the NOCASE column, where it matters which texts count as equal.
    const std::vector<Search> utf16_searches = {{{"Filename"}, {{"V", O::Largest, ""}}},
                                                {{"Nc"}, {{"V", O::Smallest, ""}}}};
    // Left open after FilePath, so that each library below can add its own column and close the
    // list.
    const std::string plain = "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, ";
    // In the third library the column's NOCASE puts 'B' after 'a', so Largest keeps row 2.
    // Compared byte by byte, 'a' is the larger and row 1 would stay. A column name that itself
    // contains "collate nocase" must not confuse whoever reads the collation from the declaration.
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
                // No outcome is written down for these libraries. Where the ranked query cannot
                // run for lack of a collation, the stage has to report the same error.
                const Outcome expected = oracle(*pool, options, order_sql(s.rules));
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
    // With the rule, row 2 has the library path and moves to the front of its group, while the
    // others keep their numeric order behind it. Groups stay sorted by survivor, so the one led by
    // -5 still comes first.
    const std::vector<Case> cases = {
        {{}, {{-5, 1}, {-3, -1, 0, 2}}},
        {{{"Pathname", OrderOperator::Contains, "LIBRARY"}}, {{-5, 1}, {2, -3, -1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.size());
        const BasicOptions options{true, {"Filename", "Duration", "Channels"}, false};
        const Outcome expected = oracle(*pool, options, order_sql(c.rules));
        // The ranked query is checked against groups written out by hand before it serves as the
        // measure for the stage; otherwise both could share one wrong order unnoticed.
        EXPECT_EQ(expected.groups, c.groups) << expected.error;
        EXPECT_EQ(route(*pool, options, c.rules), expected);
    }
}

TEST_F(BasicSearch, MarksWhatTheRankedQueryMarksOnGeneratedLibraries) {
    struct Case {
        std::vector<std::string> criteria;
        std::vector<PreservationLogic> rules;
    };
    // Covers the criteria and order a new user starts with, a second ready-made order on one
    // criterion, and a pair of criteria with no rules, where row ids alone rank.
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
                // Also catches a query that failed, since an outcome with an error has no marks;
                // two equal errors would otherwise pass as agreement.
                ASSERT_FALSE(expected.marked.empty());
                EXPECT_EQ(route(*pool, options, c.rules), expected);
            }
        }
    }
}

// [SECTION] Pipeline runs

TEST(Pipeline, UnitesSeveralStagesAndSurvivesAFailedOne) {
    Duplicates dups;
    // wrap_async puts a made-up task in the place of the real search, so no database is needed and
    // the test decides what each stage delivers.
    dups.stage<Basic>().node.wrap_async([](const TaskContext&) { return grouping({{1, 2}, {3, 4}}); });
    dups.stage<Tags>().node.wrap_async([](const TaskContext&) { return deliberate({4, 5}); });
    test::LogCapture lines;
    dups.stage<Deep>().node.wrap_async(
        [](const TaskContext&) -> StageResult { throw DbError("query rejected"); });
    bool ended = eventually([&] {
        dups.poll();
        return !dups.any_task();
    });
    EXPECT_NE(lines.err().find("Task Results Error HashSet: query rejected"), std::string::npos);
    ASSERT_TRUE(ended) << "a failed stage ends; the others go on";
    // Basic marks 2 and 4, Tags 4 and 5. Record 4 counts once, which makes three in all, and what
    // the two stages found survives the failure of Deep.
    EXPECT_EQ(ids_of(*dups.remove.marked), (std::set<RowId>{2, 4, 5}));
    EXPECT_EQ(dups.remove.node.status_text(), "3 total records marked for removal");
    EXPECT_EQ(dups.stage<Deep>().node.status_text(), "Search failed: query rejected");
    EXPECT_TRUE(dups.stage<Deep>().node.failed);
    EXPECT_FALSE(dups.stage<Basic>().node.failed);
}

TEST(Pipeline, TheSurvivorDoesNotDependOnWhichStageFinishesFirst) {
    for (const bool deep_first : {true, false}) {
        SCOPED_TRACE(deep_first ? "Deep first" : "Basic first");
        Duplicates dups;
        // A gate that holds Basic back until Deep has delivered. When Basic is not to be delayed
        // it is open from the start. It is atomic because this thread opens it while the stage's
        // thread reads it.
        std::atomic<bool> basic_may_end{!deep_first};
        dups.stage<Basic>().node.wrap_async([&](const TaskContext&) {
            while (!basic_may_end) std::this_thread::sleep_for(1ms);
            auto r = grouping({{1, 2}});
            r.stage = StageId::Basic;
            return r;
        });
        dups.stage<Deep>().node.wrap_async([](const TaskContext&) {
            auto r = grouping({{2, 1}});
            r.stage = StageId::Deep;
            return r;
        });
        test::LogCapture quiet;
        // Deep delivers (and would be united alone, were the union not waiting for Basic).
        if (deep_first) {
            // An empty task slot on Deep's node shows that poll() has taken its result. Only then
            // may Basic go on, which fixes the order of arrival for this case.
            ASSERT_TRUE(eventually([&] {
                dups.poll();
                return !dups.stage<Deep>().node.task.has_value();
            }));
        }
        basic_may_end = true;
        ASSERT_TRUE(eventually([&] {
            dups.poll();
            return !dups.any_task();
        }));
        // Basic keeps 1 and marks 2, Deep the reverse. Basic's choice has to hold in both rounds,
        // because uniting goes by stage and not by arrival.
        EXPECT_EQ(ids_of(*dups.remove.marked), (std::set<RowId>{2}));
    }
}

TEST(Pipeline, CancelledAndResetStagesDeliverNothing) {
    Duplicates dups;
    std::atomic<bool> release{false};
    // Ignores its context and so the stop as well, which lets it return a full result after being
    // cancelled or reset. That result is the one that must not get through.
    auto slow = [&](const TaskContext&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return grouping({{1, 2}});
    };
    dups.stage<Basic>().node.wrap_async(slow);
    // The handle is copied before the abort, so the test can still wait for the task's end
    // whatever the node does with its own.
    auto cancelled = *dups.stage<Basic>().node.task;
    dups.abort_all();
    dups.stage<Tags>().node.wrap_async(slow);
    auto reset = *dups.stage<Tags>().node.task;
    dups.clear_status();
    test::LogCapture lines;
    // Both stages are released only after one was aborted and the other reset, so neither could
    // have delivered beforehand.
    release = true;
    ASSERT_TRUE(eventually([&] { return cancelled.finished() && reset.finished(); }));
    std::string err = lines.err();
    // Gives a result that had slipped through several chances to be received and united before the
    // marks are looked at.
    for (int i = 0; i < 3; ++i) dups.poll();
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_NE(err.find("Failed to send db"), std::string::npos) << "the reset node's result is dropped";
}

TEST(Pipeline, AUnionUnderWayIsDroppedByAReset) {
    Duplicates dups;
    dups.stage<Basic>().node.wrap_async([](const TaskContext&) { return grouping({{1, 2}, {3, 4}}); });
    // Polls just until the union has started. Its result is taken by a later poll, so when this
    // returns the search has delivered but the marks are not yet in place.
    ASSERT_TRUE(eventually([&] {
        dups.poll();
        return dups.uniting.task.has_value();
    }));
    auto union_task = *dups.uniting.task;
    EXPECT_TRUE(dups.any_task()) << "the run lasts until its results are united";
    // The reset falls between the two steps. The union may run to its end, but what it produces
    // must not appear as marks afterwards, nor may the status line return.
    dups.clear_status();
    ASSERT_TRUE(eventually([&] { return union_task.finished(); }));
    for (int i = 0; i < 3; ++i) dups.poll();
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_FALSE(dups.any_task());
    EXPECT_EQ(dups.remove.node.status_text(), "");
}

TEST(Pipeline, ARunThatStartsNoStageEndsAtOnce) {
    test::TempDir dir;
    Database db = Database::init(test::make_library(dir / "lib.sqlite", {.rows = 50}).string());
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*enable)(Duplicates&);
    };
    for (const Case& c : std::vector<Case>{
             {"Compare without a second library",
              [](Duplicates& d) { d.stage<Compare>().options.enabled = true; }},
         }) {
        SCOPED_TRACE(c.name);
        Duplicates dups;
        // Basic is switched off here so that the stage each case turns on is the one under test;
        // it has what it needs to be enabled but not to start.
        dups.stage<Basic>().options.enabled = false;
        c.enable(dups);
        dups.gather(db);
        // Checked right after gather(), without waiting: a run with no task must not count as
        // under way even for a moment. The closing status line follows with the next poll.
        EXPECT_FALSE(dups.any_task());
        dups.poll(); // the next frame
        EXPECT_EQ(dups.remove.node.status_text(), "No Records Marked for Removal");
    }
}

TEST(Pipeline, CancelClearsWhatTheRunLeftOnScreen) {
    Duplicates dups;
    dups.stage<Tags>().node.wrap_async([](const TaskContext&) { return deliberate({7}); });
    ASSERT_TRUE(eventually([&] {
        dups.poll();
        return !dups.any_task();
    }));
    // Sets by hand the line shown while a run is going on, so the test can see that Cancel
    // replaces it with the total.
    dups.remove.node.status.value = share_text("Searching for Duplicates");
    // A stage that has said something and reported progress, both still queued, when Cancel comes.
    std::atomic<bool> queued{false};
    dups.stage<Basic>().node.wrap_async([&](const TaskContext& ctx) {
        ctx.say("fetching rows");
        ctx.report(Progress{5, 10});
        // Set after both messages are sent. Nobody polls between here and the cancel, so the
        // messages are still waiting when it comes.
        queued = true;
        while (!ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        // Returned after the stop, as a stage might when it is stopped just before its end. Record
        // 2 must not be added to the total.
        return grouping({{1, 2}});
    });
    ASSERT_TRUE(eventually([&] { return queued.load(); }));
    dups.cancel();
    // Polls after the cancel, when messages left in the tunnels would bring back the status line
    // or the progress bar.
    for (int i = 0; i < 3; ++i) dups.poll();
    EXPECT_FALSE(dups.any_task());
    EXPECT_EQ(dups.stage<Basic>().node.status_text(), "");
    EXPECT_FALSE(dups.stage<Basic>().node.working);
    EXPECT_EQ(dups.stage<Basic>().node.progress.value.total, 0u);
    EXPECT_EQ(dups.remove.node.status_text(), "1 total records marked for removal")
        << "what other stages delivered stays marked";
    EXPECT_EQ(dups.stage<Tags>().node.status_text(), "Found 1 duplicate records");
}

// Kept out of the ThreadSanitizer run with its suite name: the queries run on TBB's workers.
TEST(Cancellation, AStopReachesAQueryRunningOnAWorkerThreadOfTheTask) {
    test::TempDir dir;
    auto pool = ConnectionPool::open(test::make_library(dir / "lib.sqlite", {.rows = 10}).string());
    constexpr int queries = 4;
    std::atomic<int> running{0};
    std::vector<int> codes(queries, 0);
    Node node;
    node.wrap_async([&](const TaskContext& ctx) {
        // Each query would count for minutes; only the stop can end it in time.
        tbb::parallel_for(0, queries, [&](int i) {
            try {
                // Every query gets its own connection, acquired with the task's stop token. That
                // is how a stop reaches a query on a thread that belongs to TBB and not to the
                // task.
                auto lease = pool->acquire(ctx.stop);
                SQLite::Statement q(*lease, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                            "WHERE i < 4000000000) SELECT count(*) FROM n");
                // Counted once the statement is prepared and before it runs, since executeStep
                // does not return until the query is stopped.
                ++running;
                q.executeStep();
            } catch (const SQLite::Exception& e) {
                // Each iteration writes its own element of a vector that does not change size, so
                // the threads need no lock.
                codes[static_cast<size_t>(i)] = e.getErrorCode();
            }
        });
        return deliberate({1});
    });
    TaskHandle task = *node.task;
    // No query ends by itself, so one thread cannot have started two. A count of 2 therefore
    // proves that at least one runs outside the thread of the task.
    ASSERT_TRUE(eventually([&] { return running.load() >= 2; })) << "two threads run a query each";
    node.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 20s)) << "a query ran on after the stop";
    // All four must report the interrupt, including any that had not begun when the stop came. An
    // element still at 0 would mean a query that was neither run nor refused with that code.
    EXPECT_EQ(codes, std::vector<int>(queries, SQLITE_INTERRUPT));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(node.receive()) << "a stopped task delivers no result";
    EXPECT_FALSE(node.failed) << "a stop is not a failure";
}

TEST(Pipeline, RecordsWindowListsPathsInByteOrder) {
    StageResult r = deliberate({});
    for (auto [id, path] : {std::pair{1, "/b"}, {2, "/a"}, {3, "/B"}}) r.records.insert(record(id, path));
    MarkedSet marked;
    marked.unite(r);
    const RecordsList list = list_paths(marked);
    // 'B' has a smaller byte value than 'a', so capitals come first. Lines are joined by a newline
    // with none at the end; each path has two characters, so the lines start at 0, 3 and 6, and
    // `line_ids` follows the sorted order.
    EXPECT_EQ(list.text, "/B\n/a\n/b");
    EXPECT_EQ(list.line_starts, (std::vector<size_t>{0, 3, 6}));
    EXPECT_EQ(list.line_ids, (std::vector<RowId>{3, 2, 1}));
}

// [SECTION] The view, headless

namespace {

class DuplicatesView : public ::testing::Test {
protected:
    // A frame as the app draws it: the pipeline is polled, then the view drawn.
    void frame() {
        h.frame([&] { draw(db); });
    }
    bool click(const std::string& label) {
        return h.click(label, [&] { draw(db); });
    }
    // Polling comes first, so a result that has arrived is seen in the same frame. The database is
    // a parameter so that the same steps can serve for one other than the fixture's.
    void draw(const Database& database) {
        dups.poll();
        render_duplicates(dups, &database);
    }
    // Clicks "Search for Duplicates" and draws frames until the run ends; false if either fails.
    bool search() {
        // Keeps the output of the run out of the test log. The frame before the click is needed
        // because the button has to have been drawn once to be found.
        test::LogCapture lines;
        frame();
        bool finished = click("Search for Duplicates") && eventually([&] {
                            frame();
                            return !dups.any_task();
                        });
        return finished;
    }

    // The order of these members matters: `dir` must exist before `db` puts its file there, and as
    // members are destroyed in reverse, the directory goes after everything that uses it.
    test::TempDir dir;
    Database db = Database::init(test::make_library(dir / "lib.sqlite", {.rows = 400}).string());
    Duplicates dups;
    ImGuiHarness h;
};

} // namespace

TEST_F(DuplicatesView, WithoutRecordsOnlyTheReasonIsShown) {
    Database empty = Database::init(test::make_library(dir / "empty.sqlite", {.rows = 0}).string());
    struct Case {
        const Database* database;
        const char* heading;
    };
    for (const Case& c : {Case{nullptr, "No Open Database"}, Case{&empty, "No Records in Database"}}) {
        h.frame([&] { render_duplicates(dups, c.database); });
        // Counts the items as well as reading the label, so that a button or table drawn beside
        // the heading would fail.
        ASSERT_EQ(h.items().size(), 1u) << c.heading;
        EXPECT_EQ(h.items()[0].label, c.heading);
    }
}

TEST_F(DuplicatesView, ARunThatMarksNothingSaysSo) {
    ASSERT_EQ(test::query(dir / "lib.sqlite",
                          "SELECT COUNT(DISTINCT FilePath) = COUNT(*) FROM wavlibmetadata")[0][0],
              "1")
        << "every record has a path of its own, so a search on FilePath finds no duplicates";
    dups.stage<Basic>().options.criteria = {"FilePath"};
    frame();
    ASSERT_TRUE(search());
    frame();
    EXPECT_TRUE(h.has("Found 0 duplicate records"));
    EXPECT_TRUE(h.has("No Records Marked for Removal"));
    EXPECT_FALSE(h.has("Show Records"));
    EXPECT_FALSE(h.has("Remove Duplicates"));
    EXPECT_TRUE(h.has("Search for Duplicates"));
}

TEST_F(DuplicatesView, AWorkingStageShowsItsCountsAndProgressBar) {
    // A stage that has reported 12,300 of 19,999 rows and goes on only when the test lets it;
    // it then marks 19,999 records of one group.
    std::atomic<bool> finish{false};
    dups.stage<Basic>().node.wrap_async([&](const TaskContext& ctx) {
        ctx.say("Organizing Records");
        // Sends 123 reports, up to 12,300. The window has to get to the newest one and not stay at
        // an early count.
        for (uint64_t n = 100; n <= 12300; n += 100) ctx.report(Progress{n, 19999});
        while (!finish && !ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        std::vector<RowId> group(20000);
        for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<RowId>(i + 1);
        return grouping({group});
    });
    // The file types arrive as the window takes them; until then Deep's row shows a spinner too.
    ASSERT_TRUE(eventually([&] { return db.extensions.recv2(); }));
    const auto draw = [&] { this->draw(db); };
    const Node& node = dups.stage<Basic>().node;
    test::LogCapture lines;
    // Stops at the frame that shows the last report. The stage is waiting then, so the numbers
    // cannot change while the picture is measured.
    bool counting = eventually([&] {
        h.frame(draw);
        return node.progress.value.counter == 12300;
    });
    const Progress shown = node.progress.value;
    const std::string counts = std::to_string(shown.counter) + " / 19999";
    const bool drawn =
        h.has("spinner") && h.has(counts) && h.has("Organizing Records") && h.has("progress bar");
    float filled = 0;
    if (drawn) {
        const ui::LoggedItem bar = *h.find("progress bar");
        EXPECT_GE(bar.min.y, h.find(counts)->max.y) << "the bar lies below the counts";
        // The filled part is recognised by its colour: the vertex furthest to the right in that
        // colour, measured from the bar's left edge, gives the share. For 12,300 of 19,999 that is
        // about 0.615.
        const ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
        float right = bar.min.x;
        for (const ImDrawVert& v : h.vertices("progress bar"))
            if (v.col == fill) right = std::max(right, v.pos.x);
        filled = (right - bar.min.x) / (bar.max.x - bar.min.x);
    }
    // The stage is let go before the first ASSERT, because a failed one leaves the test at once
    // and the stage's task still refers to `finish`.
    finish = true;
    bool finished = eventually(
        [&] {
            h.frame(draw);
            return !dups.any_task();
        },
        60s);
    ASSERT_TRUE(counting);
    EXPECT_TRUE(drawn) << counts;
    EXPECT_EQ(shown.counter % 100, 0u);
    EXPECT_NEAR(filled, static_cast<double>(shown.counter) / 19999, 0.01);
    ASSERT_TRUE(finished);

    h.frame(draw);
    EXPECT_TRUE(h.has("Found 19999 duplicate records"));
    EXPECT_TRUE(h.has("19999 total records marked for removal"));
    EXPECT_FALSE(h.has("spinner"));
    EXPECT_FALSE(h.has("progress bar"));
    // Looks for any count, not just the one seen earlier, since a later number could have been
    // left on screen.
    EXPECT_TRUE(std::none_of(h.items().begin(), h.items().end(),
                             [](const ui::LoggedItem& item) { return item.label.ends_with(" / 19999"); }));
}

TEST_F(DuplicatesView, ActionRowFollowsThePipelineState) {
    frame();
    EXPECT_TRUE(h.has("Search for Duplicates"));
    EXPECT_FALSE(h.has("Remove Duplicates")) << "nothing is marked yet";
    // Holding Alt swaps the button for the one that also removes. Both states are drawn and
    // checked, so the two labels are never expected together.
    h.set_alt(true);
    frame();
    EXPECT_TRUE(h.has("Search and Remove Duplicates"));
    EXPECT_FALSE(h.has("Search for Duplicates"));
    h.set_alt(false);
    frame();

    ASSERT_TRUE(search());
    ASSERT_FALSE(dups.remove.marked->empty());
    frame();
    EXPECT_TRUE(h.has("Remove Duplicates"));
    EXPECT_TRUE(h.has("Show Records"));
    EXPECT_TRUE(h.has(std::to_string(dups.remove.marked->size()) + " total records marked for removal"));

    dups.stage<Basic>().options.enabled = false;
    // Runs until it is stopped, so only a click on Cancel can bring the row back. Basic is
    // switched off just before, which is what the closing message depends on: a stage can run
    // while its option is off.
    dups.stage<Basic>().node.wrap_async([](const TaskContext& ctx) {
        while (!ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return StageResult{};
    });
    frame();
    EXPECT_TRUE(h.has("Cancel"));
    EXPECT_FALSE(h.has("Show Records")) << "hidden while a stage runs";
    ASSERT_TRUE(click("Cancel"));
    frame();
    EXPECT_TRUE(h.has("No Search Methods are enabled"));
}

TEST_F(DuplicatesView, ShowRecordsOpensTheSortedListAtTheTop) {
    StageResult r = deliberate({});
    r.records.insert(record(1, "/lib/b.wav"));
    r.records.insert(record(2, "/lib/A.wav"));
    MarkedSet marked;
    marked.unite(r);
    // Puts a finished set in place without a search, so that the paths are known to the test.
    dups.set_marked(std::make_shared<const MarkedSet>(std::move(marked)));
    frame();
    ASSERT_TRUE(click("Show Records"));
    // The list is made in the background. The frames drawn by the click may have taken it already,
    // in which case receive() has nothing left and `visible` answers instead.
    ASSERT_TRUE(eventually([&] { return dups.records_window.receive() || dups.records_window.visible; }));
    EXPECT_EQ(dups.records_window.list->text, "/lib/A.wav\n/lib/b.wav");
    // The request to scroll is set on opening and cleared by the first frame that draws the list;
    // a second check below covers the clearing, without which the user could not scroll away from
    // the top.
    EXPECT_TRUE(dups.records_window.scroll_to_top);
    h.frame([&] { render_records_window(dups); });
    EXPECT_TRUE(h.has("/lib/A.wav"));
    EXPECT_FALSE(dups.records_window.scroll_to_top);
}

// The window opened at the toolkit's default place, so its right edge and close button lay past
// the main window's border.
TEST_F(DuplicatesView, RecordsWindowStaysInsideTheMainWindow) {
    StageResult r = deliberate({});
    // A path of more than 300 characters is wider than the window may become, so a window that
    // grew to fit its content would leave the display.
    r.records.insert(record(1, "/lib/" + std::string(300, 'x') + ".wav"));
    MarkedSet marked;
    marked.unite(r);
    dups.records_window.open(std::make_shared<const MarkedSet>(std::move(marked)));
    ASSERT_TRUE(eventually([&] { return dups.records_window.receive(); }));

    // Leaves out the harness's own window, so that the records window stands alone as it does in
    // the app.
    h.host_window = false;
    const auto draw = [&] { render_records_window(dups); };
    // Draws two frames, as a window in Dear ImGui may take a frame to settle into a new size or
    // position. A window that is not found gives an empty rectangle, which the width check then
    // reports.
    const auto rect = [&] {
        h.frame(draw);
        h.frame(draw);
        const ImGuiWindow* w = ImGui::FindWindowByName("Records Marked as Duplicates");
        return w ? w->Rect() : ImRect();
    };
    struct Case {
        const char* name;
        ImVec2 display;
        std::function<void()> before;
    };
    // The cases build on each other: the same window is carried from one to the next, so shrinking
    // and moving act on the place it had before. At (300, 250) in a display 640 wide, any window
    // wider than 340 would pass the right edge.
    const Case cases[] = {
        {"opened", {750, 750}, [] {}},
        {"main window shrunk", {640, 620}, [] {}},
        {"moved partly out",
         {640, 620},
         [] { ImGui::SetWindowPos("Records Marked as Duplicates", ImVec2(300, 250)); }},
        {"main window shrunk again", {620, 620}, [] {}},
    };
    for (const auto& c : cases) {
        ImGui::GetIO().DisplaySize = c.display;
        c.before();
        const ImRect r = rect();
        ASSERT_GT(r.GetWidth(), 0) << c.name;
        EXPECT_GE(r.Min.x, 0) << c.name;
        EXPECT_GE(r.Min.y, 0) << c.name;
        EXPECT_LE(r.Max.x, c.display.x) << c.name;
        EXPECT_LE(r.Max.y, c.display.y) << c.name;
        // Staying inside is not enough; at least 20 pixels of the display's width must remain
        // free.
        EXPECT_LE(r.GetWidth(), c.display.x - 20) << c.name;
    }
    EXPECT_TRUE(h.has("/lib/" + std::string(300, 'x') + ".wav"));
}

TEST_F(DuplicatesView, SearchAndRemoveRemovesOnceTheSearchEnds) {
    h.set_alt(true);
    frame();
    test::LogCapture lines;
    bool clicked = click("Search and Remove Duplicates");
    // No further click: the removal starts in the first frame without a task and ends in a reset.
    bool removed = eventually([&] {
        frame();
        return dups.remove.node.status_text().rfind("Removed ", 0) == 0;
    });
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(removed) << dups.remove.node.status_text();
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_FALSE(dups.remove.pending_removal);
    auto thinned = dir / "lib_thinned.sqlite";
    ASSERT_TRUE(std::filesystem::exists(thinned));
    // "Removed " has 8 characters, so the number begins at index 8 and runs to the next space. For
    // "Removed 57 " that space is at 10, and 10 - 8 gives the two digits.
    std::string n = dups.remove.node.status_text().substr(8, dups.remove.node.status_text().find(' ', 8) - 8);
    EXPECT_GT(std::stoull(n), 0u);
    // The library had 400 rows, so the thinned copy must be short by exactly the number the status
    // line claims.
    EXPECT_EQ(test::query(thinned, "SELECT COUNT(*) FROM wavlibmetadata")[0][0],
              std::to_string(400 - std::stoull(n)));
}

// A stage switched off kept its count from the last run, beside a total that no longer held it.
TEST_F(DuplicatesView, ASwitchedOffStageShowsNoCount) {
    ASSERT_TRUE(search());
    frame();
    // A copy, since the node's own text changes below and the old line is what must no longer be
    // drawn.
    const std::string found = dups.stage<Basic>().node.status_text();
    ASSERT_TRUE(found.starts_with("Found ")) << found;
    ASSERT_TRUE(h.has(found));

    dups.stage<Basic>().options.enabled = false;
    frame();
    EXPECT_FALSE(h.has(found)) << "switched off after the run";

    // A run with no stage on (Deep's and Tags' worker pools would only trouble the race checker).
    dups.gather(db);
    ASSERT_TRUE(eventually([&] {
        frame();
        return !dups.any_task();
    }));
    // Turning the stage on again must not bring the old count back: the run it took no part in has
    // cleared the text itself, which the last check confirms on the node.
    dups.stage<Basic>().options.enabled = true;
    frame();
    EXPECT_FALSE(h.has(found)) << "switched off during the last run, on again since";
    EXPECT_EQ(dups.stage<Basic>().node.status_text(), "");
}

TEST_F(DuplicatesView, ANewRunClearsTheLastExportsLine) {
    ASSERT_TRUE(search());
    const std::string exported = "Exported the groups to " + (dir / "groups.csv").string();
    // Set by hand to stand for an earlier export; no file is written. The second search has to
    // clear it before the records window is opened.
    dups.records_window.export_status = exported;
    frame();
    ASSERT_TRUE(search());
    frame();
    ASSERT_TRUE(click("Show Records"));
    h.host_window = false;
    ASSERT_TRUE(eventually([&] {
        h.frame([&] { render_records_window(dups); });
        return dups.records_window.visible;
    }));
    // With the export line gone, the summary of what is marked is expected in the window.
    EXPECT_TRUE(h.has(marked_summary(dups.remove.marked_count())));
    EXPECT_FALSE(h.has(exported));
}

// The main view showed through the records window's rows.
TEST_F(DuplicatesView, TheRecordsWindowIsOpaque) {
    ASSERT_TRUE(search());
    dups.records_window.open(dups.remove.marked);
    h.host_window = false;
    ASSERT_TRUE(eventually([&] {
        h.frame([&] { render_records_window(dups); });
        return dups.records_window.visible;
    }));
    h.frame([&] { render_records_window(dups); });
    const ImGuiWindow* window = ImGui::FindWindowByName("Records Marked as Duplicates");
    ASSERT_NE(window, nullptr);
    // Drops the alpha, so that background vertices are found by colour whatever their opacity; the
    // opacity is then checked on its own.
    const ImU32 rgb = ImGui::GetColorU32(ImGuiCol_WindowBg) & ~IM_COL32_A_MASK;
    // Makes sure the theme's colour is see-through to begin with. If it were opaque, the checks
    // below would pass without the window doing anything.
    ASSERT_LT(ImGui::GetStyleColorVec4(ImGuiCol_WindowBg).w, 1.0f) << "the theme alone is translucent";
    size_t background = 0;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if ((v.col & ~IM_COL32_A_MASK) != rgb) continue;
        ++background;
        EXPECT_EQ(v.col & IM_COL32_A_MASK, IM_COL32_A_MASK);
    }
    // Without a single background vertex the loop would have compared nothing.
    EXPECT_GT(background, 0u);
}

TEST_F(DuplicatesView, GroupsWithNothingMarkedShowOnlyWhenAskedFor) {
    ASSERT_TRUE(search());
    RecordsWindow& window = dups.records_window;
    const auto draw = [&] { render_records_window(dups); };
    // A changed filter is applied in the background, so rows may be looked at only when no
    // refilter is asked for and none is running. Each try draws a frame, which is what moves the
    // work on.
    const auto settled = [&] {
        return eventually([&] {
            h.frame(draw);
            return window.visible && !window.refilter && !window.filtering;
        });
    };
    h.host_window = false;
    // A search's set, then one holding a group in which nothing is marked beside a marked one.
    StageResult result = grouping({{1, 2}, {901, 902}});
    // grouping() marked 2 and 902. Clearing the records and putting back 2 leaves the group of 901
    // and 902 with no mark, and all three unmarked members are listed in `kept` so that the window
    // has records to show for them.
    result.records.clear();
    result.records.insert(record(2));
    result.kept = {record(1), record(901), record(902)};
    auto with_unmarked = std::make_shared<MarkedSet>();
    with_unmarked->unite(result);
    for (const SharedMarked& set : {dups.remove.marked, SharedMarked(with_unmarked)}) {
        // Both sets go through the same window, so it is closed and the option put back before
        // each.
        window.close();
        window.show_unmarked_groups = false;
        window.open(set);
        window.select_groups = true;
        ASSERT_TRUE(settled());
        const Review& review = window.list->review;
        // The first group occupies the rows from group_starts[0] up to, but not including,
        // group_starts[1]. Ids are collected now, to be looked for among the drawn rows later.
        std::vector<RowId> members;
        for (uint32_t r = review.group_starts[0]; r < review.group_starts[1]; ++r)
            members.push_back(review.rows[r].record->id);
        // Counts how many of the given records are drawn, by the label their rows carry.
        const auto shown = [&](const std::vector<RowId>& ids) {
            return std::count_if(ids.begin(), ids.end(),
                                 [&](RowId id) { return h.has("row " + std::to_string(id)); });
        };
        if (set == dups.remove.marked) {
            // Every mark of a group kept by the user: the group stays, so its "Undo" stays in reach.
            for (uint32_t r = review.group_starts[0]; r < review.group_starts[1]; ++r) {
                // The survivor does not go and needs no sparing, so it is passed over; sparing the
                // others leaves the group with nothing to remove.
                if (review.goes(review.rows[r], dups.remove.spared)) {
                    ASSERT_TRUE(dups.spare(review.rows[r].record->id, true));
                }
            }
            ASSERT_TRUE(settled());
            h.frame(draw);
            EXPECT_EQ(shown(members), static_cast<std::ptrdiff_t>(members.size()));
            continue;
        }
        h.frame(draw);
        EXPECT_EQ(shown({901, 902}), 0) << "a group with nothing marked is hidden";
        EXPECT_EQ(shown({1, 2}), 2) << "the other groups stay";
        // Clicks through the harness with the records window's own drawing; the fixture's click()
        // would draw the main view instead.
        ASSERT_TRUE(h.click("Show groups with nothing marked", draw));
        ASSERT_TRUE(settled());
        h.frame(draw);
        EXPECT_EQ(shown({901, 902}), 2);
    }
}

TEST_F(DuplicatesView, OnlyABoundedStartOfAnyTextIsDrawn) {
    const std::string huge(50u << 20, 'p');
    // The leading one-byte 'a' puts the start of each two-byte letter at an odd offset. With an
    // even limit one letter lies across it, and the cut has to step back a byte, hence the
    // expected length of one less than the limit.
    const std::string accents = "a" + [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "\u00e9";
        return s;
    }();
    struct Case {
        const char* name;
        std::string_view text;
        size_t drawn;
    };
    const std::string path = "/lib/" + std::string(300, 'x') + ".wav";
    const std::string limit(max_drawn_bytes, 'q');
    const Case cases[] = {
        {"a path", path, path.size()},
        {"exactly the limit", limit, limit.size()},
        {"50 MB", huge, max_drawn_bytes},
        {"a two-byte character across the limit", accents, max_drawn_bytes - 1},
    };
    for (const Case& c : cases) {
        const std::string_view part = drawn_part(c.text);
        EXPECT_EQ(part.size(), c.drawn) << c.name;
        // The part must begin at the very address of the text: it is a view into it, so a text of
        // 50 MB is shortened without being copied. It stays valid only as long as the text does.
        EXPECT_EQ(part.data(), c.text.data()) << c.name;
    }
}
