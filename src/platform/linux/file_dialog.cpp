// The file dialog runs zenity (or kdialog) as a child process. Arguments go through an argument
// vector, never a shell, so a folder name cannot change what runs; the wait polls the task's stop
// token so that quitting never hangs on an open dialog.
#include "platform/file_dialog.h"

#include "lib/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace quill::platform {

namespace {

std::mutex g_test_mutex;
FileDialogFn g_test_dialog;

struct SpawnResult {
    bool started = false;
    int exit_status = -1; // -1: killed or not started
    std::string output;
};

// Kills and reaps the child; SIGKILL follows if it ignores SIGTERM for a second.
void terminate_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 20; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

SpawnResult run_dialog(const std::vector<std::string>& args, std::stop_token stop) {
    SpawnResult result;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return result;
    }
    result.started = true;

    bool eof = false;
    char buffer[4096];
    while (!eof) {
        if (stop.stop_requested()) {
            ::close(pipe_fds[0]);
            terminate_child(pid);
            return result;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            eof = true;
    }
    ::close(pipe_fds[0]);

    // The child closed its output; it is about to exit, but a stop may still arrive meanwhile.
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return result;
        if (stop.stop_requested()) {
            terminate_child(pid);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

// zenity parses "NAME | PATTERN ..." itself, so a "|" inside the name would split it.
std::string filter_label(const FileDialogRequest& request) {
    std::string name = request.filter_name.empty() ? "Files" : request.filter_name;
    std::replace(name.begin(), name.end(), '|', '/');
    return name;
}

std::string patterns(const FileDialogRequest& request) {
    std::string out;
    for (const auto& ext : request.extensions) {
        if (!out.empty()) out += ' ';
        out += "*." + ext;
    }
    return out.empty() ? "*" : out;
}

std::vector<std::string> zenity_args(const FileDialogRequest& request) {
    std::vector<std::string> args{"zenity", "--file-selection"};
    args.push_back("--file-filter=" + filter_label(request) + " | " + patterns(request));
    // The trailing "/" makes zenity open the folder instead of preselecting a file named like it.
    if (request.start_folder) args.push_back("--filename=" + request.start_folder->string() + "/");
    return args;
}

std::vector<std::string> kdialog_args(const FileDialogRequest& request) {
    std::string folder = request.start_folder ? request.start_folder->string() : ".";
    return {"kdialog", "--getopenfilename", folder, patterns(request) + "|" + filter_label(request)};
}

} // namespace

std::optional<std::string> pick_file(const FileDialogRequest& request, std::stop_token stop) {
    FileDialogFn test_dialog;
    {
        std::lock_guard lock(g_test_mutex);
        test_dialog = g_test_dialog;
    }
    if (test_dialog) return test_dialog(request);
    SpawnResult result = run_dialog(zenity_args(request), stop);
    if (!result.started) result = run_dialog(kdialog_args(request), stop);
    if (!result.started) {
        log::error("No file dialog available: install zenity or kdialog");
        return std::nullopt;
    }
    if (result.exit_status != 0) return std::nullopt;
    std::string path = result.output;
    // Exactly one line break ends the answer; a file name may itself end in white space.
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (path.empty()) return std::nullopt;
    return path;
}

void set_file_dialog_for_tests(FileDialogFn fn) {
    std::lock_guard lock(g_test_mutex);
    g_test_dialog = std::move(fn);
}

} // namespace quill::platform
