// Which addresses may reach the browser. The rule is deliberately narrow: the addresses come from
// settings and server answers, and a browser launch with a file:, javascript: or custom-scheme
// address can run things on the user's machine.
#include "platform/browser.h"

#include "lib/log.h"
#include "lib/text.h"
#include "platform/browser_launch.h"

#include <cstdio>
#include <mutex>
#include <string_view>

namespace quill::platform {

namespace {

std::mutex g_opener_mutex;
std::function<bool(const std::string&)> g_test_opener;

// `prefix` is lower-case; schemes and host names ignore ASCII case only.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// "host" or "host:port" where host is a loopback name; no user info, nothing else.
bool loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            has_port = true;
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (has_port && !valid_port(port)) return false;
    return host == "127.0.0.1" || host == "[::1]" || ascii_lower(host) == "localhost";
}

// Control characters would otherwise reach the terminal as they are.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

bool is_allowed_url(const std::string& url) {
    for (unsigned char c : url) {
        // White space and control characters split or hide addresses in the launchers that
        // parse them again; a backslash is read as "/" by some URL parsers and not by others.
        if (c <= 0x20 || c == 0x7f || c >= 0x80 || c == '\\') return false;
    }
    std::string_view rest = url;
    bool https = starts_with_nocase(rest, "https://");
    bool http = !https && starts_with_nocase(rest, "http://");
    if (!https && !http) return false;
    rest.remove_prefix(https ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (https) {
        std::string_view host =
            authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
        return !host.empty() && host.front() != ':';
    }
    return loopback_authority(authority);
}

bool open_url(const std::string& url) {
    if (!is_allowed_url(url)) {
        log::error("Refused to open address: " + printable(url));
        return false;
    }
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_test_opener;
    }
    if (opener) return opener(url);
    return detail::launch_default_browser(url);
}

void set_url_opener_for_tests(std::function<bool(const std::string&)> fn) {
    std::lock_guard lock(g_opener_mutex);
    g_test_opener = std::move(fn);
}

} // namespace quill::platform
