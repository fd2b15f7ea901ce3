// The persisted settings record: the user's choices of find and replace and of the duplicate
// search, written as JSON under the storage key "app".
#pragma once

#include "duplicates/duplicates.h"
#include "find_replace.h"

#include <optional>
#include <string>

namespace quill {

// JSON object {"find_replace": {...}, "duplicates": {"basic": ..., ..., "order": ...}} with the
// persisted fields only, enumerations by variant name.
std::string encode_settings(const FindPanel& find_replace, const Duplicates& duplicates);

// Reads a record written by encode_settings into the two records. Missing fields keep the value
// they had (callers pass defaults); unknown fields are ignored. False, and nothing changed, when
// the text is not JSON, a value has the wrong type, or an enumeration name is unknown.
bool decode_settings(const std::string& text, FindPanel& find_replace, Duplicates& duplicates);

// What a run takes from the settings record: the options of the search and of the removal.
struct RunSettings {
    SearchOptions search;
    RemovalOptions removal;
};

// Reads the run's choices of a record written by encode_settings over the defaults, without the
// window's state; nothing when decode_settings would refuse the text.
std::optional<RunSettings> decode_run_settings(const std::string& text);

} // namespace quill
