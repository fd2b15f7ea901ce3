// Whole files written so that a reader finds the old contents or the new, never a mix.
#pragma once

#include <filesystem>
#include <string>

namespace quill::platform {

// Writes `text` to a temporary file beside `target`, syncs it and renames it over `target`, so
// the target holds the old text or the new one, never a mix. Empty on success, else the reason.
std::string write_file_atomically(const std::filesystem::path& target, const std::string& text);

} // namespace quill::platform
