// Ranking in memory: metadata texts read as numbers, durations and date-times, the order the
// preservation rules give a group, and the rule that decided between two of its members.
#include "duplicates/rules/ranking.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quill;

namespace {

using K = ParsedValue::Kind;
using O = OrderOperator;

// Parsed values are compared as text, so a failed check prints both kind and number. Two values
// match when kind and number both do, and an absent value becomes the fixed text "Invalid format".
std::string show(const std::optional<ParsedValue>& v) {
    if (!v) return "Invalid format";
    const char* kind = v->kind == K::Integer ? "Integer" : v->kind == K::Duration ? "Duration" : "DateTime";
    return std::string(kind) + " " + std::to_string(v->value);
}

// A record carrying only the given metadata; its id tells records apart after ranking.
FileRecord with(RowId id, const std::map<std::string, std::string>& metadata) {
    FileRecord r;
    r.id = id;
    // The source is a std::map, so a name occurs at most once and no value here can overwrite
    // another.
    for (const auto& [name, value] : metadata) r.metadata.set(name, value);
    return r;
}

// Takes the records by value because sort_vec reorders its argument in place. The caller's list
// keeps its incoming order, which later cases sharing that list depend on when rules tie.
std::vector<RowId> ranked_ids(std::vector<FileRecord> records, const std::vector<PreservationLogic>& rules) {
    sort_vec(records, rules);
    std::vector<RowId> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

} // namespace

// The unit depends on the kind: a duration counts milliseconds, a date-time counts seconds from
// 1970-01-01 00:00:00. So "1970-01-02 00:00:01" is 86,400 + 1 = 86,401.
TEST(ParseString, ReadsIntegersThenDurationsThenDateTimes) {
    // Duration pieces are split at colons and dots alike and weighed from the right: milliseconds,
    // seconds, minutes, hours. "1.2.3" is therefore 60,000 + 2,000 + 3 = 62,003. Three or four
    // pieces are accepted; two or five are not. Each piece may carry its own sign, so "+1:-2:3" is
    // 60,000 - 2,000 + 3 = 58,003.
    const struct {
        const char* text;
        // Empty when no form fits. The overflow cases sit right at the edge: 2562047788015 hours
        // are 9,223,372,036,854,000,000 ms, which leaves 775,807 ms below INT64_MAX. Adding
        // 12:56.0 means 776,000 ms more, so there the sum overflows although every piece fits.
        std::optional<ParsedValue> expected;
    } cases[] = {
        {"42", ParsedValue{K::Integer, 42}},
        {"+7", ParsedValue{K::Integer, 7}},
        {"-7", ParsedValue{K::Integer, -7}},
        {"9223372036854775807", ParsedValue{K::Integer, INT64_MAX}},
        {"-9223372036854775808", ParsedValue{K::Integer, INT64_MIN}},
        {"9223372036854775808", std::nullopt}, // one past the range, and no other form either
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4e2", std::nullopt},
        {"00:01:05.250", ParsedValue{K::Duration, 65'250}},
        {"01:05.250", ParsedValue{K::Duration, 65'250}},
        {"1.2.3", ParsedValue{K::Duration, 62'003}},
        {"00:00:01.5", ParsedValue{K::Duration, 1'005}}, // the last piece counts whole milliseconds
        {"00:00:01.500", ParsedValue{K::Duration, 1'500}},
        {"12:30:00", ParsedValue{K::Duration, 750'000}}, // three pieces start with minutes
        {"1:75:0", ParsedValue{K::Duration, 135'000}},   // no range limit per piece
        {"+1:-2:3", ParsedValue{K::Duration, 58'003}},
        {"-1:0:0:0", ParsedValue{K::Duration, -3'600'000}},
        {"1.5", std::nullopt},
        {"1:2:3:4:5", std::nullopt},
        {"1::3", std::nullopt},
        {"1:x:3", std::nullopt},
        {"1 :2:3", std::nullopt},
        // Beyond 64-bit milliseconds a duration ranks as invalid, whether a piece or the sum overflows.
        {"2562047788015:0:0.0", ParsedValue{K::Duration, 9'223'372'036'854'000'000}},
        {"2562047788016:0:0.0", std::nullopt},
        {"2562047788015:12:56.0", std::nullopt},
        {"0:9223372036854775807:0", std::nullopt},
        {"1970-01-01 00:00:00", ParsedValue{K::DateTime, 0}},
        {"1970-01-02 00:00:01", ParsedValue{K::DateTime, 86'401}},
        {"1969-12-31 23:59:59", ParsedValue{K::DateTime, -1}},
        {"2021-03-04 05:06:07", ParsedValue{K::DateTime, 1'614'834'367}},
        {"2020-02-29 00:00:00", ParsedValue{K::DateTime, 1'582'934'400}},
        {"2000-02-29 12:00:00", ParsedValue{K::DateTime, 951'825'600}},
        {"2021-02-30 00:00:00", std::nullopt},
        {"2021-02-29 00:00:00", std::nullopt},
        {"1900-02-29 00:00:00", std::nullopt},
        {"2021-04-31 00:00:00", std::nullopt},
        {"2021-13-01 00:00:00", std::nullopt},
        {"2021-00-01 00:00:00", std::nullopt},
        {"2021-03-04 24:00:00", std::nullopt},
        {"2021-03-04 05:60:00", std::nullopt},
        {"2021-03-04", std::nullopt},
        {"2021-03-04T05:06:07", std::nullopt},
        {"2021-03-04 05:06:07 ", std::nullopt},
        {"2021-03-04  05:06:07", std::nullopt},
    };
    // The text is quoted in the message because several cases differ from a valid one by a single
    // leading or trailing space.
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_string(c.text)), show(c.expected)) << "'" << c.text << "'";
}

// The kind is compared first, in the order Integer, Duration, DateTime, and the number matters
// just within one kind. Ranking mixed metadata relies on this: a duration of -1000 ms still comes
// after the largest integer.
TEST(ParsedValue, KindsOrderBeforeValues) {
    const ParsedValue int5{K::Integer, 5}, int_max{K::Integer, INT64_MAX}, int_neg{K::Integer, -3};
    // dur_1s_too is a second object with the same content, so the equal case shows that the
    // comparison goes by value and not by identity.
    const ParsedValue dur_neg{K::Duration, -1000}, dur_1s{K::Duration, 1000}, dur_1s_too{K::Duration, 1000};
    // A date-time before 1970 is negative. It must still come after INT64_MAX as an integer and
    // after a positive duration.
    const ParsedValue early{K::DateTime, -1}, late{K::DateTime, 1'614'834'367};
    const struct {
        ParsedValue a, b;
        std::strong_ordering expected;
    } cases[] = {
        {int5, dur_neg, std::strong_ordering::less},       {int_max, dur_neg, std::strong_ordering::less},
        {dur_neg, int_max, std::strong_ordering::greater}, {early, int_max, std::strong_ordering::greater},
        {late, dur_1s, std::strong_ordering::greater},     {dur_1s, early, std::strong_ordering::less},
        {int_neg, int5, std::strong_ordering::less},       {dur_1s, dur_1s_too, std::strong_ordering::equal},
        {dur_neg, dur_1s, std::strong_ordering::less},     {late, early, std::strong_ordering::greater},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsedValue::partial_cmp(c.a, c.b), c.expected) << show(c.a) << " vs " << show(c.b);
}

TEST(SortVec, RanksGroupsAsTheRulesSay) {
    // "abc" cannot be read and ranks as the integer 0. Integers come before durations, so record 3
    // is last under Largest and first under Smallest.
    const std::vector<FileRecord> durations = {with(1, {{"Duration", "00:00:10.000"}}),
                                               with(2, {{"Duration", "00:01:00.000"}}),
                                               with(3, {{"Duration", "abc"}})};
    // Every kind once; an empty, an unreadable and a missing value all rank as 0.
    const std::vector<FileRecord> mixed = {with(1, {{"V", "-3"}}),
                                           with(2, {{"V", ""}}),
                                           with(3, {{"V", "00:00:01.000"}}),
                                           with(4, {{"V", "5"}}),
                                           with(5, {{"V", "1999-01-01 00:00:00"}}),
                                           with(6, {{"Other", "9"}}),
                                           with(7, {{"V", "x"}})};
    // Contains compares bytes, so "/a/library/" does not satisfy "LIBRARY" while records 2 and 4
    // do. The duration then orders within each half: 4 (two minutes) before 2 (one minute), then 3
    // (ten) before 1 (five). Record 3 has the longest duration and still cannot pass the first
    // rule.
    const std::vector<FileRecord> paths = {
        with(1, {{"Pathname", "/a/library/"}, {"Duration", "00:05:00.000"}}),
        with(2, {{"Pathname", "/LIBRARY/y/"}, {"Duration", "00:01:00.000"}}),
        with(3, {{"Pathname", "/other/"}, {"Duration", "00:10:00.000"}}),
        with(4, {{"Pathname", "/LIBRARY/z/"}, {"Duration", "00:02:00.000"}})};
    // Wildcards of LIKE are plain characters here; a missing column never contains, equals or is
    // empty.
    const std::vector<FileRecord> texts = {with(1, {{"Other", "x"}}), with(2, {{"D", ""}}),
                                           with(3, {{"D", "5_ off"}}), with(4, {{"D", "50"}}),
                                           with(5, {{"D", "50% off"}})};
    // A missing column satisfies the negated operators: record 1 has no D and stays in the front
    // group for "does not contain", "is not" and "is not empty".
    const struct {
        const char* name;
        // A reference to one of the lists above, which must outlive the table; several cases share
        // a list.
        const std::vector<FileRecord>& records;
        // Rules apply in list order; a later one matters just where the earlier ones tie. With an
        // empty list everything ties and the incoming order stays.
        std::vector<PreservationLogic> rules;
        // Tied records keep their incoming order. For the largest of mixed kinds that gives the
        // date-time 5, the duration 3, the integer 4, then 2, 6 and 7 tied at 0, and last record 1
        // with -3.
        std::vector<RowId> expected;
    } cases[] = {
        {"largest duration", durations, {{"Duration", O::Largest, ""}}, {2, 1, 3}},
        {"smallest duration", durations, {{"Duration", O::Smallest, ""}}, {3, 1, 2}},
        {"largest of mixed kinds", mixed, {{"V", O::Largest, ""}}, {5, 3, 4, 2, 6, 7, 1}},
        {"smallest of mixed kinds", mixed, {{"V", O::Smallest, ""}}, {1, 2, 6, 7, 4, 3, 5}},
        {"path, then length",
         paths,
         {{"Pathname", O::Contains, "LIBRARY"}, {"Duration", O::Largest, ""}},
         {4, 2, 3, 1}},
        {"contains, % is no wildcard", texts, {{"D", O::Contains, "0%"}}, {5, 1, 2, 3, 4}},
        {"contains, _ is no wildcard", texts, {{"D", O::Contains, "_ o"}}, {3, 1, 2, 4, 5}},
        {"contains the empty text", texts, {{"D", O::Contains, ""}}, {2, 3, 4, 5, 1}},
        {"does not contain", texts, {{"D", O::DoesNotContain, "5_"}}, {1, 2, 4, 5, 3}},
        {"is", texts, {{"D", O::Is, "50"}}, {4, 1, 2, 3, 5}},
        {"is not", texts, {{"D", O::IsNot, "50"}}, {1, 2, 3, 5, 4}},
        {"is empty", texts, {{"D", O::IsEmpty, ""}}, {2, 1, 3, 4, 5}},
        {"is not empty", texts, {{"D", O::IsNotEmpty, ""}}, {1, 3, 4, 5, 2}},
        {"no rules", texts, {}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(ranked_ids(c.records, c.rules), c.expected) << c.name;
}

TEST(SortVec, EqualRecordsKeepTheirIncomingOrder) {
    // Forty records over three channel counts and two paths: the order is by the first rule,
    // then the second, then the incoming position.
    std::vector<FileRecord> records;
    // 7 leaves remainder 1 when divided by 3, so the channel count equals id % 3 and cycles 1, 2,
    // 0. Every fourth record lies in the library. The two cycles mix all six combinations, and
    // each holds several tied records.
    for (RowId id = 1; id <= 40; ++id)
        records.push_back(with(
            id, {{"Channels", std::to_string(id * 7 % 3)}, {"Pathname", id % 4 == 0 ? "/LIBRARY/" : "/x/"}}));
    const std::vector<PreservationLogic> rules = {{"Channels", O::Largest, ""},
                                                  {"Pathname", O::Contains, "LIBRARY"}};
    // The expected order is built by filtering ids and not by sorting, so it does not share a
    // comparison with sort_vec.
    std::vector<RowId> expected;
    // The loops mirror the rules: channels from largest to smallest, library paths first, ids
    // ascending as they came in. The list begins 8, 20, 32, the ids with id % 3 == 2 that are
    // multiples of 4.
    for (int channels : {2, 1, 0})
        for (bool library : {true, false})
            for (RowId id = 1; id <= 40; ++id)
                if (static_cast<int>(id * 7 % 3) == channels && (id % 4 == 0) == library)
                    expected.push_back(id);
    EXPECT_EQ(ranked_ids(records, rules), expected);
}

// The result is an index into the rules, or empty when the keys tie under all of them. Keys must
// be formed as sort_vec forms them, or the reported rule could differ from the one that ranked the
// records.
TEST(DecidingRule, FirstRuleWhoseKeysDifferAsSortVecKeysThem) {
    // The cases refer to these by position, 0 to 3, so reordering the list changes their expected
    // values. A column missing from both records ties, which lets a case reach a later rule.
    const std::vector<PreservationLogic> rules = {{"Pathname", O::Contains, "LIBRARY"},
                                                  {"Duration", O::Largest, ""},
                                                  {"V", O::Smallest, ""},
                                                  {"D", O::IsEmpty, ""}};
    using M = std::map<std::string, std::string>;
    const struct {
        const char* name;
        // Where a rule decides, first must be the record that ranks ahead; the check with sort_vec
        // below depends on it.
        M first, other;
        // Keys count here, not texts: "abc" and "0" both become the integer 0 and tie, while
        // "00:00:00.000" is a duration and differs from "0" by kind.
        std::optional<size_t> expected;
    } cases[] = {
        {"the first rule", {{"Pathname", "/LIBRARY/"}}, {{"Pathname", "/x/"}}, 0},
        {"both satisfy the first, the larger duration decides",
         {{"Pathname", "/LIBRARY/a"}, {"Duration", "00:01:00.000"}},
         {{"Pathname", "/LIBRARY/b"}, {"Duration", "00:00:10.000"}},
         1},
        {"bytes count: neither contains it",
         {{"Pathname", "/library/"}},
         {{"Pathname", "/x/"}},
         std::nullopt},
        {"unreadable ties with 0", {{"V", "abc"}}, {{"V", "0"}}, std::nullopt},
        {"unreadable ties with missing", {{"V", "abc"}}, {}, std::nullopt},
        {"unreadable against a smaller value", {{"V", "-1"}}, {{"V", "abc"}}, 2},
        {"a zero duration is not the integer 0", {{"V", "0"}}, {{"V", "00:00:00.000"}}, 2},
        {"empty is not missing", {{"D", ""}}, {}, 3},
        {"tied on every rule",
         {{"Duration", "5"}, {"D", "x"}},
         {{"Duration", "5"}, {"D", "y"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        FileRecord first = with(1, c.first), other = with(2, c.other);
        EXPECT_EQ(deciding_rule(first, other, rules), c.expected) << c.name;
        // The rule that decides is the one sort_vec ranks them by.
        if (c.expected) {
            // The deciding rule is applied by itself, so no other rule can produce the order.
            const std::vector<PreservationLogic> alone = {rules[*c.expected]};
            // The records go in with the loser first. A tie would keep that order and give 2, 1,
            // so 1, 2 proves that this rule separates them.
            EXPECT_EQ(ranked_ids({other, first}, alone), (std::vector<RowId>{1, 2})) << c.name;
        }
    }
    // Without rules nothing can decide, even between different values.
    EXPECT_EQ(deciding_rule(with(1, {{"V", "1"}}), with(2, {{"V", "2"}}), {}), std::nullopt);
}

TEST(RuleReason, NamesTheRuleOrATie) {
    // The two rules cover both wordings: Largest is named before its column, while contains
    // follows the column and is followed by its quoted text.
    const std::vector<PreservationLogic> rules = {{"Pathname", O::Contains, "LIBRARY"},
                                                  {"Duration", O::Largest, ""}};
    EXPECT_EQ(rule_reason(rules, 1), "Prefer Largest Duration");
    EXPECT_EQ(rule_reason(rules, 0), "Prefer Pathname contains 'LIBRARY'");
    EXPECT_EQ(rule_reason(rules, std::nullopt), "Tied on every rule");
    // RuleReasons is built from the whole list and asked by the same optional index; what of()
    // returns is dereferenced to the same text rule_reason gives.
    const RuleReasons shared(rules);
    EXPECT_EQ(*shared.of(1), "Prefer Largest Duration");
    EXPECT_EQ(*shared.of(std::nullopt), "Tied on every rule");
}
