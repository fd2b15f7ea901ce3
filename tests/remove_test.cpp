// The removal: output databases, row deletion, file removal and what survives a kill, driven
// through Remove::process on generated libraries and real files.
//
// [SECTION] Helpers
// [SECTION] Output databases
// [SECTION] Failed copies
// [SECTION] Failed removals
// [SECTION] Files on disk
// [SECTION] A killed removal
#include "duplicates/removal/remove.h"
#include "duplicates/search/search.h"
#include "lib/records.h"
#include "platform/trash.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// [SECTION] Helpers

// What the interface would have seen of one removal.
struct Outcome {
    SharedResult result;               // null when the task delivered nothing
    std::vector<std::string> statuses; // every status text, in order
    std::string failure;               // the status line of a failed removal
};

// Starts the removal and polls its node as the frame loop does until its task has ended. Every
// status text is taken one by one, so none is missed.
Outcome run(Remove& remove, const Database& db) {
    Outcome out;
    remove.process(db);
    auto poll = [&] {
        while (auto text = remove.node.status.recv()) out.statuses.push_back(**text);
        remove.node.progress.recv_latest();
        if (auto got = remove.node.receive_hashset()) out.result = got;
        if (auto why = remove.node.failure.recv()) out.failure = **why;
    };
    const bool ended = test::eventually(
        [&] {
            poll();
            return !remove.node.task || remove.node.task->finished();
        },
        60s);
    poll(); // what the task sent just before it ended
    EXPECT_TRUE(ended) << "the removal did not end";
    return out;
}

// The marked set of these stage results, as the search hands it to the removal.
template <typename... Results> SharedMarked marked_by(const Results&... results) {
    auto set = std::make_shared<MarkedSet>();
    (set->unite(results), ...);
    return set;
}

std::string id_list(const std::vector<RowId>& ids) {
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + ")";
}

// Every column of every row, in row order: row ids change with a compaction, contents do not.
test::Rows rows_of(const fs::path& file, const std::string& where = "") {
    return test::query(file, "SELECT * FROM wavlibmetadata " + where + " ORDER BY rowid");
}

RecordSet records_where(const Database& db, const std::string& where) {
    return fetch_filerecords(db,
                             "SELECT rowid, filename, duration, filepath FROM wavlibmetadata WHERE " + where);
}

