// Child processes started from an argument vector (never a shell), their output read by the caller.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

struct ChildRun {
    bool started = false; // false: the program could not be run at all
    bool stopped = false; // the stop token ended the run; the child was killed and reaped
    int exit_status = -1; // the child's exit code; -1 when it died from a signal or never ran
};

struct ChildOptions {
    bool discard_stderr = false; // else the child writes to our standard error
};

// Receives the child's standard output piece by piece; returning false kills the child.
using ChildOutput = std::function<bool(std::string_view)>;

// Runs argv[0] (looked up on PATH when it has no "/") with standard input /dev/null and standard
// output read into `on_output`, and waits for it. Always reaps the child: once `stop` is requested
// or `on_output` declines, the child is killed (SIGTERM, SIGKILL a second later) before returning.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOutput& on_output, std::stop_token stop,
                   const ChildOptions& options = {});

} // namespace quill::platform
