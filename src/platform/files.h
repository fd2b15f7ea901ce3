// Whole files: read at once, and written so that a reader finds the old contents or the new,
// never a mix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quill::platform {

// Writes `text` to a temporary file beside `target`, syncs it and renames it over `target`, so
// the target holds the old text or the new one, never a mix. Throws std::system_error, whose
// what() is the reason alone ("No space left on device"), and leaves no temporary file.
void write_file_atomically(const std::filesystem::path& target, const std::string& text);

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

} // namespace quill::platform
