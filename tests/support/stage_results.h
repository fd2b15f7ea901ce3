// Test support: stage results made by hand, for tests of what unites and shows them.
#pragma once

#include "duplicates/search/marked.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quill::test {

// A record with only its id and path; the path is "/f/<id>" unless given.
FileRecord record(RowId id, std::string path = "");

// A grouping stage's result for `groups` (survivor first): every member but the first is marked.
StageResult grouping(std::vector<std::vector<RowId>> groups);

// A stage's result that marks `ids` without groups, as Tags and Compare do.
StageResult deliberate(std::vector<RowId> ids);

// Every record `result` marks, those in `records` and its compact rows, as records without metadata.
std::vector<FileRecord> marks_of(const StageResult& result);
// Every member of a group it keeps, the same way.
std::vector<FileRecord> kept_of(const StageResult& result);
// Why each mark of `result` goes, by row id; a mark without a reason is left out.
std::map<RowId, std::string> reasons_of(const StageResult& result);
// The row ids of `records`.
std::set<RowId> ids_of(const std::vector<FileRecord>& records);

// The row ids `marked` holds.
std::set<RowId> ids_of(const MarkedSet& marked);

} // namespace quill::test
