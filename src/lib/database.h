// Database: the handle of one open library database, and its connection pool.
#pragma once

#include "lib/task.h"
#include "lib/tunnel.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace quill {

// A failure of a database operation; what() is the whole diagnostic line without its line break,
// for example "get db size: no such table: wavlibmetadata". code() is SQLite's extended result
// code when SQLite gave one (SQLITE_INTERRUPT for a stopped statement), else -1.
class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, int code = -1) : std::runtime_error(message), code_(code) {}
    // SQLite's message and extended code, behind `context` when given ("get columns: ...").
    explicit DbError(const SQLite::Exception& e, const std::string& context = "")
        : std::runtime_error(context + e.what()), code_(e.getExtendedErrorCode()) {}
    // `e` with `context` before its message, keeping its code.
    DbError(const std::string& context, const DbError& e)
        : std::runtime_error(context + e.what()), code_(e.code_) {}
    int code() const { return code_; }

private:
    int code_ = -1;
};

// Up to 10 lazily opened read-write connections to one existing file. Every connection has a 5 s
// busy timeout, the settings of harden_connection, and a progress handler that interrupts
// the running statement once the stop token its lease was acquired with is requested, whatever
// thread runs the statement.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    static constexpr int max_connections = 10;
    static constexpr int busy_timeout_ms = 5000;

    // Opens the first connection at once so a missing or unreadable file fails here. Throws DbError.
    static std::shared_ptr<ConnectionPool> open(const std::string& path);

    // One connection and the stop token its progress handler reads.
    struct Connection;

    // A connection borrowed from the pool; returned when the lease is destroyed. It keeps the pool
    // alive, so a lease never outlives its pool.
    class Lease {
    public:
        Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn);
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) noexcept;
        ~Lease();
        SQLite::Database& operator*() const;
        SQLite::Database* operator->() const;

    private:
        void give_back() noexcept; // returns the connection, if any, to the pool

        std::shared_ptr<ConnectionPool> pool_;
        std::unique_ptr<Connection> conn_;
    };

    // Waits while all connections are lent out, giving up when `stop` is requested. Statements on
    // the lease are interrupted (SQLITE_INTERRUPT) once `stop` is requested. Throws DbError when a
    // new connection fails to open.
    Lease acquire(std::stop_token stop);

    const std::string& path() const;

    ~ConnectionPool();
    struct Impl;

private:
    explicit ConnectionPool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// SQLite's settings for a file we did not write: defensive, schema untrusted, no extensions, no DQS.
void harden_connection(sqlite3* handle);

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
    uint64_t size = 0; // rows in wavlibmetadata when opened; 0 where the opener did not count them
    // Rows to make room for when a stage reads wavlibmetadata whole: size where it was counted,
    // else estimate_rows(). Never shown, so it need not be exact.
    uint64_t expected_rows = 0;

    // Opens the pool, reads size and columns, starts fetch_extensions. Blocks until done or
    // `stop`; throws DbError.
    static Database init(const std::string& path, std::stop_token stop = {});

    // Only the pool: no row count, column list or file-type scan, for handles that just write.
    // Throws DbError as init does.
    static Database open_pool(const std::string& path);

    // Starts a task that sends the distinct file types through `sender`; returns at once.
    void fetch_extensions(Sender<std::vector<std::string>> sender) const;

    Database clone() const { return *this; }
};

uint64_t get_size(ConnectionPool& pool, std::stop_token stop = {}); // DbError "get db size: ..."
// About the rows of wavlibmetadata without reading them: the span of its row ids, which a table
// whose rows were only ever added fills, at most one row per 64 bytes of the file. Fails as a
// read of the table would when there is no table to read. DbError "estimate rows: ...".
uint64_t estimate_rows(ConnectionPool& pool, std::stop_token stop = {});
// SQLite's data version of the file as the connection `db` sees it: two readings differ when any
// other connection committed a change between them, and only then. DbError "data version: ...".
int64_t data_version(SQLite::Database& db);
std::vector<std::string> get_columns(ConnectionPool& pool,
                                     std::stop_token stop = {}); // DbError "get columns: ..."

} // namespace quill