std::vector<RowId> sorted_ids(const RecordSet& records) {
    std::vector<RowId> ids;
    for (const auto& r : records) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Points the FilePath of row 5 at a real file beside `lib`, so a test sees whether files went.
fs::path give_row_five_a_file(const fs::path& lib) {
    const fs::path audio = lib.parent_path() / "marked.wav";
    test::write_file(audio, "RIFF");
    test::execute(lib, "UPDATE wavlibmetadata SET FilePath = '" + audio.string() +
                           "', Filename = 'marked.wav' WHERE rowid = 5");
    return audio;
}

// A removal of every fifth row of `db` that deletes the files of the marked records for good;
// `ids`, when given, receives the marked row ids.
Remove every_fifth_removal(const Database& db, bool safe, std::vector<RowId>* ids = nullptr) {
    Remove remove;
    remove.options.safe = safe;
    remove.options.remove_files = true;
    remove.options.delete_action = Delete::Permanent;
    StageResult marked;
    marked.records = records_where(db, "rowid % 5 = 0");
    if (ids) *ids = sorted_ids(marked.records);
    remove.marked = marked_by(marked);
    return remove;
}

Outcome remove_every_fifth(const fs::path& lib, bool safe, std::vector<RowId>* ids = nullptr) {
    Database db = Database::init(lib.string());
    Remove remove = every_fifth_removal(db, safe, ids);
    return run(remove, db);
}

// Replaces the Trash for one test.
struct TrashDouble {
    std::mutex mutex;
    std::vector<std::string> trashed;
    std::set<std::string> refuse; // paths the double refuses

    TrashDouble() {
        platform::set_trash_for_tests([this](const std::vector<std::string>& paths) {
            std::lock_guard lock(mutex);
            std::vector<platform::TrashFailure> refused;
            for (const auto& p : paths) {
                if (refuse.count(p))
                    refused.push_back({p, "refused " + p});
                else
                    trashed.push_back(p);
            }
            return refused;
        });
    }
    ~TrashDouble() { platform::set_trash_for_tests({}); }
};

class RemoveTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path library = dir / "Sounds.sqlite";
    fs::path thinned = dir / "Sounds_thinned.sqlite";
    fs::path dupes = dir / "Sounds_dupes.sqlite";

    void SetUp() override { test::make_library(library, {.rows = 400}); }

    // Marks every fifth row through a stage that does not group (carrying metadata, as Deep's and
    // Waveforms' records do) and rows 1..6 in two groups of a grouping stage.
    std::vector<RowId> mark_rows(Remove& remove, const Database& db) {
        StageResult tags;
        for (FileRecord r : records_where(db, "rowid % 5 = 0")) {
            r.metadata.set("Description", "read by the stage");
            tags.records.insert(std::move(r));
        }
        StageResult basic;
        basic.grouping = true;
        basic.records = records_where(db, "rowid IN (2, 3, 6)");
        basic.groups = {{1, 2, 3}, {4, 6}};
        remove.marked = marked_by(basic, tags);
        std::vector<RowId> ids = remove.marked->ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// [SECTION] Output databases

TEST(RemoveNamesTest, OutputsSitBesideTheLibraryWithoutItsSqliteEndings) {
    struct Case {
        std::string library, thinned, dupes;
    };
    for (const Case& c : std::vector<Case>{
             {"/Libraries/Sounds.sqlite", "/Libraries/Sounds_thinned.sqlite",
              "/Libraries/Sounds_dupes.sqlite"},
             {"/L/Sounds.sqlite.sqlite", "/L/Sounds_thinned.sqlite", "/L/Sounds_dupes.sqlite"},
             {"/L/my.sqlite.lib.sqlite", "/L/my.sqlite.lib_thinned.sqlite", "/L/my.sqlite.lib_dupes.sqlite"},
         }) {
        EXPECT_EQ(safety_database_path(c.library), c.thinned);
        EXPECT_EQ(duplicates_database_path(c.library), c.dupes);
    }
}

TEST_F(RemoveTest, DefaultsLeaveTheLibraryAndWriteExactThinnedAndDupesCopies) {
    const std::string before = test::file_bytes(library);
    const auto all = rows_of(library);
    Outcome out;
    std::vector<RowId> ids;
    {
        Database db = Database::init(library.string());
        Remove remove;
        ids = mark_rows(remove, db);
        out = run(remove, db);
    }
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->records.size(), ids.size());
    EXPECT_EQ(test::file_bytes(library), before);
    EXPECT_EQ(rows_of(library), all);
    EXPECT_EQ(rows_of(thinned), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
    // Rows marked with metadata stay too: the keep step matches ids, not whole records.
    EXPECT_EQ(rows_of(dupes), rows_of(library, "WHERE rowid IN " + id_list(ids)));
    const std::string n = std::to_string(ids.size()), rest = std::to_string(400 - ids.size());
    EXPECT_EQ(out.statuses,
              (std::vector<std::string>{"Creating Safety Database", "Creating Database of Duplicates",
                                        "Performing Record Removal", "Processed " + n + " / " + n,
                                        "Cleaning Up Database",
                                        "Creating Duplicates Only Database. This can be slow.",
                                        "Processed " + rest + " / " + rest, "Cleaning Up Database"}));
}

TEST_F(RemoveTest, RemovalWithoutAWindowWritesWhatTheWindowWrites) {
    TempDir other;
    const fs::path headless_library = other / "Sounds.sqlite";
    fs::copy_file(library, headless_library);
    std::vector<RowId> ids;
    SharedMarked marked;
    {
        Database db = Database::init(library.string());
        Remove remove;
        ids = mark_rows(remove, db);
        marked = remove.marked;
        ASSERT_TRUE(run(remove, db).result);
    }
    RemovalPlan plan;
    plan.library = headless_library.string();
    plan.safety = safety_database_path(plan.library);
    plan.duplicates = duplicates_database_path(plan.library);
    plan.marked = marked;
    std::optional<RemovalReport> report;
    {
        test::LogCapture quiet;
        report = remove_marked(plan, TaskContext{});
    }
    ASSERT_TRUE(report);
    EXPECT_EQ(report->removed, ids.size());
    EXPECT_EQ(rows_of(*plan.safety), rows_of(thinned));
    EXPECT_EQ(rows_of(*plan.duplicates), rows_of(dupes));
}

TEST_F(RemoveTest, EmptyMarkedSetStillCopiesAndDeliversNothingRemoved) {
    Database db = Database::init(library.string());
    Remove remove;
    const Outcome out = run(remove, db);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->records.empty());
    EXPECT_EQ(rows_of(thinned), rows_of(library));
    EXPECT_EQ(rows_of(dupes), test::Rows{});
}

// A database whose -wal file holds committed rows that are not in the main file yet: what a
// previous removal's output looks like while another program still has it open.
void make_database_with_live_wal(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE wavlibmetadata (Filename TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                           "INSERT INTO wavlibmetadata SELECT 'old ' || i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const fs::path wal = file.string() + "-wal", kept = file.string() + "-kept";
    fs::copy_file(wal, kept);
    sqlite3_close(db); // checkpoints and deletes the -wal, so put it back
    fs::rename(kept, wal);
}

TEST_F(RemoveTest, ExistingOutputsAndTheirJournalFilesAreReplaced) {
    make_database_with_live_wal(thinned);
    test::write_file(dupes, "not a database");
    test::write_file(dupes.string() + "-journal", "stale journal");
    Database db = Database::init(library.string());
    Remove remove;
    const auto ids = mark_rows(remove, db);
    ASSERT_TRUE(run(remove, db).result);
    EXPECT_EQ(rows_of(thinned), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
    EXPECT_EQ(rows_of(dupes), rows_of(library, "WHERE rowid IN " + id_list(ids)));
    EXPECT_EQ(test::query(thinned, "PRAGMA integrity_check"), (test::Rows{{"ok"}}));
    EXPECT_FALSE(fs::exists(dupes.string() + "-journal"));
}

TEST_F(RemoveTest, WalLibraryIsCopiedWithTheRowsStillInItsWal) {
    test::make_library(library, {.rows = 400, .wal = true});
    // Another program holds the library open with committed rows that live only in the -wal.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(library.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other,
                     "PRAGMA wal_autocheckpoint=0;"
                     "INSERT INTO wavlibmetadata (Filename, FilePath) SELECT Filename || ' new', FilePath "
                     "FROM wavlibmetadata WHERE rowid <= 50;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    const std::string before = test::file_bytes(library);
    const auto all = rows_of(library);
    ASSERT_EQ(all.size(), 450u);
    std::vector<RowId> ids;
    {
        Database db = Database::init(library.string());
        Remove remove;
        StageResult marked;
        marked.records = records_where(db, "rowid % 3 = 0");
        ids = sorted_ids(marked.records);
        remove.marked = marked_by(marked);
        ASSERT_TRUE(run(remove, db).result);
    }
    EXPECT_EQ(test::file_bytes(library), before);
    EXPECT_EQ(rows_of(library), all);
    EXPECT_EQ(rows_of(thinned), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
    EXPECT_EQ(rows_of(dupes), rows_of(library, "WHERE rowid IN " + id_list(ids)));
    sqlite3_close(other);
}

TEST_F(RemoveTest, UnsafeModeDeletesFromTheLibraryItself) {
    const auto all = rows_of(library);
    const auto expected_dupes = rows_of(library, "WHERE rowid % 5 = 0 OR rowid IN (2, 3, 6)");
    const auto expected_library = rows_of(library, "WHERE NOT (rowid % 5 = 0 OR rowid IN (2, 3, 6))");
    {
        Database db = Database::init(library.string());
        Remove remove;
        remove.options.safe = false;
        mark_rows(remove, db);
        const Outcome out = run(remove, db);
        ASSERT_TRUE(out.result);
        EXPECT_EQ(std::count(out.statuses.begin(), out.statuses.end(), "Creating Safety Database"), 0);
    }
    EXPECT_EQ(rows_of(library), expected_library);
    EXPECT_EQ(rows_of(dupes), expected_dupes);
    EXPECT_FALSE(fs::exists(thinned));
}

TEST(RemoveNegativeIdsTest, TheSearchesMarksAreTheRowsRemovedWhateverTheSignOfTheirIds) {
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "thinned copy" : "the library itself");
        TempDir dir;
        const fs::path lib = test::negative_ids_library(dir / "Sounds.sqlite");
        RemovalPlan plan;
        plan.library = lib.string();
        if (safe) plan.safety = safety_database_path(plan.library);
        plan.duplicates = duplicates_database_path(plan.library);
        std::optional<RemovalReport> report;
        {
            test::LogCapture quiet;
            SearchOptions options; // Basic alone, on Channels, Duration and Filename
            options.order = {};
            plan.marked = search(Database::init(plan.library), options, TaskContext{});
            ASSERT_TRUE(plan.marked);
            report = remove_marked(plan, TaskContext{});
        }
        std::vector<RowId> ids = plan.marked->ids();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<RowId>{-1, 0, 1, 2})) << "the lowest row id of each group stays";
        ASSERT_TRUE(report);
        EXPECT_EQ(report->removed, ids.size());
        // By content: a compaction may renumber the rows.
        const auto paths = [](const std::string& file) {
            return test::query(file, "SELECT FilePath FROM wavlibmetadata ORDER BY FilePath");
        };
        EXPECT_EQ(paths(safe ? *plan.safety : plan.library),
                  (test::Rows{{"/sfx/-3/Door.wav"}, {"/sfx/-5/Wind.wav"}}));
        EXPECT_EQ(paths(*plan.duplicates), (test::Rows{{"/sfx/-1/Door.wav"},
                                                       {"/sfx/0/Door.wav"},
                                                       {"/sfx/1/Wind.wav"},
                                                       {"/sfx/LIBRARY/2/Door.wav"}}));
    }
}

