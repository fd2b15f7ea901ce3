// Record queries and the batched deletion on generated libraries.
//
// [SECTION] Helpers
// [SECTION] Batches, progress and status
// [SECTION] Nothing to delete, rows already gone
// [SECTION] Stopping a deletion
// [SECTION] Record queries
// [SECTION] Tables that must not be written
#include "lib/records.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <sstream>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// [SECTION] Helpers

std::vector<RowId> ids_from(RowId first, size_t count) {
    // The ids are consecutive and ascending: ids_from(1, 12321) gives 1 to 12321, and
    // ids_from(-24995, 5) gives -24995 to -24991. A count of 0 gives an empty vector.
    std::vector<RowId> ids(count);
    for (size_t i = 0; i < count; ++i) ids[i] = first + static_cast<RowId>(i);
    return ids;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    // The search below may match at position 0 alone, so a line that has the prefix further along
    // is left out. getline drops the newline, which lets callers compare with plain strings.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

uint64_t count_rows(const fs::path& file) {
    // COUNT(*) yields one row with one non-null value even for an empty table, so both at(0) and
    // the dereference hold as long as the table exists.
    return std::stoull(*test::query(file, "SELECT COUNT(*) FROM wavlibmetadata").at(0).at(0));
}

// Everything a deletion sends, drained after it returned.
struct Sent {
    // Counter first, then total. The counter runs on across batches, so the last pair of a
    // complete deletion has two equal numbers.
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> status;
};

// The tests read these tunnels after delete_rows has returned, so each must have room for
// everything one call sends. The largest deletion here takes two batches, far below 64; a test
// that needs more batches than that would wait on a full status tunnel with nobody reading.
struct Collector {
    AsyncTunnel<Progress> progress{64};
    AsyncTunnel<SharedText> status{64};

    // The empty first member is a stop token without a source, so a deletion run with this context
    // cannot be asked to stop.
    TaskContext context() const { return TaskContext{{}, progress.sender(), status.sender()}; }

    Sent drain() {
        // recv gives an empty value once nothing is waiting, which ends each loop. In the status
        // loop the first star unwraps that optional and the second reaches the shared text.
        Sent s;
        while (auto p = progress.recv()) s.progress.emplace_back(p->counter, p->total);
        while (auto t = status.recv()) s.status.push_back(**t);
        return s;
    }
};

class RecordsTest : public ::testing::Test {
protected:
    // Declared before library because members are initialised in order and the library's path is
    // built from this folder.
    TempDir dir;
    fs::path library = dir / "Sounds.sqlite";
    // The largest deletion in these tests takes 20000 ids, so 5000 rows are left to show that the
    // others were not touched.
    static constexpr uint64_t rows = 25000;

    void SetUp() override { test::make_library(library, {.rows = rows}); }
};

// [SECTION] Batches, progress and status

struct BatchCase {
    // The deletion is given ids 1 to count. The sizes in deleted_lines add up to count, while the
    // counters in progress are their running sum: for 20000 the batches are 12321 and 7679, and
    // the counters 12321 and 20000.
    size_t count;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> status;
    std::vector<std::string> deleted_lines;
};

// The cases sit on the edges of a batch: exactly one full batch, which must not be followed by an
// empty second one, then one id more, which makes a batch of 1, then a second batch that is partly
// filled.
TEST_F(RecordsTest, DeletesInBatchesOf12321WithProgressAndStatus) {
    const std::vector<BatchCase> cases = {
        {12321, {{12321, 12321}}, {"Processed 12321 / 12321"}, {"Deleted 12321 records"}},
        {12322,
         {{12321, 12322}, {12322, 12322}},
         {"Processed 12321 / 12322", "Processed 12322 / 12322"},
         {"Deleted 12321 records", "Deleted 1 records"}},
        {20000,
         {{12321, 20000}, {20000, 20000}},
         {"Processed 12321 / 20000", "Processed 20000 / 20000"},
         {"Deleted 12321 records", "Deleted 7679 records"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Each case needs ids 1 to count present, and the case before it has deleted from the same
        // file, so the library is made anew.
        test::make_library(library, {.rows = rows});
        // Read before the deletion, with the row id and every column, so the last check notices a
        // changed value or a renumbered row as well as a wrong count. For 20000 these are the rows
        // above id 20000.
        const auto rest = test::query(library, "SELECT rowid, * FROM wavlibmetadata WHERE rowid > " +
                                                   std::to_string(c.count) + " ORDER BY rowid");
        Database db = Database::init(library.string());
        Collector sink;
        test::LogCapture lines;
        {
            // The connection lives in a block of its own, so this test has let go of it before the
            // file is read back by path.
            auto conn = db.pool->acquire({});
            EXPECT_EQ(delete_rows(*conn, ids_from(1, c.count), sink.context()), c.count);
        }
        const std::string out = lines.out();
        const Sent sent = sink.drain();

        EXPECT_EQ(sent.progress, c.progress);
        EXPECT_EQ(sent.status, c.status);
        EXPECT_EQ(lines_starting(out, "Deleted "), c.deleted_lines);
        EXPECT_EQ(test::query(library, "SELECT rowid, * FROM wavlibmetadata ORDER BY rowid"), rest);
    }
}

// [SECTION] Nothing to delete, rows already gone

TEST_F(RecordsTest, EmptySetSendsNothingAndLeavesTheFileAlone) {
    // Taken before the database is opened and compared after the block below has closed it, so a
    // write made by opening or closing would show too, not just one made by the deletion.
    const std::string bytes = test::file_bytes(library);
    {
        Database db = Database::init(library.string());
        Collector sink;
        test::LogCapture lines;
        auto conn = db.pool->acquire({});
        EXPECT_EQ(delete_rows(*conn, std::vector<RowId>{}, sink.context()), 0u);
        const Sent sent = sink.drain();
        EXPECT_TRUE(sent.progress.empty());
        EXPECT_TRUE(sent.status.empty());
        EXPECT_TRUE(lines_starting(lines.out(), "Deleted").empty());
    }
    EXPECT_EQ(test::file_bytes(library), bytes);
}

TEST_F(RecordsTest, RowsAlreadyGoneRunEveryBatchAndDeleteNothing) {
    Database db = Database::init(library.string());
    Collector sink;
    test::LogCapture lines;
    {
        auto conn = db.pool->acquire({});
        // 12322 ids make two batches even though none of them exists, hence two log lines. The
        // return value counts rows that really went, not ids that were asked for.
        EXPECT_EQ(delete_rows(*conn, ids_from(1'000'000, 12322), sink.context()), 0u);
    }
    EXPECT_EQ(lines_starting(lines.out(), "Deleted "),
              (std::vector<std::string>{"Deleted 0 records", "Deleted 0 records"}));
    EXPECT_EQ(count_rows(library), rows);
}

// [SECTION] Stopping a deletion

// The status tunnel is full before the deletion starts, so the task waits on the first batch's
// status until the stop: the stop lands between the first and the second batch.
TEST_F(RecordsTest, StopEndsTheDeletionBetweenBatches) {
    Database db = Database::init(library.string());
    AsyncTunnel<Progress> progress(64);
    AsyncTunnel<SharedText> status(1);
    // The tunnel has room for one message, so this one fills it.
    ASSERT_TRUE(status.sender().try_send(share_text("full")));
    // Written on the task's thread and read here, hence atomic. It starts at 0, so a deletion that
    // ends without an exception fails the check for SQLITE_INTERRUPT.
    std::atomic<int> code{0};
    // db and code are captured by reference and must outlive the task, so they are declared before
    // it. The senders are copied into the lambda.
    TaskHandle task = spawn([&db, &code, p = progress.sender(), s = status.sender()](std::stop_token stop) {
        auto conn = db.pool->acquire(stop);
        try {
            delete_rows(*conn, ids_from(1, 20000), TaskContext{stop, p, s});
        } catch (const DbError& e) {
            code = e.code();
        }
    });
    std::optional<Progress> first;
    // recv takes the message out of the tunnel, so the condition stores it in first; calling recv
    // again afterwards would not return it.
    test::eventually([&] { return (first = progress.recv()).has_value(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->counter, 12321u);
    // The stop is sent after the first batch's progress has arrived. Sent earlier, it could land
    // before that batch was done, and the row count below would not hold.
    task.abort();
    ASSERT_TRUE(test::eventually([&] { return task.finished(); }));
    EXPECT_EQ(code, SQLITE_INTERRUPT);
    // The finished batch stays deleted although the call ended in an exception: 25000 - 12321 =
    // 12679 rows are left. Stopping does not undo earlier batches.
    EXPECT_EQ(count_rows(library), rows - 12321);
}

// [SECTION] Record queries

TEST_F(RecordsTest, QueryStringCastsEachColumnToTextUnderItsOwnName) {
    // The capture must start before the call, because hashset_to_query_string prints the column
    // list as well as returning it.
    test::LogCapture lines;
    const std::string columns = hashset_to_query_string({"Description"});
    const std::string out = lines.out();
    EXPECT_EQ(columns,
              R"(rowid, filename, duration, filepath, CAST("Description" AS TEXT) AS "Description")");
    EXPECT_NE(out.find(columns + "\n"), std::string::npos);

    // The column list works as written, and a number stored in a text column arrives as text.
    test::execute(library, "UPDATE wavlibmetadata SET Description = 42 WHERE rowid = 1");
    Database db = Database::init(library.string());
    std::string name, type, value;
    fetch(db, "SELECT " + columns + ", typeof(\"Description\") FROM wavlibmetadata WHERE rowid = 1",
          [&](const SQLite::Statement& row) {
              // Columns count from 0: rowid, filename, duration and filepath come first, so the
              // cast column is 4. Its name comes from the AS part; without it SQLite promises no
              // particular name for an expression.
              name = row.getColumnName(4);
              type = row.getColumn(4).isText() ? "text" : "other";
              value = row.getColumn(4).getString();
          });
    EXPECT_EQ(name, "Description");
    EXPECT_EQ(type, "text");
    EXPECT_EQ(value, "42");
}

// Records that read their metadata apart from each other are still equal, whether or not their
// column names are one shared list; another value makes another record.
TEST(FileRecordIdentity, EqualMetadataIsEqualWhetherOrNotTheNamesAreShared) {
    // Values are matched to these names by position, so "1" belongs to Channels and the path to
    // FilePath.
    const ColumnNames names =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Channels", "FilePath"});
    FileRecord a{1, std::make_shared<const std::string>("A.1.wav"), FileRecord::empty_text(),
                 std::make_shared<const std::string>("/f1/A.1.wav"), Metadata(names, {"1", "/f1/A.1.wav"})};
    FileRecord b = a;
    b.metadata = Metadata(names, {"1", "/f1/A.1.wav"});
    EXPECT_EQ(a, b);
    FileRecord by_hand = a;
    by_hand.metadata = Metadata();
    // Set in the opposite order to the shared list, and still expected to compare equal.
    by_hand.metadata.set("FilePath", "/f1/A.1.wav");
    by_hand.metadata.set("Channels", "1");
    // Makes sure the two name lists really are separate objects; otherwise the next check would
    // only repeat the shared case.
    EXPECT_NE(by_hand.metadata.names().get(), a.metadata.names().get());
    EXPECT_EQ(by_hand, a);
    by_hand.metadata.set("Channels", "2");
    EXPECT_NE(by_hand, a);
}

// The rows of `ids` as for_each_row_by_id hands them over: row id and file name, in order.
std::vector<std::pair<RowId, std::string>> rows_by_id(const fs::path& file, const std::vector<RowId>& ids,
                                                      std::vector<std::string>* statements = nullptr) {
    // A plain connection of its own, which SQLiteCpp opens read-only unless told otherwise.
    SQLite::Database db(file.string());
    std::vector<std::pair<RowId, std::string>> out;
    for_each_row_by_id(
        db, "rowid, filename", ids,
        [&](const SQLite::Statement& row) {
            out.emplace_back(row.getColumn(0).getInt64(), row.getColumn(1).getString());
        },
        [&](const std::string& sql) {
            if (statements) statements->push_back(sql);
        });
    return out;
}

TEST_F(RecordsTest, RowsByIdComeInIdOrderWhetherReadInOnePassOrOneByOne) {
    // The first statement leaves gaps, such as 98, and the second moves the top rows to negative
    // ids: 24991 becomes -24991. Row 24997 is a multiple of 7 and is already gone by then.
    test::execute(library, "DELETE FROM wavlibmetadata WHERE rowid % 7 = 0;"
                           "UPDATE wavlibmetadata SET rowid = -rowid WHERE rowid > 24990;");
    struct Case {
        const char* name;
        std::vector<RowId> ids; // ascending; some gone, some never there
        const char* statement;  // how they are read: the end of the statement printed
    };
    // Five negative ids that exist, then every id up to 30000 that is not a multiple of 3: 20005
    // ids in ascending order, with those from 24991 upwards matching no row.
    std::vector<RowId> dense = ids_from(-24995, 5), sparse;
    for (RowId id = 1; id <= 30000; ++id)
        if (id % 3 != 0) dense.push_back(id);
    // 258 ids, 97 apart, from 1 to 24930. Among them 98 was deleted above, and 30000, added next,
    // was never there.
    for (RowId id = 1; id <= 25000; id += 97) sparse.push_back(id);
    sparse.push_back(30000);
    const std::vector<Case> cases = {
        {"dense, across batches", dense, "wanted_row(rowid)"},
        {"sparse", sparse, "= ?1"},
        {"few", ids_from(100, 50), "= ?1"},
        {"none", {}, nullptr},
    };
    std::map<RowId, std::string> table; // every row, for the expected answers
    for (const auto& row : test::query(library, "SELECT rowid, filename FROM wavlibmetadata"))
        table.emplace(std::stoll(*row.at(0)), *row.at(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<RowId, std::string>> expected;
        // The expected answer keeps the order of the ids and skips those without a row, which is
        // just what the read has to do.
        for (RowId id : c.ids)
            if (auto it = table.find(id); it != table.end()) expected.emplace_back(*it);
        std::vector<std::string> statements;
        EXPECT_EQ(rows_by_id(library, c.ids, &statements), expected);
        // An empty list of ids must not run any statement at all.
        if (!c.statement) {
            EXPECT_TRUE(statements.empty());
            continue;
        }
        ASSERT_EQ(statements.size(), 1u) << "one kind of read for every batch";
        EXPECT_TRUE(statements[0].ends_with(c.statement)) << statements[0];
    }
    // Out of order, a pass over the range from the first id to the last would miss rows.
    std::vector<RowId> shuffled = dense;
    // The list now starts with 29999 and ends with -24995.
    std::swap(shuffled.front(), shuffled.back());
    EXPECT_THROW(rows_by_id(library, shuffled), std::invalid_argument);
    // A repeated id is refused as well, so the ids must be strictly ascending.
    EXPECT_THROW(rows_by_id(library, {5, 5}), std::invalid_argument);
}

// [SECTION] Tables that must not be written

TEST(UnsafeToWrite, RefusesViewsVirtualTablesAndTablesCarryingTriggers) {
    const std::string plain = "CREATE TABLE wavlibmetadata (Filename TEXT, Description TEXT);"
                              "CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);"
                              "INSERT INTO wavlibmetadata VALUES ('a.wav', 'Door'), ('b.wav', 'Gate');";
    // The trigger sits on the second table but deletes from the first, so whether it matters
    // depends on which tables are about to be written. Two cases below use this schema with
    // different table lists.
    const std::string side = plain + "CREATE TRIGGER side AFTER UPDATE ON wavlibrdb_Pathname BEGIN "
                                     "DELETE FROM wavlibmetadata; END;";
    const std::vector<std::string> both = {"wavlibmetadata", "wavlibrdb_Pathname"};
    struct Case {
        const char* name;
        std::string schema;
        std::vector<std::string> tables;
        // Empty when the tables may be written, otherwise the exact text expected.
        std::optional<std::string> reason;
        const char* on_connection = ""; // run on the connection that is asked
    };
    // What a trigger does plays no part: one that merely runs SELECT 1, or fires for a single
    // column, is reported like one that deletes rows.
    const Case cases[] = {
        {"a plain library", plain, both, std::nullopt},
        {"after delete",
         plain +
             "CREATE TRIGGER cascade AFTER DELETE ON wavlibmetadata BEGIN DELETE FROM wavlibmetadata; END;",
         both, test::carries_triggers("wavlibmetadata", "cascade")},
        // Schema order, not name order; the table's name in any case of its letters.
        {"after update",
         plain + "CREATE TRIGGER wipe AFTER UPDATE ON WavLibMetadata BEGIN DELETE FROM wavlibmetadata "
                 "WHERE rowid <> NEW.rowid; END;"
                 "CREATE TRIGGER also AFTER UPDATE OF Description ON wavlibmetadata BEGIN SELECT 1; END;",
         {"wavlibmetadata"},
         test::carries_triggers("wavlibmetadata", "wipe, also")},
        {"a view that writes through INSTEAD OF",
         "CREATE TABLE behind (Filename TEXT, Description TEXT);"
         "CREATE VIEW wavlibmetadata AS SELECT * FROM behind;"
         "CREATE TRIGGER through INSTEAD OF UPDATE ON wavlibmetadata BEGIN DELETE FROM behind; END;",
         {"wavlibmetadata"},
         "wavlibmetadata is a view, not a plain table: it cannot be changed safely"},
        {"a virtual table",
         "CREATE VIRTUAL TABLE wavlibmetadata USING fts5(Filename, Description);",
         {"wavlibmetadata"},
         "wavlibmetadata is a virtual table, not a plain table: it cannot be changed safely"},
        {"the side table's trigger, when it is written", side, both,
         test::carries_triggers("wavlibrdb_Pathname", "side")},
        {"the side table's trigger, when it is not", side, {"wavlibmetadata"}, std::nullopt},
        // The connection's own temp schema: its trigger fires on the library's table just the same.
        {"a temp trigger", plain, both, test::carries_triggers("wavlibmetadata", "mine"),
         "CREATE TEMP TRIGGER mine AFTER UPDATE ON main.wavlibmetadata BEGIN SELECT 1; END;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::execute(dir / "lib.sqlite", c.schema);
        auto pool = ConnectionPool::open((dir / "lib.sqlite").string());
        auto conn = pool->acquire({});
        // A temp trigger exists only on the connection that created it, so this has to run on the
        // same connection that is passed to unsafe_to_write.
        conn->exec(c.on_connection);
        EXPECT_EQ(unsafe_to_write(*conn, c.tables), c.reason);
    }
}

} // namespace
} // namespace quill
