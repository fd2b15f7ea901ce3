// The audio files of a removal: which may go, and moving or deleting them one at a time.
//
// [SECTION] Delete
// [SECTION] What the file system says
// [SECTION] Audio files of a record
// [SECTION] Which files may go
// [SECTION] Removing files
#include "duplicates/removal/remove_files.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/text.h"
#include "platform/trash.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quill {

// [SECTION] Delete

namespace {

struct DeleteTexts {
    const char* display;
    const char* persisted;
};

DeleteTexts texts_of(Delete d) {
    switch (d) {
    case Delete::Trash:
        return {"Move to Trash", "Trash"};
    case Delete::Permanent:
        return {"Permanently Delete", "Permanent"};
    }
    return {"", ""};
}

} // namespace

const char* display_text(Delete d) {
    return texts_of(d).display;
}
const char* variant_name(Delete d) {
    return texts_of(d).persisted;
}

// [SECTION] What the file system says

namespace {

// Records that the file at `path` stays, and says so on standard output.
void keep(std::vector<KeptFile>& kept, const std::string& path, const std::string& reason) {
    log::info("Kept file " + path + ": " + reason);
    kept.push_back({path, reason});
}

const char* const not_regular = "not a regular file";
const char* const not_audio_of_record = "not an audio file of this record";

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// What the file system says about a path: whether an entry exists at all and, following symbolic
// links, whether it leads to a regular file and which. A dangling link exists but leads nowhere;
// a folder exists but is no file a record could need or lose.
struct Probe {
    bool exists = false;
    std::optional<FileId> regular_file;
};

Probe probe(const std::string& path) {
    Probe p;
    struct stat st {};
    p.exists = ::lstat(path.c_str(), &st) == 0;
    if (p.exists && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        p.regular_file = FileId{st.st_dev, st.st_ino};
    return p;
}

std::vector<Probe> probe_all(const std::vector<std::string>& paths) {
    std::vector<Probe> out(paths.size());
    tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) { out[i] = probe(paths[i]); });
    return out;
}

// The regular file behind each of `paths`, probed once per distinct path.
std::unordered_map<std::string, std::optional<FileId>> regular_files(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const auto found = probe_all(paths);
    std::unordered_map<std::string, std::optional<FileId>> out;
    for (size_t i = 0; i < paths.size(); ++i) out.emplace(std::move(paths[i]), found[i].regular_file);
    return out;
}

// Whether a path can keep a sound on disk for its record: a relative one leads wherever the
// working folder happens to be, so it keeps nothing (though it may still lead to a marked file).
bool keeps_a_copy(const std::string& path, const std::optional<FileId>& file) {
    return file && !path.empty() && path.front() == '/';
}

} // namespace

// [SECTION] Audio files of a record

namespace {

// Extensions of the sound and video files a library indexes. A record that names anything else
// (a document, a program, a settings file) is not a sound this program may remove.
bool has_audio_extension(std::string_view name) {
    static const std::unordered_set<std::string> extensions = {
        "wav", "wave", "bwf", "rf64", "w64", "aif", "aiff", "aifc", "flac", "mp3", "mp2", "m4a",
        "aac", "ogg",  "oga", "opus", "wma", "caf", "sd2",  "au",   "snd",  "wv",  "ape", "ac3",
        "dsf", "dff",  "mp4", "m4v",  "mov", "avi", "mkv",  "mxf",  "webm", "3gp"};
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return extensions.contains(ascii_lower(name.substr(dot + 1)));
}

} // namespace

bool is_audio_file_of(const std::string& path, std::string_view filename) {
    if (path.empty() || path.front() != '/') return false; // relative: resolved against who knows what
    std::string_view rest(path);
    std::string_view last;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "." || part == "..") return false;
        if (!part.empty()) last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return path.back() != '/' && last == filename && has_audio_extension(last);
}

// [SECTION] Which files may go

namespace {

struct FileIdHash {
    size_t operator()(const FileId& f) const noexcept {
        return std::hash<uint64_t>{}(static_cast<uint64_t>(f.inode) * 1000003u ^
                                     static_cast<uint64_t>(f.device));
    }
};

// The marked records sharing each path.
struct Owner {
    RowId id;
    std::string_view filename;
};

// What the rows that stay say about the disk: the regular file each leads to (with the first path
// leading there, for the report), and which of `needed` keep a copy of their sound.
struct SurvivingFiles {
    std::unordered_map<FileId, std::string, FileIdHash> paths;
    std::unordered_set<RowId> with_copy;
};

// Rows read and probed per round: memory stays bounded whatever the size of the library.
constexpr size_t rows_per_round = 65536;

// Every surviving row is probed, not only the members of a marked record's groups: any record may
// lead to a marked file through a link (a hard link, a linked file or folder, another spelling on
// a case-insensitive volume), and removing it would take that record's sound.
SurvivingFiles surviving_files(SQLite::Database& db, const MarkedSet& marked,
                               const std::unordered_set<RowId>& needed) {
    SurvivingFiles out;
    std::vector<RowId> ids;
    std::vector<std::string> paths;
    auto probe_round = [&] {
        const auto probes = probe_all(paths);
        for (size_t i = 0; i < paths.size(); ++i) {
            const auto& file = probes[i].regular_file;
            if (!file) continue;
            out.paths.try_emplace(*file, paths[i]);
            if (needed.contains(ids[i]) && keeps_a_copy(paths[i], file)) out.with_copy.insert(ids[i]);
        }
        ids.clear();
        paths.clear();
    };
    SQLite::Statement q(db, "SELECT rowid, filepath FROM wavlibmetadata");
    while (q.executeStep()) {
        const RowId id = q.getColumn(0).getInt64();
        if (marked.contains(id) || !q.getColumn(1).isText()) continue;
        ids.push_back(id);
        paths.push_back(q.getColumn(1).getString());
        if (paths.size() == rows_per_round) probe_round();
    }
    probe_round();
    return out;
}

// The marked paths, each once and sorted, with what the disk says about each and who names it.
struct MarkedPaths {
    std::unordered_map<std::string, std::vector<Owner>> owners;
    std::vector<std::string> paths; // the order the lines are written in
    std::vector<Probe> probes;      // one per path

