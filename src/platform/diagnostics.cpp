// The filter is a bit set so that SQLite's log callback, which runs on whatever thread hit the
// error, can read it without a lock.
#include "platform/diagnostics.h"

#include "lib/log.h"
#include "lib/text.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

namespace quill::platform {

namespace {

enum Source : unsigned { Sqlite = 1u << 0, Glfw = 1u << 1, All = ~0u };

std::atomic<unsigned> g_filter{0};

unsigned source_bit(const std::string& name) {
    if (name == "sqlite") return Sqlite;
    if (name == "glfw") return Glfw;
    if (name == "all") return All;
    return 0; // unknown names are ignored rather than failing start-up
}

unsigned parse_filter(const char* text) {
    if (!text) return 0;
    unsigned filter = 0;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            filter |= source_bit(word);
            word.clear();
            if (*p == '\0') break;
        } else if (!std::isspace(static_cast<unsigned char>(*p))) {
            word += ascii_lower(*p);
        }
    }
    return filter;
}

void sqlite_log(void*, int code, const char* message) {
    if (!(g_filter.load(std::memory_order_relaxed) & Sqlite)) return;
    log::error("[sqlite] (" + std::to_string(code) + ") " + (message ? message : ""));
}

} // namespace

void init_diagnostics() {
    g_filter.store(parse_filter(std::getenv("QUILLMATE_LOG")), std::memory_order_relaxed);
    // SQLite accepts a log callback only before it initialises itself, which the first opened
    // connection does; hence main() calls this before anything else. The callback is installed
    // whatever the filter says, so that a later call can still switch the log on.
    static std::atomic<bool> installed{false};
    if (installed.load()) return;
    if (sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log, nullptr) == SQLITE_OK)
        installed.store(true);
    else
        diagnostic("sqlite", "log not installed: SQLite was already in use");
}

bool diagnostics_enabled(const std::string& source) {
    unsigned bit = source_bit(source);
    return bit != 0 && bit != All && (g_filter.load(std::memory_order_relaxed) & bit) == bit;
}

void diagnostic(const std::string& source, const std::string& message) {
    if (!diagnostics_enabled(source)) return;
    log::error("[" + source + "] " + message);
}

} // namespace quill::platform
