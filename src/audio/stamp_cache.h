// Values computed from audio files in earlier runs, kept in an SQLite file of the user data
// folder by path and route, and trusted only while the file's stamp is unchanged. What a value is
// and how its columns read and write comes from its `CacheCodec<Value>`:
//   static constexpr const char* file_name;  // in data_folder()
//   static constexpr const char* what;       // its name in a failure: "digest cache"
//   static constexpr const char* table;
//   static constexpr int schema_version;     // bumped whenever a value's meaning or columns change
//   static constexpr const char* columns;    // the value's column definitions: "digest TEXT NOT NULL, ..."
//   static constexpr const char* names;      // their names: "digest, bytes"
//   static constexpr int count;              // how many
//   static Value read(SQLite::Statement&, int first);  // from the columns from `first` on
//   static void bind(SQLite::Statement&, int first, const Value&);
// read() may throw std::invalid_argument for a stored value it cannot take; the entry is skipped.
#pragma once

#include "audio/audio_file.h"
#include "audio/digest.h"
#include "lib/database.h"
#include "platform/folders.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace quill::audio {

template <typename Value> struct CacheCodec;

// The route named `name` by route_name(), or nothing.
std::optional<Route> route_named(const std::string& name);

template <typename Value> class StampCache {
    using Codec = CacheCodec<Value>;

public:
    static std::filesystem::path default_file() { return platform::data_folder() / Codec::file_name; }

    // Opens (creating the file and its folder when missing) and reads every entry into memory.
    // Throws DbError when the file cannot be opened or read.
    static StampCache open(const std::filesystem::path& file) {
        std::error_code ec;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        StampCache cache(file);
        try {
            SQLite::Database db = connect(file);
            SQLite::Statement rows(db, std::string("SELECT path, route, size, mtime_ns, ctime_ns, inode, ") +
                                           Codec::names + " FROM " + Codec::table);
            while (rows.executeStep()) {
                auto route = route_named(rows.getColumn(1).getString());
                if (!route) continue;
                try {
                    Entry e{rows.getColumn(0).getString(), *route,
                            FileStamp{static_cast<uint64_t>(rows.getColumn(2).getInt64()),
                                      rows.getColumn(3).getInt64(), rows.getColumn(4).getInt64(),
                                      static_cast<uint64_t>(rows.getColumn(5).getInt64())},
                            Codec::read(rows, 6)};
                    std::string k = key(e.path, e.route);
                    cache.stored_.emplace(std::move(k), std::move(e));
                } catch (const std::invalid_argument&) {
                    // an entry this build cannot read is computed again
                }
            }
        } catch (const SQLite::Exception& e) {
            throw DbError(e, std::string("open ") + Codec::what + ": ");
        }
        return cache;
    }

    // The value stored for `path` on `route` when the file's stamp still matches. Safe from many
    // threads; entries put since open() are not seen.
    std::optional<Value> find(const std::string& path, const FileStamp& stamp, Route route) const {
        auto it = stored_.find(key(path, route));
        if (it == stored_.end() || it->second.stamp != stamp) return std::nullopt;
        return it->second.value;
    }

    // Keeps an entry for the next commit(). Safe from many threads.
    void put(const std::string& path, const FileStamp& stamp, Route route, const Value& value) {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(Entry{path, route, stamp, value});
    }

    // Writes every kept entry in one transaction, replacing older ones of the same path and route,
    // and returns how many were written; find() sees them afterwards, so no find() may run meanwhile.
    // Throws DbError; nothing is written then.
    size_t commit() {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(pending_mutex_);
            entries.swap(pending_);
        }
        if (entries.empty()) return 0;
        try {
            SQLite::Database db = connect(file_);
            SQLite::Transaction transaction(db);
            std::string marks;
            for (int i = 0; i < Codec::count; ++i) marks += ", ?";
            SQLite::Statement insert(db, std::string("INSERT OR REPLACE INTO ") + Codec::table +
                                             " (path, route, size, mtime_ns, ctime_ns, inode, " +
                                             Codec::names + ") VALUES (?, ?, ?, ?, ?, ?" + marks + ")");
            for (const auto& e : entries) {
                insert.bind(1, e.path);
                insert.bind(2, route_name(e.route));
                insert.bind(3, static_cast<int64_t>(e.stamp.size));
                insert.bind(4, e.stamp.mtime_ns);
                insert.bind(5, e.stamp.ctime_ns);
                insert.bind(6, static_cast<int64_t>(e.stamp.inode));
                Codec::bind(insert, 7, e.value);
                insert.exec();
                insert.reset();
            }
            transaction.commit();
        } catch (const SQLite::Exception& e) {
            throw DbError(e, std::string("write ") + Codec::what + ": ");
        }
        for (auto& e : entries) {
            std::string k = key(e.path, e.route);
            stored_.insert_or_assign(std::move(k), std::move(e));
        }
        return entries.size();
    }

    StampCache(StampCache&& other) noexcept
        : file_(std::move(other.file_)), stored_(std::move(other.stored_)),
          pending_(std::move(other.pending_)) {}

private:
    struct Entry {
        std::string path;
        Route route = Route::Ffmpeg;
        FileStamp stamp;
        Value value;
    };
    explicit StampCache(std::filesystem::path file) : file_(std::move(file)) {}
    static std::string key(const std::string& path, Route route) {
        return std::string(route_name(route)) + '\0' + path;
    }

    static SQLite::Database connect(const std::filesystem::path& file) {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.setBusyTimeout(ConnectionPool::busy_timeout_ms);
        if (db.execAndGet("PRAGMA user_version").getInt() != Codec::schema_version) {
            db.exec(std::string("DROP TABLE IF EXISTS ") + Codec::table);
            db.exec("PRAGMA user_version = " + std::to_string(Codec::schema_version));
        }
        db.exec(
            std::string("CREATE TABLE IF NOT EXISTS ") + Codec::table +
            " (path TEXT NOT NULL, route TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
            "ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, " +
            Codec::columns + ", PRIMARY KEY (path, route)) WITHOUT ROWID");
        return db;
    }

    std::filesystem::path file_;
    std::unordered_map<std::string, Entry> stored_;
    std::mutex pending_mutex_;
    std::vector<Entry> pending_;
};

} // namespace quill::audio
