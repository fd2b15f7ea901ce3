// One quillmate-cli command run to its end: the search, the removal or the replacement.
#pragma once

#include "cli/arguments.h"
#include "cli/progress.h"

#include <stdexcept>
#include <stop_token>
#include <string>

namespace quill::cli {

// Why a run ends early, and with which exit status; what() is the line for standard error.
class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& reason) : std::runtime_error(reason), status(status) {}
    int status;
};

// Runs `command` and prints its result on standard output; diagnostics go through the log sink.
// Returns the exit status; throws Failure.
int run(const Command& command, std::stop_token stop, ProgressBars& bars);

} // namespace quill::cli
