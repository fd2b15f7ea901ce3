// The latest-version check: asks the product's web server for the latest version, compares it
// with our own and drives the result window and the version bar.
//
// Index of this file:
// [SECTION] Versions
// [SECTION] Reply text
// [SECTION] Request
// [SECTION] Update state
#pragma once

#include "lib/tunnel.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

// [SECTION] Versions

// CMake's project(VERSION), the one place the number is written; the build defines QUILL_VERSION.
inline constexpr std::string_view kVersion = QUILL_VERSION;

// A Semantic Versioning 2.0.0 version.
struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // pre-release identifiers; empty for a release
    std::string build;            // build metadata without its "+"; only ever a last tie-break

    // Precedence as Semantic Versioning defines it, then build metadata compared as text.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// Strict: MAJOR.MINOR.PATCH without leading zeros or prefix, then optional "-pre" and "+build";
// nothing around it, not even white space.
std::optional<Version> parse_version(std::string_view text);

// [SECTION] Reply text

// Encodings a reply can be decoded from. Replacement stands for the WHATWG labels of encodings
// that are never safe to decode (ISO-2022-KR and friends): any content becomes one U+FFFD.
enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252, Replacement };

// The encoding a WHATWG label names (case and surrounding white space ignored); nothing for a
// label we do not know.
std::optional<Charset> charset_for_label(std::string_view label);

// The charset parameter of a Content-Type value, unquoted; nothing when there is none.
std::optional<std::string> charset_parameter(std::string_view content_type);

// `body` as UTF-8, decoded with the charset of `content_type` (UTF-8 when missing or unknown).
// A byte-order mark overrides the label, as browsers do; invalid bytes become U+FFFD.
std::string decode_reply(std::string_view body, std::string_view content_type);

// `text` without Unicode white space at either end. `text` must be UTF-8.
std::string trim_unicode_space(std::string_view text);

// [SECTION] Request

// How the result window words a check that got no reply at all.
inline constexpr const char* kUnreachable = "Could not reach the server";

// A failed version request; what() never holds the token nor the request address.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const std::string& what, std::string reason = kUnreachable)
        : std::runtime_error(what), reason_(std::move(reason)) {}

    // The failure as the result window words it.
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// GETs `website` + "/latest.php?token=" + `token` and returns the reply decoded and trimmed.
// Blocks; stops early once `stop` is requested. Only a 2xx reply
// is an answer: throws UpdateError on any other final status, a refused address (only https, or
// http to a loopback host), a network or TLS failure, a timeout, a stop, or a reply over 1 MiB.
std::string fetch_latest_version(const std::string& website, const std::string& token,
                                 std::stop_token stop = {});

// [SECTION] Update state

// Whether the result window is wanted and shown.
enum class UpdateWindow {
    None,   // never shown (start-up check, or dismissed by "Download")
    Closed, // wanted but hidden: waiting for an answer, or closed by the user
    Open,
};

// What one check brings back: the server's reply, or why there is none.
struct CheckResult {
    std::string reply;   // decoded and trimmed
    std::string failure; // why the check failed, as the result window says it; empty for a reply

    bool failed() const { return !failure.empty(); }
};

struct Update {
    AsyncTunnel<CheckResult> latest{1}; // value: the outcome of the last check received
    bool available = false;             // the last reply is a version newer than ours
    UpdateWindow window = UpdateWindow::None;

    // Starts one request with the current settings as a detached task; its reply or its failure
    // arrives through `latest`, and a failure also as one line on standard error.
    void check() const;

    // The Help menu's "Check For Update": the answer to this check opens the result window.
    void check_from_menu();

    // Handles the oldest outcome that arrived, if any, and returns whether there was one. The
    // frame loop calls it once per frame, so outcomes are handled in arrival order. A failure
    // leaves `available` as the last reply set it.
    bool receive();
};

} // namespace quill
