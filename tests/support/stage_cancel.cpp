/*
 * Runs work on a node, polls until the wanted status shows, then aborts and times how long the
 * task takes to finish.
 */
#include "support/stage_cancel.h"

#include "support/waiting.h"

#include <gtest/gtest.h>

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
    // The largest duration makes a caller's upper-bound check fail too, instead of passing for a
    // quick stop.
    if (!shown || !node.task) return std::chrono::milliseconds::max();
    // A copy of the handle, so that the wait below does not depend on what the node does with its
    // own.
    const TaskHandle task = *node.task;
    const auto stopped = std::chrono::steady_clock::now();
    node.abort();
    EXPECT_TRUE(eventually([&] { return task.finished(); }, 10s)) << "the task never ended";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
}

} // namespace quill::test
