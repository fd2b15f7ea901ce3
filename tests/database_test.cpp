// The connection pool, Database::init/open, the open task and FileRecord.
//
// [SECTION] Helpers
// [SECTION] Database::init on generated libraries
// [SECTION] Failures of init
// [SECTION] Paths and leaving the file unchanged
// [SECTION] Connection pool: DQS off, untrusted schema, stop tokens, connection limit
// [SECTION] fetch_extensions failures
// [SECTION] The open task and the file dialog
// [SECTION] FileRecord
#include "lib/database.h"
#include "lib/file_record.h"
#include "lib/task.h"
#include "platform/file_dialog.h"
#include "platform/open_database.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ScopedEnv;
using test::TempDir;

// [SECTION] Helpers

// Waits for the extension list of `db` to arrive; fails the test when it does not.
std::vector<std::string> wait_for_extensions(Database& db) {
    // recv2() reports whether a list has arrived and puts it into `value`. The check is not a
    // fatal one because the function has to return something; on a timeout the caller gets
    // whatever `value` held before.
    EXPECT_TRUE(eventually([&] { return db.extensions.recv2(); })) << "no extension list arrived";
    return db.extensions.value;
}

// Drops `db` and waits until every clone of its pool (the extension task holds one) is gone, so
// every connection to the file is closed.
void close_and_wait(std::optional<Database>& db) {
    // The weak pointer must be taken before the reset, as the handle is gone afterwards. It
    // expires when the last owner lets go, and that includes a background task or a lease.
    std::weak_ptr<ConnectionPool> pool = db->pool;
    db.reset();
    EXPECT_TRUE(eventually([&] { return pool.expired(); })) << "the pool stayed open";
}

// Drops `db` and waits for its extension task to end, so that the task's diagnostics cannot land
// in a later test's captured output.
void settle(Database db) {
    // Takes the handle by value, so the caller has to move its own in. A handle left behind would
    // keep the pool alive, and the wait below would fail.
    std::optional<Database> holder = std::move(db);
    close_and_wait(holder);
}

// Works out the expected column list without Database, straight from SQLite's table_info. The
// empty name is tested first because front() on an empty string is undefined, and it counts as a
// column to keep.
std::vector<std::string> independent_columns(const fs::path& file) {
    std::vector<std::string> names;
    for (const auto& row : test::query(file, "SELECT name FROM pragma_table_info('wavlibmetadata')"))
        if (row[0] && (row[0]->empty() || row[0]->front() != '_')) names.push_back(*row[0]);
    std::sort(names.begin(), names.end());
    return names;
}

// Turns the outcome into a text, so that a test can compare the whole message in one line. A
// success gives a text of its own and so cannot pass for an expected error.
std::string init_error(const std::string& path) {
    try {
        Database::init(path);
    } catch (const DbError& e) {
        return e.what();
    }
    return "(no error)";
}

// Keeps the file dialog replaced for the duration of a test.
struct DialogGuard {
    // The replacement is global, and the destructor clears it without restoring an earlier one, so
    // guards must not be nested.
    explicit DialogGuard(platform::FileDialogFn fn) { platform::set_file_dialog_for_tests(std::move(fn)); }
    ~DialogGuard() { platform::set_file_dialog_for_tests({}); }
};

// [SECTION] Database::init on generated libraries

TEST(Database, InitReadsSizeColumnsAndName) {
    TempDir dir;
    const auto file = test::make_library(dir / "Sounds.sqlite", {.rows = 321, .seed = 3});
    auto db = Database::init(file.string());
    EXPECT_EQ(db.path, file.string());
    EXPECT_EQ(db.name, "Sounds.sqlite");
    // The size is the exact number of rows generated, read while the library opens and not
    // delivered later like the extensions.
    EXPECT_EQ(db.size, 321u);
    ASSERT_TRUE(db.pool);
    EXPECT_EQ(db.pool->path(), file.string());

    EXPECT_EQ(db.columns, independent_columns(file));
    EXPECT_TRUE(std::is_sorted(db.columns.begin(), db.columns.end()));
    for (const auto& c : db.columns) EXPECT_NE(c.front(), '_') << c;
    for (const char* used : {"Filename", "Pathname", "FilePath", "Duration", "AudioFileType", "Channels",
                             "SampleRate", "BitDepth", "Description", "Library", "BWDate", "ScannedDate"})
        EXPECT_NE(std::find(db.columns.begin(), db.columns.end(), used), db.columns.end()) << used;
    EXPECT_EQ(std::find(db.columns.begin(), db.columns.end(), "_Dirty"), db.columns.end());
    wait_for_extensions(db);
}

TEST(Database, ExtensionsArriveInRowOrderWithoutNull) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 2000, .seed = 11});
    // The generated library must really hold NULL file types for this test to mean something.
    ASSERT_GT(std::stoi(*test::query(
                  file, "SELECT COUNT(*) FROM wavlibmetadata WHERE AudioFileType IS NULL")[0][0]),
              0);
    // The query has no ORDER BY, so the expected order is simply the one SQLite yields for this
    // DISTINCT, and the delivered list must follow it.
    std::vector<std::string> expected;
    for (const auto& row : test::query(file, "SELECT DISTINCT AudioFileType FROM wavlibmetadata"))
        if (row[0]) expected.push_back(*row[0]);

    test::LogCapture lines;
    auto db = Database::init(file.string());
    // Read straight after init(), so the line has to be printed by the call itself and not by the
    // background task.
    const std::string out = lines.out();
    EXPECT_NE(out.find("Fetching extensions\n"), std::string::npos) << out;
    EXPECT_TRUE(db.extensions.value.empty()); // nothing before the delivery
    EXPECT_EQ(wait_for_extensions(db), expected);
    EXPECT_EQ(expected.size(), 4u); // WAV, AIF, MP3, FLAC in the order the rows came back
}

TEST(Database, AllNullExtensionsGiveAnEmptyList) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 50, .extensions_null = true});
    auto db = Database::init(file.string());
    // An empty list must still be sent: if nothing arrived, the helper would fail the test instead
    // of returning an empty vector.
    EXPECT_TRUE(wait_for_extensions(db).empty());
}

