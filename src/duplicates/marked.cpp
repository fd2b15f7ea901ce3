/*
 * Merges stage results into one set of marked records, then looks for duplicate groups left with
 * every member marked, to free one member where it can. unite_all() adds the results before it
 * checks the groups, because a later result can mark the last member of an earlier group.
 */
#include "duplicates/marked.h"

#include "lib/log.h"

namespace quill {

void MarkedSet::unite(const StageResult& result) {
    records_.reserve(records_.size() + result.records.size());
    for (const auto& r : result.records) {
        // A record already marked keeps the entry and stage of the result that came first; only
        // `deliberate` can still change, from false to true.
        auto [it, added] = records_.try_emplace(r.id, Entry{r, false, result.stage});
        if (!result.grouping) it->second.deliberate = true;
    }
    elsewhere_.insert(result.files_elsewhere.begin(), result.files_elsewhere.end());
    if (result.grouping) {
        groups_.insert(groups_.end(), result.groups.begin(), result.groups.end());
        group_stages_.insert(group_stages_.end(), result.groups.size(), result.stage);
    }
}

std::vector<FileRecord> MarkedSet::keep_one_per_group() {
    std::vector<FileRecord> kept;
    for (const auto& group : groups_) {
        bool all_marked = !group.empty();
        for (uint64_t id : group) {
            if (!contains(id)) {
                all_marked = false;
                break;
            }
        }
        if (!all_marked) continue;
        // Unmarking only ever removes marks, so groups already satisfied stay satisfied.
        for (uint64_t id : group) {
            auto it = records_.find(id);
            // With groups {1, 2} and {1, 3} all marked, freeing 1 satisfies both. A deliberate
            // mark is passed over, so a group made only of those stays fully marked.
            if (it->second.deliberate) continue;
            kept.push_back(std::move(it->second.record));
            records_.erase(it);
            break;
        }
    }
    return kept;
}

void MarkedSet::unite_all(const std::vector<SharedResult>& results) {
    for (const auto& r : results)
        if (r) unite(*r);
    for (const auto& r : keep_one_per_group())
        log::info("Kept " + *r.path + ": every record of its duplicate group was marked");
}

std::vector<SharedText> MarkedSet::paths() const {
    std::vector<SharedText> out;
    out.reserve(records_.size());
    for_each([&](const FileRecord& r) { out.push_back(r.path); });
    return out;
}

std::vector<uint64_t> MarkedSet::ids() const {
    std::vector<uint64_t> out;
    out.reserve(records_.size());
    for (const auto& [id, e] : records_) out.push_back(id);
    return out;
}

} // namespace quill
