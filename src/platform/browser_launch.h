// The per-OS half of open_url: hands an already allowed address to the default browser.
#pragma once

#include <string>

namespace quill::platform::detail {

// False (with one line on standard error) when the launch fails.
bool launch_default_browser(const std::string& url);

} // namespace quill::platform::detail
