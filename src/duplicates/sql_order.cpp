/*
 * Reproduces SQLite's ordering and equality in memory for values read from statement columns.
 * parse_order_term() peels a term from its right end, word by word, to find the direction, a
 * COLLATE name and a plain column. ValueTable copies rows into cells and one byte buffer, and
 * compare() ranks two cells by type before it looks at their values. hash_columns() reads a row
 * directly and folds its values as the comparison does, so the two have to change together: values
 * that compare equal must hash alike.
 */
#include "duplicates/sql_order.h"

#include "lib/text.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quill {

namespace {

bool is_space(char c) {
    // The cast matters: isspace() is undefined for the negative values that bytes above 127 give
    // where char is signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The last word of `s` when whitespace stands before it; `rest` is what precedes it.
bool split_last_word(std::string_view s, std::string_view& rest, std::string_view& word) {
    size_t at = s.size();
    while (at > 0 && !is_space(s[at - 1])) --at;
    // For "x DESC" `at` stops at 2, giving the word "DESC" and the rest "x". A lone word (`at` is
    // 0) or a text that is empty or ends in whitespace is refused, and the outputs stay untouched.
    if (at == 0 || at == s.size()) return false;
    word = s.substr(at);
    rest = trim_right(s.substr(0, at));
    return true;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The column a bare or double-quoted identifier names; empty for anything else.
std::string column_named(std::string_view e) {
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') {
        std::string name;
        // Walks between the outer quotes, where a doubled quote stands for one: "a""b" names a"b.
        // The expression "a" || "b" also starts and ends with quotes, but its second quote is
        // followed by a space, so it is refused.
        for (size_t i = 1; i + 1 < e.size(); ++i) {
            if (e[i] == '"') {
                if (e[i + 1] != '"' || i + 2 == e.size()) return {}; // a lone quote: not one name
                ++i;
            }
            name += e[i];
        }
        return name;
    }
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // A leading digit means a number such as 12, not a name.
    if (e.empty() || std::isdigit(static_cast<unsigned char>(e.front())) ||
        !std::all_of(e.begin(), e.end(), word))
        return {};
    return std::string(e);
}

int compare_bytes(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    // memcmp is skipped when n is 0, as data() of an empty view may be null. On a shared prefix
    // the shorter text comes first.
    if (int r = n ? std::memcmp(a.data(), b.data(), n) : 0) return r;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

unsigned char lower(unsigned char c) {
    // Only A to Z fold, as in SQLite's NOCASE; tolower() would depend on the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

std::string_view rtrim_spaces(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

int compare_text(std::string_view a, std::string_view b, Collation collation) {
    switch (collation) {
    case Collation::Binary:
        return compare_bytes(a, b);
    case Collation::RTrim:
        return compare_bytes(rtrim_spaces(a), rtrim_spaces(b));
    case Collation::NoCase: {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const int r = lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
            if (r) return r;
        }
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    }
    return 0;
}

// Exact, as SQLite compares an integer with a real, without a wider floating type.
int compare_int_real(int64_t i, double r) {
    if (r < -9223372036854775808.0) return 1;
    // An int64_t ends at 2^63 - 1, so 2^63 is turned away here while -2^63 passes the line above;
    // between these bounds the cast below is defined. A NaN would pass both tests, so none may be
    // given.
    if (r >= 9223372036854775808.0) return -1;
    const auto y = static_cast<int64_t>(r);
    if (i != y) return i < y ? -1 : 1;
    // The whole parts agree, so only a fraction can still decide: 3 against 3.5 compares 3.0 with
    // 3.5 and gives -1. A real with a fraction is smaller than 2^53, where `i` converts exactly; a
    // larger one is whole and equals `i`.
    const auto s = static_cast<double>(i);
    return s < r ? -1 : s > r ? 1 : 0;
}

template <typename T> int three_way(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    // The xor comes before the multiplication, so the order of the bytes counts as well as their
    // values.
    void byte(unsigned char c) { h = (h ^ c) * 1099511628211ull; }
    void bytes(const void* p, size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) byte(c[i]);
    }
};

} // namespace

bool collation_named(std::string_view name, Collation& out) {
    if (same_ascii_case(name, "BINARY"))
        out = Collation::Binary;
    else if (same_ascii_case(name, "NOCASE"))
        out = Collation::NoCase;
    else if (same_ascii_case(name, "RTRIM"))
        out = Collation::RTrim;
    else
        return false;
    return true;
}

OrderTerm parse_order_term(const std::string& term) {
    OrderTerm out;
    std::string_view rest = trim_right(term), word;
    // A quoted name such as "my desc" is not mistaken for a direction: its last word still carries
    // the closing quote and so does not match.
    if (std::string_view before; split_last_word(rest, before, word)) {
        if (same_ascii_case(word, "DESC")) {
            out.descending = true;
            rest = before;
        } else if (same_ascii_case(word, "ASC")) {
            rest = before;
        }
    }
    // Taken before COLLATE is looked for, so "x COLLATE NOCASE DESC" keeps "x COLLATE NOCASE" as
    // its expression.
    out.expression = std::string(rest);
    if (std::string_view before, name; split_last_word(rest, before, name)) {
        std::string_view head, keyword;
        // A term with a COLLATE clause is more than a column name, so it returns with `column`
        // empty.
        if (split_last_word(before, head, keyword) && same_ascii_case(keyword, "COLLATE")) {
            collation_named(name, out.collation);
            return out;
        }
    }
    out.column = column_named(rest);
    return out;
}

void ValueTable::append(const SQLite::Statement& row, int first) {
    for (size_t i = 0; i < width_; ++i) {
        const SQLite::Column col = row.getColumn(first + static_cast<int>(i));
        Cell c;
        // A NULL keeps this zero, so the union is set whatever the type.
        c.integer = 0;
        switch (col.getType()) {
        case SQLITE_INTEGER:
            c.type = Cell::Integer;
            c.integer = col.getInt64();
            break;
        case SQLITE_FLOAT:
            c.type = Cell::Real;
            c.real = col.getDouble();
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            c.type = col.getType() == SQLITE_TEXT ? Cell::Text : Cell::Blob;
            // The pointer first, then its size, as SQLite asks.
            const char* p = c.type == Cell::Text ? col.getText() : static_cast<const char*>(col.getBlob());
            c.size = static_cast<uint32_t>(col.getBytes());
            // An offset rather than a pointer, because bytes_ may move its storage as later rows
            // are appended.
            c.offset = bytes_.size();
            bytes_.append(p ? p : "", c.size);
            break;
        }
        default:
            break;
        }
        cells_.push_back(c);
    }
}

int ValueTable::compare(size_t row_a, size_t row_b, size_t column, Collation collation) const {
    // Cells lie row after row: with a width_ of 3, column 1 of row 2 is cell 7.
    const Cell& a = cells_[row_a * width_ + column];
    const Cell& b = cells_[row_b * width_ + column];
    auto rank = [](Cell::Type t) {
        // Integer and Real share rank 1 so that they go on to compare by value. The `<=` relies on
        // the order of Cell::Type, with Null already taken out.
        return t == Cell::Null ? 0 : t <= Cell::Real ? 1 : t == Cell::Text ? 2 : 3;
    };
    if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type) ? -1 : 1;
    switch (a.type) {
    case Cell::Null:
        return 0;
    case Cell::Integer:
        return b.type == Cell::Integer ? three_way(a.integer, b.integer)
                                       : compare_int_real(a.integer, b.real);
    case Cell::Real:
        // compare_int_real() wants the integer first, so the operands are swapped and the sign is
        // turned back.
        return b.type == Cell::Real ? three_way(a.real, b.real) : -compare_int_real(b.integer, a.real);
    case Cell::Text:
        return compare_text(bytes(a), bytes(b), collation);
    case Cell::Blob:
        return compare_bytes(bytes(a), bytes(b));
    }
    return 0;
}

uint64_t hash_columns(const SQLite::Statement& row, int first, const std::vector<Collation>& collations) {
    Fnv f;
    for (size_t i = 0; i < collations.size(); ++i) {
        const SQLite::Column col = row.getColumn(first + static_cast<int>(i));
        const int type = col.getType();
        // Beyond 2^53 different integers may become the same double; they then share a hash, which
        // costs a comparison but breaks nothing.
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            // An integer and a real of the same value are equal: both hash as that double.
            double d = type == SQLITE_INTEGER ? static_cast<double>(col.getInt64()) : col.getDouble();
            if (d == 0) d = 0; // -0.0 equals 0
            // The byte before each value tells its type, so the number 1 and the text "1" feed
            // different bytes.
            f.byte(1);
            f.bytes(&d, sizeof d);
        } else if (type == SQLITE_TEXT) {
            const char* p = col.getText();
            std::string_view s(p, static_cast<size_t>(col.getBytes()));
            f.byte(2);
            // Mirrors compare_text(): under RTRIM "ab  " hashes as "ab", and under NOCASE "AB"
            // hashes as "ab".
            if (collations[i] == Collation::RTrim) s = rtrim_spaces(s);
            if (collations[i] == Collation::NoCase)
                for (char c : s) f.byte(lower(static_cast<unsigned char>(c)));
            else
                f.bytes(s.data(), s.size());
        } else if (type == SQLITE_BLOB) {
            const void* p = col.getBlob();
            f.byte(3);
            f.bytes(p, static_cast<size_t>(col.getBytes()));
        } else {
            f.byte(0);
        }
        f.byte(0xff); // column separator: ("ab","c") and ("a","bc") differ
    }
    return f.h;
}

} // namespace quill
