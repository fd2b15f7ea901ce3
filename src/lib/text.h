// Small text helpers shared by the core modules.
#pragma once

#include <string>
#include <string_view>

namespace quill {

// Lower-cases only A-Z, as SQLite's LIKE, lower() and identifier matching do.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The escape character of like_literal's patterns; statements say ESCAPE '\' to match.
inline constexpr char like_escape = '\\';

// `text` as a LIKE pattern that matches exactly that text: %, _ and the escape character each get
// the escape character before them.
std::string like_literal(std::string_view text);

} // namespace quill
