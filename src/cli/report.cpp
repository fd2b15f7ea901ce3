/*
 * Turns a finished run's report into what the program prints or writes: one line of JSON for other
 * programs, or a short summary for a reader. Both forms read the same marked set and, when a
 * removal took place, its counts and file lists. For the JSON, the marked rows are first gathered
 * by file path, then the text is appended key by key, which avoids a document tree for large
 * libraries.
 */
#include "cli/report.h"

#include "duplicates/search/search.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <string_view>
#include <unordered_map>

namespace quill::cli {

namespace {

// The marked rows of each file the removal names, in id order. A path in the JSON loses its
// invalid bytes to U+FFFD; the row ids beside it still lead to the exact path in the library.
std::unordered_map<std::string, std::vector<RowId>> ids_by_path(const MarkedSet& marked,
                                                                const FileRemoval& files) {
    std::unordered_map<std::string, std::vector<RowId>> out;
    // Indexing alone creates an empty entry, so every path the removal names is a key even when no
    // marked row has it. The at() calls in report_json_line rely on this.
    for (const std::string& path : files.removed) out[path];
    for (const KeptFile& k : files.kept) out[k.path];
    for (const std::string& path : files.failed) out[path];
    if (out.empty()) return out; // most removals touch no file: no pass over the marked set
    // A single pass serves all paths, and several rows that share one file all land in its list.
    marked.for_each([&](const RecordView& r) {
        if (auto it = out.find(std::string(r.path)); it != out.end()) it->second.push_back(r.id);
    });
    for (auto& entry : out) std::sort(entry.second.begin(), entry.second.end());
    return out;
}

} // namespace

std::string json_line(const nlohmann::json& document) {
    // Indent -1 keeps the document on one line. With the default error handler, dump() would throw
    // on invalid UTF-8.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

// Appends JSON text piece by piece, keys in the order nlohmann's object sorts them, so the line
// is the one json_line() gives for the same document without building it.
class JsonText {
public:
    std::string text;

    // Appended without escaping, so pass only finished JSON; other text goes through string().
    void raw(std::string_view piece) { text += piece; }
    void number(int64_t value) { append_number(value); }
    void number(uint64_t value) { append_number(value); }
    // Through nlohmann, so escapes and the replacement of invalid bytes are its own.
    static std::string of(const std::string& value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void string(const std::string& value) { text += of(value); }
    // Rows 3 and 7 become [3,7]; an empty list becomes [].
    void ids(const std::vector<RowId>& ids) {
        text += '[';
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) text += ',';
            number(static_cast<int64_t>(ids[i]));
        }
        text += ']';
    }

private:
    template <typename T> void append_number(T value) {
        // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out
        // of room and its error code is not read.
        std::array<char, 24> buffer{};
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
        text.append(buffer.data(), end);
    }
};

} // namespace

