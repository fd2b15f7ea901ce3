// The removal: output databases, the lock of a library's outputs, the checks before and after
// the rows go, and the gate that runs them in order.
//
// [SECTION] Output names and copies
// [SECTION] One removal per library
// [SECTION] Checks on the rows
// [SECTION] The gate
// [SECTION] process
#include "duplicates/removal/remove.h"

#include "lib/log.h"
#include "lib/records.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quill {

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
        harden_connection(to.getHandle());
        SQLite::Backup backup(to, *from);
        auto busy_since = std::chrono::steady_clock::now();
        for (;;) {
            // Throws on a failure no retry can mend (a full disk, an I/O error).
            const int rc = backup.executeStep(pages_per_step);
            if (rc == SQLITE_DONE) break;
            throw_if_stopped(stop);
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

// [SECTION] One removal per library

namespace {

// Holds the lock of a library's outputs for the life of the object: an exclusive flock on a file
// beside them, which a second removal of the same library (this process or another) finds taken.
// The kernel drops the lock when the process dies, so a killed removal never blocks the next.
class OutputLock {
public:
    explicit OutputLock(const std::string& library) : path_(strip_sqlite_endings(library) + ".removal-lock") {
        for (;;) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd_ < 0) throw DbError("cannot lock the outputs: " + path_ + ": " + std::strerror(errno));
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                ::close(fd_);
                if (error == EWOULDBLOCK) throw DbError(removal_running);
                throw DbError("cannot lock the outputs: " + path_ + ": " + std::strerror(error));
            }
            // The holder before us may have removed the file between our open and our lock; a
            // lock on a file no longer under that name locks nothing, so take the new one.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return;
            ::close(fd_);
        }
    }
    ~OutputLock() {
        ::unlink(path_.c_str()); // while still locked, so no one holds a lock on a removed name
        ::close(fd_);
    }
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

// The ".partial" files of one removal: gone when it starts (leftovers of an interrupted one) and
// when it ends, whatever ends it; published ones are already gone under this name.
struct Partials {
    std::string thinned;
    std::string dupes;
    Partials(std::string t, std::string d) : thinned(std::move(t)), dupes(std::move(d)) { discard_all(); }
    ~Partials() { discard_all(); }
    void discard_all() const {
        for (const auto* path : {&thinned, &dupes}) {
            ::unlink(path->c_str());
            unlink_sidecars(*path);
        }
    }
};

} // namespace

// [SECTION] Checks on the rows

namespace {

// The column holds text equal to `text`, compared in place: a copy per row costs more than the read.
bool same_text(const SQLite::Column& column, std::string_view text) {
    if (!column.isText()) return false;
    const char* bytes = column.getText();
    return std::string_view(bytes, static_cast<size_t>(column.getBytes())) == text;
}

// Throws DbError(library_changed) unless row `id`, read with its file name and path in columns 1
// and 2 of `q`, holds the record `marked` has for it.
void expect_still_marked(const MarkedSet& marked, RowId id, const SQLite::Statement& q) {
    const std::optional<RecordView> r = marked.record(id);
    if (r && same_text(q.getColumn(1), r->filename) && same_text(q.getColumn(2), r->path)) return;
    log::error("Row " + std::to_string(id) + " no longer holds " +
               (r ? std::string(r->path) : std::string("?")));
    throw DbError(library_changed);
}

// Throws DbError(library_changed) unless all `wanted` marked rows were found.
void expect_all_found(size_t found, size_t wanted) {
    if (found == wanted) return;
    log::error(std::to_string(wanted - found) + " marked rows are no longer in the library");
    throw DbError(library_changed);
}

// Throws DbError(library_changed) unless every row of `ids` holds the file name and path of the
// record `marked` has for it: the file may have been rescanned, replaced or edited since the
// search, and a row id that now names another record must not be deleted.
void check_still_marked(SQLite::Database& db, const MarkedSet& marked, const std::vector<RowId>& ids) {
    size_t found = 0;
    for_each_id_batch(ids, [&](auto batch) {
        SQLite::Statement q = id_list_statement(
            db, "SELECT rowid, filename, filepath FROM wavlibmetadata WHERE rowid IN (", batch);
        for (; q.executeStep(); ++found) expect_still_marked(marked, q.getColumn(0).getInt64(), q);
    });
    expect_all_found(found, ids.size());
}

uint64_t row_count(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT count(*) FROM wavlibmetadata");
    q.executeStep();
    return static_cast<uint64_t>(q.getColumn(0).getInt64());
}

// check_still_marked() of the sorted `ids` and every other row id of wavlibmetadata, in one scan.
std::vector<RowId> check_and_list_others(SQLite::Database& db, const MarkedSet& marked,
                                         const std::vector<RowId>& ids) {
    std::vector<RowId> others;
    size_t found = 0;
    SQLite::Statement q(db, "SELECT rowid, filename, filepath FROM wavlibmetadata");
    while (q.executeStep()) {
        const RowId id = q.getColumn(0).getInt64();
        if (!std::binary_search(ids.begin(), ids.end(), id)) {
            others.push_back(id);
            continue;
        }
        expect_still_marked(marked, id, q);
        ++found;
    }
    expect_all_found(found, ids.size());
    return others;
}

// Every row id of wavlibmetadata, ascending.
std::vector<RowId> all_rows(SQLite::Database& db) {
    std::vector<RowId> out;
    SQLite::Statement q(db, "SELECT rowid FROM wavlibmetadata ORDER BY rowid");
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
}

// Throws DbError saying which output is wrong when `ok` does not hold.
void expect(bool ok, const std::string& what) {
    if (ok) return;
    log::error("Removal check failed: " + what);
    throw DbError("the removal did not give the expected result: " + what);
}

} // namespace

