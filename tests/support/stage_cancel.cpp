/*
 * Both helpers start a stage on another thread, wait with eventually() until it is visibly at
 * work, then ask it to stop and time what follows. The first goes through a Node and its status
 * line. The second calls the stage directly with a stop token and follows the fake decoders
 * through a file to which each appends its process id.
 */
#include "support/stage_cancel.h"

#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <csignal>
#include <future>

namespace quill::test {

std::chrono::milliseconds cancel_on_status(Node& node, const std::string& status,
                                           std::function<StageResult(const TaskContext&)> work) {
    using namespace std::chrono_literals;
    node.wrap_async(std::move(work));
    const bool shown = eventually(
        [&] {
            node.receive();
            return node.status_text() == status;
        },
        10s);
    EXPECT_TRUE(shown) << "the status never read " << status;
    // The largest duration makes a caller's upper bound on the time fail as well.
    if (!shown || !node.task) return std::chrono::milliseconds::max();
    const TaskHandle task = *node.task;
    const auto stopped = std::chrono::steady_clock::now();
    node.abort();
    EXPECT_TRUE(eventually([&] { return task.finished(); }, 10s)) << "the task never ended";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
}

void expect_stop_during_decoding(const std::filesystem::path& dir,
                                 const std::function<StageResult(const Database&, const TaskContext&)>& run) {
    namespace fs = std::filesystem;
    const fs::path fake = dir / "fake-ffmpeg";
    const fs::path pids = dir / "pids";
    // exec puts sleep in the shell's place under the same process id, so the id noted by $$ is
    // that of the sleeping process itself.
    write_file(fake, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 60\n");
    fs::permissions(fake, fs::perms::owner_all);
    ScopedEnv named("QUILLMATE_FFMPEG", fake.string());
    // More files than decoders run at once, however many cores the machine has, so some are
    // still waiting when the stop comes.
    const auto decoders = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    std::vector<fs::path> paths;
    for (size_t i = 0; i < decoders + 4; ++i) {
        paths.push_back(dir / ("take" + std::to_string(i) + ".aiff"));
        write_file(paths.back(), "not audio");
    }
    const Database db = files_library(dir / "lib.sqlite", paths);

    std::stop_source stop;
    TaskContext ctx;
    ctx.stop = stop.get_token();
    // Declared after db, stop and ctx, so on an early return its destructor waits for the thread
    // while they still exist.
    auto done = std::async(std::launch::async, [&] { return run(db, ctx); });
    // With a single decoder a second id would never appear, hence the smaller of the two numbers.
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(pids) && lines_of(pids).size() >= std::min<size_t>(decoders, 2); }));
    const auto started = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    try {
        done.get();
        ADD_FAILURE() << "a stopped stage delivered a result";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_INTERRUPT);
    }
    // With 8 decoders there are 12 files, so a ninth id would betray a late start.
    EXPECT_LE(lines_of(pids).size(), decoders) << "no decoder started after the stop";
    // Signal 0 only tests whether the process exists; an ended child not yet waited for still
    // counts, so the stage must have reaped it too.
    for (const auto& pid : lines_of(pids)) EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << pid;
}

} // namespace quill::test
