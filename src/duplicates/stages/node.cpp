/*
 * Runs a stage's work on a spawned task and brings its outcome back through tunnels that the
 * node's owner drains by calling receive(). The task holds copies of the senders and never touches
 * the Node, so working, failed and task change only in the node's own methods. A run ends in a
 * result or a failure text, and a stopped one normally in neither.
 */
#include "duplicates/stages/node.h"

#include "lib/log.h"

#include <exception>
#include <utility>

namespace quill {

void Node::wrap_async(std::function<StageResult(const TaskContext&)> work, std::string failure_label) {
    Sender<SharedResult> out = records.sender();
    Sender<SharedText> failed_out = failure.sender();
    working = true;
    failed = false;
    task = spawn([out, failed_out, label = std::move(failure_label), work = std::move(work),
                  progress = progress.sender(), status = status.sender()](std::stop_token stop) {
        SharedResult result;
        try {
            result = std::make_shared<const StageResult>(work(TaskContext{stop, progress, status}));
        } catch (const std::exception& e) {
            log::error(std::string("Task Results Error HashSet: ") + e.what());
            // A stopped task was cancelled, not failed: Cancel has already cleared its line.
            if (!stop.stop_requested()) (void)failed_out.try_send(share_text(label + ": " + e.what()));
            return;
        }
        // An aborted stage delivers nothing, even when its work finished just before the abort.
        if (stop.stop_requested()) return;
        if (!out.send(std::move(result), stop)) log::error("Failed to send db");
    });
}

SharedResult Node::receive() {
    progress.recv_latest();
    // Must come before the failure check: new status text clears an old error's mark, but a
    // failure drained in the same call still sets it again.
    if (status.recv_latest()) failed = false;
    if (auto why = failure.recv()) {
        task.reset();
        working = false;
        failed = true;
        progress.value = Progress{};
        status.value = std::move(*why);
        return nullptr;
    }
    return receive_hashset();
}

SharedResult Node::receive_hashset() {
    auto got = records.recv();
    if (!got) return nullptr;
    // The exchange stores the new result as the last one and hands the old one over for release.
    release_in_background(std::exchange(records.value, *got)); // a previous run's result may be large
    task.reset();
    working = false;
    failed = false;
    progress.value = Progress{};
    size_t n = *got ? (*got)->records.size() : 0;
    std::string line = "Found " + std::to_string(n) + " duplicate records";
    // With 3 records and the note "2 files not read" the line is "Found 3 duplicate records; 2
    // files not read".
    if (*got && !(*got)->note.empty()) line += "; " + (*got)->note;
    status.value = share_text(std::move(line));
    return *got;
}

const std::string& Node::status_text() const {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string empty;
    return status.value ? *status.value : empty;
}

} // namespace quill
