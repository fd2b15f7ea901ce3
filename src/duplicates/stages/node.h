// Node: the runtime state one search stage reports through; never persisted.
#pragma once

#include "lib/file_record.h"
#include "lib/task.h"
#include "lib/task_context.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill {

// The search stages, in the order the window lists them and their results are united.
enum class StageId { Basic, Deep, Tags, Waves, Compare, Similar };
inline constexpr size_t stage_count = 6; // the values of StageId

// File paths shared by every marked record of one name.
using SharedPaths = std::shared_ptr<const std::vector<std::string>>;

// Another library's file paths by exact file name: every row's name back to back with the folder of
// its path kept once for all the files in it, and an open-addressing index over the names in which
// the rows of one name are chained into a list. A million rows cost a few large buffers instead of
// millions of small allocations, and a path that ends with the name costs no text of its own.
class NamedPaths {
public:
    // Room for `rows` rows of names and paths of a typical length, so the buffers rarely move.
    void reserve(uint64_t rows);
    void add(std::string_view name, std::string_view path);
    // Builds the index once every row is in.
    void index();
    // The list of the rows named `name`; nothing when no row has that name (or the index is gone).
    std::optional<uint32_t> find(std::string_view name) const { return find(name, hash(name)); }
    // The same for a name hashed with hash().
    std::optional<uint32_t> find(std::string_view wanted, uint64_t hash) const;
    static uint64_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
    // The index is small enough to stay in cache, where a lookup costs no miss to fetch ahead.
    bool index_fits_cache() const { return slots_.size() <= (size_t{1} << 18); }
    // Lookups of many names cost a miss each unless what they read is asked for ahead: the slot
    // of a hash, then the place of the name in that slot, then its text, each a pass over a batch.
    void prefetch_slot(uint64_t hash) const;
    void prefetch_row(uint64_t hash) const;
    void prefetch_name(uint64_t hash) const;
    // Frees the index once nothing more is looked up; the lists stay.
    void drop_index();
    // The paths of list `list`, in row order.
    std::vector<std::string> paths(uint32_t list) const;

private:
    static constexpr uint32_t none = UINT32_MAX;
    static constexpr uint64_t empty_slot = UINT64_MAX;

    // The slot of a name's first row: the high half of its hash beside the row, so a probe meets
    // another name's text only when their hashes agree on 32 more bits.
    static uint64_t slot_of(uint64_t hash, uint32_t row) { return (hash & 0xFFFFFFFF00000000ull) | row; }
    // The slot holding `wanted` (hashed to `hash`), else the empty one where it would go.
    size_t probe(std::string_view wanted, uint64_t hash) const;

    // A path that does not end with the row's name keeps its file part after the name, its size first.
    static constexpr uint32_t own_file = 0x80000000u;

    struct Row {
        size_t start; // of the name
        uint32_t name_size;
        uint32_t folder; // its id, or-ed with own_file
    };

    std::string_view name(uint32_t row) const {
        return {text_.data() + rows_[row].start, rows_[row].name_size};
    }
    std::string_view folder(uint32_t id) const {
        return std::string_view(folder_text_)
            .substr(folder_starts_[id], folder_starts_[id + 1] - folder_starts_[id]);
    }
    size_t folders() const { return folder_starts_.size() - 1; }
    // The folder's id, added when new.
    uint32_t folder_id(std::string_view wanted);
    // The slot of folder `wanted`, else the empty one where it would go.
    size_t folder_slot(std::string_view wanted) const;
    std::string path(uint32_t row) const;
    // The first slot a probe for `hash` reads; the index must exist.
    uint64_t first_slot(uint64_t hash) const { return slots_[hash & (slots_.size() - 1)]; }

    std::string text_;
    std::vector<Row> rows_;
    // Every folder back to back (a path without its name, else up to its last separator); folder
    // i starts at folder_starts_[i] and ends where the next one starts.
    std::string folder_text_;
    std::vector<size_t> folder_starts_{0};
    // Open addressing over the folders' ids while rows are added: a library whose files each
    // have a folder of their own costs a few bytes a folder more, not a map node.
    std::vector<uint32_t> folder_slots_;
    uint32_t last_folder_ = none; // the folder of the row added last: a library's rows come folder by folder
    std::vector<uint64_t> slots_; // slot_of() the first row of a name (its list), or empty_slot
    std::vector<uint32_t> next_;  // next row of the same name, or none
};

