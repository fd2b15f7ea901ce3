/*
 * Keeps digests in memory and mirrors them to an SQLite table. open() loads the rows into stored_,
 * which find() reads; put() only queues in pending_, and commit() writes the queue to the file and
 * then merges it into stored_. The database is connected just for the length of open() and of
 * commit(), and both go through the same schema check.
 */
#include "audio/digest_cache.h"

#include "lib/database.h"
#include "platform/folders.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <system_error>

namespace quill::audio {

namespace {

// Bumped whenever a route's byte form, what a digest covers or the table changes, so digests of
// an older form are never reused. 2: digests cover each run's rate, channels and sample form;
// 3: entries keep the change time.
constexpr int schema_version = 3;

SQLite::Database connect(const std::filesystem::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(ConnectionPool::busy_timeout_ms);
    // A new file reports version 0 and takes this branch too. The old table has to go, because
    // CREATE TABLE IF NOT EXISTS below would keep its old columns.
    if (db.execAndGet("PRAGMA user_version").getInt() != schema_version) {
        db.exec("DROP TABLE IF EXISTS digests");
        db.exec("PRAGMA user_version = " + std::to_string(schema_version));
    }
    db.exec(
        "CREATE TABLE IF NOT EXISTS digests (path TEXT NOT NULL, route TEXT NOT NULL, size INTEGER NOT NULL, "
        "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, digest TEXT NOT NULL, "
        "bytes INTEGER NOT NULL, PRIMARY KEY (path, route)) WITHOUT ROWID");
    return db;
}

std::optional<Route> route_named(const std::string& name) {
    // A new route must be added to this list, or its rows are skipped on loading.
    for (Route r : {Route::Wav, Route::Flac, Route::Mp3, Route::Ffmpeg})
        if (name == route_name(r)) return r;
    return std::nullopt;
}

} // namespace

std::filesystem::path DigestCache::default_file() {
    return platform::data_folder() / "audio_digests.sqlite";
}

std::string DigestCache::key(const std::string& path, Route route) {
    // Route names hold no NUL, so the first one ends the route and no two pairs of route and path
    // share a key.
    return std::string(route_name(route)) + '\0' + path;
}

// A mutex cannot be moved, so the new cache gets its own. `other` is read without locking and must
// not be in use by another thread.
DigestCache::DigestCache(DigestCache&& other) noexcept
    : file_(std::move(other.file_)), stored_(std::move(other.stored_)), pending_(std::move(other.pending_)) {}

DigestCache DigestCache::open(const std::filesystem::path& file) {
    std::error_code ec;
    // An error here is not reported by itself: if the folder is still missing, connect() fails and
    // that becomes the DbError.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    DigestCache cache(file);
    try {
        SQLite::Database db = connect(file);
        SQLite::Statement rows(
            db, "SELECT path, route, size, mtime_ns, ctime_ns, inode, digest, bytes FROM digests");
        while (rows.executeStep()) {
            auto route = route_named(rows.getColumn(1).getString());
            if (!route) continue;
            // SQLite integers are signed 64-bit. Size, inode and byte count are cast on writing
            // and cast back here, so a value of 2^63 or more is stored as negative and returns
            // unchanged.
            Entry e{
                rows.getColumn(0).getString(), *route,
                FileStamp{static_cast<uint64_t>(rows.getColumn(2).getInt64()), rows.getColumn(3).getInt64(),
                          rows.getColumn(4).getInt64(), static_cast<uint64_t>(rows.getColumn(5).getInt64())},
                Digest{rows.getColumn(6).getString(), static_cast<uint64_t>(rows.getColumn(7).getInt64())}};
            // Built before the entry is moved from, since the key is read out of it.
            std::string k = key(e.path, e.route);
            cache.stored_.emplace(std::move(k), std::move(e));
        }
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "open digest cache: ");
    }
    return cache;
}

std::optional<Digest> DigestCache::find(const std::string& path, const FileStamp& stamp, Route route) const {
    auto it = stored_.find(key(path, route));
    // A difference in one stamp field is enough for a miss. The outdated entry stays until a
    // commit replaces it.
    if (it == stored_.end() || it->second.stamp != stamp) return std::nullopt;
    return it->second.digest;
}

void DigestCache::put(const std::string& path, const FileStamp& stamp, Route route, const Digest& digest) {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(Entry{path, route, stamp, digest});
}

size_t DigestCache::commit() {
    std::vector<Entry> entries;
    {
        // The lock covers just the swap, so put() on other threads does not wait for the disk.
        std::lock_guard lock(pending_mutex_);
        entries.swap(pending_);
    }
    if (entries.empty()) return 0;
    try {
        SQLite::Database db = connect(file_);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(
            db,
            "INSERT OR REPLACE INTO digests (path, route, size, mtime_ns, ctime_ns, inode, digest, bytes) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        // Entries go in the order they were put, so the last of several for one path and route
        // wins, here and in stored_ below.
        for (const auto& e : entries) {
            insert.bind(1, e.path);
            insert.bind(2, route_name(e.route));
            insert.bind(3, static_cast<int64_t>(e.stamp.size));
            insert.bind(4, e.stamp.mtime_ns);
            insert.bind(5, e.stamp.ctime_ns);
            insert.bind(6, static_cast<int64_t>(e.stamp.inode));
            insert.bind(7, e.digest.hex);
            insert.bind(8, static_cast<int64_t>(e.digest.bytes));
            insert.exec();
            insert.reset();
        }
        // If an insert throws before this, the transaction's destructor rolls back and the file
        // keeps its earlier rows.
        transaction.commit();
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "write digest cache: ");
    }
    // Runs after the commit, so a failed write leaves stored_ as it was.
    for (auto& e : entries) {
        std::string k = key(e.path, e.route);
        stored_.insert_or_assign(std::move(k), std::move(e));
    }
    // Moving the entries out leaves the vector's size alone. Two puts for one path and route count
    // as two.
    return entries.size();
}

} // namespace quill::audio
