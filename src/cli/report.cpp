#include "cli/report.h"

#include "duplicates/search.h"

#include <algorithm>
#include <map>

namespace quill::cli {

nlohmann::json report_json(const RunReport& report) {
    const MarkedSet& marked = *report.marked;
    std::vector<uint64_t> ids = marked.ids();
    std::sort(ids.begin(), ids.end());
    nlohmann::json groups = nlohmann::json::array();
    for (size_t g = 0; g < marked.groups().size(); ++g) {
        nlohmann::json keep = nlohmann::json::array(), drop = nlohmann::json::array();
        for (uint64_t id : marked.groups()[g]) (marked.contains(id) ? drop : keep).push_back(id);
        groups.push_back({{"stage", find_stage(marked.group_stage(g)).name}, {"keep", keep}, {"drop", drop}});
    }
    nlohmann::json files_removed = nlohmann::json::array(), files_kept = nlohmann::json::array();
    size_t removed = 0;
    if (report.removal) {
        removed = report.removal->removed;
        files_removed = report.removal->files.removed;
        for (const KeptFile& k : report.removal->files.kept)
            files_kept.push_back({{"path", k.path}, {"reason", k.reason}});
    }
    return {{"library", report.library}, {"records", report.records}, {"marked", ids},
            {"groups", groups},          {"removed", removed},        {"files_removed", files_removed},
            {"files_kept", files_kept}};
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