TEST(Database, ZeroRowLibraryOpens) {
    TempDir dir;
    const auto file = test::make_library(dir / "empty.sqlite", {.rows = 0});
    auto db = Database::init(file.string());
    EXPECT_EQ(db.size, 0u);
    EXPECT_EQ(db.columns, independent_columns(file));
    EXPECT_FALSE(db.columns.empty());
    // With no rows there is no file type either, yet the list is delivered, just as for a library
    // whose types are all NULL.
    EXPECT_TRUE(wait_for_extensions(db).empty());
}

TEST(Database, ColumnsDropUnderscoreNamesAndSortByByteValue) {
    TempDir dir;
    const auto file = dir / "cols.sqlite";
    // The name "_" is dropped like "_hidden", while "a_b" stays, since only the first character
    // counts. The empty name has no first character and stays too.
    test::execute(file, "CREATE TABLE wavlibmetadata (_hidden, Filename, Description, Channels, "
                        "\"éclair\", alpha, Zeta, \"\", \"a_b\", \"_\");"
                        "INSERT INTO wavlibmetadata (Filename) VALUES ('x.wav');");
    auto db = Database::init(file.string());
    EXPECT_EQ(db.size, 1u);
    // Byte order: "" first, upper case before lower case, UTF-8 lead bytes (0xC3) last.
    EXPECT_EQ(db.columns, (std::vector<std::string>{"", "Channels", "Description", "Filename", "Zeta", "a_b",
                                                    "alpha", "éclair"}));
    // The table has no AudioFileType column, so its extension task ends with an error message.
    // Waiting for the task keeps that message out of the next test's capture.
    settle(std::move(db));
}

TEST(Database, EmptyTableOpensWithItsColumns) {
    TempDir dir;
    const auto file = dir / "a.sqlite";
    test::execute(file, "CREATE TABLE wavlibmetadata (_hidden, Filename, Description, Channels)");
    auto db = Database::init(file.string());
    EXPECT_EQ(db.columns, (std::vector<std::string>{"Channels", "Description", "Filename"}));
    EXPECT_EQ(db.size, 0u);
    settle(std::move(db));
}

TEST(Database, CloneSharesPoolAndExtensionTunnel) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 100});
    auto db = Database::init(file.string());
    auto copy = db.clone();
    EXPECT_EQ(copy.pool, db.pool);
    // The list is delivered once, to whichever side drains first.
    EXPECT_TRUE(eventually([&] { return copy.extensions.recv2(); }));
    // Both handles read from the same tunnel, and the copy has already taken the only message, so
    // nothing is left for the original.
    EXPECT_FALSE(db.extensions.recv2());
    EXPECT_FALSE(copy.extensions.value.empty());
}

// What a reservation is sized by when the rows were not counted: their count for row ids that run
// without gaps, never more than the file could hold, and the table's absence still an error.
TEST(Database, EstimatedRowsAreTheRowIdSpanBoundedByTheFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string sql;
        std::optional<uint64_t> rows; // nothing: at most one per 64 bytes of the file, more than zero
    };
    const std::string table = "CREATE TABLE wavlibmetadata (Filename TEXT);";
    // The 500 names are at least 120 characters long, about 60000 bytes in total. At 64 bytes a
    // row the file could hold over 900 rows, so the bound does not cut the true count. The
    // far-apart ids span 2^64 values, one more than 64 bits can count, and a table without row ids
    // has no span at all; both must fall back on the bound.
    const std::vector<Case> cases = {
        {"no rows", table, 0},
        {"ids without gaps",
         table + "WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                 "INSERT INTO wavlibmetadata SELECT hex(zeroblob(60)) || i FROM n;",
         500},
        {"ids far apart",
         table + "INSERT INTO wavlibmetadata (rowid, Filename) VALUES (-9223372036854775808, 'a'),"
                 "(9223372036854775807, 'b');",
         std::nullopt},
        {"no row ids",
         "CREATE TABLE wavlibmetadata (Filename TEXT PRIMARY KEY) WITHOUT ROWID;"
         "INSERT INTO wavlibmetadata VALUES ('a');",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".sqlite");
        test::execute(file, c.sql);
        auto pool = ConnectionPool::open(file.string());
        const uint64_t estimate = estimate_rows(*pool);
        // Asks whether a count is given, not whether it is non-zero: the case without rows expects
        // exactly 0 and takes this branch.
        if (c.rows) {
            EXPECT_EQ(estimate, *c.rows);
        } else {
            EXPECT_GT(estimate, 0u);
            EXPECT_LE(estimate, fs::file_size(file) / 64);
        }
    }
    test::execute(dir / "other.sqlite", "CREATE TABLE sounds (Filename TEXT);");
    auto other = ConnectionPool::open((dir / "other.sqlite").string());
    try {
        // A missing table must not be mistaken for a table without row ids, which does get an
        // estimate.
        estimate_rows(*other);
        ADD_FAILURE() << "a library without wavlibmetadata has no estimate";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: wavlibmetadata"), std::string::npos) << e.what();
    }
}

// What tells a run that a row count its stages made still holds: reads leave the version as it
// was, a commit by another connection changes it, in either journal mode.
TEST(Database, DataVersionChangesWithAnotherConnectionsCommitOnly) {
    TempDir dir;
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        const auto file =
            test::make_library(dir / (wal ? "wal.sqlite" : "journal.sqlite"), {.rows = 50, .wal = wal});
        auto pool = ConnectionPool::open(file.string());
        // One connection is held for all three readings, because SQLite's data version can only be
        // compared with earlier values from the same connection.
        auto watch = pool->acquire({});
        const int64_t before = data_version(*watch);
        {
            // The block ends the statement and the lease before the DELETE below. In
            // rollback-journal mode an unfinished read would hold a shared lock and keep that
            // commit from going through.
            auto reader = pool->acquire({});
            SQLite::Statement q(*reader, "SELECT COUNT(*) FROM wavlibmetadata");
            ASSERT_TRUE(q.executeStep());
        }
        test::query(file, "SELECT COUNT(*) FROM wavlibmetadata");
        EXPECT_EQ(data_version(*watch), before) << "reads commit nothing";
        // Runs on a connection outside the pool, the way another program would change the library.
        test::execute(file, "DELETE FROM wavlibmetadata WHERE rowid = 1");
        EXPECT_NE(data_version(*watch), before);
    }
}

