/*
 * Collects log lines in two lists, Info and everything else, through a sink that appends under the
 * same mutex the line getters hold while they copy.
 */
#include "support/log_capture.h"

namespace quill::test {

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + '\n';
    return text;
}

} // namespace

LogCapture::LogCapture()
    : previous_(log::set_sink([this](log::Level level, const std::string& line) {
          std::lock_guard lock(mutex_);
          (level == log::Level::Info ? info_ : error_).push_back(line);
      })) {}

LogCapture::~LogCapture() {
    // The sink captures `this`, so it has to be replaced before the members it writes to are
    // destroyed.
    log::set_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::info_lines() const {
    std::lock_guard lock(mutex_);
    return info_;
}

std::vector<std::string> LogCapture::error_lines() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string LogCapture::out() const {
    return joined(info_lines());
}

std::string LogCapture::err() const {
    return joined(error_lines());
}

} // namespace quill::test
