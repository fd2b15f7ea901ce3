/*
 * Builds file records and stage results in memory from bare row ids, and turns a marked set back
 * into plain ids.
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
    // Starts at 1 to leave out the survivor: {4, 7, 9} marks 7 and 9, while an empty or one-member
    // group marks nothing.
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

std::set<RowId> ids_of(const MarkedSet& m) {
    auto v = m.ids();
    return {v.begin(), v.end()};
}

} // namespace quill::test
