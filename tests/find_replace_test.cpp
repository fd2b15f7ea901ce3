// Find and replace on real library files: what the count matches, what a replacement changes and
// reports, the all-or-nothing path rewrite, and errors.
#include "find_replace/find_replace.h"
#include "support/find_replace_library.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Cell;

using quill::test::eventually;

namespace {

using test::find_replace_rows;
class FindReplace : public test::FindReplaceLibrary {};

FindOptions other(std::string find, std::string column = "Description", bool case_sensitive = false) {
    FindOptions o;
    o.find = std::move(find);
    o.column = std::move(column);
    o.case_sensitive = case_sensitive;
    return o;
}

} // namespace

// [SECTION] Counting

TEST_F(FindReplace, CountMatchesTheLiteralTextWithoutCaseOrWithIt) {
    struct Case {
        const char* find;
        bool case_sensitive;
        uint64_t expected;
    };
    const Case cases[] = {
        {"door", false, 3},          // ASCII case is ignored
        {"door", true, 1},           // unless asked for
        {"100%", false, 1},          // not "1000 dry"
        {"a_b", false, 1},           // not "axb"
        {"a?b", true, 0},            // no pattern characters with case either
        {"star*", true, 1},          //
        {"*", true, 1},              //
        {"[dD]oor", true, 0},        //
        {"it's \"loud\"", false, 1}, // quotes are text like any other
        {"'; DROP TABLE x; --", false, 0},
    };
    Database db = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.find);
        EXPECT_EQ(count_records(*db.pool, other(c.find, "Description", c.case_sensitive)), c.expected);
    }
    FindOptions path_mode = other("/volumes/sfx/");
    path_mode.search_replace_path = true; // counts FilePath, whatever `column` says
    EXPECT_EQ(count_records(*db.pool, path_mode), 3u);
}

TEST_F(FindReplace, MissingColumnIsAnErrorAndChangesNothing) {
    Database db = open();
    const std::string before = test::file_bytes(file_);
    for (const char* name : {"Descriptio", "rowid", "Desc\"ription"}) {
        SCOPED_TRACE(name);
        try {
            count_records(*db.pool, other("door", name));
            ADD_FAILURE() << "count did not fail";
        } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find("no such column"), std::string::npos) << e.what();
        }
        FindOptions o = other("door", name);
        o.replace = "gate";
        EXPECT_EQ(replace_records(*db.pool, o), 0u);
    }
    EXPECT_EQ(test::file_bytes(file_), before);
}

// Values holding LIKE's and GLOB's pattern characters beside look-alikes that a pattern would
// also match. Filename and FilePath carry the Description, so both modes see the same texts.
TEST_F(FindReplace, CountAndReplacementAgreeOnPatternCharactersInEveryMode) {
    const char* const values[] = {"50% off", "500 off", "a_b",   "axb", "C:\\temp", "C:temp",
                                  "what?",   "what",    "star*", "[x]", "x"};
    std::string rows;
    for (const std::string v : values)
        rows += (rows.empty() ? "('" : ", ('") + v + ".wav', '/Lib/', '/Lib/" + v + ".wav', '" + v + "')";
    const fs::path original = dir_ / "agree.sqlite";
    test::execute(original, "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, "
                            "Description TEXT, AudioFileType TEXT DEFAULT 'WAV', _Dirty INTEGER DEFAULT 0);"
                            "CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);"
                            "INSERT INTO wavlibrdb_Pathname VALUES ('/Lib/');"
                            "INSERT INTO wavlibmetadata (Filename, Pathname, FilePath, Description) VALUES " +
                                rows);
    // Each occurs literally in exactly one value.
    const char* const finds[] = {"%", "0% off", "_", "a_b", "\\", "C:\\t", "?", "*", "[x]"};
    int n = 0;
    for (const char* find : finds) {
        for (bool path_mode : {false, true}) {
            for (bool case_sensitive : {false, true}) {
                SCOPED_TRACE(std::string(find) + (path_mode ? " FilePath" : " Description") +
                             (case_sensitive ? " with case" : " without case"));
                const fs::path file = dir_ / ("agree" + std::to_string(n++) + ".sqlite");
                fs::copy_file(original, file);
                auto pool = ConnectionPool::open(file.string());
                FindOptions o = other(find, "Description", case_sensitive);
                o.search_replace_path = path_mode;
                o.replace = "#";
                EXPECT_EQ(count_records(*pool, o), 1u);
                EXPECT_EQ(replace_records(*pool, o), 1u);
                EXPECT_EQ(count_records(*pool, o), 0u); // the counted row is the one changed
            }
        }
    }
}

// [SECTION] Replacing

