// Database and ConnectionPool: opening a library and the connections every query runs on.
//
// [SECTION] Connections: flags, busy timeout, defensive settings, stop-aware progress handler
// [SECTION] ConnectionPool
// [SECTION] Queries of init
// [SECTION] Database
#include "lib/database.h"

#include "lib/log.h"
#include "lib/read_ahead.h"
#include "lib/statement.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace quill {

namespace {

// [SECTION] Connections

// How often (in virtual machine steps) a running statement asks whether its task was stopped.
// Small enough that a stopped scan ends within milliseconds, large enough to cost nothing.
constexpr int progress_steps = 4000;

// Reads the token of the lease that holds the connection, set by acquire before any statement of
// that lease runs, so it is right on whatever thread steps the statement. Non-zero interrupts the
// statement (SQLITE_INTERRUPT, "interrupted").
int stop_requested_handler(void* token) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

} // namespace

struct ConnectionPool::Connection {
    std::unique_ptr<SQLite::Database> db;
    // Lives at a fixed address for the handler; replaced (not moved) by each acquire.
    std::unique_ptr<std::stop_token> stop = std::make_unique<std::stop_token>();
};

namespace {

// Memory-status accounting takes a global mutex on every allocation; nothing here reads those
// statistics, and it cost about 14 % of a large search. It can only be switched off before SQLite
// initialises, so this runs ahead of the first connection the program opens.
void switch_off_memory_status() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::unique_ptr<ConnectionPool::Connection> open_connection(const std::string& address) {
    switch_off_memory_status();
    // READWRITE: never create a missing file, never interpret URIs. SQLiteCpp adds no flags.
    // NOMUTEX: a lease gives a connection to one thread at a time, so SQLite's lock around every
    // call (dozens per row read) is not needed.
    auto db = std::make_unique<SQLite::Database>(address.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                                 ConnectionPool::busy_timeout_ms, read_ahead_vfs());
    sqlite3* h = db->getHandle();
    harden_connection(h);
    auto conn = std::make_unique<ConnectionPool::Connection>();
    sqlite3_progress_handler(h, progress_steps, &stop_requested_handler, conn->stop.get());
    conn->db = std::move(db);
    return conn;
}

// Reads the schema once, so that a file that is not an SQLite database (or is locked past the
// busy timeout) fails when the pool opens rather than at its first query. Read-only: it writes
// nothing and changes no setting of the file.
void check_connection(SQLite::Database& db) {
    SQLite::Statement probe(db, "SELECT 1 FROM sqlite_master LIMIT 1");
    probe.executeStep();
}

} // namespace

void harden_connection(sqlite3* handle) {
    // A library is bought, shared or synced: its schema may hold views and triggers written to
    // make any connection that reads it do more than read. These are connection settings, not
    // file settings, so every connection takes them itself.
    const auto set = [handle](int option, int value) {
        sqlite3_db_config(handle, option, value, static_cast<int*>(nullptr));
    };
    set(SQLITE_DBCONFIG_DEFENSIVE, 1);
    set(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
    set(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0);
    // Double-quoted string literals off, so a misspelt quoted column is an error ("no such
    // column"), never a silent text constant.
    set(SQLITE_DBCONFIG_DQS_DML, 0);
    set(SQLITE_DBCONFIG_DQS_DDL, 0);
}

// Debian's (and Homebrew's) SQLite is built with SQLITE_USE_URI=1, which reads a name starting
// with "file:" as a URI even without SQLITE_OPEN_URI; "./" keeps such a relative path a file name.
std::string connection_address(const std::string& path) {
    if (path.rfind("file:", 0) == 0) return "./" + path;
    return path;
}

// [SECTION] ConnectionPool

struct ConnectionPool::Impl {
    std::string path;    // as given
    std::string address; // what sqlite3_open_v2 receives
    std::mutex mutex;
    // Signalled when a connection is returned or an opening attempt gives up its slot.
    std::condition_variable_any available;
    std::vector<std::unique_ptr<Connection>> idle;
    int opened = 0; // connections that exist or are being opened (idle + lent + opening)
};

ConnectionPool::ConnectionPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> ConnectionPool::open(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->address = connection_address(path);
    std::unique_ptr<Connection> first;
    try {
        first = open_connection(impl->address);
        check_connection(*first->db);
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    impl->idle.push_back(std::move(first));
    impl->opened = 1;
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(impl)));
}

