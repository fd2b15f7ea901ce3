#include "cli/report.h"

#include "duplicates/search/search.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace quill::cli {

namespace {

// The marked rows of each file the removal names, in id order. A path in the JSON loses its
// invalid bytes to U+FFFD; the row ids beside it still lead to the exact path in the library.
std::unordered_map<std::string, std::vector<RowId>> ids_by_path(const MarkedSet& marked,
                                                                const FileRemoval& files) {
    std::unordered_map<std::string, std::vector<RowId>> out;
    for (const std::string& path : files.removed) out[path];
    for (const KeptFile& k : files.kept) out[k.path];
    for (const std::string& path : files.failed) out[path];
    if (out.empty()) return out; // most removals touch no file: no pass over the marked set
    marked.for_each([&](const FileRecord& r) {
        if (auto it = out.find(*r.path); it != out.end()) it->second.push_back(r.id);
    });
    for (auto& entry : out) std::sort(entry.second.begin(), entry.second.end());
    return out;
}

} // namespace

std::string json_line(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json report_json(const RunReport& report) {
    const MarkedSet& marked = *report.marked;
    std::vector<RowId> ids = marked.ids();
    std::sort(ids.begin(), ids.end());
    nlohmann::json groups = nlohmann::json::array();
    for (size_t g = 0; g < marked.groups().size(); ++g) {
        nlohmann::json keep = nlohmann::json::array(), drop = nlohmann::json::array();
        for (RowId id : marked.groups()[g]) (marked.contains(id) ? drop : keep).push_back(id);
        groups.push_back({{"stage", find_stage(marked.group_stage(g)).name}, {"keep", keep}, {"drop", drop}});
    }
    nlohmann::json files_removed = nlohmann::json::array();
    nlohmann::json removed_ids = nlohmann::json::array();
    nlohmann::json files_kept = nlohmann::json::array();
    nlohmann::json files_failed = nlohmann::json::array();
    size_t removed = 0;
    if (report.removal) {
        const FileRemoval& files = report.removal->files;
        const auto owners = ids_by_path(marked, files);
        const auto ids_of = [&](const std::string& path) { return nlohmann::json(owners.at(path)); };
        removed = report.removal->removed;
        files_removed = files.removed;
        for (const std::string& path : files.removed) removed_ids.push_back(ids_of(path));
        for (const KeptFile& k : files.kept)
            files_kept.push_back({{"path", k.path}, {"reason", k.reason}, {"ids", ids_of(k.path)}});
        for (const std::string& path : files.failed)
            files_failed.push_back({{"path", path}, {"ids", ids_of(path)}});
    }
    return {{"library", report.library},
            {"records", report.records},
            {"marked", ids},
            {"groups", groups},
            {"removed", removed},
            {"files_removed", files_removed},
            {"files_removed_ids", removed_ids},
            {"files_kept", files_kept},
            {"files_failed", files_failed}};
}

std::string report_text(const RunReport& report) {
    const MarkedSet& marked = *report.marked;
    std::string text = report.library + ": " + std::to_string(report.records) + " records\n";
    std::map<StageId, std::pair<size_t, size_t>> per_stage; // marked, groups
    marked.for_each([&](const FileRecord& r) { ++per_stage[marked.stage_of(r.id)].first; });
    for (size_t g = 0; g < marked.groups().size(); ++g) ++per_stage[marked.group_stage(g)].second;
    for (const auto& [id, counts] : per_stage)
        text += std::string(find_stage(id).name) + ": " + std::to_string(counts.first) + " marked in " +
                std::to_string(counts.second) + " groups\n";
    text += "Marked for removal: " + std::to_string(marked.size()) + " records\n";
    if (report.removal) {
        text += "Removed: " + std::to_string(report.removal->removed) + " records\n";
        const FileRemoval& files = report.removal->files;
        if (!files.removed.empty() || !files.kept.empty() || !files.failed.empty())
            text += "Files: " + std::to_string(files.removed.size()) + " removed, " +
                    std::to_string(files.kept.size()) + " kept, " + std::to_string(files.failed.size()) +
                    " failed\n";
    }
    for (const auto& output : report.outputs) text += "Wrote " + output + "\n";
    return text;
}

} // namespace quill::cli