    const std::vector<Owner>& owners_of(size_t i) const { return owners.at(paths[i]); }
};

// Every marked record's path is gathered first, so a path several records share is probed once.
MarkedPaths probe_marked_paths(const MarkedSet& marked) {
    MarkedPaths out;
    marked.for_each([&](const RecordView& r) {
        out.owners[std::string(r.path)].push_back({r.id, r.filename});
    });
    out.paths.reserve(out.owners.size());
    for (const auto& entry : out.owners) out.paths.push_back(entry.first);
    std::sort(out.paths.begin(), out.paths.end());
    out.probes = probe_all(out.paths);
    return out;
}

// Anything but a regular file that is the sound of every record naming it stays, whatever the
// groups say, and is reported as kept unless it is already gone.
std::vector<size_t> removal_candidates(const MarkedPaths& m, std::vector<KeptFile>& kept) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < m.paths.size(); ++i) {
        if (!m.probes[i].exists) continue; // already gone: nothing to say
        if (!m.probes[i].regular_file) {
            keep(kept, m.paths[i], not_regular);
            continue;
        }
        const auto& of = m.owners_of(i);
        if (!std::all_of(of.begin(), of.end(),
                         [&](const Owner& o) { return is_audio_file_of(m.paths[i], o.filename); })) {
            keep(kept, m.paths[i], not_audio_of_record);
            continue;
        }
        candidates.push_back(i);
    }
    return candidates;
}

// The survivors of each group, and the groups a candidate's record belongs to that still have any.
struct GroupsWithSurvivors {
    std::unordered_map<RowId, std::vector<size_t>> groups_of;
    std::vector<std::vector<RowId>> survivors; // per group of the marked set
    std::unordered_set<RowId> needed;          // survivors whose group holds a candidate
};

// A group whose every member was removed on purpose needs no file, so it is left out.
GroupsWithSurvivors groups_with_survivors(const MarkedSet& marked, const MarkedPaths& m,
                                          const std::vector<size_t>& candidates) {
    const auto& groups = marked.groups();
    std::unordered_set<RowId> candidate_ids;
    for (size_t i : candidates)
        for (const Owner& o : m.owners_of(i)) candidate_ids.insert(o.id);
    GroupsWithSurvivors out;
    out.survivors.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        for (RowId id : groups[g])
            if (!marked.contains(id)) out.survivors[g].push_back(id);
        if (out.survivors[g].empty()) continue;
        bool any = false;
        for (RowId id : groups[g]) {
            if (!candidate_ids.contains(id)) continue;
            out.groups_of[id].push_back(g);
            any = true;
        }
        if (any) out.needed.insert(out.survivors[g].begin(), out.survivors[g].end());
    }
    return out;
}

using ElsewhereFiles = std::unordered_map<std::string, std::optional<FileId>>;

// Only the comparison library's files that the candidates duplicate, each probed once.
ElsewhereFiles probe_files_elsewhere(const MarkedSet& marked, const MarkedPaths& m,
                                     const std::vector<size_t>& candidates) {
    std::vector<std::string> to_probe;
    for (size_t i : candidates)
        for (const Owner& o : m.owners_of(i))
            if (const auto files = marked.files_elsewhere(o.id))
                to_probe.insert(to_probe.end(), files->begin(), files->end());
    return regular_files(std::move(to_probe));
}

// Everything the disk and the groups said; deciding reads it and probes nothing more.
struct Evidence {
    const MarkedSet* marked;
    const MarkedPaths* marked_paths;
    const GroupsWithSurvivors* groups;
    const SurvivingFiles* surviving;
    const ElsewhereFiles* elsewhere;
};

// Two libraries indexing one drive share files, and a duplicate with no copy left keeps its sound.
std::optional<std::string> stays_for_comparison_library(const Evidence& e, const std::string& path,
                                                        const FileId& file) {
    for (const Owner& o : e.marked_paths->owners.at(path)) {
        const auto files = e.marked->files_elsewhere(o.id);
        if (!files) continue;
        bool any_on_disk = false;
        for (const auto& other : *files) {
            const auto& f = e.elsewhere->at(other);
            if (f && *f == file) return "same file as " + other + " of the comparison library";
            any_on_disk = any_on_disk || keeps_a_copy(other, f);
        }
        if (!any_on_disk) return "no file of its name in the comparison library exists on disk";
    }
    return std::nullopt;
}

