// Test support: the program's lines as a list, captured for the life of an object.
#pragma once

#include "lib/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace quill::test {

// Installs a sink that keeps every line; the sink before it comes back on destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> info_lines() const;
    std::vector<std::string> error_lines() const;
    // The lines as the standard streams would have shown them, each with its newline.
    std::string out() const;
    std::string err() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> info_, error_;
    log::Sink previous_;
};

} // namespace quill::test