// The marked set must be present; the removal may be absent, and then the file lists are empty and
// "removed" is 0, but no key is left out. A new key has to go in at its sorted place to keep the
// match with json_line().
std::string report_json_line(const RunReport& report) {
    const MarkedSet& marked = *report.marked;
    std::vector<RowId> ids = marked.ids();
    std::sort(ids.begin(), ids.end());
    std::unordered_map<std::string, std::vector<RowId>> owners;
    size_t removed = 0;
    const FileRemoval* files = nullptr;
    if (report.removal) {
        files = &report.removal->files;
        owners = ids_by_path(marked, *files);
        removed = report.removal->removed;
    }
    JsonText out;
    // Only an estimate to save reallocations: 1000 ids and 100 groups reserve 9000 + 4000 + 256 =
    // 13256 bytes. Longer text still grows as needed.
    out.text.reserve(ids.size() * 9 + marked.groups().size() * 40 + 256);
    out.raw("{\"files_failed\":[");
    if (files)
        for (size_t i = 0; i < files->failed.size(); ++i) {
            out.raw(i ? ",{\"ids\":" : "{\"ids\":");
            out.ids(owners.at(files->failed[i]));
            out.raw(",\"path\":");
            out.string(files->failed[i]);
            out.raw("}");
        }
    out.raw("],\"files_kept\":[");
    if (files)
        for (size_t i = 0; i < files->kept.size(); ++i) {
            const KeptFile& k = files->kept[i];
            out.raw(i ? ",{\"ids\":" : "{\"ids\":");
            out.ids(owners.at(k.path));
            out.raw(",\"path\":");
            out.string(k.path);
            out.raw(",\"reason\":");
            out.string(k.reason);
            out.raw("}");
        }
    out.raw("],\"files_removed\":[");
    if (files)
        for (size_t i = 0; i < files->removed.size(); ++i) {
            if (i) out.raw(",");
            out.string(files->removed[i]);
        }
    // Runs parallel to "files_removed": the list at position i holds the rows of the path at
    // position i.
    out.raw("],\"files_removed_ids\":[");
    if (files)
        for (size_t i = 0; i < files->removed.size(); ++i) {
            if (i) out.raw(",");
            out.ids(owners.at(files->removed[i]));
        }
    out.raw("],\"groups\":[");
    // Each stage's name as JSON once, not once for each of a million groups.
    std::array<std::string, stage_count> stage_names;
    std::vector<RowId> keep, drop;
    for (size_t g = 0; g < marked.groups().size(); ++g) {
        keep.clear();
        drop.clear();
        // A group of 4, 9 and 12 with only 9 marked gives drop [9] and keep [4,12], in the group's
        // own order.
        for (RowId id : marked.groups()[g]) (marked.contains(id) ? drop : keep).push_back(id);
        out.raw(g ? ",{\"drop\":" : "{\"drop\":");
        out.ids(drop);
        out.raw(",\"keep\":");
        out.ids(keep);
        out.raw(",\"stage\":");
        std::string& name = stage_names[static_cast<size_t>(marked.group_stage(g))];
        // Empty means not encoded yet; an encoded name has at least its two quotes.
        if (name.empty()) name = JsonText::of(std::string(find_stage(marked.group_stage(g)).name));
        out.raw(name);
        out.raw("}");
    }
    out.raw("],\"library\":");
    out.string(report.library);
    out.raw(",\"marked\":");
    out.ids(ids);
    out.raw(",\"records\":");
    out.number(report.records);
    out.raw(",\"removed\":");
    // The cast picks an overload even where size_t and uint64_t are distinct types.
    out.number(static_cast<uint64_t>(removed));
    out.raw("}\n");
    // A member is not moved implicitly on return, so without std::move the whole text would be
    // copied.
    return std::move(out.text);
}

std::string report_text(const RunReport& report) {
    const MarkedSet& marked = *report.marked;
    std::string text = report.library + ": " + std::to_string(report.records) + " records\n";
    // Ordered by stage id. A stage found by only one of the two counts below keeps 0 for the
    // other.
    std::map<StageId, std::pair<size_t, size_t>> per_stage; // marked, groups
    marked.for_each([&](const RecordView& r) { ++per_stage[marked.stage_of(r.id)].first; });
    for (size_t g = 0; g < marked.groups().size(); ++g) ++per_stage[marked.group_stage(g)].second;
    for (const auto& [id, counts] : per_stage)
        text += std::string(find_stage(id).name) + ": " + std::to_string(counts.first) + " marked in " +
                std::to_string(counts.second) + " groups\n";
    text += "Marked for removal: " + std::to_string(marked.size()) + " records\n";
    if (report.removal) {
        text += "Removed: " + std::to_string(report.removal->removed) + " records\n";
        const FileRemoval& files = report.removal->files;
        // A removal that touched no file gets no file line, while the count of removed records is
        // shown even at 0.
        if (!files.removed.empty() || !files.kept.empty() || !files.failed.empty())
            text += "Files: " + std::to_string(files.removed.size()) + " removed, " +
                    std::to_string(files.kept.size()) + " kept, " + std::to_string(files.failed.size()) +
                    " failed\n";
    }
    for (const auto& output : report.outputs) text += "Wrote " + output + "\n";
    return text;
}

} // namespace quill::cli
