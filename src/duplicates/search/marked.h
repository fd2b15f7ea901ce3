// The marked set: every record some stage marked for removal, one per row id.
#pragma once

#include "duplicates/stages/node.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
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
    std::vector<RecordView> keep_one_per_group();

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

    // Calls f(const RecordView&) for every marked record, in no particular order; the views last
    // as long as the set.
    template <typename F> void for_each(F&& f) const {
        for (const auto& entry : entries_)
            if (entry.marked) f(view(entry));
    }
    std::vector<RowId> ids() const;
    // Row ids of every remembered group of the grouping stages, the survivor first.
    const std::vector<std::vector<RowId>>& groups() const { return groups_; }
    // The stage that found groups()[g].
    StageId group_stage(size_t g) const { return group_stages_[g]; }
    // Paths in another library of files the marked record `id` duplicates; nothing when none.
    std::optional<std::vector<std::string>> files_elsewhere(RowId id) const;
    // The record of row `id`, marked or a kept member of a group, as long as the set lasts;
    // nothing when no stage reported it.
    std::optional<RecordView> record(RowId id) const;
    // Why `stage` marked row `id`; null when it gave no reason.
    SharedText reason(StageId stage, RowId id) const;
    // What the members of a group of `stage` agree on; empty when it did not say.
    const std::string& match(StageId stage) const { return matches_[index(stage)]; }
    // What the members of groups()[g] agree on: the group's own text, else its stage's.
    const std::string& group_match(size_t g) const;
    // The rows the stages that do not group (Tags, Compare) marked, each with its stage, in union
    // order.
    std::vector<std::pair<StageId, RowId>> deliberate_marks() const;
    // The first stage (in union order) that marked row `id`; Basic when it is not marked.
    StageId stage_of(RowId id) const {
        const Entry* e = find(id);
        return e && e->marked ? e->stage() : StageId::Basic;
    }

