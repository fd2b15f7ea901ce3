#include "duplicates/rules/sql_order.h"

#include "lib/text.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace quill {

namespace {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The words of `s` between whitespace; a quoted part ('...', "...", `...`, [...]) belongs, with
// any whitespace it holds, to the word it stands in.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_space(s[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && !is_space(s[i])) {
            const char open = s[i++];
            const char close = open == '[' ? ']' : open == '"' || open == '\'' || open == '`' ? open : '\0';
            if (close == '\0') continue;
            while (i < s.size()) {
                if (s[i++] != close) continue;
                // A doubled quote stands for itself and keeps the quote open.
                if (close == ']' || i == s.size() || s[i] != close) break;
                ++i;
            }
        }
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The column a bare or double-quoted identifier names; empty for anything else.
std::string column_named(std::string_view e) {
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') {
        std::string name;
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
    if (e.empty() || std::isdigit(static_cast<unsigned char>(e.front())) ||
        !std::all_of(e.begin(), e.end(), word))
        return {};
    return std::string(e);
}

int compare_bytes(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    if (int r = n ? std::memcmp(a.data(), b.data(), n) : 0) return r;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string_view rtrim_spaces(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// NOCASE lowers ASCII letters only and stops at the first place the texts differ or both hold a
// zero byte; texts alike up to there order by length, whatever follows the zero.
int compare_nocase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int r =
            static_cast<unsigned char>(ascii_lower(a[i])) - static_cast<unsigned char>(ascii_lower(b[i]));
        if (r != 0) return r;
        if (a[i] == '\0') break;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compare_text(std::string_view a, std::string_view b, Collation collation) {
    switch (collation) {
    case Collation::Binary:
        return compare_bytes(a, b);
    case Collation::RTrim:
        return compare_bytes(rtrim_spaces(a), rtrim_spaces(b));
    case Collation::NoCase:
        return compare_nocase(a, b);
    }
    return 0;
}

// The bytes of a text or blob as SQLite compares them under `collation`: a blob's own; a text's
// as stored, UTF-8 or UTF-16, under BINARY; else the UTF-8 form SQLite converts it to, the only
// form NOCASE and RTRIM compare.
std::string_view compared_bytes(sqlite3_value* value, int type, Collation collation) {
    // The pointer first, then its size, as SQLite asks. Read as a blob, a text is not converted.
    const char* p = type == SQLITE_TEXT && collation != Collation::Binary
                        ? reinterpret_cast<const char*>(sqlite3_value_text(value))
                        : static_cast<const char*>(sqlite3_value_blob(value));
    return {p ? p : "", static_cast<size_t>(sqlite3_value_bytes(value))};
}

// Exact, as SQLite compares an integer with a real, without a wider floating type.
int compare_int_real(int64_t i, double r) {
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const auto y = static_cast<int64_t>(r);
    if (i != y) return i < y ? -1 : 1;
    const auto s = static_cast<double>(i);
    return s < r ? -1 : s > r ? 1 : 0;
}

template <typename T> int three_way(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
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
    const std::string_view all = trim_right(term);
    std::vector<std::string_view> w = words(all);
    auto before = [&](std::string_view word) { return trim_right(all.substr(0, word.data() - all.data())); };
    std::string_view rest = all;
    if (w.size() >= 2 && (same_ascii_case(w.back(), "DESC") || same_ascii_case(w.back(), "ASC"))) {
        out.descending = same_ascii_case(w.back(), "DESC");
        rest = before(w.back());
        w.pop_back();
    }
    out.expression = std::string(rest);
    if (w.size() >= 3 && same_ascii_case(w[w.size() - 2], "COLLATE")) {
        const std::string name = column_named(w.back());
        out.collation = name.empty() ? std::string(w.back()) : name;
        return out;
    }
    out.column = column_named(rest);
    return out;
}

namespace {

// The fewest bytes of 1, 2, 4 and 8 that hold `v`.
uint8_t width_of(int64_t v) {
    if (v >= INT8_MIN && v <= INT8_MAX) return 1;
    if (v >= INT16_MIN && v <= INT16_MAX) return 2;
    if (v >= INT32_MIN && v <= INT32_MAX) return 4;
    return 8;
}

void store(uint8_t* at, uint8_t width, int64_t v) {
    const auto copy = [at](auto n) { std::memcpy(at, &n, sizeof n); };
    switch (width) {
    case 1:
        copy(static_cast<int8_t>(v));
        break;
    case 2:
        copy(static_cast<int16_t>(v));
        break;
    case 4:
        copy(static_cast<int32_t>(v));
        break;
    default:
        copy(v);
    }
}

} // namespace

ValueTable::ValueTable(const std::vector<Collation>& collations) : scratch_(collations.size()) {
    columns_.reserve(collations.size());
    for (Collation c : collations) columns_.push_back(Column{c});
}

void ValueTable::resize(size_t rows) {
    rows_ = rows;
    cells_.assign(rows * stride_, 0);
}

inline int64_t ValueTable::load(const uint8_t* at, uint8_t width) {
    const auto read = [at](auto n) {
        std::memcpy(&n, at, sizeof n);
        return static_cast<int64_t>(n);
    };
    switch (width) {
    case 1:
        return read(int8_t{});
    case 2:
        return read(int16_t{});
    case 4:
        return read(int32_t{});
    default:
        return read(int64_t{});
    }
}

inline uint8_t ValueTable::width_for(const Cell& v) {
    // Text offsets pass two bytes within the first rows: four from the start spares copying the
    // table twice.
    return v.type == Real                     ? 8
           : v.type == Text || v.type == Blob ? std::max(uint8_t{4}, width_of(v.value))
                                              : width_of(v.value);
}

inline ValueTable::Cell ValueTable::cell(const uint8_t* row, const Column& c) {
    const uint8_t* at = row + c.offset;
    return {c.typed ? static_cast<Type>(at[c.width]) : c.type, load(at, c.width)};
}

void ValueTable::relayout(const std::vector<Column>& wanted) {
    std::vector<Column> next = wanted;
    uint32_t offset = 0;
    for (Column& c : next) {
        c.offset = offset;
        offset += c.size();
    }
    std::vector<uint8_t> cells;
    if (set_ == 0) {
        cells_ = {}; // nothing to copy: freed before the new rows are taken
        cells.assign(rows_ * offset, 0);
    } else {
        cells.resize(rows_ * offset);
        for (size_t r = 0; r < rows_; ++r) {
            const uint8_t* from = cells_.data() + r * stride_;
            uint8_t* to = cells.data() + r * offset;
            for (size_t i = 0; i < next.size(); ++i) {
                const Cell v = cell(from, columns_[i]);
                store(to + next[i].offset, next[i].width, v.value);
                if (next[i].typed) to[next[i].offset + next[i].width] = v.type;
            }
        }
    }
    cells_.swap(cells);
    columns_ = std::move(next);
    stride_ = offset;
}

void ValueTable::set(size_t at, sqlite3_stmt* row, int first) {
    bool fits = true;
    for (size_t i = 0; i < columns_.size(); ++i) {
        // One call into the statement per cell: each of its accessors repeats the statement's checks.
        sqlite3_value* value = sqlite3_column_value(row, first + static_cast<int>(i));
        const int type = sqlite3_value_type(value);
        Cell& v = scratch_[i];
        switch (type) {
        case SQLITE_INTEGER:
            v = {Integer, sqlite3_value_int64(value)};
            break;
        case SQLITE_FLOAT:
            v = {Real, std::bit_cast<int64_t>(sqlite3_value_double(value))};
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const std::string_view b = compared_bytes(value, type, columns_[i].collation);
            const auto size = static_cast<uint32_t>(b.size());
            v = {type == SQLITE_TEXT ? Text : Blob, static_cast<int64_t>(bytes_.size())};
            if (bytes_.size() + sizeof size + b.size() > bytes_.capacity())
                grow_bytes(sizeof size + b.size());
            bytes_.append(reinterpret_cast<const char*>(&size), sizeof size);
            bytes_.append(b);
            break;
        }
        default:
            v = {Null, 0};
            break;
        }
        const Column& c = columns_[i];
        if (width_for(v) > c.width || (!c.typed && c.width != 0 && v.type != c.type)) fits = false;
    }
    if (!fits) {
        std::vector<Column> wanted = columns_;
        for (size_t i = 0; i < wanted.size(); ++i) {
            Column& c = wanted[i];
            const Cell& v = scratch_[i];
            if (c.width == 0)
                c.type = v.type;
            else if (v.type != c.type)
                c.typed = true;
            c.width = std::max(c.width, width_for(v));
        }
        relayout(wanted);
    }
    uint8_t* cells = cells_.data() + at * stride_;
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        store(cells + c.offset, c.width, scratch_[i].value);
        if (c.typed) cells[c.offset + c.width] = scratch_[i].type;
    }
    ++set_;
}

