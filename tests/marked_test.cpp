// The marked set that unites the stages' results: a row counted once, one member of every group
// left, and the same survivors whatever order the results arrive in.
#include "duplicates/search/marked.h"
#include "support/log_capture.h"
#include "support/stage_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace quill;
using test::deliberate;
using test::grouping;
using test::ids_of;
using test::record;

namespace {

// The result is taken by value and moved into the pointer, so a temporary costs no copy, while the
// table loop, which passes an element of its case, keeps its own for later use.
SharedResult shared(StageResult r) {
    return std::make_shared<const StageResult>(std::move(r));
}

} // namespace

TEST(MarkedSet, CountsARowOnceAndKeepsOneMemberOfEveryGroup) {
    struct Case {
        const char* name;
        std::vector<StageResult> results;
        // Ids that must be marked once the results are united. A stage keeps the first id of a
        // group as its best and marks the rest, so {1, 2} alone marks 2.
        std::set<RowId> marked;
    };
    // The last row traced: {1, 2, 3} marks 2 and 3, {3, 2, 1} marks 2 and 1, and the deliberate
    // result marks 3, so every member is marked. 3 must stay marked, and of the other two the
    // first grouping ranks 1 higher, so 1 is released and {2, 3} remains.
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
        test::LogCapture lines;
        m.unite_all(results);
        std::string out = lines.out();
        EXPECT_EQ(ids_of(m), c.marked) << c.name;
        // Here the second stage marks 1 and the first marks 2, so one of them has to be released,
        // and the log line names the path of the one kept.
        if (std::string(c.name) == "stages ranking a pair in opposite order") {
            EXPECT_EQ(out, "Kept /f/1: every record of its duplicate group was marked\n");
        }
    }
}

TEST(MarkedSet, RandomStagesNeverEmptyAGroupTheyFormed) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<SharedResult> results;
        std::set<RowId> deliberate_ids, all_marked;
        std::vector<std::vector<RowId>> all_groups;
        int stages = 1 + static_cast<int>(rng() % 4);
        for (int s = 0; s < stages; ++s) {
            if (rng() % 3 == 0) {
                std::vector<RowId> ids;
                for (int i = 0; i < 3; ++i) ids.push_back(static_cast<RowId>(rng() % 12));
                deliberate_ids.insert(ids.begin(), ids.end());
                all_marked.insert(ids.begin(), ids.end());
                results.push_back(shared(deliberate(ids)));
                continue;
            }
            std::vector<RowId> pool(12);
            for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<RowId>(i);
            std::shuffle(pool.begin(), pool.end(), rng);
            std::vector<std::vector<RowId>> groups;
            size_t at = 0;
            while (at + 2 <= pool.size() && rng() % 4 != 0) {
                size_t len = 2 + rng() % 3;
                len = std::min(len, pool.size() - at);
                groups.emplace_back(pool.begin() + static_cast<long>(at),
                                    pool.begin() + static_cast<long>(at + len));
                at += len;
            }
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
    auto stamped = [](StageResult r, StageId stage) {
        r.stage = stage;
        return shared(std::move(r));
    };
    std::vector<SharedResult> results = {stamped(grouping({{1, 2}, {5, 6}}), StageId::Basic),
                                         stamped(grouping({{2, 1}, {6, 7}}), StageId::Deep),
                                         stamped(deliberate({7}), StageId::Tags)};
    // next_permutation reaches all 3! = 6 orders only when it starts from the sorted one. The
    // elements are shared pointers and compare by address, so which order comes first is
    // arbitrary, but none is left out.
    std::sort(results.begin(), results.end());
    std::optional<std::set<RowId>> first;
    do {
        MarkedSet m;
        test::LogCapture quiet;
        m.unite_all(results);
        if (!first) first = ids_of(m);
        EXPECT_EQ(ids_of(m), *first);
    } while (std::next_permutation(results.begin(), results.end()));
    // In stage order Basic's ranking stands: its survivor of the pair stays; 6 stays for its group
    // with 7, which Tags marked on purpose.
    EXPECT_EQ(*first, (std::set<RowId>{2, 7}));
}