TEST_F(FindReplace, ReplacementChangesAndReportsOnlyRowsWhoseTextChanges) {
    struct Case {
        const char* name;
        const char* find;
        const char* replace;
        bool case_sensitive;
        uint64_t reported;
        std::vector<Cell> description; // by rowid, afterwards
    };
    const Cell null;
    const std::vector<Cell> untouched = {"Door slam", "door creak", "DOOR knock", "100% wet",
                                         "1000 dry",  "a_b",        "axb",        "it's \"loud\"",
                                         null,        "star* what?"};
    auto with = [&](size_t row, const char* value) {
        auto v = untouched;
        v[row] = std::string(value);
        return v;
    };
    const Case cases[] = {
        // LIKE finds three rows, but REPLACE only changes the one spelt alike.
        {"like counts case variants", "door", "gate", false, 1, with(1, "gate creak")},
        {"with case", "Door", "Gate", true, 1, with(0, "Gate slam")},
        {"typed wildcard", "a_b", "Q", false, 1, with(5, "Q")},
        {"quotes", "it's \"loud\"", "o'clock \"x\"; DROP TABLE wavlibmetadata; --", false, 1,
         with(7, "o'clock \"x\"; DROP TABLE wavlibmetadata; --")},
        {"same text", "slam", "slam", false, 0, untouched},
        {"no match", "thunder", "rain", false, 0, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / (std::string(c.name) + ".sqlite");
        test::execute(file, find_replace_rows);
        Database db = open(file);
        FindOptions o = other(c.find, "Description", c.case_sensitive);
        o.replace = c.replace;
        o.dirty = true;
        EXPECT_EQ(replace_records(*db.pool, o), c.reported);
        EXPECT_EQ(column(file, "SELECT Description FROM wavlibmetadata ORDER BY rowid"), c.description);
        // _Dirty marks exactly the rows whose text changed.
        std::vector<Cell> dirty;
        for (size_t i = 0; i < untouched.size(); ++i)
            dirty.push_back(std::string(c.description[i] != untouched[i] ? "1" : "0"));
        EXPECT_EQ(column(file, "SELECT _Dirty FROM wavlibmetadata ORDER BY rowid"), dirty);
    }
}

TEST_F(FindReplace, FilePathModeRewritesTheFourPathColumnsAndLeavesDirtyAlone) {
    Database db = open();
    FindOptions o = other("/Volumes/SFX/", "Description");
    o.replace = "/Volumes/Archive/";
    o.search_replace_path = true;
    o.dirty = true; // ignored in this mode
    EXPECT_EQ(replace_records(*db.pool, o), 3u);
    EXPECT_EQ(column("SELECT count(*) FROM wavlibmetadata WHERE FilePath = Pathname || Filename "
                     "AND Pathname = '/Volumes/Archive/Door/'"),
              std::vector<Cell>{"3"});
    EXPECT_EQ(column("SELECT Pathname FROM wavlibrdb_Pathname ORDER BY rowid"),
              (std::vector<Cell>{"/Volumes/Archive/Door/", "/Volumes/Lib/Rain/", "/Volumes/Lib/Misc/"}));
    EXPECT_EQ(column("SELECT count(*) FROM wavlibmetadata WHERE _Dirty <> 0"), std::vector<Cell>{"0"});

    // Filename is rewritten too: "knock" appears only there and in FilePath.
    o.find = "knock";
    o.replace = "rap";
    EXPECT_EQ(replace_records(*db.pool, o), 1u);
    EXPECT_EQ(column("SELECT Filename || ' ' || FilePath FROM wavlibmetadata WHERE rowid = 3"),
              std::vector<Cell>{"rap.wav /Volumes/Archive/Door/rap.wav"});
}

TEST_F(FindReplace, FilePathModeIsAllOrNothing) {
    // Without the side table the fourth statement fails after three have run.
    test::execute(file_, "DROP TABLE wavlibrdb_Pathname");
    const std::string before = test::file_bytes(file_);
    Database db = open();
    FindOptions o = other("/Volumes/SFX/");
    o.replace = "/Volumes/Archive/";
    o.search_replace_path = true;
    EXPECT_EQ(replace_records(*db.pool, o), 0u);
    EXPECT_EQ(test::file_bytes(file_), before);
    // The connection went back to the pool clean: a later statement is not inside a stale
    // transaction and is applied.
    o.search_replace_path = false;
    o.column = "Library";
    o.find = "BBC";
    o.replace = "Archive";
    EXPECT_EQ(replace_records(*db.pool, o), 3u);
    EXPECT_EQ(column("SELECT count(*) FROM wavlibmetadata WHERE Library = 'Archive'"),
              std::vector<Cell>{"3"});
}

// A trigger turns one rewritten value into changes nobody chose (here every other record goes).
// The replacement refuses before its first statement, for each table it would write; counting
// writes nothing and stays allowed.
TEST_F(FindReplace, ReplacementRefusesATableCarryingTriggersAndChangesNothing) {
    const std::string wipe = "CREATE TRIGGER wipe AFTER UPDATE ON wavlibmetadata BEGIN "
                             "DELETE FROM wavlibmetadata WHERE rowid <> NEW.rowid; END;";
    const std::string side = "CREATE TRIGGER side AFTER UPDATE ON wavlibrdb_Pathname BEGIN "
                             "DELETE FROM wavlibmetadata; END;";
    struct Case {
        const char* name;
        std::string trigger;
        bool paths;
        std::optional<std::string> reason; // nothing: the replacement runs
    };
    const Case cases[] = {
        {"records' trigger, one column", wipe, false, test::carries_triggers("wavlibmetadata", "wipe")},
        {"records' trigger, the paths", wipe, true, test::carries_triggers("wavlibmetadata", "wipe")},
        {"side table's trigger, the paths", side, true, test::carries_triggers("wavlibrdb_Pathname", "side")},
        {"side table's trigger, one column: the side table is not written", side, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / (std::string(c.name) + ".sqlite");
        test::execute(file, find_replace_rows + c.trigger);
        const auto rows = test::query(file, "SELECT rowid, * FROM wavlibmetadata");
        const auto paths = test::query(file, "SELECT rowid, * FROM wavlibrdb_Pathname");
        Database db = open(file);
        FindOptions o = other("Door");
        o.replace = "Gate";
        o.search_replace_path = c.paths;
        EXPECT_EQ(count_records(*db.pool, o), 3u);
        if (!c.reason) {
            EXPECT_EQ(apply_replacement(*db.pool, o), 1u);
            continue;
        }
        try {
            apply_replacement(*db.pool, o);
            ADD_FAILURE() << "the replacement ran";
        } catch (const DbError& e) {
            EXPECT_EQ(e.what(), *c.reason);
        }
        EXPECT_EQ(test::query(file, "SELECT rowid, * FROM wavlibmetadata"), rows);
        EXPECT_EQ(test::query(file, "SELECT rowid, * FROM wavlibrdb_Pathname"), paths);
    }
}

TEST_F(FindReplace, GeneratedLibraryCountAndReplacementAgreeWithPlainSqlite) {
    const fs::path lib = test::make_library(dir_ / "generated.sqlite", {.rows = 3000, .seed = 7});
    Database db = open(lib);
    // The independent count uses literal SQL through the plain C API.
    auto plain = [&](const std::string& where) {
        return std::stoull(
            *test::query(lib, "SELECT count(*) FROM wavlibmetadata WHERE " + where).at(0).at(0));
    };
    const uint64_t capitalised = plain("Description GLOB '*Door*'");
    ASSERT_GT(capitalised, 0u);
    EXPECT_EQ(count_records(*db.pool, other("door")), plain("Description LIKE '%door%'"));
    EXPECT_EQ(count_records(*db.pool, other("Door", "Description", true)), capitalised);

    // Lower-case "door" is counted but occurs nowhere in that spelling: nothing changes.
    FindOptions o = other("door");
    o.replace = "gate";
    o.dirty = true;
    EXPECT_EQ(replace_records(*db.pool, o), 0u);
    EXPECT_EQ(plain("_Dirty <> 0"), 0u);

    o.find = "Door";
    o.replace = "Gate";
    EXPECT_EQ(replace_records(*db.pool, o), capitalised);
    EXPECT_EQ(plain("Description GLOB '*Door*'"), 0u);
    EXPECT_EQ(plain("_Dirty <> 0"), capitalised);
}

// [SECTION] Tasks and the panel's state

TEST_F(FindReplace, FailedCountEndsTheBusyStateWithoutAResult) {
    Database db = open();
    FindPanel p;
    p.find = "door";
    p.column = "NoSuchColumn";
    start_count(p, db);
    ASSERT_TRUE(p.find_task);
    EXPECT_TRUE(eventually([&] {
        poll_tasks(p);
        return !p.find_task;
    }));
    EXPECT_EQ(p.found, 0u);
    EXPECT_EQ(p.count_error, "Failed to count records: no such column: NoSuchColumn");
}

TEST_F(FindReplace, CountForEarlierInputsIsNeverShown) {
    Database db = open();
    FindPanel p;
    p.find = "door";
    p.column = "Description";
    start_count(p, db);
    TaskHandle task = *p.find_task;
    clear_result(p); // what Cancel, an edit and a change of library do
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    poll_tasks(p);
    EXPECT_EQ(p.found, 0u);
    EXPECT_FALSE(p.find_task);

    // The same for a replacement outcome: the replacement itself still completes.
    p.replace = "gate";
    start_replace(p, db);
    task = *p.replace_task;
    clear_result(p);
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    poll_tasks(p);
    EXPECT_FALSE(p.replaced);
    EXPECT_EQ(column("SELECT Description FROM wavlibmetadata WHERE rowid = 2"),
              std::vector<Cell>{"gate creak"});
}