// [SECTION] Failures of init

TEST(DatabaseFailure, MissingFileIsNotCreated) {
    TempDir dir;
    const auto file = dir / "missing.sqlite";
    EXPECT_EQ(init_error(file.string()), "Pool did not open: unable to open database file");
    EXPECT_FALSE(fs::exists(file));
    // Checks the whole folder, so a journal or any other file left by the failed open would show
    // as well.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DatabaseFailure, FileThatIsNotSqlite) {
    TempDir dir;
    const auto file = dir / "notes.sqlite";
    std::string text;
    // 200 lines of 45 bytes make 9000 bytes, well beyond SQLite's 100-byte header, so the file is
    // refused for its content and not for being too short.
    for (int i = 0; i < 200; ++i) text += "This is a text file, not an SQLite database.\n";
    test::write_file(file, text);
    const auto before = test::file_bytes(file);
    EXPECT_EQ(init_error(file.string()), "Pool did not open: file is not a database");
    EXPECT_EQ(test::file_bytes(file), before);
    // One entry in the folder means that the attempt left no journal beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DatabaseFailure, EmptyFileHasNoMetadataTable) {
    TempDir dir;
    const auto file = dir / "zero.sqlite";
    // SQLite takes a file of zero bytes for an empty database. The pool therefore opens, and the
    // first query for the table is what fails. The file must also stay at zero bytes, without a
    // header being written.
    test::write_file(file, "");
    EXPECT_EQ(init_error(file.string()), "get db size: no such table: wavlibmetadata");
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(DatabaseFailure, NoMetadataTable) {
    TempDir dir;
    const auto file = dir / "other.sqlite";
    test::execute(file, "CREATE TABLE something (a, b); INSERT INTO something VALUES (1, 2);");
    const auto before = test::file_bytes(file);
    EXPECT_EQ(init_error(file.string()), "get db size: no such table: wavlibmetadata");
    EXPECT_EQ(test::file_bytes(file), before);
}

// Another connection holds an exclusive lock (a writer in the middle of a transaction).
class Locker {
public:
    // Returns only after the thread has tried to take the lock, so a test can check ok() and then
    // rely on the lock being held until release().
    explicit Locker(const fs::path& file) {
        std::promise<void> locked;
        auto locked_future = locked.get_future();
        // The thread opens, uses and closes the connection by itself. The lambda is mutable
        // because it owns the promise and has to call set_value() on it.
        thread_ = std::thread([this, file, locked = std::move(locked)]() mutable {
            sqlite3* db = nullptr;
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
            const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
            // Stored before the promise is fulfilled, so the constructor's wait makes the value
            // visible to the thread that later calls ok().
            ok_ = rc == SQLITE_OK;
            locked.set_value();
            std::unique_lock lock(mutex_);
            // The predicate covers a release() that comes before this thread has started to wait;
            // a bare wait would miss that notification and hang.
            cv_.wait(lock, [&] { return release_; });
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
        });
        locked_future.wait();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        cv_.notify_all();
        // The joinable() check lets release() be called a second time, which happens when the
        // destructor runs after an explicit release.
        if (thread_.joinable()) thread_.join();
    }
    ~Locker() { release(); }
    bool ok() const { return ok_; }

private:
    // The thread is started in the constructor's body, when the mutex, the condition variable and
    // the flags declared after it already exist. The destructor joins it before any of them goes
    // away.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool release_ = false;
    bool ok_ = false;
};

TEST(DatabaseFailure, LockedPastBusyTimeout) {
    TempDir dir;
    const auto file = test::make_library(dir / "locked.sqlite", {.rows = 100});
    // Read before the lock is taken, and compared only after it has been released.
    const auto before = test::file_bytes(file);
    Locker locker(file);
    ASSERT_TRUE(locker.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(init_error(file.string()), "Pool did not open: database is locked");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4500ms); // the 5 s busy timeout was honoured
    // The upper limit leaves room for a slow machine but would catch a timeout that is served
    // three times over, which would take 15 seconds.
    EXPECT_LT(waited, 15s);
    locker.release();
    EXPECT_EQ(test::file_bytes(file), before);
}

TEST(DatabaseFailure, LockReleasedWithinBusyTimeoutIsWaitedFor) {
    TempDir dir;
    const auto file = test::make_library(dir / "busy.sqlite", {.rows = 100});
    Locker locker(file);
    ASSERT_TRUE(locker.ok());
    std::thread releaser([&] {
        // 300 ms is far below the 5-second timeout, so init() should meet the lock, wait, and then
        // succeed.
        std::this_thread::sleep_for(300ms);
        locker.release();
    });
    auto db = Database::init(file.string());
    EXPECT_EQ(db.size, 100u);
    // Joined before the Locker is destroyed, so its destructor cannot call release() while this
    // thread is still inside it.
    releaser.join();
    wait_for_extensions(db);
}

// [SECTION] Paths and leaving the file unchanged

TEST(DatabasePaths, OddCharactersInPath) {
    TempDir dir;
    // Quotes matter to SQL, and #, ?, % and & matter to URIs. If the path were handled as either,
    // the file would not be found.
    const auto folder = dir / "Sound Libs 'single' \"double\" Ünïcødé 雨 #1 ?x=1&y";
    fs::create_directories(folder);
    const auto file = test::make_library(folder / "My Library %20 #2?.sqlite", {.rows = 77});
    auto db = Database::init(file.string());
    EXPECT_EQ(db.size, 77u);
    // "%20" must still be three characters in the name, not a space.
    EXPECT_EQ(db.name, "My Library %20 #2?.sqlite");
    wait_for_extensions(db);
}

TEST(DatabasePaths, RelativePathNamesTheFileEvenWithAFilePrefix) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    test::make_library(dir / "a" / "b" / "Sounds.sqlite", {.rows = 5});
    test::make_library(dir / "file:odd.sqlite", {.rows = 6});

    const auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    // The working folder belongs to the whole process. Locals are destroyed in reverse order, so
    // this puts it back before the TempDir above removes the folder.
    struct Restore {
        fs::path p;
        ~Restore() { fs::current_path(p); }
    } restore{old_cwd};

    auto nested = Database::init("a/b/Sounds.sqlite");
    EXPECT_EQ(nested.name, "Sounds.sqlite");
    EXPECT_EQ(nested.size, 5u);
    // A relative name beginning with "file:" names a file, not a URI (SQLite is built with
    // SQLITE_USE_URI, which would read it as one).
    auto odd = Database::init("file:odd.sqlite");
    EXPECT_EQ(odd.name, "file:odd.sqlite");
    EXPECT_EQ(odd.size, 6u);
    // Read as a URI, mode=rwc would create missing.sqlite. Read as a name, it is a file that does
    // not exist. The two checks below make sure that neither file has appeared.
    EXPECT_EQ(init_error("file:missing.sqlite?mode=rwc"), "Pool did not open: unable to open database file");
    EXPECT_FALSE(fs::exists("missing.sqlite"));
    EXPECT_FALSE(fs::exists("file:missing.sqlite?mode=rwc"));
    wait_for_extensions(nested);
    wait_for_extensions(odd);
}