// [SECTION] Failed copies

TEST_F(RemoveTest, FailedCopyDeletesNoRowAndNoFile) {
    struct Case {
        const char* name;
        bool safe;
        bool blocked_thinned; // otherwise the dupes path is blocked
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"safety copy", true, true, "Failed to create safety database: "},
             {"duplicates copy of an unsafe removal", false, false, "Failed to create duplicates database: "},
             {"duplicates copy of a safe removal", true, false, "Failed to create duplicates database: "},
         }) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path lib = folder / "Sounds.sqlite";
        fs::copy_file(library, lib);
        const fs::path blocked =
            folder / (c.blocked_thinned ? "Sounds_thinned.sqlite" : "Sounds_dupes.sqlite");
        fs::create_directory(blocked);
        test::write_file(blocked / "inside.txt", "the folder in the way");
        const fs::path audio = give_row_five_a_file(lib);
        const std::string before = test::file_bytes(lib);

        test::LogCapture lines;
        const Outcome out = remove_every_fifth(lib, c.safe);
        const std::string err = lines.err();
        EXPECT_FALSE(out.result);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(test::file_bytes(lib), before);
        EXPECT_TRUE(fs::exists(audio));
        EXPECT_TRUE(fs::is_directory(blocked));
        // No output pretends to be a finished one.
        if (!c.blocked_thinned) {
            EXPECT_FALSE(fs::exists(folder / "Sounds_thinned.sqlite"));
        }
        EXPECT_EQ(std::count(out.statuses.begin(), out.statuses.end(), "Performing Record Removal"), 0);
    }
}

