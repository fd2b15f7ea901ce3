// Reads through the pool's connections, which read the file ahead: the rows are the file's rows,
// also after another connection changed them between two reads.
#include "lib/database.h"
#include "lib/read_ahead.h"
#include "support/library.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace quill {
namespace {

using test::Rows;
using test::TempDir;

constexpr const char* every_row =
    "SELECT rowid, Filename, Pathname, Duration FROM wavlibmetadata ORDER BY rowid";
// Found by a walk down the tree to the end of the file, where a scan of every row ended.
constexpr const char* last_rows = "SELECT rowid, Filename, Pathname, Duration FROM wavlibmetadata "
                                  "WHERE rowid > (SELECT max(rowid) FROM wavlibmetadata) - 40 ORDER BY rowid";

Rows read_through(ConnectionPool& pool, const char* sql) {
    auto lease = pool.acquire({});
    SQLite::Statement q(*lease, sql);
    Rows rows;
    while (q.executeStep()) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < q.getColumnCount(); ++c)
            row.push_back(q.getColumn(c).isNull() ? test::Cell() : test::Cell(q.getColumn(c).getString()));
    }
    return rows;
}

struct JournalCase {
    const char* name;
    bool wal;
    const char* change; // run by another connection between the two reads
};

class ReadAhead : public ::testing::TestWithParam<JournalCase> {};

TEST_P(ReadAhead, ReadsTheFilesRowsBeforeAndAfterAnotherConnectionChangesThem) {
    TempDir dir;
    // Some megabytes of rows written in order, so a scan reads on from page to page.
    const auto file = test::make_library(dir / "lib.sqlite", {.rows = 4000, .wal = GetParam().wal});
    auto pool = ConnectionPool::open(file.string());
    ASSERT_EQ(read_through(*pool, every_row), test::query(file, every_row));

    test::execute(file, GetParam().change);
    ASSERT_FALSE(test::query(file, last_rows).empty());
    EXPECT_EQ(read_through(*pool, last_rows), test::query(file, last_rows));
    EXPECT_EQ(read_through(*pool, every_row), test::query(file, every_row));
}

INSTANTIATE_TEST_SUITE_P(
    Journals, ReadAhead,
    ::testing::Values(
        JournalCase{"RollbackUpdate", false,
                    "UPDATE wavlibmetadata SET Filename = 'changed ' || rowid WHERE rowid % 3 = 0"},
        JournalCase{"RollbackDeleteAndVacuum", false,
                    "DELETE FROM wavlibmetadata WHERE rowid % 2 = 0; VACUUM"},
        // Checkpointed: the changed pages are in the database file itself, not only in the log.
        JournalCase{"WalUpdateCheckpointed", true,
                    "UPDATE wavlibmetadata SET Filename = 'changed ' || rowid WHERE rowid % 3 = 0; "
                    "PRAGMA wal_checkpoint(TRUNCATE)"},
        JournalCase{"WalDeleteUncheckpointed", true, "DELETE FROM wavlibmetadata WHERE rowid % 2 = 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// [SECTION] The file as SQLite's pager sees it

class ReadAheadFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (int p = 0; p < pages; ++p) bytes += std::string(page, static_cast<char>('a' + p % 26));
        test::write_file(path, bytes);
        vfs = sqlite3_vfs_find(read_ahead_vfs());
        ASSERT_NE(vfs, nullptr);
        file = static_cast<sqlite3_file*>(std::malloc(static_cast<size_t>(vfs->szOsFile)));
        int out = 0;
        ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &out),
                  SQLITE_OK);
    }
    void TearDown() override {
        if (file && file->pMethods) file->pMethods->xClose(file);
        std::free(file);
    }
    static sqlite3_int64 at(int p) { return sqlite3_int64{p} * page; }
    // What the file was written with at page `p`.
    std::string written_at(int p) const { return bytes.substr(static_cast<size_t>(at(p)), page); }
    // Page `p` as the file gives it now, and SQLite's result code.
    std::pair<int, std::string> read(int p, int size = page) {
        std::string out(static_cast<size_t>(size), '?');
        const int rc = file->pMethods->xRead(file, out.data(), size, at(p));
        return {rc, out};
    }
    // Writes `text` at page `p` from outside, as another process would.
    void write_outside(int p, const std::string& text) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at(p));
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    static constexpr int page = 4096;
    static constexpr int pages = 100; // more than one piece read ahead, not a whole number of them
    TempDir dir;
    std::string path = (dir / "file.db").string();
    std::string bytes;
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file* file = nullptr;
};

TEST_F(ReadAheadFile, ReadsInOrderGiveTheFilesBytesToItsEndThenAShortRead) {
    for (int p = 0; p < pages; ++p) ASSERT_EQ(read(p), std::make_pair(SQLITE_OK, written_at(p))) << p;
    // Past the end, as the default VFS: the part not in the file is zeros.
    EXPECT_EQ(read(pages, 2 * page),
              std::make_pair(SQLITE_IOERR_SHORT_READ, std::string(size_t{2} * page, '\0')));
}

TEST_F(ReadAheadFile, ALockAWriteOrATruncationShowsWhatChangedSinceThePieceWasRead) {
    ASSERT_EQ(read(0).first, SQLITE_OK);
    ASSERT_EQ(read(1).first, SQLITE_OK); // follows on: the pages after it are read ahead
    const std::string changed(page, 'X');
    write_outside(5, changed);
    EXPECT_EQ(read(5).second, written_at(5)); // within one lock: the bytes read ahead

    ASSERT_EQ(file->pMethods->xLock(file, SQLITE_LOCK_SHARED), SQLITE_OK);
    EXPECT_EQ(read(5).second, changed);

    ASSERT_EQ(read(6).first, SQLITE_OK);
    const std::string written(page, 'Y');
    ASSERT_EQ(file->pMethods->xWrite(file, written.data(), page, at(7)), SQLITE_OK);
    EXPECT_EQ(read(7).second, written);

    ASSERT_EQ(read(8).first, SQLITE_OK);
    ASSERT_EQ(file->pMethods->xTruncate(file, at(9)), SQLITE_OK);
    EXPECT_EQ(read(9).first, SQLITE_IOERR_SHORT_READ);
    ASSERT_EQ(file->pMethods->xUnlock(file, SQLITE_LOCK_NONE), SQLITE_OK);
}

} // namespace
} // namespace quill
