/*
 * Hands paths to GIO's trash one by one and collects the refusals, unless a test has installed a
 * replacement, which then receives the whole list instead.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <mutex>

namespace quill::platform {

namespace {

std::mutex g_override_mutex;
TrashFn g_override; // guarded by g_override_mutex: tests set it while removal tasks may read it

} // namespace

void set_trash_for_tests(TrashFn fn) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(fn);
}

std::vector<TrashFailure> move_to_trash(const std::vector<std::string>& paths) {
    TrashFn replacement;
    {
        // Copied under the lock but called after its release, so a replacement that itself calls
        // set_trash_for_tests does not deadlock.
        std::lock_guard lock(g_override_mutex);
        replacement = g_override;
    }
    if (replacement) return replacement(paths);

    std::vector<TrashFailure> refused;
    for (const auto& path : paths) {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        if (!g_file_trash(file, nullptr, &error)) {
            refused.push_back({path, error ? error->message : "unknown error"});
            g_clear_error(&error);
        }
        g_object_unref(file);
    }
    return refused;
}

} // namespace quill::platform