// [SECTION] Failed removals

// Checks on disk that a refused removal changed nothing: the library's bytes, no output under
// its name or as a partial, the marked file still there.
void expect_nothing_changed(const fs::path& folder, const fs::path& lib, const std::string& before,
                            const fs::path& audio) {
    EXPECT_EQ(test::file_bytes(lib), before);
    EXPECT_FALSE(fs::exists(folder / "Sounds_thinned.sqlite"));
    EXPECT_FALSE(fs::exists(folder / "Sounds_dupes.sqlite"));
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    EXPECT_TRUE(fs::exists(audio));
}

TEST_F(RemoveTest, TriggersOrAViewInPlaceOfTheTableRefuseTheRemovalBeforeAnythingChanges) {
    const std::string cascade = "CREATE TRIGGER cascade AFTER DELETE ON wavlibmetadata "
                                "BEGIN DELETE FROM wavlibmetadata WHERE rowid = old.rowid + 1; END;";
    const std::string view = "ALTER TABLE wavlibmetadata RENAME TO real_rows;"
                             "CREATE VIEW wavlibmetadata AS SELECT rowid AS rowid, * FROM real_rows;"
                             "CREATE TRIGGER instead INSTEAD OF DELETE ON wavlibmetadata "
                             "BEGIN DELETE FROM real_rows WHERE rowid = old.rowid + 1; END;";
    const std::string triggers_text =
        "wavlibmetadata carries triggers that would change other records (cascade, "
        "also): remove them before changing this library";
    const std::string view_text = "wavlibmetadata is a view, not a plain table: it cannot be changed safely";
    struct Case {
        const char* name;
        bool safe;
        std::string sql;
        std::string message;
    };
    const std::string two_triggers =
        cascade + "CREATE TRIGGER also AFTER DELETE ON WavLibMetadata BEGIN SELECT 1; END;";
    for (const Case& c : std::vector<Case>{
             {"triggers, thinned copy", true, two_triggers, triggers_text},
             {"triggers, the library itself", false, two_triggers, triggers_text},
             {"a view, thinned copy", true, view, view_text},
             {"a view, the library itself", false, view, view_text},
         }) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path lib = folder / "Sounds.sqlite";
        fs::copy_file(library, lib);
        const fs::path audio = give_row_five_a_file(lib);
        Database db = Database::init(lib.string());
        Remove remove = every_fifth_removal(db, c.safe);
        // The search read a plain table; the library carries its triggers by the time it is thinned.
        test::execute(lib, c.sql);
        const std::string before = test::file_bytes(lib);

        test::LogCapture lines;
        const Outcome out = run(remove, db);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.failure, "Removal failed: " + c.message);
        expect_nothing_changed(folder.path(), lib, before, audio);
    }
}

TEST_F(RemoveTest, ALibraryReplacedSinceTheSearchIsNotThinnedWithItsOldRowIds) {
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "thinned copy" : "the library itself");
        TempDir folder;
        const fs::path lib = folder / "Sounds.sqlite";
        fs::copy_file(library, lib);
        const fs::path audio = give_row_five_a_file(lib);
        Database db = Database::init(lib.string());
        Remove remove = every_fifth_removal(db, safe);
        // The librarian rescans: a new file takes the library's name, the same rows in another order.
        const fs::path rescanned = folder / "rescanned.sqlite";
        fs::copy_file(lib, rescanned);
        test::execute(rescanned,
                      "CREATE TABLE shuffled AS SELECT * FROM wavlibmetadata ORDER BY random();"
                      "DELETE FROM wavlibmetadata; INSERT INTO wavlibmetadata SELECT * FROM shuffled;"
                      "DROP TABLE shuffled;");
        fs::rename(rescanned, lib);
        const std::string before = test::file_bytes(lib);

        test::LogCapture lines;
        const Outcome out = run(remove, db);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.failure, std::string("Removal failed: ") + library_changed);
        expect_nothing_changed(folder.path(), lib, before, audio);
    }
}

