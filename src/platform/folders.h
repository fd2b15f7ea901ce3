// Well-known folders of the user.
#pragma once

#include <filesystem>
#include <optional>

namespace quill::platform {

// The user's home folder, or nothing when it cannot be found.
std::optional<std::filesystem::path> home_folder();

// Where Quillmate keeps its settings: $QUILLMATE_DATA_DIR when set, otherwise
// ~/Library/Application Support/Quillmate (macOS) or $XDG_DATA_HOME/quillmate (Linux, default
// ~/.local/share/quillmate). Not created here.
std::filesystem::path data_folder();

} // namespace quill::platform
