// Node: the runtime state one search stage reports through; never persisted.
#pragma once

#include "lib/file_record.h"
#include "lib/task.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <optional>

namespace quill {

struct Progress {
    uint64_t counter = 0;
    uint64_t total = 0;
};

struct Node {
    std::optional<TaskHandle> task;         // present while the stage counts as running
    AsyncTunnel<RecordSet> records{1};      // the stage's result; value = its last result
    AsyncTunnel<SharedText> status{1};      // status line; value = the text shown
    AsyncTunnel<Progress> progress{32};     // progress reports; value = the last one
    bool working = false;

    // Requests the stop of the task, if any, and forgets it.
    void abort() {
        if (task) task->abort();
        task.reset();
        working = false;
    }
};

} // namespace quill