const std::string& ConnectionPool::path() const {
    return impl_->path;
}

ConnectionPool::Lease ConnectionPool::acquire(std::stop_token stop) {
    Impl& p = *impl_;
    std::unique_ptr<Connection> conn;
    {
        std::unique_lock lock(p.mutex);
        // A stopped task gives up waiting, as it would give up a query.
        bool ready =
            p.available.wait(lock, stop, [&] { return !p.idle.empty() || p.opened < max_connections; });
        if (!ready) throw DbError("interrupted", SQLITE_INTERRUPT);
        if (!p.idle.empty()) {
            conn = std::move(p.idle.back());
            p.idle.pop_back();
        } else {
            ++p.opened; // reserve the slot, then open outside the lock
        }
    }
    if (!conn) {
        try {
            conn = open_connection(p.address);
        } catch (const SQLite::Exception& e) {
            {
                std::lock_guard lock(p.mutex);
                --p.opened;
            }
            p.available.notify_one();
            throw DbError(e);
        }
    }
    *conn->stop = std::move(stop);
    return Lease(shared_from_this(), std::move(conn));
}

ConnectionPool::Lease::Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

ConnectionPool::Lease::Lease(Lease&&) noexcept = default;
ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
    // The connection held so far goes back first; dropping it would close it and lose its slot.
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

SQLite::Database& ConnectionPool::Lease::operator*() const {
    return *conn_->db;
}
SQLite::Database* ConnectionPool::Lease::operator->() const {
    return conn_->db.get();
}

ConnectionPool::Lease::~Lease() {
    give_back();
}

void ConnectionPool::Lease::give_back() noexcept {
    if (!conn_ || !pool_) return; // moved from
    sqlite3* h = conn_->db->getHandle();
    // A connection goes back clean: a transaction its user left open is rolled back, so the
    // next user does not inherit it and no lock stays held on the file. The stop token goes too,
    // so the rollback itself is never interrupted.
    *conn_->stop = std::stop_token{};
    if (sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    Impl& p = *pool_->impl_;
    {
        std::lock_guard lock(p.mutex);
        p.idle.push_back(std::move(conn_));
    }
    p.available.notify_one();
}

std::string quote_identifier(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// [SECTION] Queries of init

uint64_t get_size(ConnectionPool& pool, std::stop_token stop) {
    try {
        auto db = pool.acquire(stop);
        SQLite::Statement q(*db, "SELECT COUNT(*) FROM wavlibmetadata");
        if (!q.executeStep()) throw DbError("no row");
        return static_cast<uint64_t>(q.getColumn(0).getInt64());
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "get db size: ");
    } catch (const DbError& e) {
        throw DbError("get db size: ", e);
    }
}

uint64_t estimate_rows(ConnectionPool& pool, std::stop_token stop) {
    try {
        auto db = pool.acquire(stop);
        SQLite::Statement pages(*db, "SELECT (SELECT page_count FROM pragma_page_count()) * "
                                     "(SELECT page_size FROM pragma_page_size())");
        if (!pages.executeStep()) throw DbError("no row");
        const uint64_t most = static_cast<uint64_t>(pages.getColumn(0).getInt64()) / 64;
        // One aggregate per subquery: SQLite finds a lone min() or max() at an end of the tree.
        const std::string span_sql = "SELECT (SELECT min(rowid) FROM wavlibmetadata), "
                                     "(SELECT max(rowid) FROM wavlibmetadata)";
        std::optional<RawStatement> span;
        try {
            span.emplace(db->getHandle(), span_sql);
        } catch (const DbError&) {
            // No such table fails here as a read of it would; a table without row ids has no span,
            // and the stages, which all read row ids, say so themselves.
            [[maybe_unused]] const SQLite::Statement table(*db, "SELECT 1 FROM wavlibmetadata");
            return most;
        }
        if (!span->step()) throw DbError("no row");
        sqlite3_stmt* row = span->get();
        if (sqlite3_column_type(row, 0) == SQLITE_NULL) return 0;
        // Unsigned: row ids may span the whole 64-bit range, whose width wraps to 0.
        const uint64_t width = static_cast<uint64_t>(sqlite3_column_int64(row, 1)) -
                               static_cast<uint64_t>(sqlite3_column_int64(row, 0)) + 1;
        return width == 0 ? most : std::min(width, most);
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "estimate rows: ");
    } catch (const DbError& e) {
        throw DbError("estimate rows: ", e);
    }
}