TEST(DatabasePaths, OpenAndCloseLeaveBytesUnchanged) {
    for (bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL library" : "rollback-journal library");
        TempDir dir;
        const auto file = test::make_library(dir / "keep.sqlite", {.rows = 500, .seed = 5, .wal = wal});
        const auto mode_before = test::query(file, "PRAGMA journal_mode")[0][0];
        ASSERT_EQ(mode_before, wal ? "wal" : "delete");
        // Reading the journal mode can leave these side files behind. They are removed before the
        // bytes are recorded, so that the later checks concern only what the pool leaves.
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
        const auto before = test::file_bytes(file);
        {
            std::optional<Database> db = Database::init(file.string());
            wait_for_extensions(*db);
            {
                // The inner block returns the lease. A lease keeps its pool alive, so one still
                // held would make close_and_wait() below time out.
                auto lease = db->pool->acquire({});
                SQLite::Statement q(*lease,
                                    "SELECT COUNT(*) FROM wavlibmetadata WHERE Filename LIKE '%Door%'");
                EXPECT_TRUE(q.executeStep());
            }
            auto second = db->clone();
            EXPECT_EQ(second.size, 500u);
            // The clone shares the pool as well. Replacing it with an empty handle drops that
            // share, so that close_and_wait() can see the last connection close.
            second = Database{};
            close_and_wait(db);
        }
        EXPECT_EQ(test::file_bytes(file), before);
        EXPECT_FALSE(fs::exists(file.string() + "-journal"));
        EXPECT_FALSE(fs::exists(file.string() + "-wal"));
        EXPECT_FALSE(fs::exists(file.string() + "-shm"));
        // (A read-only connection leaves a WAL file behind when it closes, so this comes last.)
        EXPECT_EQ(test::query(file, "PRAGMA journal_mode")[0][0], mode_before);
    }
}

// [SECTION] Connection pool: DQS off, untrusted schema, stop tokens, connection limit

TEST(ConnectionPool, DoubleQuotedUnknownColumnIsAnError) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    auto lease = pool->acquire({});
    try {
        // By default SQLite reads an unknown double-quoted name as a string and would return the
        // text NoSuchColumn for each row, hiding a misspelled column.
        SQLite::Statement q(*lease, "SELECT \"NoSuchColumn\" FROM wavlibmetadata");
        q.executeStep();
        FAIL() << "a double-quoted unknown name was taken as a string";
    } catch (const SQLite::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("no such column: NoSuchColumn"), std::string::npos) << e.what();
    }
    SQLite::Statement ok(*lease, "SELECT \"Filename\" FROM wavlibmetadata LIMIT 1");
    ASSERT_TRUE(ok.executeStep());
    // A value other than the word itself shows that the quoted name was read as the column.
    EXPECT_NE(ok.getColumn(0).getString(), "Filename");
}

TEST(ConnectionPool, QuoteIdentifier) {
    EXPECT_EQ(quote_identifier("Description"), "\"Description\"");
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(quote_identifier(""), "\"\"");
    EXPECT_EQ(quote_identifier("Ünï code"), "\"Ünï code\"");
}

TEST(ConnectionPool, QuotedIdentifierSelectsTheColumn) {
    TempDir dir;
    const auto file = dir / "q.sqlite";
    test::execute(file, "CREATE TABLE wavlibmetadata (\"we\"\"ird col\", Filename);"
                        "INSERT INTO wavlibmetadata VALUES ('v', 'f');");
    auto pool = ConnectionPool::open(file.string());
    auto lease = pool->acquire({});
    // The helper has to undo nothing but must match SQLite's own rule: the name with one quote in
    // it must find the column that was declared with two.
    SQLite::Statement q(*lease, "SELECT " + quote_identifier("we\"ird col") + " FROM wavlibmetadata");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "v");
}

TEST(ConnectionPool, StopInterruptsALongQuery) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    // Only this flag is read while the task runs. The error text and the end time are plain
    // variables, read once the task has finished.
    std::atomic<bool> started{false};
    std::string error;
    std::chrono::steady_clock::time_point ended;
    auto task = spawn([&](std::stop_token stop) {
        try {
            // The task's stop token is given to the lease, which is how an abort reaches a query
            // that is already running in SQLite.
            auto lease = pool->acquire(stop);
            // The query makes its billion rows by itself, so a library of ten rows is enough and
            // the run is far too long to end on its own.
            SQLite::Statement q(*lease, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                        "WHERE x < 1000000000) SELECT COUNT(*) FROM c");
            started = true;
            q.executeStep();
            error = "(the query ran to its end)";
        } catch (const SQLite::Exception& e) {
            error = e.what();
        }
        ended = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // `started` is set just before the query is stepped, so this pause lets the query get under
    // way before the abort.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task.finished()); // a billion rows take far longer than this
    const auto aborted = std::chrono::steady_clock::now();
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 5s));
    EXPECT_EQ(error, "interrupted");
    // The end is timed inside the task, so the polling interval of eventually() does not count
    // towards the 500 ms.
    EXPECT_LT(ended - aborted, 500ms);

    // The connection went back to the pool and works for a task that is not stopped.
    auto lease = pool->acquire({});
    SQLite::Statement q(*lease, "SELECT COUNT(*) FROM wavlibmetadata");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), 10);
}

