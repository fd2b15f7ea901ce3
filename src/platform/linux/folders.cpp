#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quill::platform {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = env_path("HOME")) return home;
    // Services and sudo can run without $HOME; the password database still knows the folder.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::filesystem::path data_folder() {
    if (auto dir = env_path("QUILLMATE_DATA_DIR")) return *dir;
    // The XDG rules say a relative $XDG_DATA_HOME is invalid and must be ignored.
    if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / "quillmate";
    if (auto home = home_folder()) return *home / ".local" / "share" / "quillmate";
    return std::filesystem::current_path() / ".quillmate";
}

} // namespace quill::platform
