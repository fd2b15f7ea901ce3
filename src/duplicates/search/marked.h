// The marked set: every record some stage marked for removal, one per row id.
#pragma once

#include "duplicates/stages/node.h"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill {

// The records the user spares from a removal: taken out of the marked set when it runs.
using SparedIds = std::set<RowId>;

class MarkedSet {
public:
    // Adds a stage's records (a row already marked is not added again) and remembers its groups,
    // the members they keep and the reasons of its marks.
    void unite(const StageResult& result);
    // The same, taking the result's records instead of copying them.
    void unite(StageResult&& result);

    // Makes sure every remembered group keeps a member that no stage marked: where all members
    // ended up marked, the best-ranked member marked only by grouping stages is unmarked again.
    // Returns the records unmarked this way, in group order.
    std::vector<FileRecord> keep_one_per_group();

    // Takes row `id` out of the set (a record the user spares); it then counts as kept in every
    // group. False when it was not marked.
    bool unmark(RowId id);
    // A copy without the rows of `ids`, for a removal that spares them.
    MarkedSet without(const SparedIds& ids) const;

    // unite() of each result in stage order (whatever order `results` has), then
    // keep_one_per_group(), writing one line to standard output for every record kept.
    void unite_all(const std::vector<SharedResult>& results);
    // The same for results no one else holds, whose records are taken instead of copied.
    void unite_all(std::vector<StageResult>&& results);

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    bool contains(RowId id) const { return records_.count(id) != 0; }

    // Calls f(const FileRecord&) for every marked record (without metadata), in no particular order.
    template <typename F> void for_each(F&& f) const {
        for (const auto& entry : records_) f(entry.second.record);
    }
    std::vector<RowId> ids() const;
    // Row ids of every remembered group of the grouping stages, the survivor first.
    const std::vector<std::vector<RowId>>& groups() const { return groups_; }
    // The stage that found groups()[g].
    StageId group_stage(size_t g) const { return group_stages_[g]; }
    // Paths in another library of files the marked record `id` duplicates; null when none.
    const std::vector<std::string>* files_elsewhere(RowId id) const {
        auto it = elsewhere_.find(id);
        return it == elsewhere_.end() ? nullptr : it->second.get();
    }
    // The record of row `id`, marked or a kept member of a group; null when no stage reported it.
    const FileRecord* record(RowId id) const;
    // Why `stage` marked row `id`; null when it gave no reason.
    SharedText reason(StageId stage, RowId id) const;
    // What the members of a group of `stage` agree on; empty when it did not say.
    const std::string& match(StageId stage) const { return matches_[index(stage)]; }
    // The rows the stages that do not group (Tags, Compare) marked, each with its stage, in union
    // order.
    const std::vector<std::pair<StageId, RowId>>& deliberate_marks() const { return deliberate_; }
    // The first stage (in union order) that marked row `id`; Basic when it is not marked.
    StageId stage_of(RowId id) const {
        auto it = records_.find(id);
        return it == records_.end() ? StageId::Basic : it->second.stage;
    }

private:
    static size_t index(StageId stage) { return static_cast<size_t>(stage); }
    // Marks one record of `result`; the first stage to mark a row keeps it.
    void mark(FileRecord record, const StageResult& result);
    // unite() but for the records: their groups, kept members, files elsewhere, reasons, match.
    void unite_rest(const StageResult& result);
    // Unites `ordered` (results in any order) in stage order, then keep_one_per_group().
    template <typename Result> void unite_in_stage_order(std::vector<Result*> ordered);

    struct Entry {
        FileRecord record;
        bool deliberate = false; // marked by a stage that does not group (never unmarked)
        StageId stage = StageId::Basic;
    };
    std::unordered_map<RowId, Entry> records_;
    std::vector<std::vector<RowId>> groups_;
    std::vector<StageId> group_stages_; // parallel to groups_
    std::unordered_map<RowId, SharedPaths> elsewhere_;
    std::unordered_map<RowId, FileRecord> kept_; // group members not marked, without metadata
    std::array<std::unordered_map<RowId, SharedText>, stage_count> reasons_;
    std::array<std::string, stage_count> matches_;
    std::vector<std::pair<StageId, RowId>> deliberate_;
};

// A finished marked set, shared read-only by the interface and the tasks that read it.
using SharedMarked = std::shared_ptr<const MarkedSet>;

} // namespace quill
