/*
 * Supplies the website address and the tokens from environment variables with built-in fallbacks,
 * and joins them into page addresses. The environment is read again on each call, so nothing is
 * cached here.
 */
#include "app/config.h"

#include <cstdlib>

namespace quill {

namespace {

std::string setting(const char* name, const char* fallback) {
    const char* env = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return env && *env ? env : fallback;
}

} // namespace

std::string website_address() {
    return setting("QUILLMATE_WEBSITE", "https://quillmate.app");
}

std::string update_token() {
    return setting("QUILLMATE_UPDATE_TOKEN", "ask-me-kindly");
}

std::string download_token() {
    return setting("QUILLMATE_DOWNLOAD_TOKEN", "share-the-build-file");
}

std::string download_link() {
    return site_page(website_address(), "download.php", download_token());
}

std::string site_page(std::string website, std::string_view page, const std::string& token) {
    // "https://host/" is a natural way to write the setting; the page path brings its own "/".
    while (!website.empty() && website.back() == '/') website.pop_back();
    return website + "/" + std::string(page) + "?token=" + form_encode(token);
}

std::string form_encode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first, so "/" (0x2F) becomes "%2F". c is unsigned, which
            // keeps bytes from 0x80 up from giving a negative index.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace quill