// Compact rows (Compare's) beside records in nodes: a compact row that marks a kept member takes
// its place, one another stage marked first leaves that record, and a copy of the set reads the same.
TEST(MarkedSet, CompactRowsAndRecordsUniteInStageOrder) {
    StageResult basic = grouping({{1, 2}, {3, 4}});
    basic.stage = StageId::Basic;
    basic.kept.insert(record(1));
    basic.kept.insert(record(3));
    StageResult tags = deliberate({9});
    tags.stage = StageId::Tags;
    StageResult compare;
    compare.stage = StageId::Compare;
    auto rows = std::make_shared<RecordRows>();
    auto elsewhere = std::make_shared<NamedPaths>();
    elsewhere->add("x.wav", "/o/x.wav");
    elsewhere->index();
    for (RowId id : {1, 4, 9, 3}) {
        const std::string path = "/c/" + std::to_string(id);
        rows->add(RecordCells{id, "x.wav", "0:01", path});
        compare.rows_elsewhere.push_back(0);
    }
    compare.rows = rows;
    compare.rows_reason = std::make_shared<const std::string>("Also in o");
    compare.elsewhere = elsewhere;
    std::vector<SharedResult> results = {shared(compare), shared(tags), shared(basic)};
    MarkedSet m;
    test::LogCapture quiet;
    m.unite_all(results);
    const MarkedSet copy = m.without({9});
    for (const MarkedSet* s : {static_cast<const MarkedSet*>(&m), &copy}) {
        // 2 goes back: its whole group was marked, and only Basic marked it; 4 Compare marked too.
        EXPECT_EQ(ids_of(*s), (s == &m ? std::set<RowId>{1, 3, 4, 9} : std::set<RowId>{1, 3, 4}));
        const std::vector<std::pair<RowId, std::string>> paths = {
            {1, "/c/1"}, {2, "/f/2"}, {3, "/c/3"}, {4, "/f/4"}, {9, "/f/9"}};
        for (const auto& [id, path] : paths) {
            ASSERT_TRUE(s->record(id)) << id;
            EXPECT_EQ(s->record(id)->path, path) << id;
        }
        EXPECT_EQ(s->record(1)->filename, "x.wav");
        EXPECT_EQ(s->stage_of(4), StageId::Basic);
        EXPECT_EQ(s->stage_of(1), StageId::Compare);
        for (RowId id : {1, 3, 4, 9}) {
            ASSERT_TRUE(s->reason(StageId::Compare, id)) << id;
            EXPECT_EQ(*s->reason(StageId::Compare, id), "Also in o") << id;
            EXPECT_EQ(s->files_elsewhere(id), std::vector<std::string>{"/o/x.wav"}) << id;
        }
        EXPECT_FALSE(s->reason(StageId::Compare, 2));
        EXPECT_FALSE(s->files_elsewhere(2));
        EXPECT_EQ(s->deliberate_marks(), (std::vector<std::pair<StageId, RowId>>{{StageId::Tags, 9},
                                                                                 {StageId::Compare, 1},
                                                                                 {StageId::Compare, 4},
                                                                                 {StageId::Compare, 9},
                                                                                 {StageId::Compare, 3}}));
    }
}

