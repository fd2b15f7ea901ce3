// Find and replace on real library files: what the count matches, what a replacement changes and
// reports, the all-or-nothing path rewrite, errors, and the view's states driven headless.
#include "find_replace/find_replace.h"
#include "find_replace/find_replace_view.h"
#include "support/imgui_harness.h"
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

// A hand-made library: every row states what it is for. Pathname ends in "/", FilePath is
// Pathname + Filename, as in a real library.
const char* const k_rows = R"sql(
CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Description TEXT,
                             Library TEXT, AudioFileType TEXT, Channels INTEGER, _Dirty INTEGER);
CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);
INSERT INTO wavlibmetadata VALUES
 ('slam.wav',   '/Volumes/SFX/Door/', '/Volumes/SFX/Door/slam.wav',   'Door slam',          'BBC', 'WAV', 2, 0),
 ('creak.wav',  '/Volumes/SFX/Door/', '/Volumes/SFX/Door/creak.wav',  'door creak',         'BBC', 'WAV', 2, 0),
 ('knock.wav',  '/Volumes/SFX/Door/', '/Volumes/SFX/Door/knock.wav',  'DOOR knock',         'BBC', 'WAV', 1, 0),
 ('wet.wav',    '/Volumes/Lib/Rain/', '/Volumes/Lib/Rain/wet.wav',    '100% wet',           'Own', 'WAV', 1, 0),
 ('dry.wav',    '/Volumes/Lib/Rain/', '/Volumes/Lib/Rain/dry.wav',    '1000 dry',           'Own', 'WAV', 1, 0),
 ('ab.wav',     '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/ab.wav',     'a_b',                'Own', 'WAV', 1, 0),
 ('axb.wav',    '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/axb.wav',    'axb',                'Own', 'WAV', 1, 0),
 ('quote.wav',  '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/quote.wav',  'it''s "loud"',       'Own', 'WAV', 1, 0),
 ('null.wav',   '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/null.wav',   NULL,                 'Own', 'WAV', 1, 0),
 ('star.wav',   '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/star.wav',   'star* what?',        'Own', 'WAV', 1, 0);
INSERT INTO wavlibrdb_Pathname VALUES ('/Volumes/SFX/Door/'), ('/Volumes/Lib/Rain/'), ('/Volumes/Lib/Misc/');
)sql";

class FindReplace : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "Sound Library.sqlite";
        test::execute(file_, k_rows);
    }

    // Opens a library as the program does (the pool with DQS off and the column list), and waits
    // for the file-type query it starts, so the test may change the file afterwards.
    static Database open(const fs::path& file) {
        Database db = Database::init(file.string());
        EXPECT_TRUE(eventually([&] { return db.extensions.recv2(); }));
        return db;
    }
    Database open() const { return open(file_); }

    std::vector<Cell> column(const std::string& sql) const { return column(file_, sql); }
    static std::vector<Cell> column(const fs::path& file, const std::string& sql) {
        std::vector<Cell> out;
        for (auto& row : test::query(file, sql)) out.push_back(row.at(0));
        return out;
    }

    test::TempDir dir_;
    fs::path file_;
};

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
        test::execute(file, k_rows);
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
        test::execute(file, k_rows + c.trigger);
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

// [SECTION] The view, headless

class FindReplaceView : public FindReplace {
protected:
    void SetUp() override {
        FindReplace::SetUp();
        reopen();
    }
    void reopen() {
        db_ = open();
        draw_ = [this] { render_find_panel(panel_, shown_); };
        shown_ = &db_;
    }

    // Draws frames until `label` appears (tasks deliver between frames).
    bool frames_until(const std::string& label) {
        return eventually([&] {
            ui_.frame(draw_);
            return ui_.has(label);
        });
    }

    ImGuiHarness ui_;
    Database db_;
    const Database* shown_ = nullptr;
    FindPanel panel_;
    ImGuiHarness::Draw draw_;
};

