// Preservation rules: which record of a duplicate group survives.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quill {

enum class OrderOperator { Largest, Smallest, Contains, DoesNotContain, Is, IsNot, IsEmpty, IsNotEmpty };
constexpr std::array<OrderOperator, 8> variants(OrderOperator) {
    using O = OrderOperator;
    return {O::Largest, O::Smallest, O::Contains, O::DoesNotContain,
            O::Is,      O::IsNot,    O::IsEmpty,  O::IsNotEmpty};
}
const char* display_text(OrderOperator op); // drop-down text, e.g. "Does NOT Contain"
const char* variant_name(OrderOperator op); // persisted name, e.g. "DoesNotContain"

struct PreservationLogic {
    std::string column;
    OrderOperator operator_ = OrderOperator::Contains; // persisted as "operator"
    std::string variable; // compared with by Contains, DoesNotContain, Is and IsNot

    bool operator==(const PreservationLogic&) const = default;

    // The rule as an ORDER BY term that sorts preferred records first; the column is a quoted
    // identifier (Largest and Smallest lower its ASCII letters only, the case SQLite ignores in
    // names) and the variable a literal with doubled single quotes.
    std::string get_sql() const;
    // The rule as the user reads it, e.g. "Pathname contains 'LIBRARY'".
    std::string get_friendly() const;
};

// The ORDER BY terms of `rules` in priority order.
std::vector<std::string> order_sql(const std::vector<PreservationLogic>& rules);

// True for the operators that compare with `variable`.
bool takes_variable(OrderOperator op);

std::vector<PreservationLogic> default_order(); // the 12 standard rules
std::vector<PreservationLogic> kestrel_order(); // the 22 rules of the Kestrel preset

struct OrderPanel {
    std::optional<size_t> selection; // highlighted rule
    std::vector<PreservationLogic> list = default_order();
    std::string column; // chosen in the editor's column drop-down
    std::string entry;  // variable being typed for the next rule
    OrderOperator operator_ = OrderOperator::Contains;

    void kestrel_default() {
        *this = OrderPanel{};
        list = kestrel_order();
    }

    // The columns the rules name, as a set.
    std::set<std::string> get_columns() const;
    // The ORDER BY terms of every rule in priority order.
    std::vector<std::string> get_sql() const;

    // [SECTION] Editor actions (the buttons and rows of the editor, callable without a frame)

    // Appends {column, operator_, entry} as the lowest priority and empties `entry`. Refuses
    // (false) an empty column and an empty entry for an operator that compares with it.
    bool add_line();
    // A click on rule `index`: selects it, or clears the selection when it was selected.
    void select(size_t index);
    // Swaps the selected rule with its neighbour; the selection moves with it.
    void move_up();
    void move_down();
    // Removes the selected rule and clears the selection.
    void remove_selected_rule();
    // "01 : <description>", the position counted from 1 with at least two digits; the SQL
    // fragment instead of the readable text when `sql`.
    std::string rule_label(size_t index, bool sql) const;
};

// The rule list shared between the interface (writes) and search tasks (reads).
struct SharedOrder {
    mutable std::shared_mutex lock;
    OrderPanel panel;
};

} // namespace quill
