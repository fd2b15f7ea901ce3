// The window's pipeline over its stages: uniting their results, a failed, cancelled or reset stage,
// a stop reaching queries on worker threads, and the records list it hands the records window.
#include "duplicates/pipeline/duplicates.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_results.h"
#include "support/waiting.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
using quill::test::eventually;
using test::deliberate;
using test::grouping;
using test::ids_of;
using test::record;

TEST(Pipeline, UnitesSeveralStagesAndSurvivesAFailedOne) {
    Duplicates dups;
    dups.stage<Basic>().node.wrap_async([](const TaskContext&) { return grouping({{1, 2}, {3, 4}}); });
    dups.stage<Tags>().node.wrap_async([](const TaskContext&) { return deliberate({4, 5}); });
    // Capturing starts before the failing stage does, so its error line cannot slip past.
    test::LogCapture lines;
    dups.stage<Deep>().node.wrap_async(
        [](const TaskContext&) -> StageResult { throw DbError("query rejected"); });
    // Stages work on other threads and poll collects what they have delivered, so it has to be
    // called again and again until neither a stage nor the union is left.
    bool ended = eventually([&] {
        dups.poll();
        return !dups.any_task();
    });
    EXPECT_NE(lines.err().find("Task Results Error HashSet: query rejected"), std::string::npos);
    ASSERT_TRUE(ended) << "a failed stage ends; the others go on";
    // Basic keeps 1 and 3 and marks 2 and 4, Tags marks 4 and 5. Record 4 counts once, which gives
    // the 3 in the status text.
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
        // Holds Basic back in the round where Deep has to deliver first. It is atomic because the
        // stage's thread reads it while this one writes.
        std::atomic<bool> basic_may_end{!deep_first};
        dups.stage<Basic>().node.wrap_async([&](const TaskContext&) {
            while (!basic_may_end) std::this_thread::sleep_for(1ms);
            // Basic marks 2 and Deep marks 1, so together they mark the whole pair. Basic's
            // ranking has to decide in both rounds, which releases 1 and leaves 2 marked.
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
            ASSERT_TRUE(eventually([&] {
                dups.poll();
                // The task goes away when poll has taken Deep's result, not merely when its thread
                // has ended. Only then is it certain that Deep arrived first, and Basic may be let
                // go.
                return !dups.stage<Deep>().node.task.has_value();
            }));
        }
        basic_may_end = true;
        ASSERT_TRUE(eventually([&] {
            dups.poll();
            return !dups.any_task();
        }));
        EXPECT_EQ(ids_of(*dups.remove.marked), (std::set<RowId>{2}));
    }
}

TEST(Pipeline, CancelledAndResetStagesDeliverNothing) {
    Duplicates dups;
    // Keeps both stages busy until one has been cancelled and the other reset, so that neither can
    // deliver beforehand.
    std::atomic<bool> release{false};
    auto slow = [&](const TaskContext&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return grouping({{1, 2}});
    };
    dups.stage<Basic>().node.wrap_async(slow);
    // The handle is copied before the abort, because the test later has to wait for the thread's
    // end whatever the node still holds.
    auto cancelled = *dups.stage<Basic>().node.task;
    dups.abort_all();
    // Started after abort_all, so this stage meets only the reset.
    dups.stage<Tags>().node.wrap_async(slow);
    auto reset = *dups.stage<Tags>().node.task;
    dups.clear_status();
    test::LogCapture lines;
    release = true;
    ASSERT_TRUE(eventually([&] { return cancelled.finished() && reset.finished(); }));
    std::string err = lines.err();
    // Several polls, because a result let through by mistake could need more than one to be
    // collected, united and shown.
    for (int i = 0; i < 3; ++i) dups.poll();
    EXPECT_TRUE(dups.remove.marked->empty());
    EXPECT_NE(err.find("Failed to send db"), std::string::npos) << "the reset node's result is dropped";
}

