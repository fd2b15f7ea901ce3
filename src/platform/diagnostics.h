// Diagnostic log of the platform libraries (SQLite's error log, the window toolkit's errors).
#pragma once

#include <string>

namespace quill::platform {

// Reads the filter from $QUILLMATE_LOG: a comma-separated list of sources ("sqlite", "glfw") or
// "all"; unset or "off" logs nothing. Installs SQLite's log callback; call before any connection.
void init_diagnostics();

// True when the filter lets `source` through.
bool diagnostics_enabled(const std::string& source);

// Logs one error line "[source] message" when the filter lets it through.
void diagnostic(const std::string& source, const std::string& message);

} // namespace quill::platform
