// Database: the handle of one open library database, and its connection pool.
#pragma once

#include "lib/tunnel.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill {

// A failure of a database operation; what() is the whole diagnostic line without its line break,
// for example "get db size: no such table: wavlibmetadata".
class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Up to 10 lazily opened read-write connections to one existing file. Every connection has a 5 s
// busy timeout, double-quoted string literals switched off, and a progress handler that interrupts
// the running statement once the stop of the task using it is requested.
class ConnectionPool {
public:
    static constexpr int max_connections = 10;
    static constexpr int busy_timeout_ms = 5000;

    // Opens the first connection at once so a missing or unreadable file fails here. Throws DbError.
    static std::shared_ptr<ConnectionPool> open(const std::string& path);

    // A connection borrowed from the pool; returned when the lease is destroyed.
    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<SQLite::Database> db);
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;
        ~Lease();
        SQLite::Database& operator*() const { return *db_; }
        SQLite::Database* operator->() const { return db_.get(); }

    private:
        ConnectionPool* pool_ = nullptr;
        std::unique_ptr<SQLite::Database> db_;
    };

    // Waits while all connections are lent out. Throws DbError when a new connection fails to open.
    Lease acquire();

    const std::string& path() const;

    ~ConnectionPool();
    struct Impl;

private:
    explicit ConnectionPool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Writes `name` as an SQL identifier: double quotes around it, inner double quotes doubled.
std::string quote_identifier(const std::string& name);

// The name to hand sqlite3_open_v2 for the file at `path`: exactly that file, never a URI.
std::string connection_address(const std::string& path);

struct Database {
    std::string path;                 // as the file dialog returned it; also the pool's address
    std::string name;                 // text after the last "/" of path
    std::vector<std::string> columns; // wavlibmetadata columns without "_" names, byte-sorted
    AsyncTunnel<std::vector<std::string>> extensions; // distinct AudioFileType values, once
    std::shared_ptr<ConnectionPool> pool;
    uint64_t size = 0; // rows in wavlibmetadata when opened

    // Shows the file dialog and opens the chosen ".sqlite" file; nothing when cancelled or when
    // the path has another ending. Blocks: call it from a task. Throws DbError from init.
    static std::optional<Database> open();

    // Opens the pool, reads size and columns, starts fetch_extensions. Blocks; throws DbError.
    static Database init(const std::string& path);

    // Only the pool: no row count, column list or file-type scan, for handles that just write.
    // Throws DbError as init does.
    static Database open_pool(const std::string& path);

    // Starts a task that sends the distinct file types through `sender`; returns at once.
    void fetch_extensions(Sender<std::vector<std::string>> sender) const;

    Database clone() const { return *this; }
};

uint64_t get_size(ConnectionPool& pool);                    // throws DbError ("get db size: ...")
std::vector<std::string> get_columns(ConnectionPool& pool); // throws DbError ("get columns: ...")

// The open task: awaits Database::open() and sends its outcome, a database or nothing, through
// `db`. A failed open writes its line to standard error and sends nothing.
TaskHandle start_open_task(Sender<std::optional<Database>> db);

} // namespace quill
