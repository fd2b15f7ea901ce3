// Test support: cancelling a stage's task the way the window's "Cancel" does.
#pragma once

#include "duplicates/stages/node.h"

#include <chrono>
#include <functional>
#include <string>

namespace quill::test {

// Starts `work` on `node` as the window starts a stage, aborts the node once its status line
// reads `status` (polled as a frame would; at most 10 s), and returns how long the task took to
// end after the abort. Fails the test when the status never shows or the task never ends.
std::chrono::milliseconds cancel_on_status(Node& node, const std::string& status,
                                           std::function<StageResult(const TaskContext&)> work);

} // namespace quill::test
