// The review of a marked set before removal: every group with the record that stays first, each
// mark with its stage and reason, a filter over them, and the export as CSV and JSON.
#pragma once

#include "duplicates/search/marked.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// One record of one group as the review lists it.
struct ReviewRow {
    uint32_t group = 0;                   // counted from 1 in list order
    StageId group_stage = StageId::Basic; // the stage that found the group
    StageId stage = StageId::Basic;       // the stage that marked the record, else group_stage
    RecordView record;                    // into the review's marked set
    SharedText reason;                    // why the stage marked it; null when the stage keeps it
};

struct Review {
    SharedMarked marked; // keeps the rows' records alive
    // The grouping stages' groups in the order they were united, each first record first, then
    // each mark of a stage that does not group as a group of its own.
    std::vector<ReviewRow> rows;
    std::vector<uint32_t> group_starts; // index of each group's first row, then rows.size()
    // Each group's index among the marked set's groups; no_set_group for a deliberate mark.
    std::vector<size_t> set_groups;
    static constexpr size_t no_set_group = SIZE_MAX;

    size_t groups() const { return group_starts.empty() ? 0 : group_starts.size() - 1; }
    // Marked and not spared: the removal takes it.
    bool goes(const ReviewRow& row, const SparedIds& spared) const {
        return marked->contains(row.record.id) && !spared.count(row.record.id);
    }
    // What the members of the row's group agree on; the stage's own words.
    const std::string& match(const ReviewRow& row) const {
        const size_t g = set_groups[row.group - 1];
        return g == no_set_group ? marked->match(row.group_stage) : marked->group_match(g);
    }
};

// The review of `marked`; rows of records no stage reported in full are left out.
Review build_review(SharedMarked marked);

// What the user narrows the review and the path list to.
struct ReviewFilter {
    std::string text;             // part of the path, letters A-Z in either case
    std::optional<StageId> stage; // only this stage's groups and marks

    bool empty() const { return text.empty() && !stage; }
};

// The folder part of a path: everything before its last '/'.
std::string_view folder_of(std::string_view path);

// Whether `path` holds `needle_lower` (already lower-cased A-Z), ignoring the case of A-Z.
bool path_matches(std::string_view path, std::string_view needle_lower);

// Rows of every group that `filter` lets through: a group of its stage with a row whose path
// matches; the whole group shows, so the record that stays is always in sight.
std::vector<uint32_t> filter_rows(const Review& review, const ReviewFilter& filter);

// The review as CSV (RFC 4180, CRLF line ends): a header, then one line per row with its group,
// role ("kept" or "marked"), stage, reason, row id, path, file name and duration.
std::string review_csv(const Review& review, const SparedIds& spared);
// The same as a JSON array of groups, each with its number, stage, match and records; bytes that
// are not UTF-8 become U+FFFD.
std::string review_json(const Review& review, const SparedIds& spared);

// Writes the review to `path` atomically: JSON when the name ends in ".json" (any case), else CSV.
// Throws std::exception, whose what() says why, and then leaves no file.
void export_review(const Review& review, const SparedIds& spared, const std::string& path);

} // namespace quill
