// In-memory ranking of a duplicate group by the preservation rules, for stages that group records
// themselves instead of letting the database rank them.
#pragma once

#include "duplicates/rules/order.h"
#include "lib/file_record.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// A metadata text read as a number, a span of time or a calendar date-time.
struct ParsedValue {
    enum class Kind { Integer, Duration, DateTime }; // every Integer < every Duration < every DateTime
    Kind kind = Kind::Integer;
    // Integer: the number. Duration: milliseconds. DateTime: seconds since 1970-01-01 00:00:00.
    int64_t value = 0;

    bool operator==(const ParsedValue&) const = default;

    // Kinds first, then the values within a kind.
    static std::strong_ordering partial_cmp(const ParsedValue& a, const ParsedValue& b);
};

// The text as an integer, a duration ("m:s.ms" or "h:m:s.ms", the last piece whole milliseconds)
// or a "%Y-%m-%d %H:%M:%S" date-time, tried in that order. Nothing means "Invalid format": no such
// form, a date that does not exist, or a duration beyond the range of 64-bit milliseconds.
std::optional<ParsedValue> parse_string(std::string_view text);

// Reorders `records` best first by `rules`: a stable sort per rule, from the last rule to the
// first, so records tied on every rule keep the order they came in. Largest and Smallest compare
// parsed values (unreadable or missing: Integer 0); the text operators compare bytes exactly.
void sort_vec(std::vector<FileRecord>& records, const std::vector<PreservationLogic>& rules);

// The first rule on which `first` and `other` differ as sort_vec keys them; nothing when they tie
// on every rule.
std::optional<size_t> deciding_rule(const FileRecord& first, const FileRecord& other,
                                    const std::vector<PreservationLogic>& rules);

// The same for items that are not records: `cell(item, r)` is the item's value in the column of
// rule r, nothing when it has no such column.
using RuleCell = std::function<std::optional<std::string_view>(size_t item, size_t rule)>;
void rank_items(std::vector<size_t>& items, const std::vector<PreservationLogic>& rules,
                const RuleCell& cell);
std::optional<size_t> deciding_rule(size_t first, size_t other, const std::vector<PreservationLogic>& rules,
                                    const RuleCell& cell);

// Why a member ranked below its group's first record: "Prefer " and the friendly form of `rule`,
// or "Tied on every rule" when there is none.
std::string rule_reason(const std::vector<PreservationLogic>& rules, std::optional<size_t> rule);

// rule_reason() of every rule and of a tie, made once, so all the marks of a run share them.
struct RuleReasons {
    std::vector<SharedText> texts; // one per rule, then the tie

    explicit RuleReasons(const std::vector<PreservationLogic>& rules);
    const SharedText& of(std::optional<size_t> rule) const { return texts[rule ? *rule : texts.size() - 1]; }
};

} // namespace quill
