// What a search or a removal did, as the JSON document or the short summary quillmate-cli prints.
#pragma once

#include "duplicates/removal/remove.h"
#include "duplicates/search/marked.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quill::cli {

struct RunReport {
    std::string library;
    uint64_t records = 0; // rows of the library when it was opened
    SharedMarked marked;  // never null
    std::optional<RemovalReport> removal;
    std::vector<std::string> outputs; // files written
};

// {"library", "records", "marked": [ids], "groups": [{"stage", "keep", "drop"}], "removed",
// "files_removed": [paths], "files_removed_ids": [[ids]], "files_kept": [{"path", "reason", "ids"}],
// "files_failed": [{"path", "ids"}]}. A group's members still marked are its drop list, the others
// its keep list, each in the group's order (survivor first). Each file's ids are the marked rows
// whose FilePath it is (files_removed_ids parallel to files_removed).
// Written as one line piece by piece, as json_line() would write the document, without building it.
std::string report_json_line(const RunReport& report);

// `document` on one line, invalid UTF-8 replaced by U+FFFD as the window's export writes it.
std::string json_line(const nlohmann::json& document);

// A few lines for a person: records, marks per stage, what was removed and written.
std::string report_text(const RunReport& report);

} // namespace quill::cli