private:
    // A record in the node a stage's result held it in, so uniting a million moves no record
    // and frees no node.
    using RecordNode = RecordSet::node_type;

    // The source of an entry whose record is in nodes_.
    static constexpr uint8_t in_node = UINT8_MAX;

    // A record some stage reported: marked, or a member of a group that stays. Its record is
    // nodes_[at], or else row `at` of the compact rows of source `source`.
    struct Entry {
        uint32_t at = 0;
        uint8_t source = in_node;
        uint8_t stage_ = 0; // a StageId, in a byte so an entry stays 8 bytes
        bool marked = false;
        bool deliberate = false; // marked by a stage that does not group (never unmarked)

        Entry() = default;
        Entry(uint32_t a, uint8_t from, StageId s, bool m)
            : at(a), source(from), stage_(static_cast<uint8_t>(s)), marked(m) {}
        StageId stage() const { return static_cast<StageId>(stage_); }
    };

    // The records of entries in nodes: a copy of the set copies them bare.
    class Nodes {
    public:
        Nodes() = default;
        Nodes(const Nodes& other);
        Nodes(Nodes&&) = default;
        Nodes& operator=(const Nodes& other);
        Nodes& operator=(Nodes&&) = default;
        ~Nodes() = default;
        RecordNode& operator[](size_t i) { return all_[i]; }
        const RecordNode& operator[](size_t i) const { return all_[i]; }
        size_t size() const { return all_.size(); }
        void reserve(size_t count) { all_.reserve(count); }
        void push_back(RecordNode node) { all_.push_back(std::move(node)); }

    private:
        std::vector<RecordNode> all_;
    };

    // Every row of source `source` is a deliberate mark, coming before deliberate_[at].
    struct DeliberateRows {
        size_t at;
        uint8_t source;
    };

    // The compact rows of one stage's result, its marks or the members it keeps, shared with every
    // copy of the set.
    struct Source {
        StageId stage = StageId::Basic;
        std::shared_ptr<const RecordRows> rows;
        SharedText reason;                                      // of every row, unless `reasons`
        std::shared_ptr<const std::vector<SharedText>> reasons; // parallel to rows; null when none
        std::shared_ptr<const NamedPaths> elsewhere;
        std::shared_ptr<const std::vector<uint32_t>> lists; // parallel to rows; null or empty when none

        const SharedText& reason_of(size_t row) const { return reasons ? (*reasons)[row] : reason; }
        bool has_lists() const { return lists && !lists->empty(); }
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
        static constexpr uint32_t empty = UINT32_MAX;
        // 12 bytes: the table of a million marks is a third smaller than with a padded place.
        struct [[gnu::packed, gnu::aligned(4)]] Slot {
            RowId id = 0;
            uint32_t place = empty;
        };
        static_assert(sizeof(Slot) == 12);
        size_t slot_of(RowId id) const;
        void rehash(size_t size);
        size_t next(size_t s) const { return s + 1 == slots_.size() ? 0 : s + 1; }
        std::vector<Slot> slots_; // at most two thirds full
        size_t count_ = 0;
    };

    static size_t index(StageId stage) { return static_cast<size_t>(stage); }
    RecordView view(const Entry& e) const {
        return e.source == in_node ? RecordView::of(nodes_[e.at].value()) : (*sources_[e.source].rows)[e.at];
    }
    RowId id_of(const Entry& e) const {
        return e.source == in_node ? nodes_[e.at].value().id : (*sources_[e.source].rows)[e.at].id;
    }
    // The place of a record that an entry will hold.
    uint32_t add_node(RecordNode record);
    const Entry* find(RowId id) const {
        const size_t at = places_.find(id);
        return at == Places::none ? nullptr : &entries_[at];
    }
    // Room for the marks and kept members of `result`.
    void reserve_for(const StageResult& result);
    // Marks one record of `result`; the first stage to mark a row keeps it.
    void mark(RecordNode record, const StageResult& result);
    // Marks the compact rows of `result`; a row another stage marked first keeps that stage's
    // record, and this one's reason and files elsewhere are remembered by row id.
    void mark_rows(const StageResult& result, std::shared_ptr<const std::vector<uint32_t>> lists);
    // Moves the reason and the files elsewhere of the compact row `e` into the maps by row id,
    // before another record takes its place.
    void remember_by_id(const Entry& e, RowId id);
    // Remembers a member of a group that stays; a row already reported keeps its record.
    void keep(RecordNode record);
    // The same for the compact kept rows of `result`.
    void keep_rows(const StageResult& result);
    // A new source; throws when the entries' byte cannot tell it.
    uint8_t add_source(Source source);
    // unite() but for the records, the reasons and the files elsewhere: `groups`, those of
    // `result`, and its match.
    void unite_groups(const StageResult& result, std::vector<std::vector<RowId>> groups);
    // Unites `ordered` (results in any order) in stage order, then keep_one_per_group().
    template <typename Result> void unite_in_stage_order(std::vector<Result*> ordered);

    std::vector<Entry> entries_;
    Nodes nodes_;
    std::vector<Source> sources_;
    Places places_;
    size_t marked_ = 0;
    std::vector<std::vector<RowId>> groups_;
    std::vector<StageId> group_stages_; // parallel to groups_
    // The groups that carry a match of their own, by index into groups_; few stages give one.
    std::unordered_map<size_t, std::string> group_matches_;
    std::unordered_map<RowId, SharedPaths> elsewhere_;
    std::array<std::unordered_map<RowId, SharedText>, stage_count> reasons_;
    std::array<std::string, stage_count> matches_;
    // The deliberate marks of records in nodes one by one; those of compact rows as their sources.
    std::vector<std::pair<StageId, RowId>> deliberate_;
    std::vector<DeliberateRows> deliberate_rows_;
};

// A finished marked set, shared read-only by the interface and the tasks that read it.
using SharedMarked = std::shared_ptr<const MarkedSet>;

} // namespace quill