// A removal on a disk that really fills up. The file system must be small and private to the test:
// tests/full_disk_test.sh mounts one and names it in QUILL_SMALL_DISK.
TEST(RemoveDiskFullTest, AFullDiskFailsTheRemovalAndLeavesNoOutputThatLies) {
    const char* disk = std::getenv("QUILL_SMALL_DISK");
    if (!disk || !*disk) GTEST_SKIP() << "needs a small file system of its own (tests/full_disk_test.sh)";
    const fs::path folder = disk;
    struct Case {
        const char* name;
        double free_in_libraries; // free space once the library is written, in library sizes
        const char* failure;
    };
    for (const Case& c : std::vector<Case>{
             {"both copies fit, the deletion does not", 2.0, "Removal failed: database or disk is full"},
             {"not even the safety copy fits", 0.5,
              "Removal failed: could not create the safety database: database or disk is full"},
         }) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
        const fs::path lib = test::make_library(folder / "Sounds.sqlite", {.rows = 4000});
        const fs::path audio = give_row_five_a_file(lib);
        const std::string before = test::file_bytes(lib);

        // Ballast leaves just the free space the case asks for, plus a little for the copies'
        // own journals.
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
        const auto free_now = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
        const double wanted = c.free_in_libraries * static_cast<double>(fs::file_size(lib)) + 64 * 1024;
        ASSERT_GT(free_now, wanted) << "the test's file system is too small";
        test::write_file(folder / "ballast", std::string(static_cast<size_t>(free_now - wanted), '\0'));

        test::LogCapture lines;
        const Outcome out = remove_every_fifth(lib, true);
        const std::string err = lines.err();
        EXPECT_FALSE(out.result) << err;
        EXPECT_EQ(out.failure, c.failure) << err;
        EXPECT_EQ(test::file_bytes(lib), before);
        EXPECT_TRUE(fs::exists(audio));
        EXPECT_FALSE(fs::exists(folder / "Sounds_thinned.sqlite"));
        EXPECT_FALSE(fs::exists(folder / "Sounds_dupes.sqlite"));
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
}

// [SECTION] Files on disk

// One survivor and one marked record per case; `grouped` says whether they form a duplicate group
// of a grouping stage or the marked record comes from a stage that does not group.
struct FileCase {
    const char* name;
    std::string survivor; // path stored in the survivor's row, below the audio folder
    std::string marked;   // path stored in the marked row, below the audio folder unless `relative`
    bool grouped;
    bool kept;                       // the marked file must stay on disk
    const char* filename = nullptr;  // the marked record's Filename, when not the path's last component
    bool relative = false;           // the marked path is stored as it stands, relative
    const char* elsewhere = nullptr; // the comparison library's file the marked record duplicates
};

const std::vector<FileCase>& file_cases() {
    static const std::vector<FileCase> cases = {
        {"hard link to the survivor's file", "a.wav", "a_hard.wav", true, true},
        {"survivor is a symbolic link to the marked file", "b_link.wav", "b.wav", true, true},
        {"another spelling of the survivor's path", "c.wav", "./c.wav", true, true},
        {"same path but for case (a case-insensitive volume)", "Case.wav", "case.wav", false, true},
        {"same path text, no group", "same.wav", "same.wav", false, true},
        {"every survivor's file missing", "gone.wav", "d.wav", true, true},
        {"a plain duplicate", "e.wav", "e_copy.wav", true, false},
        {"same path but for case, different files", "F.wav", "f.wav", false, false},
        {"a path that names a folder", "g.wav", "folder", true, true},
        {"the survivor's path names a folder", "h_folder", "h.wav", true, true},
        {"a document the record names", "i.wav", "Thesis.docx", false, true},
        {"a path through ..", "j.wav", "sub/../k.wav", false, true},
        {"a file the record does not name", "l.wav", "l_copy.wav", true, true, "other.wav"},
        {"a relative path", "m.wav", "m_copy.wav", true, true, nullptr, true},
        {"the comparison library's file is a folder", "n.wav", "n_copy.wav", false, true, nullptr, false,
         "n_folder"},
        {"the comparison library's file exists", "o.wav", "o_copy.wav", false, false, nullptr, false,
         "o.wav"},
    };
    return cases;
}

// Points row `id` at `path`, its Filename the path's last component, as a librarian stores it.
std::string set_file(RowId id, const fs::path& path, const char* filename = nullptr) {
    return "UPDATE wavlibmetadata SET FilePath = '" + path.string() + "', Filename = '" +
           (filename ? std::string(filename) : path.filename().string()) +
           "' WHERE rowid = " + std::to_string(id) + ";";
}

// The files of `paths`, each named by its last component as a record would name it.
std::vector<MarkedFile> files_named_by_path(const std::vector<std::string>& paths) {
    std::vector<MarkedFile> files;
    for (const auto& p : paths) files.push_back({p, fs::path(p).filename().string()});
    return files;
}

class RemoveFilesTest : public RemoveTest {
protected:
    fs::path audio = dir / "audio";

