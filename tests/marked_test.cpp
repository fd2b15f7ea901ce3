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

SharedResult shared(StageResult r) {
    return std::make_shared<const StageResult>(std::move(r));
}

} // namespace

TEST(MarkedSet, CountsARowOnceAndKeepsOneMemberOfEveryGroup) {
    struct Case {
        const char* name;
        std::vector<StageResult> results;
        std::set<RowId> marked;
    };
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