// [SECTION] The gate

namespace {

// One file the removal changes: its own connection, inside one transaction until committed.
// Nothing is changed on disk unless commit() runs; the destructor rolls back.
class Changing {
public:
    Changing(const std::string& path, std::stop_token stop)
        : pool_(ConnectionPool::open(path)), conn_(pool_->acquire(std::move(stop))),
          tx_(std::make_unique<SQLite::Transaction>(*conn_, SQLite::TransactionBehavior::IMMEDIATE)) {
        if (auto refusal = unsafe_to_write(*conn_, {"wavlibmetadata"})) throw DbError(*refusal);
    }
    SQLite::Database& db() { return *conn_; }
    void commit() {
        tx_->commit();
        tx_.reset();
    }
    // Gives back the space of the deleted rows, outside the transaction. Never throws: a file that
    // cannot be compacted (or whose compaction a stop interrupted) is still correct.
    void compact(const TaskContext& ctx) {
        ctx.say("Cleaning Up Database");
        try {
            conn_->exec("VACUUM");
        } catch (const SQLite::Exception&) {}
        log::info("VACUUM done inside delete function");
    }

private:
    std::shared_ptr<ConnectionPool> pool_;
    ConnectionPool::Lease conn_;
    std::unique_ptr<SQLite::Transaction> tx_;
};

// Copies `source` into an output's partial file; a failure writes its line and throws the reason
// the status line gives.
void copy_output(const std::string& source, const std::string& output, const char* what,
                 std::stop_token stop) {
    try {
        // A folder in the output's place would refuse the final rename: fail before any work.
        struct stat st {};
        if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw DbError(std::strerror(EISDIR));
        backup_database(source, partial_path(output), stop);
    } catch (const std::exception& e) {
        if (stop.stop_requested()) throw; // cancelled, not failed
        log::error(std::string("Failed to create ") + what + ": " + output + ": " + e.what());
        throw DbError(std::string("could not create the ") + what + ": " + e.what());
    }
}

// Deletes the marked rows from `target` and checks that exactly they went.
void thin(Changing& target, const MarkedSet& marked, const std::vector<RowId>& ids, const TaskContext& ctx) {
    const uint64_t before = row_count(target.db());
    const uint64_t deleted = delete_rows(target.db(), ids, ctx);
    // The statements deleted one row per marked id (each was checked to exist), and the table lost
    // exactly that many: so the marked rows went and nothing else did.
    expect(deleted == ids.size() && row_count(target.db()) == before - ids.size(),
           "the thinned rows are not the library's rows less the " + std::to_string(marked.size()) +
               " marked");
}

// Checks that the marked rows of `dupes` still hold the marked records, keeps only them, and
// checks that exactly they remain.
void keep_only_marked(Changing& dupes, const MarkedSet& marked, const std::vector<RowId>& ids,
                      const TaskContext& ctx) {
    const std::vector<RowId> others = check_and_list_others(dupes.db(), marked, ids);
    log::info("Generating Duplicates Only Database. This can take a while.");
    ctx.say("Creating Duplicates Only Database. This can be slow.");
    delete_rows(dupes.db(), others, ctx);
    expect(all_rows(dupes.db()) == ids,
           "the duplicates copy does not hold exactly the " + std::to_string(ids.size()) + " marked rows");
}

// Steps 2 and 3, and the commit of the library's transaction when it is the target; the files
// that may go come back in `removable`, checked against the rows as they were before any deletion.
// Throws when stopped before the commit, never after it.
void change_rows(const RemovalPlan& plan, const Partials& partials, const std::vector<RowId>& ids,
                 std::vector<MarkedFile>& removable, std::vector<KeptFile>& kept, const TaskContext& ctx) {
    const std::stop_token& stop = ctx.stop;
    const MarkedSet& marked = *plan.marked;
    if (plan.safety) {
        ctx.say("Creating Safety Database");
        copy_output(plan.library, *plan.safety, "safety database", stop);
    }
    if (plan.duplicates) {
        ctx.say("Creating Database of Duplicates");
        copy_output(plan.library, *plan.duplicates, "duplicates database", stop);
    }

    ctx.say("Performing Record Removal");
    // Without a thinned copy the library itself is the target: its transaction stays open (and
    // keeps the librarian from writing) until the duplicates copy is complete too.
    Changing target(plan.safety ? partials.thinned : plan.library, stop);
    check_still_marked(target.db(), marked, ids);
    if (plan.remove_files) removable = files_safe_to_remove(target.db(), marked, kept);
    thin(target, marked, ids, ctx);
    if (plan.safety) {
        target.commit();
        target.compact(ctx);
    }
    if (plan.duplicates) {
        Changing dupes(partials.dupes, stop);
        keep_only_marked(dupes, marked, ids, ctx);
        dupes.commit();
        dupes.compact(ctx);
    }
    // The last point a stop can take effect: from here on the removal is published.
    throw_if_stopped(stop);
    if (!plan.safety) {
        target.commit(); // the library changes here, and only here
        target.compact(ctx);
    }
}

} // namespace

