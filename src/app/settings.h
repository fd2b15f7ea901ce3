// The persisted settings record: the user's choices of find and replace and of the duplicate
// search, written as JSON under the storage key "app".
#pragma once

#include "duplicates/pipeline/duplicates.h"
#include "duplicates/pipeline/run_settings.h"
#include "find_replace/find_replace.h"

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

} // namespace quill
