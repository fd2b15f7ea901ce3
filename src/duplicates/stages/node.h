// Node: the runtime state one search stage reports through; never persisted.
#pragma once

#include "lib/file_record.h"
#include "lib/task.h"
#include "lib/task_context.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill {

// The search stages, in the order the window lists them and their results are united.
enum class StageId { Basic, Deep, Tags, Waves, Compare, Similar };
inline constexpr size_t stage_count = 6; // the values of StageId

// File paths shared by every marked record of one name.
using SharedPaths = std::shared_ptr<const std::vector<std::string>>;

// What a stage delivers: the records it marks and, for stages that group records, the groups.
struct StageResult {
    StageId stage = StageId::Basic;
    RecordSet records;
    // Row ids of each duplicate group: the survivor first, then its marked members in rank order.
    std::vector<std::vector<RowId>> groups;
    // The stage marks whole groups but one (Basic, Deep, Waveforms); false for stages whose marks
    // are deliberate removals (Tags, Compare), which are never taken back.
    bool grouping = false;
    // For stages that compare with another library (Compare): each marked row id with the file
    // paths of that library's records of the same name. A removal keeps those files alive.
    std::unordered_map<RowId, SharedPaths> files_elsewhere;
    // Grouping stages: the members of their groups that stay (at least each group's first), as
    // bare records without metadata, so a review can show whole groups.
    RecordSet kept;
    // Why each marked row goes: the rule that ranked it below its group's first record ("Prefer
    // Largest Duration"), the tag its name holds, the library that holds its name.
    std::unordered_map<RowId, SharedText> reasons;
    // What the members of one group agree on, e.g. "Channels, Duration, Filename".
    std::string match;
    // The stage's own addition to its status line, e.g. "212 files not read"; empty: none.
    std::string note;
};

using SharedResult = std::shared_ptr<const StageResult>;

struct Node {
    std::optional<TaskHandle> task;       // present while the stage counts as running
    AsyncTunnel<SharedResult> records{1}; // the stage's result; value = its last result
    // Status lines; value = the text shown. Deep enough that a stage saying a line per tag or per
    // batch goes on at once instead of waiting a frame for each.
    AsyncTunnel<SharedText> status{64};
    AsyncTunnel<Progress> progress{32}; // progress reports; value = the last one
    AsyncTunnel<SharedText> failure{1}; // why the task ended without a result
    bool working = false;
    bool failed = false; // the status line says why the task failed

    // Requests the stop of the task, if any, and forgets it.
    void abort() {
        if (task) task->abort();
        task.reset();
        working = false;
    }

    // Starts `work` as the stage's task; its result is sent through `records`. A failed work
    // writes "Task Results Error HashSet" and the error, delivers no result and sends the error
    // through `failure` as `failure_label` + ": " + the error (unless the task was stopped).
    // The work gets the task's context: its stop, and senders into `progress` and `status`.
    void wrap_async(std::function<StageResult(const TaskContext&)> work,
                    std::string failure_label = "Search failed");

    // Drains progress and status (keeping the latest) and a failure, then receive_hashset(). A
    // failure ends the node's work and becomes its status line.
    SharedResult receive();

    // The stage's result if it arrived in this frame; the node then stops working and its status
    // reads "Found n duplicate records", then "; " and the result's note when it has one.
    SharedResult receive_hashset();

    // The status text shown, empty when none.
    const std::string& status_text() const;
};

} // namespace quill