// A lease assigned over a live one closed that one's connection without giving its slot back, so
// each such assignment left the pool one connection short for good.
TEST(ConnectionPool, ALeaseAssignedOverAnotherReturnsItsConnection) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    std::vector<ConnectionPool::Lease> leases;
    for (int i = 0; i < ConnectionPool::max_connections; ++i) leases.push_back(pool->acquire({}));
    // Kept as an identity, to recognise the connection when the pool lends it again.
    sqlite3* replaced = leases.front()->getHandle();
    // The first lease lets go of its own connection and takes over that of the last one, whose
    // empty shell is then popped. Nine connections stay out, and the replaced one should be free.
    leases.front() = std::move(leases.back());
    leases.pop_back();

    std::stop_source give_up;
    std::atomic<sqlite3*> lent{nullptr};
    std::thread borrower([&] {
        try {
            // The lease is a temporary and is returned at once; only the handle's address is kept.
            // If the pool has nothing to lend, the stop token ends the wait with a DbError, which
            // the thread swallows.
            lent = pool->acquire(give_up.get_token())->getHandle();
        } catch (const DbError&) {}
    });
    // The outcome is stored and checked only after the join. Leaving the test earlier would
    // destroy a running std::thread, which ends the whole program.
    const bool got = eventually([&] { return lent != nullptr; }, 5s);
    give_up.request_stop();
    borrower.join();
    EXPECT_TRUE(got) << "the pool lent nothing with only nine connections out";
    // The slot comes back together with its connection, so the pool lends the same one again and
    // does not open a new one.
    EXPECT_EQ(lent.load(), replaced);
}

TEST(ConnectionPool, LendsAtMostTenConnections) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    std::vector<ConnectionPool::Lease> leases;
    for (int i = 0; i < ConnectionPool::max_connections; ++i) leases.push_back(pool->acquire({}));
    // Ten distinct connections, all usable at once.
    std::set<sqlite3*> handles;
    // The set drops equal addresses, so a size of 10 means that no connection was lent twice.
    for (auto& l : leases) handles.insert(l->getHandle());
    EXPECT_EQ(handles.size(), 10u);

    std::atomic<bool> got{false};
    // A plain pointer is enough: the thread writes it before it ends, and it is read only after
    // the join.
    sqlite3* handle_of_eleventh = nullptr;
    std::thread waiter([&] {
        auto lease = pool->acquire({});
        handle_of_eleventh = lease->getHandle();
        got = true;
    });
    // Gives the waiting thread time to obtain a connection if the limit did not hold.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got.load()) << "an eleventh connection was lent";
    sqlite3* returned = leases.back()->getHandle();
    leases.pop_back();
    ASSERT_TRUE(eventually([&] { return got.load(); }, 5s));
    waiter.join();
    // The returned connection goes straight to the waiter instead of being closed and replaced.
    EXPECT_EQ(handle_of_eleventh, returned);

    // A stopped task gives up waiting for a connection.
    leases.push_back(pool->acquire({}));
    std::string error;
    auto task = spawn([&](std::stop_token stop) {
        try {
            pool->acquire(stop);
            error = "(got a connection)";
        } catch (const DbError& e) {
            error = e.what();
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 5s));
    // The wait for a connection reports the same word as an interrupted query, though as a DbError
    // and not as an exception of SQLiteCpp.
    EXPECT_EQ(error, "interrupted");
}

TEST(ConnectionPool, LeaseRollsBackAnOpenTransaction) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    {
        // The lease ends with its transaction still open. Had the deletion been committed on
        // return, the count below would be 0 instead of 10.
        auto lease = pool->acquire({});
        lease->exec("BEGIN");
        lease->exec("DELETE FROM wavlibmetadata");
    }
    EXPECT_EQ(test::query(file, "SELECT COUNT(*) FROM wavlibmetadata")[0][0], "10");
}

TEST(ConnectionPool, ALeaseKeepsItsPoolAlive) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    std::weak_ptr<ConnectionPool> watch = pool;
    std::optional<ConnectionPool::Lease> lease = pool->acquire({});
    // The lease is now the only thing that can own the pool.
    pool.reset();
    ASSERT_FALSE(watch.expired()) << "the pool went while a connection was lent";
    EXPECT_EQ((*lease)->execAndGet("SELECT COUNT(*) FROM wavlibmetadata").getInt(), 10);
    lease.reset(); // returns the connection, then the pool goes with it
    EXPECT_TRUE(watch.expired());
}

TEST(ConnectionPool, ConnectionsAreReadWrite) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 10});
    auto pool = ConnectionPool::open(file.string());
    {
        auto lease = pool->acquire({});
        // exec() returns the number of rows changed. No transaction is open, so the deletion is
        // committed at once and the separate connection below sees nine rows.
        EXPECT_EQ(lease->exec("DELETE FROM wavlibmetadata WHERE rowid = 1"), 1);
    }
    EXPECT_EQ(test::query(file, "SELECT COUNT(*) FROM wavlibmetadata")[0][0], "9");
}

// A library comes from elsewhere: neither the connection the pool opens with nor one it opens
// later lets the file's schema run code SQLite does not know to be harmless, or rewrite it.
TEST(ConnectionPool, EveryConnectionTreatsTheFilesSchemaAsUntrusted) {
    TempDir dir;
    const auto file = dir / "lib.sqlite";
    // The pragma's table lists the files the connection has open: it stands for any schema
    // object that calls what SQLite does not mark innocuous.
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename TEXT);"
                        "CREATE VIEW peek AS SELECT file FROM pragma_database_list;");
    auto pool = ConnectionPool::open(file.string());
    auto first = pool->acquire({});
    // Taken while the first connection is still out, so the pool has to supply another one.
    auto later = pool->acquire({});
    for (SQLite::Database* db : {&*first, &*later}) {
        try {
            db->exec("SELECT * FROM peek");
            ADD_FAILURE() << "the file's view ran with a trusted schema";
        } catch (const SQLite::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("unsafe use of virtual table"), std::string::npos)
                << e.what();
        }
        db->exec("PRAGMA writable_schema = ON");
        EXPECT_THROW(
            db->exec("UPDATE sqlite_master SET sql = 'CREATE VIEW peek AS SELECT 1' WHERE name = 'peek'"),
            SQLite::Exception)
            << "defensive mode keeps the schema read-only";
    }
    // Read through a separate connection, this shows that the stored schema kept its text, beyond
    // the fact that the UPDATE failed.
    EXPECT_EQ(test::query(file, "SELECT sql FROM sqlite_master WHERE name = 'peek'")[0][0],
              "CREATE VIEW peek AS SELECT file FROM pragma_database_list");
}

