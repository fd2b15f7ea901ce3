/*
 * Builds stage results from bare row ids and flattens results into plain vectors, maps and sets
 * that a test can compare. A result can hold its records in two forms, a record set and optional
 * compact rows behind a pointer that may be null, and the readers here merge both.
 */
#include "support/stage_results.h"

#include <memory>
#include <utility>

namespace quill::test {

FileRecord record(RowId id, std::string path) {
    FileRecord r;
    r.id = id;
    r.path = std::make_shared<const std::string>(path.empty() ? "/f/" + std::to_string(id) : path);
    return r;
}

StageResult grouping(std::vector<std::vector<RowId>> groups) {
    StageResult res;
    res.grouping = true;
    // Starts at 1 to pass over the survivor: {{2, 1, 3}, {5}} marks 1 and 3, and a group of one or
    // none marks nothing.
    for (const auto& g : groups)
        for (size_t i = 1; i < g.size(); ++i) res.records.insert(record(g[i]));
    res.groups = std::move(groups);
    return res;
}

StageResult deliberate(std::vector<RowId> ids) {
    StageResult res;
    for (auto id : ids) res.records.insert(record(id));
    return res;
}

namespace {

std::vector<FileRecord> records_of(const RecordSet& records, const RecordRows* rows) {
    std::vector<FileRecord> out;
    for (const FileRecord& r : records) {
        out.push_back(r);
        out.back().metadata = {};
    }
    if (rows)
        for (size_t i = 0; i < rows->size(); ++i) out.push_back((*rows)[i].record());
    return out;
}

} // namespace

std::vector<FileRecord> marks_of(const StageResult& result) {
    return records_of(result.records, result.rows.get());
}

std::vector<FileRecord> kept_of(const StageResult& result) {
    return records_of(result.kept, result.kept_rows.get());
}

// Reasons of plain records are keyed by row id, those of compact rows by position, so the latter
// are translated through the row's id.
std::map<RowId, std::string> reasons_of(const StageResult& result) {
    std::map<RowId, std::string> out;
    for (const auto& [id, text] : result.reasons)
        if (text) out[id] = *text;
    if (result.rows)
        for (size_t i = 0; i < result.rows->size(); ++i)
            if (const SharedText& text = result.row_reason(i)) out[(*result.rows)[i].id] = *text;
    return out;
}

std::set<RowId> ids_of(const std::vector<FileRecord>& records) {
    std::set<RowId> out;
    for (const FileRecord& r : records) out.insert(r.id);
    return out;
}

// The ids are held in a local so that both iterators come from the same container.
std::set<RowId> ids_of(const MarkedSet& m) {
    auto v = m.ids();
    return {v.begin(), v.end()};
}

} // namespace quill::test
