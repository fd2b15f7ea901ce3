/*
 * Supplies the text forms of an OrderOperator and two ready-made rule lists. Two switches map the
 * same eight operators to different spellings, and each list function builds a vector of column,
 * operator and text in a fixed sequence. Nothing here keeps state, so the functions can be called
 * in any order.
 */
#include "duplicates/order.h"

namespace quill {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* display_text(OrderOperator op) {
    switch (op) {
    case OrderOperator::Largest: return "Largest";
    case OrderOperator::Smallest: return "Smallest";
    case OrderOperator::Contains: return "Contains";
    case OrderOperator::DoesNotContain: return "Does NOT Contain";
    case OrderOperator::Is: return "is";
    case OrderOperator::IsNot: return "is NOT";
    case OrderOperator::IsEmpty: return "Is Empty";
    case OrderOperator::IsNotEmpty: return "Is NOT Empty";
    }
    // Reached only by a value that no case names, so the result is never null; an operator added
    // to the enum needs a case in both switches or it comes out blank.
    return "";
}

// Spells each operator like its enumerator, without spaces. The two texts are not interchangeable:
// DoesNotContain gives "DoesNotContain" here but "Does NOT Contain" from display_text, and Is
// gives "Is" rather than "is".
const char* variant_name(OrderOperator op) {
    switch (op) {
    case OrderOperator::Largest: return "Largest";
    case OrderOperator::Smallest: return "Smallest";
    case OrderOperator::Contains: return "Contains";
    case OrderOperator::DoesNotContain: return "DoesNotContain";
    case OrderOperator::Is: return "Is";
    case OrderOperator::IsNot: return "IsNot";
    case OrderOperator::IsEmpty: return "IsEmpty";
    case OrderOperator::IsNotEmpty: return "IsNotEmpty";
    }
    return "";
}

namespace {
using O = OrderOperator;
}

// Builds a new vector on each call, so a caller can edit its list without changing the defaults.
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

// Begins with path rules and reaches the Description rule fourth, where default_order begins with
// it. The last six rules, Duration to ScannedDate, are the same in both lists.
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

} // namespace quill