    void SetUp() override {
        RemoveTest::SetUp();
        fs::create_directory(audio);
        for (const char* name : {"a.wav",       "b.wav",      "c.wav",      "Case.wav", "same.wav",   "d.wav",
                                 "e.wav",       "e_copy.wav", "F.wav",      "f.wav",    "h.wav",      "i.wav",
                                 "Thesis.docx", "j.wav",      "k.wav",      "l.wav",    "l_copy.wav", "m.wav",
                                 "m_copy.wav",  "n.wav",      "n_copy.wav", "o.wav",    "o_copy.wav"})
            test::write_file(audio / name, std::string("audio of ") + name);
        for (const char* folder : {"h_folder", "sub", "n_folder"}) fs::create_directory(audio / folder);
        fs::create_directory(audio / "folder");
        test::write_file(audio / "folder" / "inside.wav", "audio of another record");
        test::write_file(audio / "g.wav", "audio of g.wav");
        fs::create_hard_link(audio / "a.wav", audio / "a_hard.wav");
        fs::create_symlink(audio / "b.wav", audio / "b_link.wav");
        // What a case-insensitive volume shows: one file under both spellings.
        fs::create_hard_link(audio / "Case.wav", audio / "case.wav");
        // Row 2i+1 is the survivor of case i, row 2i+2 its marked record.
        std::string sql;
        RowId row = 0;
        for (const FileCase& c : file_cases()) {
            sql += set_file(++row, audio / c.survivor);
            sql += set_file(++row, c.relative ? fs::path(c.marked) : audio / c.marked, c.filename);
        }
        // A marked record whose file is already gone, and rows elsewhere that no check may need.
        sql += set_file(100, audio / "never.wav");
        test::execute(library, sql);
    }

    std::string marked_path(const FileCase& c) const {
        return c.relative ? c.marked : (audio / c.marked).string();
    }

    // Marks the marked record of every case (and row 100), returning the stdout of the removal.
    std::string remove_files(Delete action) {
        Database db = Database::init(library.string());
        Remove remove;
        remove.options.remove_files = true;
        remove.options.delete_action = action;
        StageResult grouping, deliberate;
        grouping.grouping = true;
        for (size_t i = 0; i < file_cases().size(); ++i) {
            const FileCase& c = file_cases()[i];
            const auto survivor = static_cast<RowId>(2 * i + 1);
            const RowId marked = survivor + 1;
            StageResult& stage = c.grouped ? grouping : deliberate;
            for (const auto& r : records_where(db, "rowid = " + std::to_string(marked)))
                stage.records.insert(r);
            if (c.grouped) grouping.groups.push_back({survivor, marked});
            if (c.elsewhere)
                deliberate.files_elsewhere[marked] =
                    std::make_shared<const std::vector<std::string>>(1, (audio / c.elsewhere).string());
        }
        for (const auto& r : records_where(db, "rowid = 100")) deliberate.records.insert(r);
        remove.marked = marked_by(grouping, deliberate);
        // A relative path would be resolved against the working folder: make it hold the file.
        const fs::path before = fs::current_path();
        fs::current_path(audio);
        test::LogCapture lines;
        const Outcome out = run(remove, db);
        fs::current_path(before);
        const std::string text = lines.out();
        EXPECT_TRUE(out.result);
        EXPECT_EQ(rows_of(thinned).size(), 400u - file_cases().size() - 1);
        return text;
    }

    void expect_kept_lines(const std::string& out) {
        for (const auto& c : file_cases()) {
            const std::string line = "Kept file " + marked_path(c) + ": ";
            EXPECT_EQ(out.find(line) != std::string::npos, c.kept) << c.name << "\n" << out;
        }
        EXPECT_EQ(out.find("never.wav"), std::string::npos) << "a missing file is skipped without a word";
        // "Removing Files" once when the removal starts and once when the files go.
        size_t count = 0;
        for (size_t at = out.find("Removing Files\n"); at != std::string::npos;
             at = out.find("Removing Files\n", at + 1))
            ++count;
        EXPECT_EQ(count, 2u);
    }
};

TEST_F(RemoveFilesTest, TrashReceivesOnlyFilesNoSurvivorNeeds) {
    TrashDouble trash;
    const std::string out = remove_files(Delete::Trash);
    expect_kept_lines(out);
    std::set<std::string> expected;
    for (const auto& c : file_cases())
        if (!c.kept) expected.insert((audio / c.marked).string());
    EXPECT_EQ(std::set<std::string>(trash.trashed.begin(), trash.trashed.end()), expected);
    EXPECT_EQ(trash.trashed.size(), expected.size()) << "a file went to the Trash twice";
}

TEST_F(RemoveFilesTest, PermanentDeletesOnlyFilesNoSurvivorNeeds) {
    const std::string out = remove_files(Delete::Permanent);
    expect_kept_lines(out);
    for (const auto& c : file_cases()) {
        EXPECT_EQ(fs::exists(audio / c.marked), c.kept) << c.name;
        if (c.survivor != "gone.wav") {
            EXPECT_TRUE(fs::exists(audio / c.survivor)) << c.name;
        }
    }
}

