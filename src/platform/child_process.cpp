// POSIX spawn for Linux and macOS. The pipe is close-on-exec so that a child started by another
// thread at the same moment never inherits its write end, which would hold our read open forever.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace quill::platform {

namespace {

bool make_pipe(int fds[2]) {
#ifdef __APPLE__
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// SIGKILL follows when the child ignores SIGTERM for a second.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Fifty tries 20 ms apart make up the second; WNOHANG lets a child that exits sooner end the
    // wait early.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

pid_t spawn(const std::vector<std::string>& args, int out_fd, const ChildOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate on standard output does not carry close-on-exec, so it survives into the
    // program while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (options.discard_stderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    // The pointers only borrow the strings, so `args` must stay unchanged until posix_spawnp
    // returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

// Works in two phases, reading until the output ends and then waiting for the exit; both keep
// checking `stop` between short waits.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOutput& on_output, std::stop_token stop,
                   const ChildOptions& options) {
    ChildRun run;
    if (argv.empty() || argv[0].empty()) return run;
    int fds[2];
    if (!make_pipe(fds)) return run;
    // Our copy of the write end is closed right after this, whether or not the spawn worked; while
    // it stayed open, read would never report the end of output.
    pid_t pid = spawn(argv, fds[1], options);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return run;
    }
    run.started = true;

    static constexpr size_t chunk = size_t{64} * 1024;
    std::string buffer(chunk, '\0');
    for (;;) {
        if (stop.stop_requested()) {
            run.stopped = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // The 100 ms limit bounds how long a silent child can delay noticing `stop`; a timeout or
        // an interrupted poll just starts the next pass.
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(fds[0], buffer.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of output, a negative count a read error; either one leaves `stopped`
        // false, so the exit status is still collected below.
        if (n <= 0) break;
        if (!on_output(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            run.stopped = true;
            break;
        }
    }
    ::close(fds[0]);
    if (run.stopped) {
        kill_and_reap(pid);
        return run;
    }

    // The child closed its output and is about to exit, but a stop may still arrive meanwhile.
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return run;
        if (stop.stop_requested()) {
            run.stopped = true;
            kill_and_reap(pid);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child that exits with 3 gives 3; one ended by a signal leaves the initial -1.
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

} // namespace quill::platform
