// Ctrl-C for a program without a window: the signal becomes a stop request of the running work.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace quill::cli {

// Turns SIGINT and SIGTERM into a request of one stop source. Construct it first in main, before
// any thread starts: every later thread inherits the blocked signals, and one thread of its own
// takes them with sigwait, so the stop is requested outside a signal handler.
class Interrupt {
public:
    Interrupt();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool requested() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
    std::atomic<bool> closing_{false};
    std::thread waiter_;
};

} // namespace quill::cli