int64_t data_version(SQLite::Database& db) {
    try {
        SQLite::Statement q(db, "PRAGMA data_version");
        if (!q.executeStep()) throw DbError("no row");
        return q.getColumn(0).getInt64();
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "data version: ");
    } catch (const DbError& e) {
        throw DbError("data version: ", e);
    }
}

std::vector<std::string> get_columns(ConnectionPool& pool, std::stop_token stop) {
    std::vector<std::string> names;
    try {
        auto db = pool.acquire(stop);
        SQLite::Statement q(*db, "PRAGMA table_info(wavlibmetadata);");
        const int name_index = q.getColumnIndex("name");
        while (q.executeStep()) {
            auto col = q.getColumn(name_index);
            if (!col.isText()) continue; // a name that cannot be read as text is dropped
            const char* text = col.getText();
            std::string name(text, static_cast<size_t>(col.getBytes()));
            if (!name.empty() && name.front() == '_') continue;
            names.push_back(std::move(name));
        }
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "get columns: ");
    } catch (const DbError& e) {
        throw DbError("get columns: ", e);
    }
    // std::string compares through char_traits<char>, which orders as unsigned bytes (memcmp).
    std::sort(names.begin(), names.end());
    return names;
}

// [SECTION] Database

Database Database::open_pool(const std::string& path) {
    Database db;
    db.path = path;
    try {
        db.pool = ConnectionPool::open(path);
    } catch (const DbError& e) {
        throw DbError("Pool did not open: ", e);
    }
    return db;
}

Database Database::init(const std::string& path, std::stop_token stop) {
    Database db = open_pool(path);
    db.size = get_size(*db.pool, stop);
    db.expected_rows = db.size;
    db.columns = get_columns(*db.pool, stop);
    const auto slash = path.rfind('/');
    db.name = slash == std::string::npos ? path : path.substr(slash + 1);
    db.fetch_extensions(db.extensions.sender());
    return db;
}

void Database::fetch_extensions(Sender<std::vector<std::string>> sender) const {
    log::info("Fetching extensions");
    if (!pool) return;
    spawn([pool = pool, sender = std::move(sender)](std::stop_token stop) {
        std::vector<std::string> types;
        try {
            auto db = pool->acquire(stop);
            SQLite::Statement q(*db, "SELECT DISTINCT AudioFileType FROM wavlibmetadata");
            const int index = q.getColumnIndex("AudioFileType");
            while (q.executeStep()) {
                auto col = q.getColumn(index);
                if (col.isNull()) continue;
                // Integer, real and blob values cannot be read as text.
                if (!col.isText()) throw DbError("AudioFileType holds a value that is not text");
                const char* text = col.getText();
                types.emplace_back(text, static_cast<size_t>(col.getBytes()));
            }
        } catch (const std::exception& e) {
            log::error(std::string("Failed to gather extensions: ") + e.what());
            return;
        }
        if (!sender.send(std::move(types), stop)) log::error("Failed to send db while gathering extensions");
    });
}

} // namespace quill
