/*
 * Keeps an ordered list of preference rules and turns each into an SQLite sort term or a readable
 * label. Each term puts the preferred record first, so position in the list is priority: as long
 * as the terms are joined in the order order_sql() returns them, a later rule decides only between
 * records the earlier ones leave equal. Columns go through quote_identifier() and values through
 * literal_body() before they join the SQL text. The editor actions work on a selection that may be
 * out of date, so they check it with valid() first.
 */
#include "duplicates/rules/order.h"

#include "lib/database.h"
#include "lib/text.h"

#include <cstddef>
#include <cstdio>
#include <utility>

namespace quill {

namespace {

using O = OrderOperator;

// The label and the persisted name are separate so that a label can be reworded while the name,
// which has to be recognised when read back, stays the same.
struct OperatorTexts {
    const char* display;
    const char* persisted;
};

OperatorTexts texts_of(OrderOperator op) {
    switch (op) {
    case O::Largest:
        return {"Largest", "Largest"};
    case O::Smallest:
        return {"Smallest", "Smallest"};
    case O::Contains:
        return {"Contains", "Contains"};
    case O::DoesNotContain:
        return {"Does NOT Contain", "DoesNotContain"};
    case O::Is:
        return {"is", "Is"};
    case O::IsNot:
        return {"is NOT", "IsNot"};
    case O::IsEmpty:
        return {"Is Empty", "IsEmpty"};
    case O::IsNotEmpty:
        return {"Is NOT Empty", "IsNotEmpty"};
    }
    // The switch has no default, so a compiler can warn about an operator without texts; a value
    // outside the enumerators ends here.
    return {"", ""};
}

} // namespace

const char* display_text(OrderOperator op) {
    return texts_of(op).display;
}
const char* variant_name(OrderOperator op) {
    return texts_of(op).persisted;
}

// Order matters more than the size of a difference. A 2 second record with a description beats a
// 10 second one without: the first rule gives them 0 and 1, and Duration is never consulted.
std::vector<PreservationLogic> default_order() {
    return {
        {"Description", O::IsNotEmpty, ""},
        {"Pathname", O::DoesNotContain, "Audio Files"},
        {"Pathname", O::Contains, "LIBRARIES"},
        {"Pathname", O::Contains, "LIBRARY"},
        {"Pathname", O::Contains, "/LIBRARY"},
        {"Pathname", O::Contains, "LIBRARY/"},
        {"Duration", O::Largest, ""},
        {"Channels", O::Largest, ""},
        {"SampleRate", O::Largest, ""},
        {"BitDepth", O::Largest, ""},
        {"BWDate", O::Smallest, ""},
        {"ScannedDate", O::Smallest, ""},
    };
}

// Path rules come ahead of Description here, so a record matching the first rule beats one that
// does not, even if only the other has a description.
std::vector<PreservationLogic> kestrel_order() {
    return {
        {"Pathname", O::Contains, "KESTREL RECORDINGS"},
        {"Pathname", O::Contains, "LIBRARIES"},
        {"Pathname", O::DoesNotContain, "SHOWS/Halvard"},
        {"Description", O::IsNotEmpty, ""},
        {"Pathname", O::DoesNotContain, "Audio Files"},
        {"Pathname", O::Contains, "RECORD"},
        {"Pathname", O::Contains, "CREATED SFX"},
        {"Pathname", O::Contains, "CREATED FX"},
        {"Pathname", O::Contains, "LIBRARY"},
        {"Pathname", O::Contains, "/LIBRARY"},
        {"Pathname", O::Contains, "LIBRARY/"},
        {"Pathname", O::Contains, "SIGNATURE"},
        {"Pathname", O::Contains, "PULLS"},
        {"Pathname", O::DoesNotContain, "EDIT"},
        {"Pathname", O::DoesNotContain, "MIX"},
        {"Pathname", O::DoesNotContain, "SESSION"},
        {"Duration", O::Largest, ""},
        {"Channels", O::Largest, ""},
        {"SampleRate", O::Largest, ""},
        {"BitDepth", O::Largest, ""},
        {"BWDate", O::Smallest, ""},
        {"ScannedDate", O::Smallest, ""},
    };
}

// [SECTION] Rules as SQL and as text

bool takes_variable(OrderOperator op) {
    // For these operators add_line() insists on a value; the others ignore `variable` in both
    // get_sql() and get_friendly().
    return op == O::Contains || op == O::DoesNotContain || op == O::Is || op == O::IsNot;
}

namespace {

// The variable as the inside of an SQL string literal: every single quote doubled.
std::string literal_body(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The text Don't becomes Don''t, so the quote does not end the literal early.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

} // namespace

std::string PreservationLogic::get_sql() const {
    const std::string col = quote_identifier(column);
    const std::string var = literal_body(variable);
    switch (operator_) {
    // SQLite matches identifiers ignoring the case of ASCII letters only: lowering any other letter
    // would name a column that does not exist ("DURÉE" is found as "durÉe", never as "durée").
    case O::Largest:
        // SQLite treats NULL as smaller than any value, so DESC puts records without one last.
        return quote_identifier(ascii_lower(column)) + " DESC";
    case O::Smallest:
        return quote_identifier(ascii_lower(column)) + " ASC";
    case O::Contains:
        // With LIBRARY as the variable, "/LIBRARY/x.wav" gets 0 and sorts ahead of "/tmp/x.wav"
        // with 1. LIKE on a NULL column yields NULL, which CASE takes as not true, so such a
        // record gets the ELSE value: 1 here, 0 for DoesNotContain.
        return "CASE WHEN " + col + " LIKE '%" + var + "%' THEN 0 ELSE 1 END ASC";
    case O::DoesNotContain:
        return "CASE WHEN " + col + " LIKE '%" + var + "%' THEN 1 ELSE 0 END ASC";
    case O::Is:
        return "CASE WHEN " + col + " IS '" + var + "' THEN 0 ELSE 1 END ASC";
    case O::IsNot:
        // IS yields false for a NULL column, so a record without a value counts as different and
        // gets the preferred 0.
        return "CASE WHEN " + col + " IS '" + var + "' THEN 1 ELSE 0 END ASC";
    case O::IsEmpty:
        // NULL and the empty string both count as empty. IsNotEmpty uses the same test with the
        // results swapped, so the two must change together.
        return "CASE WHEN " + col + " IS NOT NULL AND " + col + " != '' THEN 1 ELSE 0 END ASC";
    case O::IsNotEmpty:
        return "CASE WHEN " + col + " IS NOT NULL AND " + col + " != '' THEN 0 ELSE 1 END ASC";
    }
    return {};
}

// Shows the variable as typed, without the quote doubling of get_sql(), so this text cannot stand
// in for a sort term.
std::string PreservationLogic::get_friendly() const {
    switch (operator_) {
    case O::Largest:
        return "Largest " + column;
    case O::Smallest:
        return "Smallest " + column;
    case O::Contains:
        return column + " contains '" + variable + "'";
    case O::DoesNotContain:
        return column + " does NOT contain '" + variable + "'";
    case O::Is:
        return column + " is '" + variable + "'";
    case O::IsNot:
        return column + " is NOT '" + variable + "'";
    case O::IsEmpty:
        return column + " is empty";
    case O::IsNotEmpty:
        return column + " is NOT empty";
    }
    return {};
}

// Repeated columns collapse: the 12 rules of default_order() give 8 names.
std::set<std::string> OrderPanel::get_columns() const {
    std::set<std::string> out;
    for (const auto& rule : list) out.insert(rule.column);
    return out;
}

std::vector<std::string> order_sql(const std::vector<PreservationLogic>& rules) {
    std::vector<std::string> out;
    out.reserve(rules.size());
    for (const auto& rule : rules) out.push_back(rule.get_sql());
    return out;
}

std::vector<std::string> OrderPanel::get_sql() const {
    return order_sql(list);
}

// [SECTION] Editor actions

namespace {
// A selection left over from a longer list (settings restored or edited elsewhere) names nothing.
std::optional<size_t> valid(const std::optional<size_t>& selection, size_t size) {
    if (selection && *selection < size) return selection;
    return std::nullopt;
}
} // namespace

bool OrderPanel::add_line() {
    // An empty column would make a fragment that breaks the ranked query of every later search.
    if (column.empty()) return false;
    // An empty Contains would become LIKE '%%', which matches every value that is not NULL and so
    // hardly ranks anything.
    if (takes_variable(operator_) && entry.empty()) return false;
    list.push_back({column, operator_, entry});
    // Only the text is cleared; column and operator stay set for the next rule, which is again
    // added last, at the lowest priority.
    entry.clear();
    return true;
}

void OrderPanel::select(size_t index) {
    if (index >= list.size()) return;
    // Selecting the selected rule again clears the selection. An outdated selection compares as
    // empty, so it is simply replaced.
    if (valid(selection, list.size()) == index)
        selection.reset();
    else
        selection = index;
}

void OrderPanel::move_up() {
    const auto i = valid(selection, list.size());
    if (!i || *i == 0) return;
    std::swap(list[*i], list[*i - 1]);
    // The selection follows the rule: moving index 2 up swaps it with 1 and selects 1, so repeated
    // calls carry the same rule on.
    selection = *i - 1;
}

void OrderPanel::move_down() {
    const auto i = valid(selection, list.size());
    if (!i || *i + 1 >= list.size()) return;
    std::swap(list[*i], list[*i + 1]);
    selection = *i + 1;
}

void OrderPanel::remove_selected_rule() {
    if (const auto i = valid(selection, list.size()))
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    // Cleared even if nothing was erased. Otherwise the rule that slides into the freed index
    // would be selected, and a second call would remove it too.
    selection.reset();
}

std::string OrderPanel::rule_label(size_t index, bool sql) const {
    // A 64-bit number has at most 20 digits, so it fits with its terminator. Index 0 gives "01"
    // and index 99 gives "100".
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", index + 1);
    // at() throws std::out_of_range for an index past the end.
    const PreservationLogic& rule = list.at(index);
    return std::string(number) + " : " + (sql ? rule.get_sql() : rule.get_friendly());
}

} // namespace quill
