// The native single-file open dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quill::platform {

struct FileDialogRequest {
    std::optional<std::filesystem::path> start_folder;
    std::string filter_name;             // e.g. "SQLite Database"
    std::vector<std::string> extensions; // without the dot, e.g. {"sqlite"}
};

// Shows the dialog and waits until it closes; nothing when cancelled. A stop request closes the
// dialog and returns nothing. Linux: zenity (or kdialog) as a child process, no shell involved.
std::optional<std::string> pick_file(const FileDialogRequest& request, std::stop_token stop);

// Replaces the dialog for headless tests (an OS boundary we cannot drive there); empty restores it.
using FileDialogFn = std::function<std::optional<std::string>(const FileDialogRequest&)>;
void set_file_dialog_for_tests(FileDialogFn fn);

} // namespace quill::platform
