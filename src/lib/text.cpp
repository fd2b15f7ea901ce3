/*
 * Builds changed copies of text byte by byte, leaving multi-byte UTF-8 sequences intact; for
 * example, 50%_a becomes 50\%\_a.
 */
#include "lib/text.h"

namespace quill {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string like_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == like_escape) out += like_escape;
        out += c;
    }
    return out;
}

} // namespace quill