// [SECTION] fetch_extensions failures

TEST(DatabaseExtensions, ValueThatIsNotTextFailsTheTask) {
    TempDir dir;
    const auto file = dir / "types.sqlite";
    // The columns are declared without a type, so 42 stays an integer. The one bad value makes the
    // whole list fail, and WAV is not delivered either.
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename, AudioFileType);"
                        "INSERT INTO wavlibmetadata VALUES ('a', 'WAV'), ('b', 42);");
    test::LogCapture lines;
    std::optional<Database> db = Database::init(file.string());
    // The error is logged by the background task. Waiting until the pool is gone means that the
    // task has let go of its clone, and only then is the log read.
    close_and_wait(db); // the task keeps its pool clone until it ends
    const std::string err = lines.err();
    EXPECT_EQ(err, "Failed to gather extensions: AudioFileType holds a value that is not text\n");
}

TEST(DatabaseExtensions, QueryFailureIsReported) {
    TempDir dir;
    const auto file = dir / "nocol.sqlite";
    test::execute(file, "CREATE TABLE wavlibmetadata (Filename)");
    test::LogCapture lines;
    std::optional<Database> db = Database::init(file.string());
    // The missing column does not keep the library from opening; it only costs the list of
    // extensions.
    EXPECT_EQ(db->size, 0u);
    close_and_wait(db);
    const std::string err = lines.err();
    EXPECT_EQ(err, "Failed to gather extensions: no such column: AudioFileType\n");
}

TEST(DatabaseExtensions, FailedSendIsReported) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 20});
    std::optional<Database> db = Database::init(file.string());
    // Takes the list of the first task, which init() started, so that the capture below holds only
    // the second one's lines.
    wait_for_extensions(*db);
    Sender<std::vector<std::string>> orphan;
    {
        // The tunnel dies at the end of the block while its sender lives on, which leaves a sender
        // whose messages nobody can receive.
        AsyncTunnel<std::vector<std::string>> gone(1);
        orphan = gone.sender();
    }
    test::LogCapture lines;
    db->fetch_extensions(orphan);
    close_and_wait(db);
    const std::string err = lines.err();
    const std::string out = lines.out();
    EXPECT_EQ(out, "Fetching extensions\n");
    EXPECT_EQ(err, "Failed to send db while gathering extensions\n");
}

TEST(DatabaseExtensions, HandleWithoutPoolStartsNothing) {
    // A default handle has no pool and so nothing to query. The line is still printed, as it comes
    // before the check for a pool.
    Database db;
    AsyncTunnel<std::vector<std::string>> t(1);
    test::LogCapture lines;
    db.fetch_extensions(t.sender());
    EXPECT_EQ(lines.out(), "Fetching extensions\n");
    // Allows a task that was wrongly started a moment to send something before the tunnel is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.recv());
}

// [SECTION] The open task and the file dialog

struct OpenRun {
    // This tells three outcomes apart: an opened database, an empty optional sent for a cancelled
    // or unsuitable choice, and no message at all after a failed open.
    std::optional<std::optional<Database>> sent; // outer: whether anything was sent
    std::string out, err;
    std::vector<platform::FileDialogRequest> requests;
};

// Runs the open task to its end with a dialog that answers at once. `answer` is the chosen path,
// or nothing for a cancelled dialog.
OpenRun run_open_task(std::optional<std::string> answer) {
    OpenRun run;
    // The dialog function may be called from the task's thread, so the list of requests is
    // guarded. It is read without the lock only once the task has finished.
    std::mutex m;
    DialogGuard guard([&](const platform::FileDialogRequest& r) {
        std::lock_guard lock(m);
        run.requests.push_back(r);
        return answer;
    });
    AsyncTunnel<std::optional<Database>> tunnel(1);
    test::LogCapture lines;
    auto task = start_open_task(tunnel.sender());
    EXPECT_TRUE(eventually([&] { return task.finished(); }, 20s));
    run.err = lines.err();
    run.out = lines.out();
    // Received after the task has ended, so an empty result means that nothing was sent, not that
    // it is still on its way.
    run.sent = tunnel.recv();
    return run;
}

TEST(DatabaseOpen, CancelSendsNoDatabase) {
    TempDir home;
    // Points the home folder at an empty one, which makes the printed line and the start folder
    // below the same on any machine.
    ScopedEnv env("HOME", home.path().string());
    auto run = run_open_task(std::nullopt);
    ASSERT_TRUE(run.sent.has_value()) << "nothing was sent";
    EXPECT_FALSE(run.sent->has_value());
    EXPECT_EQ(run.out, "Found Quill dir\n");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.requests.size(), 1u);
    const auto& r = run.requests[0];
    EXPECT_EQ(r.filter_name, "SQLite Database");
    EXPECT_EQ(r.extensions, std::vector<std::string>{"sqlite"});
    ASSERT_TRUE(r.start_folder.has_value());
    // The start folder is derived from HOME. Nothing creates it here, so it is suggested to the
    // dialog even when it does not exist.
    EXPECT_EQ(*r.start_folder, home.path() / "Library/Application Support/SoundminerV6/Databases");
}

