// The removal: output databases, batched row deletion and the removal of audio files.
//
// [SECTION] Delete
// [SECTION] Output names and copies
// [SECTION] Which files may go
// [SECTION] Removing files
// [SECTION] The removal task
// [SECTION] process
#include "duplicates/remove.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/text.h"
#include "platform/trash.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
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

// [SECTION] Output names and copies

namespace {

std::string strip_sqlite_endings(std::string path) {
    static constexpr std::string_view ending = ".sqlite";
    while (path.ends_with(ending)) path.resize(path.size() - ending.size());
    return path;
}

// Unlinks the file and the journal files SQLite keeps beside it. Never removes a directory.
void unlink_sidecars(const std::string& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// Pages per backup step: large enough to cost nothing, small enough that a stop ends the copy
// within a fraction of a second.
constexpr int pages_per_step = 4096;

// How long a copy waits for another program to release the source before giving up.
constexpr auto source_busy_limit = std::chrono::seconds(5);

} // namespace

std::string safety_database_path(const std::string& library) {
    return strip_sqlite_endings(library) + "_thinned.sqlite";
}

std::string duplicates_database_path(const std::string& library) {
    return strip_sqlite_endings(library) + "_dupes.sqlite";
}

namespace {

// Writes a consistent copy of `source` into `file` (replacing it) through the backup API. Throws
// DbError with SQLite's reason, also when `stop` is requested; `file` is then gone.
void backup_database(const std::string& source, const std::string& file, std::stop_token stop) {
    ::unlink(file.c_str());
    unlink_sidecars(file);
    std::string error;
    try {
        auto pool = ConnectionPool::open(source);
        auto from = pool->acquire(stop);
        SQLite::Database to(connection_address(file), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        SQLite::Backup backup(to, *from);
        auto busy_since = std::chrono::steady_clock::now();
        for (;;) {
            // Throws on a failure no retry can mend (a full disk, an I/O error).
            const int rc = backup.executeStep(pages_per_step);
            if (rc == SQLITE_DONE) break;
            if (stop.stop_requested()) throw DbError("interrupted", SQLITE_INTERRUPT);
            if (rc == SQLITE_OK) {
                busy_since = std::chrono::steady_clock::now();
                continue;
            }
            // Busy or locked: another program is writing the source.
            if (std::chrono::steady_clock::now() - busy_since > source_busy_limit)
                throw DbError(sqlite3_errstr(rc), rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (const SQLite::Exception& e) {
        error = e.what();
    } catch (const DbError& e) {
        error = e.what();
    }
    if (!error.empty()) {
        ::unlink(file.c_str());
        unlink_sidecars(file);
        throw DbError(error);
    }
}

// Gives the complete database at `partial` its final name `target`, replacing what was there.
// Every connection to `partial` must be closed. Throws DbError when the rename fails.
void publish(const std::string& partial, const std::string& target) {
    unlink_sidecars(target); // journals of the replaced file would be applied to the new one
    if (std::rename(partial.c_str(), target.c_str()) != 0)
        throw DbError(target + ": " + std::strerror(errno));
    unlink_sidecars(partial);
}

} // namespace

std::string partial_path(const std::string& output) {
    return output + ".partial";
}

void copy_database(const std::string& source, const std::string& target, std::stop_token stop) {
    // The copy is written beside the target and renamed over it once complete: a crash or a kill
    // during the copy leaves the previous target (or none), never a half-written database under
    // the output name. A partial file left by an earlier run is simply replaced.
    const std::string partial = partial_path(target);
    try {
        backup_database(source, partial, stop);
        publish(partial, target);
    } catch (const DbError& e) {
        ::unlink(partial.c_str());
        throw DbError(target + ": " + e.what());
    }
}

// [SECTION] Which files may go

namespace {

// Records that the file at `path` stays, and says so on standard output.
void keep(std::vector<KeptFile>& kept, const std::string& path, const std::string& reason) {
    log::info("Kept file " + path + ": " + reason);
    kept.push_back({path, reason});
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// What the file system says about a path: whether an entry exists at all, which file it leads to
// (following symbolic links) and whether that is a regular file. A dangling link exists but leads
// nowhere.
struct Probe {
    bool exists = false;
    bool regular = false;
    std::optional<FileId> file;
};

Probe probe(const std::string& path) {
    Probe p;
    struct stat st {};
    p.exists = ::lstat(path.c_str(), &st) == 0;
    if (p.exists && ::stat(path.c_str(), &st) == 0) {
        p.file = FileId{st.st_dev, st.st_ino};
        p.regular = S_ISREG(st.st_mode);
    }
    return p;
}

std::vector<Probe> probe_all(const std::vector<std::string>& paths) {
    std::vector<Probe> out(paths.size());
    tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) { out[i] = probe(paths[i]); });
    return out;
}

// File path of each of the rows `ids` that still exists and has a text path.
std::unordered_map<uint64_t, std::string> paths_by_id(SQLite::Database& db,
                                                      const std::vector<uint64_t>& ids) {
    std::unordered_map<uint64_t, std::string> out;
    for (size_t start = 0; start < ids.size(); start += delete_batch_size) {
        const size_t count = std::min(delete_batch_size, ids.size() - start);
        SQLite::Statement q(db, "SELECT rowid, filepath FROM wavlibmetadata WHERE rowid IN (" +
                                    placeholders(count) + ")");
        for (size_t i = 0; i < count; ++i)
            q.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
        while (q.executeStep()) {
            if (!q.getColumn(1).isText()) continue;
            out.emplace(static_cast<uint64_t>(q.getColumn(0).getInt64()), q.getColumn(1).getString());
        }
    }
    return out;
}

// Every row whose path, lowered, is one of `lowered`. One scan of the table, whatever the number
// of paths, through a temporary table of the connection (the library file is not written).
std::vector<std::pair<uint64_t, std::string>> rows_by_lower_path(SQLite::Database& db,
                                                                 const std::vector<std::string>& lowered) {
    std::vector<std::pair<uint64_t, std::string>> out;
    if (lowered.empty()) return out;
    db.exec("CREATE TEMP TABLE IF NOT EXISTS quill_marked_paths (p TEXT PRIMARY KEY)");
    {
        SQLite::Transaction fill(db);
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO temp.quill_marked_paths (p) VALUES (?)");
        for (const auto& p : lowered) {
            insert.bind(1, p);
            insert.exec();
            insert.reset();
        }
        fill.commit();
    }
    SQLite::Statement q(db, "SELECT rowid, filepath FROM wavlibmetadata "
                            "WHERE lower(filepath) IN (SELECT p FROM temp.quill_marked_paths)");
    while (q.executeStep()) {
        if (!q.getColumn(1).isText()) continue;
        out.emplace_back(static_cast<uint64_t>(q.getColumn(0).getInt64()), q.getColumn(1).getString());
    }
    db.exec("DROP TABLE temp.quill_marked_paths");
    return out;
}

// Everything the file check needs: the library and the marked set with its groups.
struct FileCheck {
    std::string library;
    SharedMarked marked;
};

// The marked files that may be removed: those on disk that no surviving record needs. A file is
// kept (one line "Kept file <path>: <reason>" on standard output) when it is the same file as
// that of a surviving record of one of its groups or of a surviving record whose path differs only
// in case, or when every surviving file of one of its groups is missing from disk; for a record
// marked against another library, when it is the same file as one of that library's files of its
// name, or when none of those exists. Each kept file is added to `kept`. Only the marked files,
// those of these survivors and those of the other library are examined. Throws DbError when the
// library cannot be read.
std::vector<std::string> files_safe_to_remove(const FileCheck& in, std::vector<KeptFile>& kept,
                                              std::stop_token stop) {
    const MarkedSet& marked = *in.marked;
    std::unordered_map<std::string, std::vector<uint64_t>> owners; // marked path -> its records
    marked.for_each([&](const FileRecord& r) { owners[*r.path].push_back(r.id); });
    const auto& groups = marked.groups();
    std::vector<std::string> paths;
    paths.reserve(owners.size());
    for (const auto& entry : owners) paths.push_back(entry.first);
    const std::vector<Probe> probes = probe_all(paths);

    // Groups that still have survivors, indexed by their marked members whose files exist.
    std::unordered_set<uint64_t> on_disk;
    for (size_t i = 0; i < paths.size(); ++i)
        if (probes[i].exists)
            for (uint64_t id : owners[paths[i]]) on_disk.insert(id);
    std::unordered_map<uint64_t, std::vector<size_t>> groups_of;
    std::vector<std::vector<uint64_t>> survivors(groups.size());
    std::vector<uint64_t> survivor_ids;
    for (size_t g = 0; g < groups.size(); ++g) {
        for (uint64_t id : groups[g])
            if (!marked.contains(id)) survivors[g].push_back(id);
        if (survivors[g].empty()) continue; // every member was removed on purpose: none needs a file
        bool needed = false;
        for (uint64_t id : groups[g]) {
            if (!on_disk.count(id)) continue;
            groups_of[id].push_back(g);
            needed = true;
        }
        if (needed) survivor_ids.insert(survivor_ids.end(), survivors[g].begin(), survivors[g].end());
    }
    std::sort(survivor_ids.begin(), survivor_ids.end());
    survivor_ids.erase(std::unique(survivor_ids.begin(), survivor_ids.end()), survivor_ids.end());

    std::vector<std::string> lowered;
    for (size_t i = 0; i < paths.size(); ++i)
        if (probes[i].exists) lowered.push_back(ascii_lower(paths[i]));

    std::unordered_map<uint64_t, std::string> survivor_path;
    std::unordered_map<std::string, std::vector<std::string>> same_text; // lowered -> surviving paths
    try {
        auto pool = ConnectionPool::open(in.library);
        auto db = pool->acquire(std::move(stop));
        survivor_path = paths_by_id(*db, survivor_ids);
        for (auto& [id, path] : rows_by_lower_path(*db, lowered))
            if (!marked.contains(id)) same_text[ascii_lower(path)].push_back(std::move(path));
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }

    std::unordered_map<std::string, std::optional<FileId>> survivor_file;
    {
        std::vector<std::string> to_probe;
        for (const auto& entry : survivor_path) to_probe.push_back(entry.second);
        for (const auto& entry : same_text)
            to_probe.insert(to_probe.end(), entry.second.begin(), entry.second.end());
        std::sort(to_probe.begin(), to_probe.end());
        to_probe.erase(std::unique(to_probe.begin(), to_probe.end()), to_probe.end());
        const auto found = probe_all(to_probe);
        for (size_t i = 0; i < to_probe.size(); ++i) survivor_file.emplace(to_probe[i], found[i].file);
    }
    // The comparison library's files that marked records on disk duplicate, probed once each.
    std::unordered_map<std::string, std::optional<FileId>> elsewhere_file;
    {
        std::vector<std::string> to_probe;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (!probes[i].exists) continue;
            for (uint64_t owner : owners[paths[i]])
                if (const auto* files = marked.files_elsewhere(owner))
                    to_probe.insert(to_probe.end(), files->begin(), files->end());
        }
        std::sort(to_probe.begin(), to_probe.end());
        to_probe.erase(std::unique(to_probe.begin(), to_probe.end()), to_probe.end());
        const auto found = probe_all(to_probe);
        for (size_t i = 0; i < to_probe.size(); ++i) elsewhere_file.emplace(to_probe[i], found[i].file);
    }
    // Why the file at `path` must stay for the comparison library's sake: it is one of that
    // library's files (two libraries indexing one drive), or none of them is left to keep the sound.
    auto elsewhere_reason = [&](const std::string& path,
                                const std::optional<FileId>& file) -> std::optional<std::string> {
        for (uint64_t owner : owners[path]) {
            const auto* files = marked.files_elsewhere(owner);
            if (!files) continue;
            bool any_on_disk = false;
            for (const auto& other : *files) {
                const auto f = elsewhere_file.find(other);
                if (f == elsewhere_file.end() || !f->second) continue;
                any_on_disk = true;
                if (file && f->second == file) return "same file as " + other + " of the comparison library";
            }
            if (!any_on_disk) return "no file of its name in the comparison library exists on disk";
        }
        return std::nullopt;
    };

    auto file_of_survivor = [&](uint64_t id) -> std::optional<FileId> {
        auto p = survivor_path.find(id);
        if (p == survivor_path.end()) return std::nullopt; // the row is gone: it needs nothing
        return survivor_file[p->second];
    };

    // Why the marked file at `path` must stay, checked in this order; nothing when it may go.
    auto keep_reason = [&](const std::string& path,
                           const std::optional<FileId>& file) -> std::optional<std::string> {
        const std::string same_file = "same file as that of the surviving record ";
        if (file) {
            auto same = [&](const std::string& other) {
                auto f = survivor_file.find(other);
                return f != survivor_file.end() && f->second == file;
            };
            for (uint64_t owner : owners[path])
                for (size_t g : groups_of[owner])
                    for (uint64_t s : survivors[g]) {
                        auto p = survivor_path.find(s);
                        if (p != survivor_path.end() && same(p->second)) return same_file + p->second;
                    }
            for (const auto& other : same_text[ascii_lower(path)])
                if (same(other)) return same_file + other;
        }
        if (auto reason = elsewhere_reason(path, file)) return reason;
        for (uint64_t owner : owners[path])
            for (size_t g : groups_of[owner])
                if (std::none_of(survivors[g].begin(), survivors[g].end(),
                                 [&](uint64_t s) { return file_of_survivor(s).has_value(); }))
                    return "every surviving file of its duplicate group is missing from disk";
        return std::nullopt;
    };

    std::vector<std::string> removable;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!probes[i].exists) continue; // delete_files skips it silently
        if (auto reason = keep_reason(paths[i], probes[i].file))
            keep(kept, paths[i], *reason);
        else
            removable.push_back(paths[i]);
    }
    return removable;
}

} // namespace

// [SECTION] Removing files

FileRemoval delete_files(Delete action, const std::vector<std::string>& paths) {
    log::info("Removing Files");
    std::vector<std::string> unique = paths;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const std::vector<Probe> probes = probe_all(unique);
    std::vector<std::string> existing;
    FileRemoval result;
    for (size_t i = 0; i < unique.size(); ++i) {
        if (!probes[i].exists) continue;
        // A path that lost its file name names a folder: moving it would take every file in it.
        if (!probes[i].regular)
            keep(result.kept, unique[i], "not a regular file");
        else
            existing.push_back(std::move(unique[i]));
    }

    if (existing.empty()) return result;
    if (action == Delete::Permanent) {
        for (const auto& path : existing) {
            // unlink, not remove: should the path have become a folder since, it stays.
            if (::unlink(path.c_str()) == 0) {
                result.removed.push_back(path);
                continue;
            }
            const std::string error = std::strerror(errno);
            log::error("Failed to remove file " + path + ": " + error);
            result.failed.push_back(path);
            result.error = error;
            break; // something is wrong with the disk or the folder: leave the rest alone
        }
        return result;
    }
    const auto refused = platform::move_to_trash(existing);
    for (const auto& f : refused) {
        log::error("Move to Trash Failed: " + f.error);
        result.failed.push_back(f.path);
        if (!result.error) result.error = f.error;
    }
    std::unordered_set<std::string> refused_paths;
    for (const auto& f : refused) refused_paths.insert(f.path);
    for (auto& path : existing)
        if (!refused_paths.count(path)) result.removed.push_back(std::move(path));
    return result;
}

// [SECTION] The removal task

namespace {

// Removes an output still under its ".partial" name, with its journals.
void discard(const std::string& partial) {
    ::unlink(partial.c_str());
    unlink_sidecars(partial);
}

// Copies the library into an output's partial file; a failure writes its line and throws the
// reason the status line gives.
void copy_output(const RemovalPlan& plan, const std::string& output, const char* what, std::stop_token stop) {
    try {
        // A folder in the output's place would refuse the final rename: fail before any work.
        struct stat st {};
        if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw DbError(std::strerror(EISDIR));
        backup_database(plan.library, partial_path(output), stop);
    } catch (const std::exception& e) {
        if (stop.stop_requested()) throw; // cancelled, not failed
        log::error(std::string("Failed to create ") + what + ": " + output + ": " + e.what());
        throw DbError(std::string("could not create the ") + what + ": " + e.what());
    }
}

// The marked files that may go, read from the library before any row is deleted (a compaction
// of the library itself renumbers its rows). Nothing may go when the survivors cannot be read.
std::vector<std::string> check_files(const RemovalPlan& plan, std::vector<KeptFile>& kept,
                                     std::stop_token stop) {
    try {
        return files_safe_to_remove(FileCheck{plan.library, plan.marked}, kept, stop);
    } catch (const std::exception& e) {
        if (!stop.stop_requested())
            log::error(std::string("Files were not removed: the surviving records could not be read: ") +
                       e.what());
        return {};
    }
}

} // namespace

std::optional<RemovalReport> remove_marked(const RemovalPlan& plan, const TaskContext& ctx) {
    const std::stop_token& stop = ctx.stop;
    const std::string thinned_partial = partial_path(safety_database_path(plan.library));
    const std::string dupes_partial = partial_path(duplicates_database_path(plan.library));
    // Whatever ends the removal early (a failure, a stop) leaves no partial output behind; the
    // leftovers of an interrupted earlier removal go first.
    struct Cleanup {
        const std::string& a;
        const std::string& b;
        ~Cleanup() {
            discard(a);
            discard(b);
        }
    } cleanup{thinned_partial, dupes_partial};
    discard(thinned_partial);
    discard(dupes_partial);
    const std::vector<uint64_t> ids = plan.marked->ids();

    std::vector<std::string> removable;
    std::vector<KeptFile> kept;
    if (plan.remove_files) removable = check_files(plan, kept, stop);
    try {
        if (plan.safety) {
            ctx.say("Creating Safety Database");
            copy_output(plan, *plan.safety, "safety database", stop);
        }
        if (plan.duplicates) {
            ctx.say("Creating Database of Duplicates");
            copy_output(plan, *plan.duplicates, "duplicates database", stop);
        }
    } catch (const std::exception&) {
        if (stop.stop_requested()) return std::nullopt;
        throw;
    }

    ctx.say("Performing Record Removal");
    {
        // Only the pool: init's row count, column read and file-type scan are passes over a large
        // file that the removal never uses, competing with its deletions.
        Database target = Database::open_pool(plan.safety ? thinned_partial : plan.library);
        auto failure = delete_file_records(target, ids, ctx);
        if (stop.stop_requested()) return std::nullopt;
        if (failure) throw DbError(*failure);
    } // the pool closes here, before the file is renamed
    if (plan.safety) publish(thinned_partial, *plan.safety);

    RemovalReport report;
    report.removed = ids.size();
    // Files go only now that the rows of their records are really gone from the target.
    if (plan.remove_files && !stop.stop_requested()) {
        report.files = delete_files(*plan.remove_files, removable);
        report.files.kept.insert(report.files.kept.begin(), kept.begin(), kept.end());
    }

    if (plan.duplicates) {
        {
            Database dupes = Database::open_pool(dupes_partial);
            log::info("Generating Duplicates Only Database. This can take a while.");
            ctx.say("Creating Duplicates Only Database. This can be slow.");
            auto failure = keep_file_records(dupes, ids, ctx);
            if (stop.stop_requested()) return std::nullopt;
            if (failure) throw DbError(*failure);
        }
        publish(dupes_partial, *plan.duplicates);
    }
    return report;
}

// [SECTION] process

RemovalPlan plan_removal(const std::string& library, const RemovalOptions& options, SharedMarked marked) {
    RemovalPlan plan;
    plan.library = library;
    if (options.safe) plan.safety = safety_database_path(library);
    if (options.dupes_db) plan.duplicates = duplicates_database_path(library);
    plan.marked = std::move(marked);
    if (options.remove_files) plan.remove_files = options.delete_action;
    return plan;
}

void Remove::process(const Database& database) {
    RemovalPlan plan = plan_removal(database.path, options(), marked);
    if (plan.remove_files) log::info("Removing Files");
    node.wrap_async(
        [plan = std::move(plan), spared = spared](const TaskContext& ctx) mutable {
            if (!spared.empty())
                plan.marked = std::make_shared<const MarkedSet>(plan.marked->without(spared));
            StageResult removed;
            if (!remove_marked(plan, ctx)) return removed; // stopped: nothing is delivered
            plan.marked->for_each([&](const FileRecord& r) { removed.records.insert(r); });
            return removed;
        },
        "Removal failed");
    pending_removal = false;
    idle = false;
}

} // namespace quill
