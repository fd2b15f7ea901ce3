// Opening web addresses in the user's default browser.
#pragma once

#include <functional>
#include <string>

namespace quill::platform {

// True for https addresses, and http addresses whose host is a loopback host (127.0.0.1, ::1,
// localhost), which tests use. Nothing else is ever handed to the browser.
bool is_allowed_url(const std::string& url);

// Hands an allowed address to the default browser with no shell in between. False when the
// address is refused (one line on standard error) or the launch fails.
bool open_url(const std::string& url);

// Replaces the launcher for tests; empty restores the real one.
void set_url_opener_for_tests(std::function<bool(const std::string&)> fn);

} // namespace quill::platform
