#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace quill::cli {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

Interrupt::Interrupt() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this, set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (closing_) return;
            // Later signals find the work already stopping; the stop ends it as soon as it can.
            source_.request_stop();
        }
    });
}

Interrupt::~Interrupt() {
    closing_ = true;
    // Blocked in every thread, so it only wakes the waiter's sigwait, never ends a thread.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

} // namespace quill::cli