// What a stage delivers: the records it marks and, for stages that group records, the groups.
struct StageResult {
    StageId stage = StageId::Basic;
    RecordSet records;
    // Row ids of each duplicate group: the survivor first, then its marked members in rank order.
    std::vector<std::vector<RowId>> groups;
    // The stage marks whole groups but one (Basic, Deep, Waveforms); false for stages whose marks
    // are deliberate removals (Tags, Compare), which are never taken back.
    bool grouping = false;
    // For stages that compare with another library (Compare): each marked row id with the file
    // paths of that library's records of the same name. A removal keeps those files alive.
    std::unordered_map<RowId, SharedPaths> files_elsewhere;
    // Grouping stages: the members of their groups that stay (at least each group's first), as
    // bare records without metadata, so a review can show whole groups.
    RecordSet kept;
    // The same kept compactly instead of in `kept`, none of them also there; null when none.
    std::shared_ptr<const RecordRows> kept_rows;
    // Why each marked row goes: the rule that ranked it below its group's first record ("Prefer
    // Largest Duration"), the tag its name holds, the library that holds its name.
    std::unordered_map<RowId, SharedText> reasons;
    // Marked records kept compactly instead of in `records` (a stage marking a million rows), none
    // of them also there; null when none.
    std::shared_ptr<const RecordRows> rows;
    // Why each record of `rows` goes: rows_reasons[i] for rows[i] where there is that list (parallel
    // to `rows`), else one text for all of them.
    SharedText rows_reason;
    std::shared_ptr<const std::vector<SharedText>> rows_reasons;
    // Where each record of `rows` has files in another library: rows[i] has the paths of list
    // rows_elsewhere[i] of `elsewhere` (parallel to `rows`; empty when there is no other library).
    std::shared_ptr<const NamedPaths> elsewhere;
    std::vector<uint32_t> rows_elsewhere;
    // What the members of one group agree on, e.g. "Channels, Duration, Filename".
    std::string match;
    // Where groups agree by degree (Similar Audio): each group's own match, parallel to `groups`;
    // empty when every group shows `match`.
    std::vector<std::string> group_matches;
    // The stage's own addition to its status line, e.g. "212 files not read"; empty: none.
    std::string note;
    // The rows of wavlibmetadata when the stage read every one of them; nothing when it read only
    // some. The library's size, so a run need not count it, when nothing was committed meanwhile.
    std::optional<uint64_t> table_rows;

    // How many records the stage marked, in `records` and in `rows`.
    size_t marks() const { return records.size() + (rows ? rows->size() : 0); }
    // How many members of groups stay, in `kept` and in `kept_rows`.
    size_t kept_count() const { return kept.size() + (kept_rows ? kept_rows->size() : 0); }
    // The reason of rows[i].
    const SharedText& row_reason(size_t i) const { return rows_reasons ? (*rows_reasons)[i] : rows_reason; }
};

using SharedResult = std::shared_ptr<const StageResult>;
// A result as a node delivers it: its last holder may take its records instead of copying them.
using DeliveredResult = std::shared_ptr<StageResult>;

struct Node {
    std::optional<TaskHandle> task;          // present while the stage counts as running
    AsyncTunnel<DeliveredResult> records{1}; // the stage's result; value = its last result
    // Status lines; value = the text shown. Deep enough that a stage saying a line per tag or per
    // batch goes on at once instead of waiting a frame for each.
    AsyncTunnel<SharedText> status{64};
    AsyncTunnel<Progress> progress{32}; // progress reports; value = the last one
    AsyncTunnel<SharedText> failure{1}; // why the task ended without a result
    bool working = false;
    bool failed = false; // the status line says why the task failed

    // Requests the stop of the task, if any, and forgets it.
    void abort() {
        if (task) task->abort();
        task.reset();
        working = false;
    }

    // Starts `work` as the stage's task; its result is sent through `records`. A failed work
    // writes "Task Results Error HashSet" and the error, delivers no result and sends the error
    // through `failure` as `failure_label` + ": " + the error (unless the task was stopped).
    // The work gets the task's context: its stop, and senders into `progress` and `status`.
    void wrap_async(std::function<StageResult(const TaskContext&)> work,
                    std::string failure_label = "Search failed");

    // Drains progress and status (keeping the latest) and a failure, then receive_hashset(). A
    // failure ends the node's work and becomes its status line.
    DeliveredResult receive();

    // The stage's result if it arrived in this frame; the node then stops working and its status
    // reads "Found n duplicate records", then "; " and the result's note when it has one.
    DeliveredResult receive_hashset();

    // The status text shown, empty when none.
    const std::string& status_text() const;
};

} // namespace quill