// Makes a file immutable for the life of the object, so that even root cannot delete it: the one
// way to make an unlink fail for every user. Unsupported file systems leave `ok` false.
struct Immutable {
    std::string path;
    bool ok = false;
    explicit Immutable(std::string p) : path(std::move(p)) { ok = set(true); }
    ~Immutable() {
        if (ok) set(false);
    }
    bool set(bool on) const {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
};

TEST(DeleteFilesTest, OnlyRegularFilesAreEverMovedOrDeleted) {
    struct Kind {
        const char* name;
        bool removed;
    };
    const std::vector<Kind> kinds = {
        {"folder", false},          {"fifo", false},    {"link_to_folder", false}, {"dangling_link", false},
        {"link_to_file.wav", true}, {"file.wav", true},
    };
    for (const Delete action : {Delete::Trash, Delete::Permanent}) {
        SCOPED_TRACE(variant_name(action));
        TempDir dir;
        // A FilePath that lost its file name: the folder holds the survivor's file and others.
        fs::create_directory(dir / "folder");
        test::write_file(dir / "folder" / "survivor.wav", "kept audio");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::create_directory_symlink(dir / "folder", dir / "link_to_folder");
        fs::create_symlink(dir / "nowhere.wav", dir / "dangling_link");
        test::write_file(dir / "target.wav", "audio");
        fs::create_symlink(dir / "target.wav", dir / "link_to_file.wav");
        test::write_file(dir / "file.wav", "audio");
        std::vector<std::string> paths;
        for (const auto& k : kinds) paths.push_back((dir / k.name).string());

        TrashDouble trash;
        test::LogCapture lines;
        const FileRemoval r = delete_files(action, files_named_by_path(paths));
        const std::string out = lines.out();
        std::set<std::string> gone;
        for (const auto& k : kinds) {
            SCOPED_TRACE(k.name);
            const std::string path = (dir / k.name).string();
            const bool kept_line =
                out.find("Kept file " + path + ": not a regular file\n") != std::string::npos;
            EXPECT_EQ(kept_line, !k.removed) << out;
            if (k.removed) gone.insert(path);
            if (action == Delete::Permanent) {
                EXPECT_EQ(fs::exists(fs::symlink_status(path)), !k.removed);
            }
        }
        EXPECT_EQ(std::set<std::string>(r.removed.begin(), r.removed.end()), gone);
        EXPECT_EQ(r.kept.size(), kinds.size() - gone.size()) << "every file left is reported with its reason";
        EXPECT_TRUE(fs::exists(dir / "folder" / "survivor.wav"));
        EXPECT_TRUE(fs::exists(dir / "target.wav")) << "a link goes, never what it points to";
        if (action == Delete::Trash) {
            EXPECT_EQ(std::set<std::string>(trash.trashed.begin(), trash.trashed.end()), gone);
        }
    }
}

TEST(DeleteFilesTest, FailuresAreReportedAndCountedAsNotRemoved) {
    TempDir dir;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) test::write_file(dir / name, name);
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(),
                      c = (dir / "c.wav").string();
    const std::vector<std::string> paths = {a, b, c, c, (dir / "missing.wav").string()};
    {
        Immutable stuck(a); // the first path in sorted order
        if (!stuck.ok) GTEST_SKIP() << "this file system cannot make a file undeletable";
        test::LogCapture lines;
        const FileRemoval r = delete_files(Delete::Permanent, files_named_by_path(paths));
        const std::string err = lines.err();
        EXPECT_NE(err.find("Failed to remove file " + a + ": "), std::string::npos) << err;
        EXPECT_EQ(r.failed, std::vector<std::string>{a});
        EXPECT_TRUE(r.removed.empty());
        EXPECT_TRUE(r.error);
        // The first failure stops the deletion: the rest stays.
        EXPECT_TRUE(fs::exists(dir / "b.wav"));
        EXPECT_TRUE(fs::exists(dir / "c.wav"));
    }
    {
        TrashDouble trash;
        trash.refuse = {b};
        test::LogCapture lines;
        const FileRemoval r = delete_files(Delete::Trash, files_named_by_path(paths));
        const std::string err = lines.err();
        EXPECT_NE(err.find("Move to Trash Failed: refused " + b), std::string::npos) << err;
        EXPECT_EQ(r.failed, std::vector<std::string>{b});
        EXPECT_EQ(r.removed, (std::vector<std::string>{a, c})); // once each
        EXPECT_EQ(trash.trashed, (std::vector<std::string>{a, c}));
    }
}

TEST(DeleteFilesTest, AStopEndsTheRemovalBetweenTwoFilesAndSaysWhichWent) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        test::write_file(dir / name, name);
        paths.push_back((dir / name).string());
    }
    std::stop_source stop;
    TrashDouble trash;
    // The Trash takes the first file, and the user presses Cancel while it does.
    platform::set_trash_for_tests([&](const std::vector<std::string>& files) {
        trash.trashed.insert(trash.trashed.end(), files.begin(), files.end());
        stop.request_stop();
        return std::vector<platform::TrashFailure>{};
    });
    test::LogCapture quiet;
    const FileRemoval r = delete_files(Delete::Trash, files_named_by_path(paths), stop.get_token());
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.removed, std::vector<std::string>{paths[0]});
    EXPECT_EQ(trash.trashed, std::vector<std::string>{paths[0]});
}

// [SECTION] A killed removal

