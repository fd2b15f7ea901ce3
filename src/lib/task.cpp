#include "lib/task.h"

#include "lib/log.h"

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace quill {

struct TaskState {
    std::stop_source stop;
    std::atomic<bool> done{false};
};

void TaskHandle::abort() const {
    if (state_) state_->stop.request_stop();
}

bool TaskHandle::finished() const {
    return state_ && state_->done.load(std::memory_order_acquire);
}

namespace {

struct Runtime {
    struct Entry {
        std::shared_ptr<TaskState> state;
        std::thread thread;
    };
    std::mutex mutex;
    std::list<Entry> tasks;

    // A program that returns from main without shutdown_tasks() must not die on joinable threads.
    ~Runtime() {
        for (auto& t : tasks) t.state->stop.request_stop();
        for (auto& t : tasks) t.thread.join();
    }

    // Joins threads whose work has returned, so a long session does not pile up dead threads.
    // Called with `mutex` held; joining a finished thread returns at once.
    void reap_finished() {
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->state->done.load(std::memory_order_acquire)) {
                it->thread.join();
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

} // namespace

TaskHandle spawn(std::function<void(std::stop_token)> work) {
    auto state = std::make_shared<TaskState>();
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    rt.reap_finished();
    std::thread thread([state, work = std::move(work)]() mutable {
        try {
            work(state->stop.get_token());
        } catch (const std::exception& e) {
            log::error(std::string("Task ended with an error: ") + e.what());
        }
        work = nullptr; // release captured handles before the task counts as done
        state->done.store(true, std::memory_order_release);
    });
    rt.tasks.push_back({state, std::move(thread)});
    return TaskHandle(std::move(state));
}

void release_in_background(std::shared_ptr<const void> owner) {
    if (!owner) return;
    spawn([owner = std::move(owner)](std::stop_token) mutable { owner.reset(); });
}

void shutdown_tasks() {
    auto& rt = runtime();
    std::list<Runtime::Entry> tasks;
    {
        std::lock_guard lock(rt.mutex);
        tasks.swap(rt.tasks);
    }
    for (auto& t : tasks) t.state->stop.request_stop();
    for (auto& t : tasks) t.thread.join();
}

size_t live_task_count() {
    auto& rt = runtime();
    std::lock_guard lock(rt.mutex);
    rt.reap_finished();
    return rt.tasks.size();
}

} // namespace quill
