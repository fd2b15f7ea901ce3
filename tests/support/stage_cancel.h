// Test support: cancelling a stage's task the way the window's "Cancel" does.
#pragma once

#include "duplicates/stages/node.h"
#include "lib/database.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quill::test {

// Starts `work` on `node` as the window starts a stage, aborts the node once its status line
// reads `status` (polled as a frame would; at most 10 s), and returns how long the task took to
// end after the abort. Fails the test when the status never shows or the task never ends.
std::chrono::milliseconds cancel_on_status(Node& node, const std::string& status,
                                           std::function<StageResult(const TaskContext&)> work);

// Runs `run` over a library of more unreadable ".aiff" files in `dir` than the machine runs
// decoders at once, each read by a fake FFmpeg that notes its process id and sleeps, and stops it
// once two of them run. The stage must end within 2 s, deliver nothing (SQLITE_INTERRUPT), start
// no decoder after the stop and leave no child behind.
void expect_stop_during_decoding(const std::filesystem::path& dir,
                                 const std::function<StageResult(const Database&, const TaskContext&)>& run);

} // namespace quill::test