TEST(DatabaseOpen, OtherEndingsSendNoDatabaseWithoutMessage) {
    TempDir dir;
    // The ending must be exactly ".sqlite": upper case does not count, a longer ending does not,
    // and neither does a file called just "sqlite" without a dot.
    for (const char* name : {"library.SQLITE", "library.db", "library.sqlite3", "sqlite"}) {
        SCOPED_TRACE(name);
        // Even an existing, valid library is not opened when its name has another ending.
        const auto file = test::make_library(dir / name, {.rows = 3});
        auto run = run_open_task(file.string());
        ASSERT_TRUE(run.sent.has_value());
        EXPECT_FALSE(run.sent->has_value());
        // Without this line in the output, the file was turned down by its name before any attempt
        // to open it.
        EXPECT_EQ(run.out.find("Opening Database"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(DatabaseOpen, GoodPathSendsTheDatabase) {
    TempDir dir;
    const auto file = test::make_library(dir / "Library One.sqlite", {.rows = 42});
    auto run = run_open_task(file.string());
    ASSERT_TRUE(run.sent.has_value());
    ASSERT_TRUE(run.sent->has_value());
    // A reference into run.sent, so the database stays alive as long as `run` does.
    Database& db = **run.sent;
    EXPECT_EQ(db.size, 42u);
    EXPECT_EQ(db.name, "Library One.sqlite");
    EXPECT_EQ(db.path, file.string());
    EXPECT_NE(run.out.find("Opening Database " + file.string() + "\nFetching extensions\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(wait_for_extensions(db).empty());
}

TEST(DatabaseOpen, BadFileSendsNothing) {
    TempDir dir;
    const auto file = dir / "broken.sqlite";
    test::write_file(file, std::string(4096, 'x'));
    auto run = run_open_task(file.string());
    // A failed open must differ from a cancelled one: an empty optional would tell the receiver
    // that the user chose nothing.
    EXPECT_FALSE(run.sent.has_value()) << "something was sent";
    EXPECT_NE(run.out.find("Opening Database " + file.string() + "\n"), std::string::npos);
    EXPECT_EQ(run.err, "Pool did not open: file is not a database\n");

    auto missing = run_open_task((dir / "gone.sqlite").string());
    EXPECT_FALSE(missing.sent.has_value());
    EXPECT_EQ(missing.err, "Pool did not open: unable to open database file\n");
    EXPECT_FALSE(fs::exists(dir / "gone.sqlite"));

    // This file is a valid database, so the pool opens and the failure comes from the missing
    // table. The receiver still gets nothing.
    const auto no_table = dir / "plain.sqlite";
    test::execute(no_table, "CREATE TABLE t (x)");
    auto plain = run_open_task(no_table.string());
    EXPECT_FALSE(plain.sent.has_value());
    EXPECT_EQ(plain.err, "get db size: no such table: wavlibmetadata\n");
}

TEST(DatabaseOpen, SendToAGoneWindowIsIgnored) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 4});
    DialogGuard guard([&](const platform::FileDialogRequest&) { return std::optional(file.string()); });
    Sender<std::optional<Database>> orphan;
    {
        // The receiving end is destroyed before the task starts, as when a window closes while its
        // dialog is still open.
        AsyncTunnel<std::optional<Database>> gone(1);
        orphan = gone.sender();
    }
    test::LogCapture lines;
    auto task = start_open_task(orphan);
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    // The dropped Database takes its extension tunnel with it, so its extension task may find
    // nobody to send to, unless it delivered before the drop. Wait for it to end.
    eventually([] { return live_task_count() == 0; }, 10s);
    const std::string err = lines.err();
    // Both outcomes are correct, depending on whether the extension task sends before or after the
    // Database is dropped. Any other message is a failure.
    EXPECT_TRUE(err.empty() || err == "Failed to send db while gathering extensions\n") << err;
}

// [SECTION] FileRecord

// One row of `sql` on an in-memory database, ready to be read.
struct Row {
    explicit Row(const std::string& sql)
        : db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE), stmt(db, sql) {
        // Steps to the first row in the constructor, so from_row() can read at once. A query
        // without a row throws here instead of failing later in a confusing way.
        if (!stmt.executeStep()) throw std::runtime_error("no row");
    }
    // The statement is declared after the database because it is prepared on it and has to be
    // destroyed first.
    SQLite::Database db;
    SQLite::Statement stmt;
};

TEST(FileRecord, FromRowReadsTheFourColumns) {
    Row row(
        "SELECT 7 AS rowid, 'Door.wav' AS filename, '00:00:01.500' AS duration, '/x/Door.wav' AS filepath");
    const auto r = FileRecord::from_row(row.stmt);
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(*r.filename, "Door.wav");
    EXPECT_EQ(*r.duration, "00:00:01.500");
    EXPECT_EQ(*r.path, "/x/Door.wav");
    EXPECT_TRUE(r.metadata.empty());
}

TEST(FileRecord, NullsAndNonTextDurations) {
    {
        // These columns have no aliases, so from_row() has to read them by position and not by
        // name.
        Row row("SELECT 1, NULL, NULL, '/p'");
        const auto r = FileRecord::from_row(row.stmt);
        EXPECT_EQ(*r.filename, "");
        EXPECT_EQ(*r.duration, "");
        // The pointers are compared, not the texts: a NULL has to reuse the one shared empty
        // string and allocate nothing.
        EXPECT_EQ(r.filename.get(), FileRecord::empty_text().get()); // the shared empty text
        EXPECT_EQ(r.duration.get(), FileRecord::empty_text().get());
    }
    // An integer, a real and a blob all read as an empty duration. A name or a path of the same
    // kinds is an error instead.
    for (const char* d : {"12", "1.5", "x'00ff'"}) {
        SCOPED_TRACE(d);
        Row row(std::string("SELECT 1, 'f', ") + d + ", '/p'");
        EXPECT_EQ(*FileRecord::from_row(row.stmt).duration, "");
    }
    Row path_null("SELECT 1, 'f', 'd', NULL");
    EXPECT_EQ(*FileRecord::from_row(path_null.stmt).path, "");
}

TEST(FileRecord, TextKeepsEmbeddedBytesAndUnicode) {
    Row row("SELECT 1, 'Café 雨.wav', CAST(x'610062' AS TEXT), '/ü/Café 雨.wav'");
    const auto r = FileRecord::from_row(row.stmt);
    EXPECT_EQ(*r.filename, "Café 雨.wav");
    // The cast gives three bytes, a zero between two letters. The explicit length is needed
    // because a plain literal would end at the zero.
    EXPECT_EQ(*r.duration, std::string("a\0b", 3));
    EXPECT_EQ(*r.path, "/ü/Café 雨.wav");
}

TEST(FileRecord, RowIdIsAnySigned64BitInteger) {
    // 4294967296 is 2^32, one more than 32 bits can hold, and the two ends are the limits of a
    // signed 64-bit integer.
    const std::vector<std::pair<const char*, RowId>> accepted = {
        {"-9223372036854775808", std::numeric_limits<RowId>::min()},
        {"-1", -1},
        {"0", 0},
        {"4294967296", 4294967296},
        {"9223372036854775807", std::numeric_limits<RowId>::max()}};
    for (const auto& [id, expected] : accepted) {
        SCOPED_TRACE(id);
        Row row(std::string("SELECT ") + id + ", 'f', 'd', 'p'");
        EXPECT_EQ(FileRecord::from_row(row.stmt).id, expected);
    }
    // SQLite would convert these silently, 1.5 to 1 and NULL to 0, which would name a different
    // row. They must be refused.
    for (const char* id : {"1.5", "'7'", "NULL", "x'01'"}) {
        SCOPED_TRACE(id);
        Row row(std::string("SELECT ") + id + ", 'f', 'd', 'p'");
        EXPECT_THROW(FileRecord::from_row(row.stmt), SQLite::Exception);
    }
}

TEST(FileRecord, FileNameAndPathMustBeText) {
    // An integer name, a real path and a blob name. NULL is missing on purpose, as it is allowed
    // and reads as empty.
    for (const char* sql :
         {"SELECT 1, 5, 'd', 'p'", "SELECT 1, 'f', 'd', 2.5", "SELECT 1, x'00', 'd', 'p'"}) {
        SCOPED_TRACE(sql);
        Row row(sql);
        EXPECT_THROW(FileRecord::from_row(row.stmt), SQLite::Exception);
    }
}

TEST(FileRecord, MetadataReaderReadsColumnsByNameAsText) {
    Row row("SELECT 1, 'f', 'd', 'p', 'Wood door' AS Description, NULL AS Notes, 2 AS Channels, "
            "1.5 AS Ratio, x'00' AS Blob");
    // The reader is made once from the statement and the wanted names and then applied to a row. A
    // name the query does not return, such as "Missing", reads as empty and is no error.
    const Metadata metadata =
        MetadataReader(row.stmt, {"Description", "Notes", "Channels", "Ratio", "Blob", "Missing"})
            .read(row.stmt);
    std::map<std::string, std::string> read;
    // Collected into a map so that the comparison does not depend on the order in which Metadata
    // keeps its columns.
    for (size_t i = 0; i < metadata.size(); ++i) read[metadata.name(i)] = metadata.value(i);
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"Blob", ""},
                                                        {"Channels", ""},
                                                        {"Description", "Wood door"},
                                                        {"Missing", ""},
                                                        {"Notes", ""},
                                                        {"Ratio", ""}}));
}