TEST_F(FindReplaceView, HeadingsWithoutADatabaseOrWithoutRecords) {
    shown_ = nullptr;
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("No Open Database"));
    EXPECT_FALSE(ui_.has("Find and Replace Metadata"));

    const fs::path empty = dir_ / "empty.sqlite";
    test::make_library(empty, {.rows = 0});
    Database none = open(empty);
    shown_ = &none;
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("No Records in Database"));
    EXPECT_FALSE(ui_.has("Find Records"));
}

TEST_F(FindReplaceView, FirstDrawPicksFilePathAndTheDropDownNeverOffersPathColumns) {
    ui_.frame(draw_);
    EXPECT_EQ(panel_.column, "Library");
    EXPECT_TRUE(panel_.search_replace_path);
    EXPECT_FALSE(ui_.has("Find Records")); // empty find text: no button, no result area
    EXPECT_FALSE(ui_.has("Mark Records as Dirty?"));

    ASSERT_TRUE(ui_.click("find_column", draw_));
    ui_.frame(draw_);
    EXPECT_TRUE(ui_.has("Description"));
    EXPECT_TRUE(ui_.has("Channels"));
    auto drawn = [&](const std::string& label) {
        size_t n = 0;
        for (const auto& item : ui_.items()) n += item.label == label;
        return n;
    };
    EXPECT_EQ(drawn("Filename"), 0u);
    EXPECT_EQ(drawn("Pathname"), 0u);
    EXPECT_EQ(drawn("FilePath"), 1u); // the radio button only

    ASSERT_TRUE(ui_.click("Description", draw_));
    EXPECT_EQ(panel_.column, "Description");
    ASSERT_TRUE(ui_.click("Other", draw_));
    EXPECT_FALSE(panel_.search_replace_path);
    EXPECT_TRUE(ui_.has("Mark Records as Dirty?"));
}

TEST_F(FindReplaceView, ClickOnCaseSensitiveTextTogglesTheOption) {
    ui_.frame(draw_);
    const ui::LoggedItem* option = ui_.find("Case Sensitive");
    ASSERT_NE(option, nullptr);
    // The harness clicks the middle of the item, which must be on the text, right of the box.
    EXPECT_GT((option->min.x + option->max.x) / 2, option->min.x + ImGui::GetFrameHeight());
    ASSERT_TRUE(ui_.click("Case Sensitive", draw_));
    EXPECT_TRUE(panel_.case_sensitive);
    ASSERT_TRUE(ui_.click("Case Sensitive", draw_));
    EXPECT_FALSE(panel_.case_sensitive);
}