TEST(Pipeline, AUnionUnderWayIsDroppedByAReset) {
    Duplicates dups;
    dups.stage<Basic>().node.wrap_async([](const TaskContext&) { return grouping({{1, 2}, {3, 4}}); });
    // The check comes right after each poll, so the loop stops at the poll that starts the union,
    // before another one could collect its result.
    ASSERT_TRUE(eventually([&] {
        dups.poll();
        return dups.uniting.task.has_value();
    }));
    auto union_task = *dups.uniting.task;
    EXPECT_TRUE(dups.any_task()) << "the run lasts until its results are united";
    dups.clear_status();
    // Waiting for the union to end makes the polls below meaningful: its result exists by then and
    // must still not be taken.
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
        void (*enable)(Duplicates&);
    };
    for (const Case& c : std::vector<Case>{
             {"Compare without a second library",
              [](Duplicates& d) { d.stage<Compare>().options.enabled = true; }},
         }) {
        SCOPED_TRACE(c.name);
        Duplicates dups;
        // Basic is switched off because a run of it would keep any_task true and hide what the
        // case is about.
        dups.stage<Basic>().options.enabled = false;
        c.enable(dups);
        dups.gather(db);
        EXPECT_FALSE(dups.any_task());
        dups.poll(); // the next frame
        EXPECT_EQ(dups.remove.node.status_text(), "No Records Marked for Removal");
    }
}

TEST(Pipeline, CancelClearsWhatTheRunLeftOnScreen) {
    Duplicates dups;
    // An earlier result that Cancel must leave alone: record 7 stays marked and Tags keeps its
    // status text.
    dups.stage<Tags>().node.wrap_async([](const TaskContext&) { return deliberate({7}); });
    ASSERT_TRUE(eventually([&] {
        dups.poll();
        return !dups.any_task();
    }));
    // Stands for the text shown during a search, so that the test can see Cancel replace it with
    // the count of marked records.
    dups.remove.node.status.value = share_text("Searching for Duplicates");
    // A stage that has said something and reported progress, both still queued, when Cancel comes.
    std::atomic<bool> queued{false};
    dups.stage<Basic>().node.wrap_async([&](const TaskContext& ctx) {
        ctx.say("fetching rows");
        ctx.report(Progress{5, 10});
        // Set after both messages have been sent. Nothing polls between here and the cancel, so
        // they are still waiting when it comes.
        queued = true;
        while (!ctx.stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return grouping({{1, 2}});
    });
    ASSERT_TRUE(eventually([&] { return queued.load(); }));
    dups.cancel();
    // These polls would show the waiting text and progress late if Cancel had left them in the
    // queue.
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
    // One slot for each query, so the threads write without a lock. Zero is SQLITE_OK, so a query
    // that was not interrupted shows in the comparison at the end.
    std::vector<int> codes(queries, 0);
    Node node;
    node.wrap_async([&](const TaskContext& ctx) {
        // Each query would count for minutes; only the stop can end it in time.
        tbb::parallel_for(0, queries, [&](int i) {
            try {
                // The stop token goes in with the request for a connection. The lease is declared
                // before the statement and so outlives it, keeping the connection held until the
                // statement is finalized.
                auto lease = pool->acquire(ctx.stop);
                SQLite::Statement q(*lease, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                            "WHERE i < 4000000000) SELECT count(*) FROM n");
                ++running;
                q.executeStep();
            } catch (const SQLite::Exception& e) {
                codes[static_cast<size_t>(i)] = e.getErrorCode();
            }
        });
        return deliberate({1});
    });
    TaskHandle task = *node.task;
    // A running query blocks its thread, so two at once prove that at least one is on a thread
    // other than the task's own. More cannot be demanded, since the number of workers depends on
    // the machine.
    ASSERT_TRUE(eventually([&] { return running.load() >= 2; })) << "two threads run a query each";
    node.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 20s)) << "a query ran on after the stop";
    // All four must report the interrupt, including a query that only began after the stop, as the
    // wait above asks for no more than two.
    EXPECT_EQ(codes, std::vector<int>(queries, SQLITE_INTERRUPT));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(node.receive()) << "a stopped task delivers no result";
    EXPECT_FALSE(node.failed) << "a stop is not a failure";
}

TEST(Pipeline, RecordsWindowListsPathsInByteOrder) {
    StageResult r = deliberate({});
    // The ids run against the expected order, and the capital B sorts before the small a because
    // its byte is lower (0x42 against 0x61). An alphabetical sort that ignores case would put /a
    // first.
    for (auto [id, path] : {std::pair{1, "/b"}, {2, "/a"}, {3, "/B"}}) r.records.insert(record(id, path));
    MarkedSet marked;
    marked.unite(r);
    const RecordsList list = list_paths(marked);
    EXPECT_EQ(list.text, "/B\n/a\n/b");
    // Each path takes two bytes and a line break one, so lines start at 0, 3 and 6. The ids run
    // parallel to these offsets, entry for entry.
    EXPECT_EQ(list.line_starts, (std::vector<size_t>{0, 3, 6}));
    EXPECT_EQ(list.line_ids, (std::vector<RowId>{3, 2, 1}));
}
