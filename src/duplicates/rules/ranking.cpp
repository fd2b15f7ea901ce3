/*
 * Ranks the members of a duplicate group in memory by the preservation rules and finds the rule
 * that decided between two of them. Each cell becomes a key: Largest and Smallest read it through
 * parse_string, the text operators reduce it to satisfied or not. rank_items sorts by these keys
 * and deciding_rule compares them for two items, so both must derive them alike, or the reason
 * shown would name a rule that did not set the order. The FileRecord versions wrap the index-based
 * ones with a metadata lookup by column.
 */
#include "duplicates/rules/ranking.h"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <variant>

namespace quill {

// [SECTION] Parsing

namespace {

// An optional sign and one or more ASCII digits, nothing else, within 64 bits.
std::optional<int64_t> parse_integer(std::string_view text) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    // Rejects both an empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    // Accumulated negatively, so the most negative value fits too.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Digits are subtracted: "-12" runs 0, -1, -12, and "12" takes the same path until the
        // sign is turned below.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    // Turning the sign fails only for the most negative value, so "9223372036854775808" is refused
    // while the same digits after a minus are accepted.
    if (!negative && __builtin_mul_overflow(value, -1, &value)) return std::nullopt;
    return value;
}

struct NoForm {};  // the text is not written as a duration
struct TooLong {}; // written as one, but beyond 64-bit milliseconds
using DurationParse = std::variant<NoForm, TooLong, int64_t>;

// Splits at ':' and '.' and weighs the pieces by unit. "1:02.500" gives {0, 1, 2, 500}, that is
// 60000 + 2000 + 500 = 62500 ms. The last piece is a count, not a fraction: "1:02.5" is 62005 ms.
DurationParse parse_duration(std::string_view text) {
    std::array<int64_t, 4> pieces{};
    size_t count = 0;
    size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the final piece as a
    // separator would.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ':' && text[i] != '.') continue;
        // A fifth piece is refused before it could be written past the array.
        if (count == pieces.size()) return NoForm{};
        const auto piece = parse_integer(text.substr(start, i - start));
        if (!piece) return NoForm{};
        pieces[count++] = *piece;
        start = i + 1;
    }
    if (count != 3 && count != 4) return NoForm{};
    // Three pieces lack the hours; shifting them right lines them up with unit_ms.
    if (count == 3) pieces = {0, pieces[0], pieces[1], pieces[2]};
    static constexpr int64_t unit_ms[4] = {3'600'000, 60'000, 1'000, 1};
    int64_t total = 0;
    for (size_t i = 0; i < 4; ++i) {
        int64_t part = 0;
        if (__builtin_mul_overflow(pieces[i], unit_ms[i], &part) ||
            __builtin_add_overflow(total, part, &total))
            return TooLong{};
    }
    return total;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
    // 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: January of year
    // 0 counts as year -1 and must fall in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap_year(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "%Y-%m-%d %H:%M:%S": a year of one to nine digits, the other fields of one or two, one blank;
// the date must exist.
std::optional<int64_t> parse_date_time(std::string_view text) {
    size_t at = 0;
    auto number = [&](size_t max_digits) -> std::optional<int64_t> {
        size_t digits = 0;
        int64_t value = 0;
        // Stops at max_digits and leaves a further digit for the next literal or the end check to
        // refuse. The limit of nine also keeps the value and the later seconds far within 64 bits.
        while (at < text.size() && digits < max_digits && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return value;
    };
    // Moves on even when the character differs; each caller gives up at once in that case.
    auto literal = [&](char c) { return at < text.size() && text[at++] == c; };
    const auto year = number(9);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = number(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = number(2);
    if (!day || !literal(' ')) return std::nullopt;
    const auto hour = number(2);
    if (!hour || !literal(':')) return std::nullopt;
    const auto minute = number(2);
    if (!minute || !literal(':')) return std::nullopt;
    const auto second = number(2);
    if (!second || at != text.size()) return std::nullopt;

    static constexpr int64_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes month_days.
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const int64_t days_in_month = month_days[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
    if (*day > days_in_month || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The fields are taken as written, with no time zone applied.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

} // namespace

std::optional<ParsedValue> parse_string(std::string_view text) {
    using K = ParsedValue::Kind;
    if (const auto n = parse_integer(text)) return ParsedValue{K::Integer, *n};
    // A date-time also splits into three pieces at its colons, but a first piece such as
    // "2024-01-02 03" is no integer, so it comes back as NoForm and reaches parse_date_time.
    const DurationParse duration = parse_duration(text);
    if (const auto* ms = std::get_if<int64_t>(&duration)) return ParsedValue{K::Duration, *ms};
    // Only texts of integers can overflow, and they never read as a date either.
    if (std::holds_alternative<TooLong>(duration)) return std::nullopt;
    if (const auto seconds = parse_date_time(text)) return ParsedValue{K::DateTime, *seconds};
    return std::nullopt;
}

std::strong_ordering ParsedValue::partial_cmp(const ParsedValue& a, const ParsedValue& b) {
    // Uses the declaration order of Kind, so reordering the enumerators would change rankings: a
    // duration of 1 ms is above every integer.
    if (a.kind != b.kind) return static_cast<int>(a.kind) <=> static_cast<int>(b.kind);
    return a.value <=> b.value;
}

// [SECTION] Ranking

namespace {

using O = OrderOperator;

// Whether `value` (nothing: the record lacks the column) satisfies a text rule.
bool satisfies(const PreservationLogic& rule, const std::optional<std::string_view>& value) {
    // Each negative operator is the exact opposite of its positive one. A missing column therefore
    // satisfies DoesNotContain, IsNot and IsNotEmpty, but not IsEmpty.
    switch (rule.operator_) {
    case O::Contains:
        return value && value->find(rule.variable) != std::string_view::npos;
    case O::DoesNotContain:
        return !value || value->find(rule.variable) == std::string_view::npos;
    case O::Is:
        return value && *value == rule.variable;
    case O::IsNot:
        return !value || *value != rule.variable;
    case O::IsEmpty:
        return value && value->empty();
    case O::IsNotEmpty:
        return !value || !value->empty();
    case O::Largest:
    case O::Smallest:
        break;
    }
    return false;
}

// The key a Largest or Smallest rule ranks a cell by.
ParsedValue rule_value(const std::optional<std::string_view>& cell) {
    // The fallback takes part in the ranking as a real 0: under Smallest an unreadable cell comes
    // before 5 but after -1.
    return parse_string(cell.value_or("")).value_or(ParsedValue{});
}

bool ranks_by_value(const PreservationLogic& rule) {
    return rule.operator_ == O::Largest || rule.operator_ == O::Smallest;
}

} // namespace

void rank_items(std::vector<size_t>& items, const std::vector<PreservationLogic>& rules,
                const RuleCell& cell) {
    const size_t n = items.size();
    const size_t count = rules.size();
    if (n < 2 || count == 0) return;
    // Stable sorts by each rule from the last to the first order the items as one stable sort by
    // the rules in turn does; each key is found when a comparison first needs it, once.
    thread_local std::vector<ParsedValue> keys;
    // The buffers keep their capacity from group to group, one set per thread. `cell` runs while
    // they are in use, so it must not call rank_items itself.
    thread_local std::vector<unsigned char> known;
    thread_local std::vector<size_t> order;
    keys.resize(n * count);
    // Only the flags are cleared; a key left over from an earlier call is not read while its flag
    // is 0.
    known.assign(n * count, 0);
    order.resize(n);
    // Positions are sorted, not the items, because key() looks up items[i] and the cached keys by
    // original position. `items` must stay unchanged until the sort ends.
    std::iota(order.begin(), order.end(), size_t{0});
    const auto key = [&](size_t i, size_t r) -> const ParsedValue& {
        // One row of keys per item: with 3 rules, item 2 and rule 1 land at 7.
        const size_t at = i * count + r;
        if (!known[at]) {
            const PreservationLogic& rule = rules[r];
            // A text rule's key: 1 when satisfied, ranked first as the larger number.
            keys[at] = ranks_by_value(rule) ? rule_value(cell(items[i], r))
                                            : ParsedValue{ParsedValue::Kind::Integer,
                                                          satisfies(rule, cell(items[i], r)) ? 1 : 0};
            known[at] = 1;
        }
        return keys[at];
    };
    const auto before = [&](size_t a, size_t b) {
        for (size_t r = 0; r < count; ++r) {
            const auto c = ParsedValue::partial_cmp(key(a, r), key(b, r));
            // The first rule that differs settles it. Text rules take the larger key first, so
            // satisfied items lead.
            if (c != 0) return rules[r].operator_ == O::Smallest ? c < 0 : c > 0;
        }
        // A full tie must compare as false both ways; the stable sorts then keep the incoming
        // order.
        return false;
    };
    if (n <= 16) {
        // Insertion sort: stable, and for the few members of most groups cheaper than merging.
        for (size_t i = 1; i < n; ++i)
            for (size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
                std::swap(order[j], order[j - 1]);
    } else {
        std::stable_sort(order.begin(), order.end(), before);
    }
    std::vector<size_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = items[order[i]];
    items = std::move(sorted);
}

// Parses the cells afresh instead of using rank_items' cache. Only inequality counts, so Largest
// and Smallest need no separate direction here.
std::optional<size_t> deciding_rule(size_t first, size_t other, const std::vector<PreservationLogic>& rules,
                                    const RuleCell& cell) {
    for (size_t r = 0; r < rules.size(); ++r) {
        const PreservationLogic& rule = rules[r];
        const bool differ =
            ranks_by_value(rule)
                ? ParsedValue::partial_cmp(rule_value(cell(first, r)), rule_value(cell(other, r))) != 0
                : satisfies(rule, cell(first, r)) != satisfies(rule, cell(other, r));
        if (differ) return r;
    }
    return std::nullopt;
}

void sort_vec(std::vector<FileRecord>& records, const std::vector<PreservationLogic>& rules) {
    std::vector<size_t> items(records.size());
    std::iota(items.begin(), items.end(), size_t{0});
    // The lookup uses the original indexes, so the records may be moved only after ranking has
    // finished.
    rank_items(items, rules, [&](size_t i, size_t r) { return records[i].metadata.find(rules[r].column); });
    std::vector<FileRecord> sorted;
    sorted.reserve(records.size());
    // `items` holds each index once, so no record is moved from twice.
    for (size_t i : items) sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
}

std::optional<size_t> deciding_rule(const FileRecord& first, const FileRecord& other,
                                    const std::vector<PreservationLogic>& rules) {
    // Gives the two records the item numbers 0 and 1 that the index-based version expects.
    const std::array<const FileRecord*, 2> both = {&first, &other};
    return deciding_rule(0, 1, rules,
                         [&](size_t i, size_t r) { return both[i]->metadata.find(rules[r].column); });
}

std::string rule_reason(const std::vector<PreservationLogic>& rules, std::optional<size_t> rule) {
    // `rule` must be an index into the same list that decided the order.
    return rule ? "Prefer " + rules[*rule].get_friendly() : "Tied on every rule";
}

RuleReasons::RuleReasons(const std::vector<PreservationLogic>& rules) {
    texts.reserve(rules.size() + 1);
    for (size_t i = 0; i < rules.size(); ++i)
        texts.push_back(std::make_shared<const std::string>(rule_reason(rules, i)));
    // The tie must come last, since of() takes the final entry when there is no rule: with 3 rules
    // it is texts[3].
    texts.push_back(std::make_shared<const std::string>(rule_reason(rules, std::nullopt)));
}

} // namespace quill