// The removal runs in a child process that reports each status text through a pipe; the test
// kills it with SIGKILL as soon as the given phase has begun.
TEST(RemoveKillTest, KillLeavesTheLibraryUnchangedAndEveryOutputValid) {
    TempDir dir;
    const fs::path library = dir / "Big.sqlite";
    test::make_library(library, {.rows = 50000});
    const std::string before = test::file_bytes(library);
    std::vector<RowId> ids;
    MarkedSet marked;
    {
        Database db = Database::init(library.string());
        StageResult stage;
        stage.records = records_where(db, "rowid % 3 = 0");
        ids = sorted_ids(stage.records);
        marked.unite(stage);
    }
    const std::vector<fs::path> outputs = {dir / "Big_thinned.sqlite", dir / "Big_dupes.sqlite",
                                           dir / "Big_thinned.sqlite.partial",
                                           dir / "Big_dupes.sqlite.partial"};

    for (const char* phase : {"Creating Safety Database", "Creating Database of Duplicates", "Processed",
                              "Cleaning Up Database", "Creating Duplicates Only Database"}) {
        SCOPED_TRACE(phase);
        // No thread of ours may hold a lock the child would inherit.
        shutdown_tasks();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            const test::LogCapture quiet; // the removal's lines stay out of the test's output
            try {
                Database db = Database::init(library.string());
                Remove remove;
                remove.marked = std::make_shared<const MarkedSet>(marked);
                remove.process(db);
                for (;;) {
                    while (auto text = remove.node.status.recv()) {
                        const std::string line = **text + "\n";
                        if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(3);
                    }
                    if (remove.node.receive_hashset()) ::_exit(0);
                    std::this_thread::sleep_for(1ms);
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        ::close(fds[1]);
        std::string seen;
        char buffer[256];
        bool reached = false;
        for (ssize_t n; !reached && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            seen.append(buffer, static_cast<size_t>(n));
            reached = seen.find(phase) != std::string::npos;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        EXPECT_TRUE(reached) << seen;
        EXPECT_TRUE(WIFSIGNALED(status)) << "the removal ended before the kill; make the library larger";

        EXPECT_EQ(test::file_bytes(library), before);
        for (const auto& file : outputs) {
            if (!fs::exists(file)) continue;
            SCOPED_TRACE(file.string());
            // A read-write reader rolls back what the kill left in a hot journal; it must read the
            // file to do so, and "SELECT 1" never does.
            test::execute(file, "SELECT count(*) FROM sqlite_schema");
            EXPECT_EQ(test::query(file, "PRAGMA integrity_check"), (test::Rows{{"ok"}}));
        }
        // Under its final name an output is complete or absent: never all rows, never some.
        if (fs::exists(outputs[0])) {
            EXPECT_EQ(rows_of(outputs[0]), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
        }
        if (fs::exists(outputs[1])) {
            EXPECT_EQ(rows_of(outputs[1]), rows_of(library, "WHERE rowid IN " + id_list(ids)));
        }
    }

    // What the kills left behind does not disturb the next removal.
    Database db = Database::init(library.string());
    Remove remove;
    remove.marked = std::make_shared<const MarkedSet>(marked);
    ASSERT_TRUE(run(remove, db).result);
    EXPECT_EQ(rows_of(outputs[0]), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
    EXPECT_EQ(rows_of(outputs[1]), rows_of(library, "WHERE rowid IN " + id_list(ids)));
    EXPECT_FALSE(fs::exists(outputs[2]));
    EXPECT_FALSE(fs::exists(outputs[3]));
}

// A second removal of one library while the first runs in another process: it fails at once and
// touches nothing, and the first one's outputs are exactly its own.
TEST(RemoveLockTest, ASecondRemovalOfTheSameLibraryFailsAtOnce) {
    TempDir dir;
    const fs::path library = dir / "Big.sqlite";
    test::make_library(library, {.rows = 50000});
    std::vector<RowId> ids;
    auto marked = std::make_shared<MarkedSet>();
    {
        Database db = Database::init(library.string());
        StageResult stage;
        stage.records = records_where(db, "rowid % 3 = 0");
        ids = sorted_ids(stage.records);
        marked->unite(stage);
    }
    const RemovalPlan plan = plan_removal(library.string(), RemovalOptions{}, marked);

    shutdown_tasks(); // no thread of ours may hold a lock the child would inherit
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const test::LogCapture quiet; // the removal's lines stay out of the test's output
        // Says when it holds the lock, then removes.
        AsyncTunnel<SharedText> status(64);
        try {
            TaskContext ctx{{}, {}, status.sender()};
            std::thread tell([&] {
                for (;;) {
                    if (auto text = status.recv()) {
                        const std::string line = **text + "\n";
                        if (::write(fds[1], line.data(), line.size()) < 0) return;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
            tell.detach();
            ::_exit(remove_marked(plan, ctx) ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; seen.find("Creating Safety Database") == std::string::npos &&
                    (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(n));

    std::string refusal;
    try {
        test::LogCapture quiet;
        remove_marked(plan, TaskContext{});
    } catch (const DbError& e) {
        refusal = e.what();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_EQ(refusal, removal_running);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(rows_of(dir / "Big_thinned.sqlite"), rows_of(library, "WHERE rowid NOT IN " + id_list(ids)));
    EXPECT_EQ(rows_of(dir / "Big_dupes.sqlite"), rows_of(library, "WHERE rowid IN " + id_list(ids)));
    EXPECT_FALSE(fs::exists(dir / "Big.removal-lock")) << "the lock goes with its removal";
    // Once the first has ended, the library can be removed from again.
    test::LogCapture quiet;
    EXPECT_TRUE(remove_marked(plan, TaskContext{}));
}

} // namespace
} // namespace quill
