// Progress bars of the running stages on standard error, for a terminal only.
#pragma once

#include "lib/task_context.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quill::cli {

// One bar per stage on a single line of standard error, redrawn every tenth of a second, with
// the program's lines written above it. Without a terminal (`shown` false) contexts are
// unconnected, so the work never waits for a reader.
class ProgressBars {
public:
    explicit ProgressBars(bool shown);
    ~ProgressBars(); // erases the bars' line
    ProgressBars(const ProgressBars&) = delete;
    ProgressBars& operator=(const ProgressBars&) = delete;

    bool shown() const { return shown_; }

    // The context for work labelled `label`, stopped by `stop`; its reports fill the label's bar.
    TaskContext context(const std::string& label, std::stop_token stop);

    // Writes `line` and its line break on standard error above the bars.
    void write_line(const std::string& line);

private:
    struct Bar;
    void draw_locked();
    void erase_locked();

    const bool shown_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    bool drawn_ = false;
    std::vector<std::unique_ptr<Bar>> bars_;
    std::thread drawer_;
};

// "basic [#####.....]  50%" for `done` of `total`; a bar without a total is empty.
std::string bar_text(const std::string& label, uint64_t done, uint64_t total, size_t width = 20);

} // namespace quill::cli
