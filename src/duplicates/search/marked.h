// The marked set: every record some stage marked for removal, one per row id.
#pragma once

#include "duplicates/stages/node.h"

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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

    size_t size() const { return marked_; }
    bool empty() const { return marked_ == 0; }
    bool contains(RowId id) const {
        const Entry* e = find(id);
        return e && e->marked;
    }

    // Calls f(const FileRecord&) for every marked record (without metadata), in no particular order.
    template <typename F> void for_each(F&& f) const {
        for (const auto& entry : entries_)
            if (entry.marked) f(entry.record());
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
        const Entry* e = find(id);
        return e && e->marked ? e->stage : StageId::Basic;
    }

private:
    // A record in the node a stage's result held it in, so uniting a million moves no record
    // and frees no node.
    using RecordNode = RecordSet::node_type;

    // A record some stage reported: marked, or a member of a group that stays.
    struct Entry {
        RecordNode node; // the record without metadata
        StageId stage = StageId::Basic;
        bool marked = false;
        bool deliberate = false; // marked by a stage that does not group (never unmarked)

        Entry() = default;
        Entry(RecordNode n, StageId s, bool m) : node(std::move(n)), stage(s), marked(m) {}
        Entry(const Entry& other);
        Entry(Entry&&) = default;
        Entry& operator=(const Entry& other);
        Entry& operator=(Entry&&) = default;
        ~Entry() = default;
        const FileRecord& record() const { return node.value(); }
    };

    // Row id -> place in entries_, open addressing in one table: a million marks cost no
    // allocation each. Places are never taken out; an unmarked record stays as kept.
    class Places {
    public:
        static constexpr size_t none = static_cast<size_t>(-1);
        size_t find(RowId id) const;
        // The place of `id`, `place` when it is new; true when it was.
        std::pair<size_t, bool> insert(RowId id, size_t place);
        void reserve(size_t count);

    private:
        struct Slot {
            RowId id = 0;
            size_t place = none;
        };
        size_t slot_of(RowId id) const;
        std::vector<Slot> slots_; // a power of two, at most three quarters full
        size_t count_ = 0;
    };

    static size_t index(StageId stage) { return static_cast<size_t>(stage); }
    const Entry* find(RowId id) const {
        const size_t at = places_.find(id);
        return at == Places::none ? nullptr : &entries_[at];
    }
    // Room for the marks and kept members of `result`.
    void reserve_for(const StageResult& result);
    // Marks one record of `result`; the first stage to mark a row keeps it.
    void mark(RecordNode record, const StageResult& result);
    // Remembers a member of a group that stays; a row already reported keeps its record.
    void keep(RecordNode record);
    // unite() but for the records, the reasons and the files elsewhere: `groups`, those of
    // `result`, and its match.
    void unite_groups(const StageResult& result, std::vector<std::vector<RowId>> groups);
    // Unites `ordered` (results in any order) in stage order, then keep_one_per_group().
    template <typename Result> void unite_in_stage_order(std::vector<Result*> ordered);

    std::vector<Entry> entries_;
    Places places_;
    size_t marked_ = 0;
    std::vector<std::vector<RowId>> groups_;
    std::vector<StageId> group_stages_; // parallel to groups_
    std::unordered_map<RowId, SharedPaths> elsewhere_;
    std::array<std::unordered_map<RowId, SharedText>, stage_count> reasons_;
    std::array<std::string, stage_count> matches_;
    std::vector<std::pair<StageId, RowId>> deliberate_;
};

// A finished marked set, shared read-only by the interface and the tasks that read it.
using SharedMarked = std::shared_ptr<const MarkedSet>;

} // namespace quill
