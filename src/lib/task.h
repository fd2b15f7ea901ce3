// Task runtime: background tasks, one thread each, stopped and joined at shutdown.
//
// Tasks are few and coarse (one per search stage, the open task, a count, a version request), so
// a thread per task is simpler than a scheduler and never starves the interface. A task receives a
// std::stop_token; abort() requests the stop and the task honours it at its next waiting point (a
// tunnel send, a query through the connection pool, a loop iteration). Dropping a TaskHandle never
// stops its task.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace quill {

// Shared state of one running task; the handle and the runtime both hold it.
struct TaskState;

// A non-owning view of a task: abort it, ask whether it is done. Copies refer to the same task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    void abort() const;    // Request the stop; returns at once.
    bool finished() const; // The task's function has returned.
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<TaskState> state_;
};

// Start `work` on a thread of its own. Never blocks on the task.
TaskHandle spawn(std::function<void(std::stop_token)> work);

// Hands `owner` to a task of its own to drop, so freeing a large value never takes a frame's time.
void release_in_background(std::shared_ptr<const void> owner);

// Request the stop of every task and join them all. Called once when the program ends; tasks
// spawned afterwards still run and are joined by the next call.
void shutdown_tasks();

// Number of tasks started and not yet joined (finished threads are reaped lazily).
size_t live_task_count();

} // namespace quill