std::string_view ValueTable::bytes(uint64_t at) const {
    uint32_t size = 0;
    std::memcpy(&size, bytes_.data() + at, sizeof size);
    return {bytes_.data() + at + sizeof size, size};
}

void ValueTable::grow_bytes(size_t more) {
    // Enough for every row, at the bytes per row set so far, so a million rows do not copy their
    // texts over and over.
    const size_t have = set_ + 1;
    const size_t per_row = (bytes_.size() + more) / have + 1;
    const size_t planned = std::max(have, rows());
    bytes_.reserve(
        std::max({bytes_.size() + more, 2 * bytes_.size(), per_row * planned + per_row * planned / 8}));
}

int ValueTable::compare(size_t row_a, size_t row_b, size_t column) const {
    const Column& c = columns_[column];
    const Cell x = cell(cells_.data() + row_a * stride_, c), y = cell(cells_.data() + row_b * stride_, c);
    const uint8_t a = x.type, b = y.type;
    const int64_t va = x.value, vb = y.value;
    auto rank = [](uint8_t t) { return t == Null ? 0 : t <= Real ? 1 : t == Text ? 2 : 3; };
    if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
    const auto real = [](int64_t v) { return std::bit_cast<double>(v); };
    switch (a) {
    case Null:
        return 0;
    case Integer:
        return b == Integer ? three_way(va, vb) : compare_int_real(va, real(vb));
    case Real:
        return b == Real ? three_way(real(va), real(vb)) : -compare_int_real(vb, real(va));
    case Text:
        return compare_text(bytes(static_cast<uint64_t>(va)), bytes(static_cast<uint64_t>(vb)), c.collation);
    case Blob:
        return compare_bytes(bytes(static_cast<uint64_t>(va)), bytes(static_cast<uint64_t>(vb)));
    default:
        return 0;
    }
}