// Checked in this order, the first reason found is the one reported; nothing when the file may go.
std::optional<std::string> reason_to_keep(const Evidence& e, const std::string& path, const FileId& file) {
    if (auto it = e.surviving->paths.find(file); it != e.surviving->paths.end())
        return "same file as that of the surviving record " + it->second;
    if (auto reason = stays_for_comparison_library(e, path, file)) return reason;
    for (const Owner& o : e.marked_paths->owners.at(path)) {
        const auto groups = e.groups->groups_of.find(o.id);
        if (groups == e.groups->groups_of.end()) continue;
        for (size_t g : groups->second) {
            const auto& survivors = e.groups->survivors[g];
            if (std::none_of(survivors.begin(), survivors.end(),
                             [&](RowId s) { return e.surviving->with_copy.contains(s); }))
                return "every surviving file of its duplicate group is missing from disk";
        }
    }
    return std::nullopt;
}

// A path that goes must not take a file that a marked path which stays still leads to.
std::vector<MarkedFile> decide_removable(const Evidence& e, const std::vector<size_t>& candidates,
                                         std::vector<KeptFile>& kept) {
    const MarkedPaths& m = *e.marked_paths;
    std::vector<bool> goes(m.paths.size(), false);
    for (size_t i : candidates) {
        if (auto reason = reason_to_keep(e, m.paths[i], *m.probes[i].regular_file))
            keep(kept, m.paths[i], *reason);
        else
            goes[i] = true;
    }
    std::unordered_map<FileId, std::string, FileIdHash> staying;
    for (size_t i = 0; i < m.paths.size(); ++i)
        if (m.probes[i].regular_file && !goes[i]) staying.try_emplace(*m.probes[i].regular_file, m.paths[i]);
    std::vector<MarkedFile> removable;
    for (size_t i : candidates) {
        if (!goes[i]) continue;
        if (auto other = staying.find(*m.probes[i].regular_file); other != staying.end()) {
            keep(kept, m.paths[i], "same file as " + other->second + ", which stays");
            continue;
        }
        removable.push_back({m.paths[i], std::string(m.owners_of(i).front().filename)});
    }
    return removable;
}

} // namespace

std::vector<MarkedFile> files_safe_to_remove(SQLite::Database& db, const MarkedSet& marked,
                                             std::vector<KeptFile>& kept) {
    const MarkedPaths marked_paths = probe_marked_paths(marked);
    const std::vector<size_t> candidates = removal_candidates(marked_paths, kept);
    if (candidates.empty()) return {};
    const GroupsWithSurvivors groups = groups_with_survivors(marked, marked_paths, candidates);
    const SurvivingFiles surviving = surviving_files(db, marked, groups.needed);
    const ElsewhereFiles elsewhere = probe_files_elsewhere(marked, marked_paths, candidates);
    return decide_removable({&marked, &marked_paths, &groups, &surviving, &elsewhere}, candidates, kept);
}

// [SECTION] Removing files

FileRemoval delete_files(Delete action, const std::vector<MarkedFile>& files, std::stop_token stop) {
    log::info("Removing Files");
    // One entry per path; it goes only when it is the sound of every record that names it.
    std::map<std::string, bool> fit;
    for (const MarkedFile& f : files) {
        auto [it, added] = fit.try_emplace(f.path, true);
        it->second = it->second && is_audio_file_of(f.path, f.filename);
    }
    FileRemoval result;
    for (const auto& [path, audio_of_record] : fit) {
        if (stop.stop_requested()) {
            result.stopped = true;
            break;
        }
        // Checked right before the file goes: the disk may have changed since the files were chosen.
        const Probe p = probe(path);
        if (!p.exists) continue;
        // A path that lost its file name names a folder: moving it would take every file in it.
        if (!p.regular_file) {
            keep(result.kept, path, not_regular);
            continue;
        }
        if (!audio_of_record) {
            keep(result.kept, path, not_audio_of_record);
            continue;
        }
        if (action == Delete::Permanent) {
            // unlink, not remove: should the path have become a folder since, it stays.
            if (::unlink(path.c_str()) == 0) {
                result.removed.push_back(path);
                continue;
            }
            const char* error = std::strerror(errno);
            log::error("Failed to remove file " + path + ": " + error);
            result.failed.push_back(path);
            result.error = error;
            break; // something is wrong with the disk or the folder: leave the rest alone
        }
        // One file per request, so a stop takes effect between two files and the report knows
        // exactly which went.
        const auto refused = platform::move_to_trash({path});
        if (refused.empty()) {
            result.removed.push_back(path);
            continue;
        }
        log::error("Move to Trash Failed: " + refused.front().error);
        result.failed.push_back(path);
        if (!result.error) result.error = refused.front().error;
    }
    return result;
}

} // namespace quill
