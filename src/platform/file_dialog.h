// The native dialogs that choose one file to open or a file name to save to.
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
    bool save = false;                   // asks for a name to save to (an existing file needs confirming)
    std::string file_name;               // save: the name proposed in start_folder
};

// Shows the dialog (open, or save when request.save) and waits until it closes; nothing when
// cancelled. A stop request closes the dialog and returns nothing. Linux: zenity (or kdialog) as a
// child process, no shell involved.
std::optional<std::string> pick_file(const FileDialogRequest& request, std::stop_token stop);

// Replaces the dialog for headless tests (an OS boundary we cannot drive there); empty restores it.
using FileDialogFn = std::function<std::optional<std::string>(const FileDialogRequest&)>;
void set_file_dialog_for_tests(FileDialogFn fn);

} // namespace quill::platform
