/*
 * Flattens a marked set into one list of rows, cut into groups by start indexes, then filters that
 * list or writes it out. build_review fills the Review; filter_rows, review_csv and review_json
 * only read it, walking group g from group_starts[g] up to group_starts[g + 1]. Spared ids are not
 * stored in the rows: the exports ask Review::goes for each row, so one review can be exported
 * again after the spared ids change.
 */
#include "duplicates/review/review.h"

#include "duplicates/search/search.h"
#include "lib/text.h"
#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace quill {

namespace {

// A null reason reads as empty text. The shared static string lets both cases return a reference
// without a copy.
const std::string& text_of(const SharedText& text) {
    static const std::string none;
    return text ? *text : none;
}

// One CSV field: quoted, with quotes doubled, when it holds a comma, a quote or a line break.
void put_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    // For example, a"b is written as "a""b".
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

} // namespace

// "a/b.wav" gives "a"; "b.wav" and "/b.wav" both give an empty view. The result points into `path`
// and must not outlive its text.
std::string_view folder_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

Review build_review(SharedMarked marked) {
    Review review;
    review.marked = std::move(marked);
    // Read through review.marked, because the parameter has just been moved from. The set must not
    // be null.
    const MarkedSet& set = *review.marked;
    const auto add_group = [&](StageId stage, const auto& ids, size_t set_group) {
        const size_t start = review.rows.size();
        // group_starts has one entry per group added so far, so this is the next number counted
        // from 1. A group that ends up without rows adds no entry and its number is used again,
        // which leaves no gaps.
        const auto group = static_cast<uint32_t>(review.group_starts.size() + 1);
        for (RowId id : ids) {
            const std::optional<RecordView> record = set.record(id);
            if (!record) continue;
            ReviewRow row{group, stage, stage, *record, set.reason(stage, id)};
            // A member this stage keeps may still go for another stage's reason.
            if (!row.reason && set.contains(id)) {
                row.stage = set.stage_of(id);
                row.reason = set.reason(row.stage, id);
            }
            review.rows.push_back(std::move(row));
        }
        // Groups without rows are dropped, so filter_rows and review_json can read a group's first
        // row unchecked. Both vectors grow together to keep the same index for the same group.
        if (review.rows.size() > start) {
            review.group_starts.push_back(static_cast<uint32_t>(start));
            review.set_groups.push_back(set_group);
        }
    };
    for (size_t g = 0; g < set.groups().size(); ++g) add_group(set.group_stage(g), set.groups()[g], g);
    // A stage's marks come in no particular order; by path, a reader finds them.
    auto deliberate = set.deliberate_marks();
    std::stable_sort(deliberate.begin(), deliberate.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return set.record(a.second)->path < set.record(b.second)->path;
    });
    for (const auto& [stage, id] : deliberate)
        add_group(stage, std::array<RowId, 1>{id}, Review::no_set_group);
    // The closing entry gives the last group its end: groups of 3 and 1 rows yield {0, 3, 4}. With
    // no groups it is {0}, which groups() counts as none.
    review.group_starts.push_back(static_cast<uint32_t>(review.rows.size()));
    return review;
}

bool path_matches(std::string_view path, std::string_view needle_lower) {
    // Needed for an empty path: std::search would return its begin, which equals its end, and read
    // as no match.
    if (needle_lower.empty()) return true;
    // Only the path's letters are lowered here, so a capital A-Z in the needle would never match.
    return std::search(path.begin(), path.end(), needle_lower.begin(), needle_lower.end(),
                       [](char a, char b) { return ascii_lower(a) == b; }) != path.end();
}

std::vector<uint32_t> filter_rows(const Review& review, const ReviewFilter& filter) {
    const std::string needle = ascii_lower(filter.text);
    std::vector<uint32_t> out;
    for (size_t g = 0; g < review.groups(); ++g) {
        const uint32_t begin = review.group_starts[g], end = review.group_starts[g + 1];
        // Compares the stage that found the group, not row.stage, which may name another stage
        // that marked the record.
        if (filter.stage && review.rows[begin].group_stage != *filter.stage) continue;
        // Without a text the group shows at once; otherwise the loop stops at the first matching
        // row.
        bool shown = needle.empty();
        for (uint32_t r = begin; r < end && !shown; ++r)
            shown = path_matches(review.rows[r].record.path, needle);
        if (!shown) continue;
        for (uint32_t r = begin; r < end; ++r) out.push_back(r);
    }
    return out;
}

std::string review_csv(const Review& review, const SparedIds& spared) {
    std::string out = "group,role,stage,reason,row_id,path,file_name,duration\r\n";
    for (const ReviewRow& row : review.rows) {
        const bool goes = review.goes(row, spared);
        out += std::to_string(row.group);
        out += goes ? ",marked," : ",kept,";
        out += find_stage(row.stage).title;
        out += ',';
        // A spared row may still carry a reason, but it is listed as kept, so its reason is left
        // empty.
        put_field(out, goes ? text_of(row.reason) : std::string());
        out += ',';
        out += std::to_string(row.record.id);
        out += ',';
        put_field(out, row.record.path);
        out += ',';
        put_field(out, row.record.filename);
        out += ',';
        put_field(out, row.record.duration);
        out += "\r\n";
    }
    return out;
}

std::string review_json(const Review& review, const SparedIds& spared) {
    nlohmann::json groups = nlohmann::json::array();
    for (size_t g = 0; g < review.groups(); ++g) {
        const ReviewRow& first = review.rows[review.group_starts[g]];
        nlohmann::json records = nlohmann::json::array();
        for (uint32_t r = review.group_starts[g]; r < review.group_starts[g + 1]; ++r) {
            const ReviewRow& row = review.rows[r];
            const bool goes = review.goes(row, spared);
            records.push_back({{"role", goes ? "marked" : "kept"},
                               {"stage", find_stage(row.stage).title},
                               {"reason", goes ? text_of(row.reason) : std::string()},
                               {"row_id", row.record.id},
                               {"path", row.record.path},
                               {"file_name", row.record.filename},
                               {"duration", row.record.duration}});
        }
        groups.push_back({{"group", first.group},
                          {"stage", find_stage(first.group_stage).title},
                          {"match", review.match(first)},
                          {"records", std::move(records)}});
    }
    // The library's default error handler throws on bytes that are not UTF-8, and one such path
    // would then stop the whole export.
    return groups.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void export_review(const Review& review, const SparedIds& spared, const std::string& path) {
    const bool json = ascii_lower(path).ends_with(".json");
    // The whole text is built before the write starts, so a failure while building it never
    // touches the file.
    platform::write_file_atomically(path, json ? review_json(review, spared) : review_csv(review, spared));
}

} // namespace quill
