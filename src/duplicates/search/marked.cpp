#include "duplicates/search/marked.h"

#include "lib/log.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace quill {

namespace {

// A record as a review shows it: the metadata of a kept member is no longer needed.
FileRecord bare(const FileRecord& r) {
    return FileRecord{r.id, r.filename, r.duration, r.path, {}};
}

// Room for the marks of `result` in `records` and `deliberate`, so a million marks do not grow
// them step by step.
template <typename Records, typename Deliberate>
void reserve_for(const StageResult& result, Records& records, Deliberate& deliberate) {
    records.reserve(records.size() + result.records.size());
    if (!result.grouping) deliberate.reserve(deliberate.size() + result.records.size());
}

} // namespace

void MarkedSet::unite(const StageResult& result) {
    reserve_for(result, records_, deliberate_);
    for (const auto& r : result.records) mark(bare(r), result);
    unite_rest(result);
}

void MarkedSet::unite(StageResult&& result) {
    reserve_for(result, records_, deliberate_);
    // Taken in the order the set is walked, so the union is the one unite(const&) builds.
    while (!result.records.empty())
        mark(std::move(result.records.extract(result.records.begin()).value()), result);
    // Nothing walks these maps, so taking their nodes unites them as copying would.
    reasons_[index(result.stage)].merge(result.reasons);
    elsewhere_.merge(result.files_elsewhere);
    unite_rest(result);
}

void MarkedSet::mark(FileRecord record, const StageResult& result) {
    record.metadata = {}; // it ranked the record inside its stage; nothing after the union reads it
    const RowId id = record.id;
    auto it = records_.try_emplace(id, Entry{std::move(record), false, result.stage}).first;
    if (!result.grouping) {
        it->second.deliberate = true;
        deliberate_.emplace_back(result.stage, id);
    }
    kept_.erase(id);
}

void MarkedSet::unite_rest(const StageResult& result) {
    kept_.reserve(kept_.size() + result.kept.size());
    for (const auto& r : result.kept)
        if (!records_.count(r.id)) kept_.try_emplace(r.id, bare(r));
    elsewhere_.insert(result.files_elsewhere.begin(), result.files_elsewhere.end());
    if (result.grouping) {
        groups_.insert(groups_.end(), result.groups.begin(), result.groups.end());
        group_stages_.insert(group_stages_.end(), result.groups.size(), result.stage);
    }
    auto& reasons = reasons_[index(result.stage)];
    reasons.insert(result.reasons.begin(), result.reasons.end());
    if (!result.match.empty()) matches_[index(result.stage)] = result.match;
}

bool MarkedSet::unmark(RowId id) {
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    kept_.try_emplace(id, bare(it->second.record));
    records_.erase(it);
    return true;
}

MarkedSet MarkedSet::without(const SparedIds& ids) const {
    MarkedSet copy = *this;
    for (RowId id : ids) copy.unmark(id);
    return copy;
}

const FileRecord* MarkedSet::record(RowId id) const {
    if (auto it = records_.find(id); it != records_.end()) return &it->second.record;
    if (auto it = kept_.find(id); it != kept_.end()) return &it->second;
    return nullptr;
}

SharedText MarkedSet::reason(StageId stage, RowId id) const {
    const auto& reasons = reasons_[index(stage)];
    auto it = reasons.find(id);
    return it == reasons.end() ? nullptr : it->second;
}

std::vector<FileRecord> MarkedSet::keep_one_per_group() {
    std::vector<FileRecord> kept;
    for (const auto& group : groups_) {
        bool all_marked = !group.empty();
        for (RowId id : group) {
            if (!contains(id)) {
                all_marked = false;
                break;
            }
        }
        if (!all_marked) continue;
        // Unmarking only ever removes marks, so groups already satisfied stay satisfied.
        for (RowId id : group) {
            auto it = records_.find(id);
            if (it->second.deliberate) continue;
            kept.push_back(it->second.record);
            unmark(id);
            break;
        }
    }
    return kept;
}

template <typename Result> void MarkedSet::unite_in_stage_order(std::vector<Result*> ordered) {
    // In stage order, whatever order the results came in: the first stage to mark a row and the
    // order of the groups decide which member keep_one_per_group() spares.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Result* a, const Result* b) {
        return static_cast<int>(a->stage) < static_cast<int>(b->stage);
    });
    for (Result* r : ordered) {
        if constexpr (std::is_const_v<Result>)
            unite(*r);
        else
            unite(std::move(*r));
    }
    for (const auto& r : keep_one_per_group())
        log::info("Kept " + *r.path + ": every record of its duplicate group was marked");
}

void MarkedSet::unite_all(const std::vector<SharedResult>& results) {
    std::vector<const StageResult*> ordered;
    for (const auto& r : results)
        if (r) ordered.push_back(r.get());
    unite_in_stage_order(std::move(ordered));
}

void MarkedSet::unite_all(std::vector<StageResult>&& results) {
    std::vector<StageResult*> ordered;
    ordered.reserve(results.size());
    for (auto& r : results) ordered.push_back(&r);
    unite_in_stage_order(std::move(ordered));
}

std::vector<RowId> MarkedSet::ids() const {
    std::vector<RowId> out;
    out.reserve(records_.size());
    for (const auto& [id, e] : records_) out.push_back(id);
    return out;
}

} // namespace quill