namespace {

// A grouping stage's result whose marks (each with its reason) and kept members are compact rows,
// with paths "/<folder>/<id>".
StageResult compact_grouping(StageId stage, std::vector<std::vector<RowId>> groups,
                             const std::vector<std::pair<RowId, std::string>>& marks,
                             const std::vector<RowId>& kept, const std::string& folder) {
    StageResult r;
    r.stage = stage;
    r.grouping = true;
    r.groups = std::move(groups);
    auto rows = std::make_shared<RecordRows>();
    auto reasons = std::make_shared<std::vector<SharedText>>();
    for (const auto& [id, why] : marks) {
        rows->add(RecordCells{id, "n.wav", "0:01", "/" + folder + "/" + std::to_string(id)});
        reasons->push_back(std::make_shared<const std::string>(why));
    }
    auto stays = std::make_shared<RecordRows>();
    for (RowId id : kept)
        stays->add(RecordCells{id, "n.wav", "0:01", "/" + folder + "/" + std::to_string(id)});
    r.rows = rows;
    r.rows_reasons = reasons;
    r.kept_rows = stays;
    return r;
}

} // namespace

// Grouping stages whose marks and kept members are all compact rows, each mark with its own reason:
// a mark takes the place of a kept row, a record in a node that of a kept row, a later stage's
// reason goes by row id, and every group still keeps a member, in the set and in a copy of it.
TEST(MarkedSet, CompactMarksAndKeptRowsOfGroupingStagesUnite) {
    const StageResult basic =
        compact_grouping(StageId::Basic, {{1, 2, 3}, {5, 6}}, {{2, "R2"}, {3, "R3"}, {6, "R6"}}, {1, 5}, "b");
    const StageResult deep =
        compact_grouping(StageId::Deep, {{7, 8}, {6, 5}}, {{8, "Variant"}, {5, "D5"}}, {7, 6}, "d");
    StageResult tags = deliberate({1});
    tags.stage = StageId::Tags;
    tags.reasons[1] = std::make_shared<const std::string>("tag");
    StageResult compare;
    compare.stage = StageId::Compare;
    auto rows = std::make_shared<RecordRows>();
    for (RowId id : {8, 1}) rows->add(RecordCells{id, "n.wav", "0:01", "/c/" + std::to_string(id)});
    compare.rows = rows;
    compare.rows_reason = std::make_shared<const std::string>("Also in o");
    MarkedSet m;
    test::LogCapture quiet;
    m.unite_all({shared(compare), shared(deep), shared(tags), shared(basic)});
    const MarkedSet copy = m.without({});
    for (const MarkedSet* s : {static_cast<const MarkedSet*>(&m), &copy}) {
        // 2 and 5 go back: their groups were wholly marked and 1 is a deliberate mark.
        EXPECT_EQ(ids_of(*s), (std::set<RowId>{1, 3, 6, 8}));
        const std::vector<std::pair<RowId, std::string>> paths = {
            {1, "/f/1"}, {2, "/b/2"}, {3, "/b/3"}, {5, "/d/5"}, {6, "/b/6"}, {7, "/d/7"}, {8, "/d/8"}};
        for (const auto& [id, path] : paths) {
            ASSERT_TRUE(s->record(id)) << id;
            EXPECT_EQ(s->record(id)->path, path) << id;
        }
        EXPECT_EQ(s->stage_of(1), StageId::Tags);
        EXPECT_EQ(s->stage_of(6), StageId::Basic);
        EXPECT_EQ(s->stage_of(8), StageId::Deep);
        const auto reason = [&](StageId stage, RowId id) {
            const SharedText why = s->reason(stage, id);
            return why ? *why : std::string("-");
        };
        const std::vector<std::tuple<StageId, RowId, std::string>> reasons = {
            {StageId::Basic, 2, "R2"},
            {StageId::Basic, 3, "R3"},
            {StageId::Basic, 6, "R6"},
            {StageId::Deep, 5, "D5"},
            {StageId::Deep, 8, "Variant"},
            {StageId::Compare, 8, "Also in o"},
            {StageId::Compare, 1, "Also in o"},
            {StageId::Tags, 1, "tag"},
            {StageId::Basic, 1, "-"},
            {StageId::Deep, 6, "-"},
            {StageId::Deep, 7, "-"},
            {StageId::Basic, 5, "-"}};
        for (const auto& [stage, id, why] : reasons)
            EXPECT_EQ(reason(stage, id), why) << static_cast<int>(stage) << " " << id;
    }
}