uint64_t hash_columns(sqlite3_stmt* row, int first, const std::vector<Collation>& collations) {
    Fnv f;
    for (size_t i = 0; i < collations.size(); ++i) {
        sqlite3_value* value = sqlite3_column_value(row, first + static_cast<int>(i));
        const int type = sqlite3_value_type(value);
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            // An integer and a real of the same value are equal: both hash as that double.
            double d = type == SQLITE_INTEGER ? static_cast<double>(sqlite3_value_int64(value))
                                              : sqlite3_value_double(value);
            if (d == 0) d = 0; // -0.0 equals 0
            f.byte(1);
            f.bytes(&d, sizeof d);
        } else if (type == SQLITE_TEXT) {
            std::string_view s = compared_bytes(value, type, collations[i]);
            f.byte(2);
            if (collations[i] == Collation::RTrim) s = rtrim_spaces(s);
            if (collations[i] == Collation::NoCase) {
                // Only what compare_nocase looks at: the text before its first zero, and its length.
                const std::string_view head = s.substr(0, s.find('\0'));
                for (char c : head) f.byte(static_cast<unsigned char>(ascii_lower(c)));
                const uint64_t size = s.size();
                f.bytes(&size, sizeof size);
            } else {
                f.bytes(s.data(), s.size());
            }
        } else if (type == SQLITE_BLOB) {
            const std::string_view s = compared_bytes(value, type, collations[i]);
            f.byte(3);
            f.bytes(s.data(), s.size());
        } else {
            f.byte(0);
        }
        f.byte(0xff); // column separator: ("ab","c") and ("a","bc") differ
    }
    return f.h;
}

} // namespace quill