TEST_F(FindReplaceView, CountThenReplaceReportsTheRowsChangedAndAnEditClearsIt) {
    panel_.column = "Description";
    panel_.find = "door";
    panel_.replace = "gate";
    ui_.frame(draw_);
    ASSERT_TRUE(ui_.click("Other", draw_));
    ASSERT_TRUE(ui_.click("Mark Records as Dirty?", draw_));
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    ASSERT_TRUE(frames_until(
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite"));
    EXPECT_TRUE(ui_.has("Replace with \"gate\" ?"));
    EXPECT_FALSE(ui_.has("This does not alter your file system."));

    ASSERT_TRUE(ui_.click("Replace Records", draw_));
    // Three rows matched, one changed: the label says what happened.
    ASSERT_TRUE(frames_until("1 records replaced"));
    EXPECT_FALSE(ui_.has("Replace Records"));
    EXPECT_EQ(column("SELECT rowid FROM wavlibmetadata WHERE _Dirty = 1"), std::vector<Cell>{"2"});

    panel_.find = "doo";
    ui_.frame(draw_);
    EXPECT_FALSE(ui_.has("1 records replaced"));
    EXPECT_FALSE(ui_.has("spinner"));
}

TEST_F(FindReplaceView, FailedFilePathReplacementSaysNothingWasReplacedAndWhy) {
    struct Case {
        const char* name;
        const char* change;
        std::string reason;
    };
    const Case cases[] = {
        {"the last statement fails", "DROP TABLE wavlibrdb_Pathname", "no such table: wavlibrdb_Pathname"},
        {"a trigger is refused",
         "CREATE TRIGGER wipe AFTER UPDATE ON wavlibmetadata BEGIN DELETE FROM wavlibmetadata; END;",
         test::carries_triggers("wavlibmetadata", "wipe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_ = dir_ / (std::string(c.name) + ".sqlite");
        test::execute(file_, std::string(k_rows) + c.change);
        reopen();
        panel_ = FindPanel{};
        panel_.find = "/Volumes/SFX/";
        panel_.replace = "/Volumes/Archive/";
        ui_.frame(draw_); // first draw: FilePath mode
        ASSERT_TRUE(ui_.click("Find Records", draw_));
        ASSERT_TRUE(frames_until("This does not alter your file system."));
        test::LogCapture lines;
        ASSERT_TRUE(ui_.click("Replace Records", draw_));
        const std::string why = "Failed to replace records, nothing was changed: " + c.reason;
        EXPECT_TRUE(frames_until(why));
        EXPECT_TRUE(ui_.has("0 records replaced"));
        EXPECT_EQ(lines.err(), why + "\n");
        EXPECT_EQ(column("SELECT count(*) FROM wavlibmetadata WHERE FilePath LIKE '/Volumes/SFX/%'"),
                  std::vector<Cell>{"3"});
    }
}

TEST_F(FindReplaceView, CountThatFailsSaysWhyInPlaceOfTheCount) {
    // SQLite refuses LIKE patterns over 50,000 bytes.
    panel_.column = "Description";
    panel_.find = std::string(50'001, 'x');
    ui_.frame(draw_);
    ASSERT_TRUE(ui_.click("Other", draw_));
    test::LogCapture lines;
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    const bool shown = frames_until("Failed to count records: LIKE or GLOB pattern too complex");
    const std::string err = lines.err();
    ASSERT_TRUE(shown);
    EXPECT_EQ(err, "Failed to count records: LIKE or GLOB pattern too complex\n");
    EXPECT_FALSE(ui_.has("spinner"));
    EXPECT_FALSE(ui_.has("Replace Records"));

    // A count that then works replaces the failure.
    panel_.find = "door";
    ui_.frame(draw_);
    EXPECT_FALSE(ui_.has("Failed to count records: LIKE or GLOB pattern too complex"));
    ASSERT_TRUE(ui_.click("Find Records", draw_));
    EXPECT_TRUE(frames_until(
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite"));
    EXPECT_FALSE(ui_.has("Failed to count records: LIKE or GLOB pattern too complex"));
}

TEST_F(FindReplaceView, CancelEditsAndAnotherLibraryClearTheCount) {
    const std::string found =
        "Found 3 records matching 'door' in Description of Quill database: Sound Library.sqlite";
    const fs::path other_file = dir_ / "Other.sqlite";
    test::execute(other_file, k_rows);
    Database other_db = open(other_file);

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"cancel", [&] { ASSERT_TRUE(ui_.click("Cancel", draw_)); }},
        {"find text", [&] { panel_.find = "Door"; }},
        {"replacement", [&] { panel_.replace = "hatch"; }},
        {"case", [&] { panel_.case_sensitive = true; }},
        {"column", [&] { panel_.column = "Library"; }},
        {"mode", [&] { panel_.search_replace_path = true; }},
        {"library", [&] { shown_ = &other_db; }},
        {"closed library", [&] { shown_ = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel_ = FindPanel{};
        panel_.column = "Description";
        panel_.find = "door";
        panel_.replace = "gate";
        shown_ = &db_;
        ui_.frame(draw_);
        panel_.search_replace_path = false;
        ui_.frame(draw_);
        ASSERT_TRUE(ui_.click("Find Records", draw_));
        ASSERT_TRUE(frames_until(found));
        c.change();
        ui_.frame(draw_);
        if (shown_ == nullptr) shown_ = &db_; // back to the first library: nothing to show either
        ui_.frame(draw_);
        EXPECT_FALSE(ui_.has(found));
        EXPECT_FALSE(ui_.has("Replace Records"));
        EXPECT_EQ(panel_.found, 0u);
    }
}
