// Moving files to the user's Trash.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quill::platform {

// A file the Trash refused, with the platform's own error text.
struct TrashFailure {
    std::string path;
    std::string error;
};

// Moves every file to the Trash, going on past refused files. Returns the refused ones.
// Linux: GIO (g_file_trash); macOS: NSFileManager.
std::vector<TrashFailure> move_to_trash(const std::vector<std::string>& paths);

// Replaces the Trash for tests (an OS boundary they must not touch); empty restores the real one.
using TrashFn = std::function<std::vector<TrashFailure>(const std::vector<std::string>&)>;
void set_trash_for_tests(TrashFn fn);

} // namespace quill::platform