TEST(FileRecord, EqualityAndHashing) {
    // Gives each record texts of its own, so that equality has to compare the contents and cannot
    // pass on shared pointers.
    auto make = [](RowId id, std::string f, std::string d, std::string p) {
        FileRecord r;
        r.id = id;
        r.filename = std::make_shared<const std::string>(std::move(f));
        r.duration = std::make_shared<const std::string>(std::move(d));
        r.path = std::make_shared<const std::string>(std::move(p));
        return r;
    };
    const auto a = make(1, "a.wav", "00:00:01.000", "/a.wav");
    auto b = make(1, "a.wav", "00:00:01.000", "/a.wav"); // equal content, separate texts
    EXPECT_EQ(a, b);
    EXPECT_EQ(FileRecordHash{}(a), FileRecordHash{}(b));
    // The hash is that of the id alone. Equal records therefore hash alike, and records that
    // differ only in other fields share a bucket and are told apart by equality.
    EXPECT_EQ(FileRecordHash{}(a), std::hash<RowId>{}(1));

    EXPECT_NE(a, make(2, "a.wav", "00:00:01.000", "/a.wav"));
    EXPECT_NE(a, make(1, "b.wav", "00:00:01.000", "/a.wav"));
    EXPECT_NE(a, make(1, "a.wav", "00:00:02.000", "/a.wav"));
    EXPECT_NE(a, make(1, "a.wav", "00:00:01.000", "/b.wav"));
    b.metadata.set("Description", "x");
    EXPECT_NE(a, b);
    EXPECT_EQ(FileRecordHash{}(a), FileRecordHash{}(b)); // same id, same hash

    RecordSet set;
    set.insert(a);
    set.insert(b);                                          // same id, other metadata: a second member
    set.insert(make(1, "a.wav", "00:00:01.000", "/a.wav")); // identical to a: collapses
    // Of the three inserts, a and b differ in their metadata and both stay, while the third equals
    // a and is dropped.
    EXPECT_EQ(set.size(), 2u);

    const FileRecord copy = b; // a clone shares the texts and copies the map
    EXPECT_EQ(copy.filename.get(), b.filename.get());
    EXPECT_EQ(copy, b);
}

TEST(FileRecord, DefaultRecordUsesTheSharedEmptyText) {
    FileRecord r;
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.filename.get(), FileRecord::empty_text().get());
    // Even different fields point to the same empty string, so a default record allocates no
    // texts.
    EXPECT_EQ(r.path.get(), r.duration.get());
    EXPECT_EQ(*r.filename, "");
    EXPECT_EQ(r, FileRecord{});
}

TEST(FileRecord, RecordsFromAGeneratedLibrary) {
    TempDir dir;
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 300, .seed = 9});
    auto db = Database::init(file.string());
    auto lease = db.pool->acquire({});
    // The fifth column is there to show that extra columns after the four do not disturb
    // from_row().
    SQLite::Statement q(*lease, "SELECT rowid, filename, duration, filepath, CAST(Description AS TEXT) AS "
                                "Description FROM wavlibmetadata");
    RecordSet set;
    size_t empty_durations = 0;
    while (q.executeStep()) {
        auto r = FileRecord::from_row(q);
        // Has to be checked before the record is moved into the set on the next line.
        if (r.duration->empty()) ++empty_durations;
        set.insert(std::move(r));
    }
    // Ids are unique in the table, so each of the 300 rows must give a member of its own.
    EXPECT_EQ(set.size(), 300u);
    // NULL and empty durations both end up as empty text, so the count in SQL has to add the two
    // kinds together.
    EXPECT_EQ(std::to_string(empty_durations),
              *test::query(
                  file, "SELECT COUNT(*) FROM wavlibmetadata WHERE Duration IS NULL OR Duration = ''")[0][0]);
    wait_for_extensions(db);
}

} // namespace
} // namespace quill