std::optional<RemovalReport> remove_marked(const RemovalPlan& plan, const TaskContext& ctx) {
    const std::stop_token& stop = ctx.stop;
    const OutputLock lock(plan.library);
    const Partials partials(partial_path(safety_database_path(plan.library)),
                            partial_path(duplicates_database_path(plan.library)));
    std::vector<RowId> ids = plan.marked->ids();
    std::sort(ids.begin(), ids.end());

    std::vector<MarkedFile> removable;
    std::vector<KeptFile> kept;
    try {
        change_rows(plan, partials, ids, removable, kept, ctx);
        if (plan.safety) publish(partials.thinned, *plan.safety);
        if (plan.duplicates) publish(partials.dupes, *plan.duplicates);
    } catch (const SQLite::Exception& e) {
        if (stop.stop_requested()) return std::nullopt;
        log::error(std::string("Failed to delete records: ") + e.what());
        throw DbError(e);
    } catch (const DbError&) {
        if (stop.stop_requested()) return std::nullopt;
        throw;
    }

    RemovalReport report;
    report.removed = ids.size();
    // Files go only now that the outputs are published and the rows of their records are gone.
    if (plan.remove_files) {
        report.files = delete_files(*plan.remove_files, removable, stop);
        report.files.kept.insert(report.files.kept.begin(), kept.begin(), kept.end());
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
    RemovalPlan plan = plan_removal(database.path, options, marked);
    if (plan.remove_files) log::info("Removing Files");
    node.wrap_async(
        [plan = std::move(plan), spared = spared](const TaskContext& ctx) mutable {
            if (!spared.empty())
                plan.marked = std::make_shared<const MarkedSet>(plan.marked->without(spared));
            StageResult removed;
            if (!remove_marked(plan, ctx)) return removed; // stopped: nothing is delivered
            plan.marked->for_each([&](const RecordView& r) { removed.records.insert(r.record()); });
            return removed;
        },
        "Removal failed");
    pending_removal = false;
    idle = false;
}

nlohmann::ordered_json Remove::encode() const {
    return {{"safe", options.safe},
            {"dupes_db", options.dupes_db},
            {"remove_files", options.remove_files},
            {"delete_action", variant_name(options.delete_action)}};
}

bool RemovalOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "safe", safe) && reader.field(record, "dupes_db", dupes_db) &&
           reader.field(record, "remove_files", remove_files) &&
           reader.field(record, "delete_action", delete_action);
}

} // namespace quill
