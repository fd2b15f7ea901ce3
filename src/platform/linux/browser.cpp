#include "platform/browser_launch.h"

#include "lib/log.h"

#include <gio/gio.h>

namespace quill::platform::detail {

bool launch_default_browser(const std::string& url) {
    GError* error = nullptr;
    // GIO picks the user's default handler for the scheme and starts it directly, no shell.
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
    log::error(std::string("Failed to open address: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
}

} // namespace quill::platform::detail
