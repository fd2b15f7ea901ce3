// The file dialog runs zenity (or kdialog) as a child process. Arguments go through an argument
// vector, never a shell, so a folder name cannot change what runs; the wait polls the task's stop
// token so that quitting never hangs on an open dialog.
#include "platform/file_dialog.h"

#include "lib/log.h"
#include "platform/child_process.h"

#include <algorithm>
#include <mutex>

namespace quill::platform {

namespace {

std::mutex g_test_mutex;
FileDialogFn g_test_dialog;

struct SpawnResult {
    bool started = false;
    int exit_status = -1; // -1: killed or not started
    std::string output;
};

SpawnResult run_dialog(const std::vector<std::string>& args, std::stop_token stop) {
    SpawnResult result;
    ChildRun run = run_child(
        args,
        [&](std::string_view piece) {
            result.output += piece;
            return true;
        },
        stop);
    result.started = run.started;
    result.exit_status = run.stopped ? -1 : run.exit_status;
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

// The start folder (the current one when none), with the proposed name when saving.
std::filesystem::path start_path(const FileDialogRequest& request) {
    std::filesystem::path folder = request.start_folder.value_or(".");
    return request.file_name.empty() ? folder : folder / request.file_name;
}

std::vector<std::string> zenity_args(const FileDialogRequest& request) {
    std::vector<std::string> args{"zenity", "--file-selection"};
    if (request.save) {
        args.push_back("--save");
        args.push_back("--confirm-overwrite");
    }
    args.push_back("--file-filter=" + filter_label(request) + " | " + patterns(request));
    // The trailing "/" makes zenity open the folder instead of preselecting a file named like it.
    if (request.start_folder || !request.file_name.empty())
        args.push_back("--filename=" + start_path(request).string() + (request.file_name.empty() ? "/" : ""));
    return args;
}

std::vector<std::string> kdialog_args(const FileDialogRequest& request) {
    return {"kdialog", request.save ? "--getsavefilename" : "--getopenfilename", start_path(request).string(),
            patterns(request) + "|" + filter_label(request)};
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
