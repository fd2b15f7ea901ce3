// quillmate-cli end to end: the built program on generated libraries, beside the window's pipeline
// doing the same work in this process.
//
// [SECTION] Running the program
// [SECTION] Search
// [SECTION] Remove
// [SECTION] Replace
// [SECTION] Exit statuses
// [SECTION] Ctrl-C
#include "app/settings.h"
#include "duplicates/pipeline/duplicates.h"
#include "duplicates/review/review.h"
#include "platform/storage.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

// Runs the built command-line program as a child process on libraries made in a temporary folder,
// then checks its exit status, its two output streams and what it leaves on disk. Started spawns
// the child and its wait gathers an Outcome; cli joins the two for tests that need not act while
// the child runs. For expected results, several tests give the same settings text to window_run,
// or call the record functions directly, in this process. The Ctrl-C tests hold a Started, so they
// can signal the child between its start and wait. Settings reach the child through a named file
// or its data folder.
extern char** environ;

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;

// [SECTION] Running the program

struct Outcome {
    // Stays -1 when the child could not be spawned or waited for, a value no real exit gives, so a
    // comparison with an expected status fails.
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes exactly as they are. A file that cannot be opened reads as an empty
// string, so a text that is polled for may be asked for early.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program started with its standard streams in files of `dir` (standard output on `out_fd`
// when one is given), and with `dir` as its data folder, so no stored settings of the user reach it.
class Started {
public:
    // The child runs as soon as the object exists; a failed spawn shows up later as status -1 from
    // wait. Children of one `dir` share the same output files, so wait for one before starting the
    // next. `out_fd` stays the caller's to close, and Outcome::out is then left empty.
    Started(const TempDir& dir, const std::vector<std::string>& args, const std::string& program = QUILL_CLI,
            int out_fd = -1)
        : out_(dir / "cli.out"), err_(dir / "cli.err"), read_out_(out_fd < 0) {
        // The first entry is the program's own path, as argv[0] is by convention. The strings must
        // be complete before `cargs` takes their addresses, since growing the vector may move
        // them.
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // An inherited QUILLMATE_DATA_DIR is dropped below rather than left beside this one: with
        // the name present twice, which value the child sees would depend on how it looks it up.
        std::vector<std::string> env = {"QUILLMATE_DATA_DIR=" + (dir / "data").string()};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("QUILLMATE_DATA_DIR=")) env.emplace_back(*e);
        // Built after `env` has stopped growing, for the same reason as the arguments: a
        // reallocation would leave these pointers dangling.
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Reading standard input gives end of file at once, so a child that reads it cannot hang
        // on the terminal of whoever runs the tests.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The copy made by dup2 does not carry the close-on-exec flag, so a descriptor opened with
        // O_CLOEXEC still reaches the child as its standard output while the original number
        // closes at exec.
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Truncating matters when several runs share a folder: text left by an earlier run could
        // otherwise satisfy a search in this one's output.
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns its error number, and after a failure the pid it stored is
        // unspecified, hence the explicit -1. cargs[0] is taken as a path, without a search
        // through PATH.
        if (::posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    pid_t pid() const { return pid_; }
    // The child may still be writing, so the text can end in the middle of a line: look for parts
    // of it, not for whole lines.
    std::string err_so_far() const { return read_text(err_); }

    // Blocks until the child has ended and only then reads the files, so both texts are complete.
    // Call it once: the child is reaped here, and a second call would return status -1.
    Outcome wait() {
        Outcome o;
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return o;
        // An exit with 2 gives 2, and an end by SIGINT (signal 2) gives 130. A child that catches
        // the signal and itself exits with 130 looks the same, so tests cannot tell the two apart
        // by status.
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (read_out_) o.out = read_text(out_);
        o.err = read_text(err_);
        return o;
    }

private:
    fs::path out_, err_;
    // False when standard output went to the caller's descriptor. The file was not written by this
    // run then, and might hold an earlier run's text, so wait leaves it alone.
    bool read_out_;
    // wait checks this before use because waitpid(-1) does not fail: it would wait for any child
    // of this process.
    pid_t pid_ = -1;
};

Outcome cli(const TempDir& dir, const std::vector<std::string>& args) {
    return Started(dir, args).wait();
}

// The settings record a window with these rules and criteria would store.
std::string settings_text(const std::vector<std::string>& criteria) {
    // Begins from a default Duplicates, so whatever is not set here is stored at its default
    // value.
    Duplicates d;
    d.stage<Basic>().options.criteria = criteria;
    // These rules name the columns Pathname and Description, so a library searched with this
    // record needs both, even when the criteria use neither.
    d.order->panel.list = {{"Pathname", OrderOperator::Contains, "LIBRARY"},
                           {"Description", OrderOperator::IsNotEmpty, ""}};
    return encode_settings(FindPanel{}, d);
}

const std::vector<std::string> basic_criteria = {"Filename", "Duration", "Channels"};

// The window's pipeline on `file` with the settings record `text`: gather, then frames of poll
// until every task has ended; and, when `remove`, its removal with the record's options.
SharedMarked window_run(const fs::path& file, const std::string& text, bool remove = false) {
    // The record fills both objects before the database is gathered, so the search already runs
    // with its criteria and rules.
    FindPanel find;
    Duplicates dups;
    EXPECT_TRUE(decode_settings(text, find, dups));
    Database db = Database::init(file.string());
    test::LogCapture quiet;
    dups.gather(db);
    // Each check of the condition is one frame: poll first, then ask whether a task is left, so a
    // task that poll itself starts is seen by the same check.
    EXPECT_TRUE(test::eventually([&] {
        dups.poll();
        return !dups.any_task();
    }));
    const SharedMarked marked = dups.remove.marked; // the removal's end clears the window's set
    if (remove) {
        dups.remove.process(db);
        // Either state ends the wait: the node no longer holds a task, or it holds one that has
        // finished.
        EXPECT_TRUE(test::eventually(
            [&] {
                dups.poll();
                return !dups.remove.node.task || dups.remove.node.task->finished();
            },
            60s));
    }
    // With `remove`, this is still the set as marked before the removal, which lets callers
    // compare its size with the number of records removed.
    return marked;
}

// Every row of `table` as text, without row ids (a compaction renumbers them), sorted.
std::vector<std::vector<test::Cell>> contents(const fs::path& file,
                                              const std::string& table = "wavlibmetadata") {
    // The table name is pasted into the statement, so it must be a plain identifier. Sorting makes
    // two files comparable whatever their row order, and equal rows are kept, so a lost or doubled
    // duplicate still shows.
    auto rows = test::query(file, "SELECT * FROM " + table);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// [SECTION] Search

TEST(Cli, SearchPrintsWhatTheWindowsPipelineMarksAndChangesNothing) {
    TempDir dir;
    test::write_file(dir / "settings.json", settings_text(basic_criteria));
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE(seed);
        const auto lib = test::make_library(dir / "lib.sqlite", {.rows = 3000, .seed = seed});
        // Comparing the file's bytes catches any write to it, even one that leaves each row as it
        // was.
        const std::string before = test::file_bytes(lib);
        const Outcome o =
            cli(dir, {"search", lib.string(), "--settings", (dir / "settings.json").string(), "--json"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(test::file_bytes(lib), before) << "search never writes the library";
        const json got = json::parse(o.out); // standard output holds the document and nothing else

        const SharedMarked window = window_run(lib, read_text(dir / "settings.json"));
        ASSERT_TRUE(window);
        // JSON arrays are compared in order: "marked" has to come out ascending, while the groups
        // must follow the order in which the window's set gives them.
        std::vector<RowId> ids = window->ids();
        std::sort(ids.begin(), ids.end());
        ASSERT_FALSE(ids.empty());
        json groups = json::array();
        for (const auto& g : window->groups()) {
            json keep = json::array(), drop = json::array();
            // A member the set contains is dropped and the others stay: a group {4, 9, 12} with 9
            // and 12 marked becomes keep [4] and drop [9, 12].
            for (RowId id : g) (window->contains(id) ? drop : keep).push_back(id);
            groups.push_back({{"stage", "basic"}, {"keep", keep}, {"drop", drop}});
        }
        EXPECT_EQ(got["library"], lib.string());
        EXPECT_EQ(got["records"], 3000);
        EXPECT_EQ(got["marked"], json(ids));
        EXPECT_EQ(got["groups"], groups);
        EXPECT_EQ(got["removed"], 0);
        EXPECT_FALSE(fs::exists(dir / "lib_thinned.sqlite"));

        // The same search without --json: a readable summary on standard output and the progress
        // lines on standard error.
        const Outcome text =
            cli(dir, {"search", lib.string(), "--settings", (dir / "settings.json").string()});
        ASSERT_EQ(text.status, 0) << text.err;
        // Five ids in two groups have to read "basic: 5 marked in 2 groups", which ties the
        // printed counts to the window's own set.
        EXPECT_NE(text.out.find("basic: " + std::to_string(ids.size()) + " marked in " +
                                std::to_string(groups.size()) + " groups\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.err.find("basic search begin"), std::string::npos) << "the window's lines, on stderr";
        // On success --quiet has to leave standard error completely empty, so this is an equality
        // and not a search for some missing line.
        EXPECT_EQ(
            cli(dir, {"search", lib.string(), "--settings", (dir / "settings.json").string(), "--quiet"}).err,
            "");
    }
}

// "records" is every row of the library before anything is removed, whether a stage counted
// them while reading (Basic, Deep, Compare) or the run counted them itself (Tags), rows that
// cannot group among them.
TEST(Cli, RecordsAreEveryRowOfTheLibraryWhicheverStagesRan) {
    TempDir dir;
    const auto lib = test::make_library(dir / "lib.sqlite", {.rows = 300});
    // Rows 1 to 5 get no name and rows 6 to 10 an empty one. A count that skipped them would give
    // 290 instead of 300.
    test::execute(lib, "UPDATE wavlibmetadata SET Filename = NULL WHERE rowid <= 5;"
                       "UPDATE wavlibmetadata SET Filename = '' WHERE rowid BETWEEN 6 AND 10;");
    // Copied after the update, so both files hold the same ten odd rows. The removal with --unsafe
    // works on a copy of its own, because it changes its library in place and `lib` has to keep
    // its 300 rows for the other cases.
    fs::copy_file(lib, dir / "other.sqlite");
    fs::copy_file(lib, dir / "unsafe.sqlite");
    const std::string other = (dir / "other.sqlite").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"search", lib.string(), "--stages", "basic"},
             {"search", lib.string(), "--stages", "deep"},
             {"search", lib.string(), "--stages", "tags"},
             {"search", lib.string(), "--stages", "compare", "--compare", other},
             {"search", lib.string(), "--stages", "deep,basic"},
             {"remove", (dir / "unsafe.sqlite").string(), "--stages", "basic", "--unsafe"},
         }) {
        // The label relies on positions: args[0] is the command and args[3] the stage list. A new
        // case has to keep that order.
        SCOPED_TRACE(args[3] + " " + args[0]);
        std::vector<std::string> with_json = args;
        with_json.emplace_back("--json");
        const Outcome o = cli(dir, with_json);
        ASSERT_EQ(o.status, 0) << o.err;
        const json got = json::parse(o.out);
        EXPECT_EQ(got["records"], 300);
        // Something must have been removed here; otherwise 300 would prove nothing about the count
        // being taken before the removal.
        if (args[0] == "remove") {
            EXPECT_GT(got["removed"], 0);
        }
    }
}

TEST(Cli, CsvListsTheGroupsAsTheWindowExportsThem) {
    TempDir dir;
    test::write_file(dir / "settings.json", settings_text(basic_criteria));
    const auto lib = test::make_library(dir / "lib.sqlite", {.rows = 2000, .seed = 3});
    const Outcome o = cli(dir, {"remove", lib.string(), "--settings", (dir / "settings.json").string(),
                                "--csv", (dir / "groups.csv").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Wrote " + (dir / "groups.csv").string() + "\n"), std::string::npos) << o.out;
    // The window can search the same file after the removal because the safe mode left it
    // unchanged. With --unsafe the marked rows would already be gone, and the two lists could not
    // agree.
    const SharedMarked window = window_run(lib, read_text(dir / "settings.json"));
    ASSERT_FALSE(window->empty());
    // The whole text has to match, so row order, quoting and line ends count as well as the
    // groups.
    EXPECT_EQ(read_text(dir / "groups.csv"), review_csv(build_review(window), {}));
}

TEST(Cli, StoredSettingsApplyAndStagesOverrideThem) {
    TempDir dir;
    const auto lib = test::make_library(dir / "lib.sqlite", {.rows = 2000});
    // A stored record whose criteria mark next to nothing on a generated library.
    fs::create_directories(dir / "data");
    const std::string only_paths = settings_text({"FilePath"});
    // The storage file is a JSON object whose "app" value is a string holding the settings record,
    // that is, JSON text inside JSON. The temporary stream closes at the end of the statement, so
    // the file is complete before a child starts.
    const auto stored = [&](const std::string& text) {
        std::ofstream(dir / "data" / "settings.json") << json{{"app", text}}.dump();
    };
    stored(only_paths);
    // Loading through the platform's own class checks the hand-written form first. If that form
    // changes, the test stops here instead of failing later as a record that seems to be ignored.
    ASSERT_TRUE(platform::Storage::load(dir / "data" / "settings.json").get("app"))
        << "the storage file's form";
    Outcome o = cli(dir, {"search", lib.string(), "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t by_path = json::parse(o.out)["marked"].size();

    stored(settings_text(basic_criteria));
    o = cli(dir, {"search", lib.string(), "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The margin of ten keeps a chance difference of a few marks from passing as the effect of the
    // changed criteria.
    EXPECT_GT(json::parse(o.out)["marked"].size(), by_path + 10) << "the stored criteria were used";
    // The empty argument is a list with nothing in it, not a missing option: it overrides the
    // stored stages, and the run still ends with status 0.
    o = cli(dir, {"search", lib.string(), "--json", "--stages", ""});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(o.out)["marked"].size(), 0u) << "an empty stage list runs no stage";
}

// [SECTION] Remove

TEST(Cli, RemoveWritesTheSameTwoFilesAsTheWindow) {
    TempDir dir;
    test::write_file(dir / "settings.json", settings_text(basic_criteria));
    // Outputs are written beside the library under names made from its own. With a folder for each
    // side, both libraries can be called lib.sqlite and their outputs compared name by name.
    fs::create_directories(dir / "cli");
    fs::create_directories(dir / "window");
    const auto lib = test::make_library(dir / "cli" / "lib.sqlite", {.rows = 3000, .seed = 4});
    // Taken before either removal, so both sides start from the same bytes.
    fs::copy_file(lib, dir / "window" / "lib.sqlite");
    const std::string before = test::file_bytes(lib);

    const Outcome o =
        cli(dir, {"remove", lib.string(), "--settings", (dir / "settings.json").string(), "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const SharedMarked window =
        window_run(dir / "window" / "lib.sqlite", read_text(dir / "settings.json"), true);
    ASSERT_FALSE(window->empty());
    EXPECT_EQ(json::parse(o.out)["removed"], window->size());
    EXPECT_EQ(test::file_bytes(lib), before) << "the safe mode only reads the library";
    for (const char* name : {"lib_thinned.sqlite", "lib_dupes.sqlite"}) {
        SCOPED_TRACE(name);
        const auto mine = contents(dir / "cli" / name), theirs = contents(dir / "window" / name);
        // Two empty tables would compare as equal, so each file has to hold rows for the next
        // check to mean anything.
        EXPECT_FALSE(mine.empty());
        EXPECT_EQ(mine, theirs);
    }
    // Nothing may be lost or kept twice: with 40 records marked, the thinned copy has to hold 2960
    // of the 3000.
    EXPECT_EQ(contents(dir / "cli" / "lib_thinned.sqlite").size() + window->size(), 3000u);
}

TEST(Cli, RemoveReportsTheFilesItRemovedAndKept) {
    TempDir dir;
    const auto lib = dir / "lib.sqlite";
    // Three pairs of equal names: a marked file of its own, a marked path leading to the
    // survivor's own file (a hard link), and a marked path that is a folder.
    for (const char* name : {"keep1.wav", "keep2.wav", "keep3.wav", "drop1.wav"})
        test::write_file(dir / name, name);
    // Both names lead to the same data, so the program must recognise the survivor's file under
    // its other name and report it as kept.
    fs::create_hard_link(dir / "keep2.wav", dir / "drop2.wav");
    fs::create_directory(dir / "drop3");
    // Each row named as its file is; the pairs agree on Description. Row ids are signed: each
    // pair's lower one, in SQLite's order, stays.
    const auto row = [&](int id, const char* name, const char* group) {
        // Builds one row of values, such as (-3, 'keep1.wav', '<dir>/keep1.wav', 'a'). Nothing is
        // escaped, so neither the names nor the folder may contain a single quote.
        return "(" + std::to_string(id) + ", '" + name + "', '" + (dir / name).string() + "', '" + group +
               "')";
    };
    // Pathname stays NULL and Description is filled in every row, so the two order rules see both
    // members of a pair alike and the row id is left to decide.
    test::execute(lib, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Pathname "
                       "TEXT, Description TEXT);"
                       "INSERT INTO wavlibmetadata (rowid, Filename, FilePath, Description) VALUES " +
                           row(-3, "keep1.wav", "a") + ", " + row(-1, "drop1.wav", "a") + ", " +
                           row(-2, "keep2.wav", "b") + ", " + row(2, "drop2.wav", "b") + ", " +
                           row(0, "keep3.wav", "c") + ", " + row(1, "drop3", "c") + ";");
    test::write_file(dir / "settings.json", settings_text({"Description"}));
    const Outcome o = cli(dir, {"remove", lib.string(), "--settings", (dir / "settings.json").string(),
                                "--unsafe", "--no-dupes-db", "--remove-files", "delete", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json got = json::parse(o.out);
    // Ascending as signed numbers: -1 comes before 1 and 2. The groups below follow their kept ids
    // in the same way, -3, -2, 0.
    EXPECT_EQ(got["marked"], json({-1, 1, 2}));
    // The inner braces make one-element arrays, so group(-3, -1) has "keep" [-3] and "drop" [-1].
    const auto group = [](RowId keep, RowId drop) {
        return json{{"stage", "basic"}, {"keep", {keep}}, {"drop", {drop}}};
    };
    EXPECT_EQ(got["groups"], json::array({group(-3, -1), group(-2, 2), group(0, 1)}));
    // Records and files are counted apart: all three marked rows leave the library although only
    // one of their files is deleted.
    EXPECT_EQ(got["removed"], 3);
    EXPECT_EQ(got["files_removed"], json({(dir / "drop1.wav").string()}));
    // Runs parallel to "files_removed": each entry lists the row ids that belong to the path at
    // the same position, here row -1 for drop1.wav.
    EXPECT_EQ(got["files_removed_ids"], json::array({json::array({-1})}));
    // Has to stop the test on failure, because the checks below index both entries.
    ASSERT_EQ(got["files_kept"].size(), 2u) << got.dump();
    EXPECT_EQ(got["files_kept"][0],
              json({{"path", (dir / "drop3").string()}, {"reason", "not a regular file"}, {"ids", {1}}}));
    EXPECT_EQ(got["files_kept"][1]["path"], (dir / "drop2.wav").string());
    EXPECT_EQ(got["files_kept"][1]["ids"], json({2}));
    EXPECT_NE(got["files_kept"][1]["reason"].get<std::string>().find("same file"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "drop1.wav"));
    EXPECT_TRUE(fs::exists(dir / "keep2.wav") && fs::exists(dir / "drop3"));
    // Six rows less the three marked; the query helper returns numbers as text.
    EXPECT_EQ(test::query(lib, "SELECT COUNT(*) FROM wavlibmetadata")[0][0], "3")
        << "--unsafe removes in place";
    EXPECT_FALSE(fs::exists(dir / "lib_thinned.sqlite") || fs::exists(dir / "lib_dupes.sqlite"));
}

// The window's removal choices were made behind the window's own confirmation; a script that
// names no settings file gets the safe removal, whatever the window stored.
TEST(Cli, RemoveWithoutASettingsFileNeverTakesTheWindowsDestructiveChoices) {
    TempDir dir;
    const auto lib = dir / "lib.sqlite";
    for (const char* name : {"keep.wav", "drop.wav", "other.wav"}) test::write_file(dir / name, name);
    const auto p = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
    test::execute(lib, "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, Pathname "
                       "TEXT, Description TEXT);"
                       "INSERT INTO wavlibmetadata (Filename, FilePath) VALUES ('a', " +
                           p("keep.wav") + "), ('a', " + p("drop.wav") + "), ('b', " + p("other.wav") + ");");
    json stored = json::parse(settings_text({"Filename"}));
    // Each of these values asks for the harsher choice. Were they taken over, the library would be
    // edited in place and drop.wav deleted, and the checks on the rows and on the file would both
    // fail.
    stored["duplicates"]["remove"] = {
        {"safe", false}, {"dupes_db", false}, {"remove_files", true}, {"delete_action", "Permanent"}};
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "settings.json") << json{{"app", stored.dump()}}.dump();
    // The row id is selected by name because * leaves it out; with it, a mere renumbering of the
    // rows shows up too.
    const auto rows = test::query(lib, "SELECT rowid, * FROM wavlibmetadata");

    const Outcome o = cli(dir, {"remove", lib.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(test::query(lib, "SELECT rowid, * FROM wavlibmetadata"), rows);
    EXPECT_TRUE(fs::exists(dir / "drop.wav"));
    // The stored search choices still apply: the second "a" is the one marked.
    EXPECT_EQ(test::query(dir / "lib_thinned.sqlite", "SELECT FilePath FROM wavlibmetadata ORDER BY rowid"),
              (test::Rows{{(dir / "keep.wav").string()}, {(dir / "other.wav").string()}}));
    // The second output is written as well, although the stored record switched it off: the
    // removal ran with safe defaults rather than a mixture of both.
    EXPECT_EQ(test::query(dir / "lib_dupes.sqlite", "SELECT FilePath FROM wavlibmetadata"),
              (test::Rows{{(dir / "drop.wav").string()}}));
    // A script's author can only learn this rule from the help, so the wording is held in place
    // here.
    EXPECT_NE(
        cli(dir, {"remove", "--help"}).out.find("Without --settings the removal never takes the window's"),
        std::string::npos);
}

// [SECTION] Replace

TEST(Cli, ReplaceChangesTheRowsTheWindowChanges) {
    // `args` and `options` must describe the same replacement, once for the child's command line
    // and once for the call in this process. Changing one without the other makes the comparison
    // meaningless.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        FindOptions options;
    };
    const Case cases[] = {
        {"one column, without case, dirty",
         {"--find", "Door", "--replace", "Gate", "--column", "Description", "--dirty"},
         {.find = "Door", .replace = "Gate", .column = "Description", .dirty = true}},
        {"paths, with case",
         {"--find", "LIBRARY", "--replace", "Archive", "--paths", "--case-sensitive"},
         {.find = "LIBRARY",
          .replace = "Archive",
          .column = "",
          .search_replace_path = true,
          .case_sensitive = true}},
    };
    TempDir dir;
    const auto generated = test::make_library(dir / "gen.sqlite", {.rows = 2000, .seed = 5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case: the replacement of one would otherwise be part of the next
        // one's starting point.
        fs::copy_file(generated, dir / "cli.sqlite", fs::copy_options::overwrite_existing);
        fs::copy_file(generated, dir / "window.sqlite", fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"replace", (dir / "cli.sqlite").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());

        // The count runs before the replacement on the same file, while the text to be found is
        // still there. It also has to leave the file untouched, so that the replacement starts
        // from the generated bytes.
        std::vector<std::string> count = args;
        count.insert(count.end(), {"--count-only", "--json"});
        const Outcome counted = cli(dir, count);
        ASSERT_EQ(counted.status, 0) << counted.err;
        EXPECT_EQ(test::file_bytes(dir / "cli.sqlite"), test::file_bytes(generated))
            << "a count changes nothing";

        args.push_back("--json");
        const Outcome o = cli(dir, args);
        ASSERT_EQ(o.status, 0) << o.err;
        auto pool = ConnectionPool::open((dir / "window.sqlite").string());
        test::LogCapture quiet;
        // Counted first, since replace_records takes away the very matches being counted.
        const uint64_t found = count_records(*pool, c.options);
        const uint64_t replaced = replace_records(*pool, c.options);
        // If nothing matched, the two files would be equal without any replacement having worked.
        ASSERT_GT(replaced, 0u);
        EXPECT_EQ(json::parse(counted.out)["found"], found);
        EXPECT_EQ(json::parse(o.out)["replaced"], replaced);
        // A replacement must not move records, so rows are compared together with their ids and
        // without sorting.
        EXPECT_EQ(test::query(dir / "cli.sqlite", "SELECT rowid, * FROM wavlibmetadata"),
                  test::query(dir / "window.sqlite", "SELECT rowid, * FROM wavlibmetadata"));
        // The path table is compared as well, so that a change made to it on one side only would
        // show.
        EXPECT_EQ(contents(dir / "cli.sqlite", "wavlibrdb_Pathname"),
                  contents(dir / "window.sqlite", "wavlibrdb_Pathname"));
    }
}

// A trigger on the records would turn the replacement into deletions nobody chose: the
// replacement is refused with the reason and the library is left as it was; counting still runs.
TEST(Cli, ReplaceRefusesALibraryCarryingTriggersAndChangesNothing) {
    TempDir dir;
    const auto lib = test::make_library(dir / "lib.sqlite", {.rows = 300});
    // Each updated row would delete all the others: with 300 rows, the first replacement alone
    // would cost 299 records.
    test::execute(lib, "CREATE TRIGGER wipe AFTER UPDATE ON wavlibmetadata BEGIN "
                       "DELETE FROM wavlibmetadata WHERE rowid <> NEW.rowid; END;");
    // Read after the trigger is created, because creating it writes to the file.
    const std::string before = test::file_bytes(lib);
    const std::vector<std::string> args = {"replace",   lib.string(), "--find",   "Door",
                                           "--replace", "Gate",       "--column", "Description"};

    std::vector<std::string> count = args;
    count.insert(count.end(), {"--count-only", "--json"});
    const Outcome counted = cli(dir, count);
    ASSERT_EQ(counted.status, 0) << counted.err;
    ASSERT_GT(json::parse(counted.out)["found"].get<int>(), 1) << "the replacement would fire the trigger";

    const Outcome o = cli(dir, args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(
        o.err.find("quillmate-cli: replace failed, nothing was changed: wavlibmetadata carries triggers "
                   "that would change other records (wipe): remove them before changing this library\n"),
        std::string::npos)
        << o.err;
    EXPECT_EQ(test::file_bytes(lib), before);
}

// [SECTION] Exit statuses

// Another program holding the library's write lock until the object goes: the sqlite3 shell
// inside an exclusive transaction.
class LockHolder {
public:
    // Two pipes join this process to the shell, `in` carrying the SQL and `out` its replies. The
    // constructor returns once the reply has been read, so a test needs no sleep to wait for the
    // lock.
    explicit LockHolder(const fs::path& file) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The shell must not keep its own copy of the write end. With one open it would never see
        // end of file on its input, and the destructor would wait for it for ever.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The argument list takes char*, so the words sit in strings that can be written to. The
        // program is looked up through PATH.
        std::string shell = "sqlite3", path = file.string();
        char* argv[] = {shell.data(), path.data(), nullptr};
        const bool started = ::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Kept open for the object's whole life: the shell goes on waiting for more input, and its
        // transaction stays open meanwhile.
        stdin_ = in[1];
        if (!started) return;
        // The shell runs its statements in order, so the reply to the SELECT comes after the
        // attempt to take the lock.
        const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
        if (::write(stdin_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return;
        std::string seen;
        char buf[64];
        ssize_t n = 0;
        // The reply may arrive in pieces, so the search runs over everything gathered so far. If
        // the shell ends early, read returns 0 and the loop stops, since this process has closed
        // its own copy of the write end.
        while (seen.find("locked") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        locked = seen.find("locked") != std::string::npos;
    }
    ~LockHolder() {
        ::close(stdin_); // the shell ends and its transaction rolls back
        // Waiting for the shell to end means its lock is gone when the destructor returns, and no
        // finished process is left behind.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // A test must check this before relying on the lock: it stays false when a pipe, the spawn or
    // the exchange of text fails.
    bool locked = false;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

TEST(Cli, EveryFailureHasItsExitStatusAndReason) {
    TempDir dir;
    const std::string lib = test::make_library(dir / "lib.sqlite", {.rows = 300}).string();
    test::write_file(dir / "settings.json", settings_text(basic_criteria));
    // Cut off after a key, so it is not even valid JSON, unlike the next file, which is a proper
    // record.
    test::write_file(dir / "corrupt.json", "{\"duplicates\": {\"basic\": ");
    // A well-formed record naming a column the library lacks. It passes the reading of the
    // settings and fails when the stage runs, hence status 1 and not 2 below.
    test::write_file(dir / "gone_column.json", settings_text({"Gone Column"}));
    test::write_file(dir / "text.sqlite", "just some text, not a database at all\n");
    // A real SQLite database without the expected table, to keep that failure apart from a file
    // that is no database at all.
    test::execute(dir / "other.sqlite", "CREATE TABLE sounds (Filename TEXT);");
    fs::copy_file(lib, dir / "truncated.sqlite");
    // The remaining third still begins with the SQLite header, so the file passes as a database
    // and has to be reported as damaged, not as something else.
    fs::resize_file(dir / "truncated.sqlite", fs::file_size(lib) / 3);
    fs::copy_file(lib, dir / "dir_in_the_way.sqlite");
    // A folder already has the name the thinned copy would take, so the safe removal cannot put
    // its output there.
    fs::create_directory(dir / "dir_in_the_way_thinned.sqlite");
    const std::string settings = (dir / "settings.json").string();

    // Status 2 stands for a mistake in the command line or the settings file, status 1 for work
    // that failed on a file. An empty `err` matches any text, so that case checks the status
    // alone.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err; // part of standard error
    };
    std::vector<Case> cases = {
        {"no command", {}, 2, "A subcommand is required"},
        {"no library", {"search"}, 2, "LIBRARY is required"},
        {"unknown command", {"thin", lib}, 2, ""},
        {"unknown option", {"search", lib, "--fast"}, 2, "--fast"},
        {"unknown stage", {"search", lib, "--stages", "basic,fuzzy"}, 2, "unknown stage \"fuzzy\""},
        {"settings file missing",
         {"search", lib, "--settings", (dir / "none.json").string()},
         2,
         "cannot read the settings file"},
        {"settings file corrupt",
         {"search", lib, "--settings", (dir / "corrupt.json").string()},
         2,
         "is not a settings record"},
        {"removal action unknown", {"remove", lib, "--remove-files", "shred"}, 2, "--remove-files"},
        {"replace without a target",
         {"replace", lib, "--find", "a", "--replace", "b"},
         2,
         "--paths or --column"},
        {"replace with two targets",
         {"replace", lib, "--find", "a", "--replace", "b", "--paths", "--column", "Notes"},
         2,
         "excludes"},
        {"replace in a missing column",
         {"replace", lib, "--find", "a", "--replace", "b", "--column", "Nope"},
         2,
         "no column \"Nope\""},
        {"replace with nothing to find",
         {"replace", lib, "--find", "", "--replace", "b", "--paths"},
         2,
         "empty"},
        {"library missing", {"search", (dir / "none.sqlite").string()}, 1, "no such file"},
        {"library is a folder", {"search", dir.path().string()}, 1, "not a file"},
        {"not SQLite", {"search", (dir / "text.sqlite").string()}, 1, "not an SQLite database"},
        {"no wavlibmetadata", {"search", (dir / "other.sqlite").string()}, 1, "no wavlibmetadata table"},
        {"truncated",
         {"search", (dir / "truncated.sqlite").string(), "--settings", settings},
         1,
         "damaged or truncated"},
        {"compare library missing",
         {"search", lib, "--compare", (dir / "none.sqlite").string()},
         1,
         "compare"},
        {"a stage fails",
         {"search", lib, "--settings", (dir / "gone_column.json").string()},
         1,
         "search failed: no such column"},
        {"the removal fails",
         {"remove", (dir / "dir_in_the_way.sqlite").string(), "--settings", settings},
         1,
         "removal failed"},
        {"the group list cannot be written",
         {"search", lib, "--settings", settings, "--csv", (dir / "none" / "groups.csv").string()},
         1,
         "cannot write " + (dir / "none" / "groups.csv").string()},
        {"replace fails on a missing library",
         {"replace", (dir / "none.sqlite").string(), "--find", "a", "--replace", "b", "--paths"},
         1,
         "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = cli(dir, c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        if (c.status == 1) {
            EXPECT_EQ(o.out, "") << "a failure prints no result";
        }
    }
    // The file began as a copy of `lib`, which the cases above leave unchanged, so `lib` can stand
    // for its original bytes.
    EXPECT_EQ(test::file_bytes(dir / "dir_in_the_way.sqlite"), test::file_bytes(lib))
        << "a failed copy deletes nothing";
    EXPECT_FALSE(fs::exists(dir / "dir_in_the_way_dupes.sqlite"));

    {
        // Lives to the end of this block, so the lock is held for the whole of the search.
        LockHolder other(lib);
        ASSERT_TRUE(other.locked) << "the sqlite3 shell could not lock the library";
        const Outcome o = cli(dir, {"search", lib, "--settings", settings});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("locked by another program"), std::string::npos) << o.err;
    }

    const Outcome help = cli(dir, {"remove", "--help"});
    EXPECT_EQ(help.status, 0);
    // The last entry is not an option: the help must also show an example of use.
    for (const char* option : {"--settings", "--stages", "--compare", "--unsafe", "--no-dupes-db",
                               "--remove-files", "--json", "--quiet", "Example"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const Outcome version = cli(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quillmate-cli ") + QUILL_VERSION + "\n");
}

// Hex of `text` for an SQL blob literal, so a test can store bytes that are not UTF-8.
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The upper and lower four bits each pick a digit: 0xE9 gives "E9". The unsigned type is
    // needed, since a negative char would index outside the table.
    for (unsigned char ch : text) out += {digits[ch >> 4], digits[ch & 15]};
    return out;
}

// Whatever the bytes of a path and whatever --quiet says, standard output holds the whole result
// or the run fails saying what it did anyway, and standard error always holds a failure's reason.
TEST(Cli, ResultsAndReasonsAlwaysReachTheirStreams) {
    TempDir dir;
    // The libraries, sounds and outputs live in this folder, which is rebuilt for each case. The
    // settings files sit outside it and so survive the rebuilding.
    const fs::path work = dir / "work";
    const fs::path odd = work / "caf\xE9"; // Latin-1, not UTF-8
    const std::string lib = (work / "lib.sqlite").string(), odd_lib = (work / "lib\xFF.sqlite").string();
    const std::string settings = (dir / "settings.json").string(), compare = (dir / "compare.json").string();
    test::write_file(settings, settings_text({"Description"}));
    // Switches the compare stage on without naming a second library, which only the command line
    // can supply.
    json with_compare = json::parse(settings_text({"Description"}));
    with_compare["duplicates"]["compare"]["enabled"] = true;
    test::write_file(compare, with_compare.dump());
    // How nlohmann's replacement spells the invalid byte of `odd`.
    const std::string odd_shown = (work / "caf\xEF\xBF\xBD").string();
    // Two pairs agreeing on Description; each marked row's FilePath holds the invalid byte: a
    // file that goes, and a folder that stays.
    const auto make_work = [&] {
        // Everything is made again from nothing, because a case may delete sounds, change a
        // library or leave outputs that the next one would trip over.
        fs::remove_all(work);
        fs::create_directories(odd / "drop3");
        for (const fs::path& f : {work / "keep.wav", work / "keep3.wav", odd / "drop.wav"})
            test::write_file(f, "a");
        const auto row = [](const std::string& name, const std::string& path_sql, const char* group) {
            return "('" + name + "', " + path_sql + ", '" + group + "')";
        };
        const auto text = [](const fs::path& p) { return "'" + p.string() + "'"; };
        // A blob cast to TEXT keeps its bytes without any check of their encoding, so the path is
        // stored with the byte that is not valid UTF-8.
        const auto bytes = [](const fs::path& p) { return "CAST(X'" + hex(p.string()) + "' AS TEXT)"; };
        // No row ids are given, so SQLite numbers the rows 1 to 4 in this order. The second of
        // each pair is the one marked, which is why the checks below expect 2 and 4.
        test::execute(lib,
                      "CREATE TABLE wavlibmetadata (Filename TEXT, Duration TEXT, FilePath TEXT, "
                      "Pathname TEXT, Description TEXT); CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);"
                      "INSERT INTO wavlibmetadata (Filename, FilePath, Description) VALUES " +
                          row("keep.wav", text(work / "keep.wav"), "a") + ", " +
                          row("drop.wav", bytes(odd / "drop.wav"), "a") + ", " +
                          row("keep3.wav", text(work / "keep3.wav"), "c") + ", " +
                          row("drop3", bytes(odd / "drop3"), "c") + ";");
        fs::copy_file(lib, odd_lib);
        // Has the expected table and columns but no row ids, so the failure comes from the
        // search's own query and not from a missing table.
        test::execute(work / "norowid.sqlite",
                      "CREATE TABLE wavlibmetadata (Filename TEXT PRIMARY KEY, Duration TEXT, FilePath TEXT, "
                      "Pathname TEXT, Description TEXT) WITHOUT ROWID;"
                      "INSERT INTO wavlibmetadata VALUES ('a.wav', '', '/a.wav', '/', 'a');");
    };
    const std::vector<std::string> remove = {"remove",         lib,      "--settings",   settings,
                                             "--remove-files", "delete", "--no-dupes-db"};
    // Takes `args` by value, so the shared `remove` list stays as it is for the next case.
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // What must hold on disk even when the report could not be delivered: the file gone, the
    // folder still there, and two of the four records in the thinned copy.
    const auto removal_done = [&] {
        EXPECT_FALSE(fs::exists(odd / "drop.wav"));
        EXPECT_TRUE(fs::is_directory(odd / "drop3"));
        EXPECT_EQ(test::query(work / "lib_thinned.sqlite", "SELECT count(*) FROM wavlibmetadata")[0][0], "2");
    };
    const std::string unwritable = "the result could not be written to standard output: ";

    // What refuses the result on standard output: a full disk, or a reader that has gone.
    enum class Refusing { Nothing, Full, ClosedPipe };
    // `out` and `text` are alternatives: with `out` set, `text` is not looked at. The fields from
    // `disk` on have defaults, so a case can stop before them.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err;         // each part of standard error
        std::function<void(const json&)> out; // checks standard output as JSON; null: as text
        std::string text;                     // part of standard output; empty: none at all
        std::function<void()> disk = [] {};
        std::string absent; // in neither stream
        Refusing refusing = Refusing::Nothing;
        std::string program = QUILL_CLI;
    };
    const std::vector<Case> cases = {
        {"a removal's paths not in UTF-8",
         with(remove, {"--json"}),
         0,
         {},
         [&](const json& got) {
             EXPECT_EQ(got["marked"], json({2, 4}));
             EXPECT_EQ(got["files_removed"], json({odd_shown + "/drop.wav"}));
             EXPECT_EQ(got["files_removed_ids"], json({{2}}));
             EXPECT_EQ(
                 got["files_kept"],
                 json({{{"path", odd_shown + "/drop3"}, {"reason", "not a regular file"}, {"ids", {4}}}}));
             EXPECT_EQ(got["files_failed"], json::array());
         },
         "",
         [&] {
             removal_done();
             // The id leads back to the exact path in the library the safe mode left as it was.
             EXPECT_EQ(test::query(lib, "SELECT FilePath FROM wavlibmetadata WHERE rowid = 2")[0][0],
                       (odd / "drop.wav").string());
         },
         ""},
        {"a removal whose reader has gone, quiet",
         with(remove, {"--json", "--quiet"}),
         1,
         {"quillmate-cli: the removal was done, but " + unwritable + "Broken pipe\n", "Removed: 2 records\n",
          "Files: 1 removed, 1 kept, 0 failed\n", "Wrote " + (work / "lib_thinned.sqlite").string()},
         nullptr,
         "",
         removal_done,
         "Kept file",
         Refusing::ClosedPipe},
        {"a search whose result cannot be written",
         {"search", lib, "--settings", settings},
         1,
         {"quillmate-cli: " + unwritable + "No space left on device\n"},
         nullptr,
         "",
         [] {},
         "was done",
         Refusing::Full},
        {"a replacement in a library named in bytes not UTF-8",
         {"replace", odd_lib, "--find", "keep", "--replace", "held", "--paths", "--json"},
         0,
         {},
         [&](const json& got) {
             EXPECT_EQ(got["library"], (work / "lib\xEF\xBF\xBD.sqlite").string());
             EXPECT_EQ(got["replaced"], 2);
         },
         "",
         [&] {
             EXPECT_EQ(test::query(odd_lib,
                                   "SELECT count(*) FROM wavlibmetadata WHERE FilePath LIKE '%held%'")[0][0],
                       "2");
         },
         ""},
        {"compare switched on by the settings without --compare",
         {"remove", lib, "--settings", compare},
         2,
         {"quillmate-cli: the compare stage needs --compare OTHER\n"},
         nullptr,
         "",
         [&] { EXPECT_FALSE(fs::exists(work / "lib_thinned.sqlite")); },
         ""},
        {"compare named in --stages without --compare",
         {"search", lib, "--stages", "compare"},
         2,
         {"quillmate-cli: the compare stage needs --compare OTHER\n"},
         nullptr,
         "",
         [] {},
         ""},
        {"a failed search, quiet",
         {"search", (work / "norowid.sqlite").string(), "--quiet"},
         1,
         {"search failed: no such column: rowid"},
         nullptr,
         "",
         [] {},
         ""},
        {"the removal's help",
         {"remove", "--help"},
         0,
         {},
         nullptr,
         "--remove-files trash|delete ",
         [] {},
         "value in",
         Refusing::Nothing},
        {"the generator's help",
         {"--help"},
         0,
         {},
         nullptr,
         "usage: gen_library",
         [] {},
         "unknown option",
         Refusing::Nothing,
         QUILL_GEN_LIBRARY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_work();
        int out_fd = -1;
        // On Linux each write to /dev/full fails as if the disk had no space left, so no real disk
        // has to be filled.
        if (c.refusing == Refusing::Full) {
            out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else if (c.refusing == Refusing::ClosedPipe) {
            int ends[2];
            // The read end is closed before the child starts, so its writes find no reader. A
            // child ended by SIGPIPE would give 128 + 13 = 141; the case expects status 1 and a
            // reason, so the program has to outlive the signal.
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
            out_fd = ends[1];
        }
        // With a descriptor given, the Outcome holds no standard output. A case with a refusing
        // stream must therefore leave `out` null and `text` empty.
        const Outcome o = Started(dir, c.args, c.program, out_fd).wait();
        if (out_fd >= 0) ::close(out_fd);
        EXPECT_EQ(o.status, c.status) << o.err;
        for (const std::string& part : c.err)
            EXPECT_NE(o.err.find(part), std::string::npos) << part << "\n" << o.err;
        if (c.out) {
            c.out(json::parse(o.out));
        } else if (c.text.empty()) {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_NE(o.out.find(c.text), std::string::npos) << o.out;
        }
        // Both streams are searched together: "Kept file" must not slip past --quiet, and a failed
        // search must not claim that something "was done".
        if (!c.absent.empty()) {
            EXPECT_EQ((o.out + o.err).find(c.absent), std::string::npos) << o.out << o.err;
        }
        c.disk();
    }
}

// [SECTION] Ctrl-C

TEST(Cli, CtrlCDuringARemovalLeavesTheLibraryAndNoHalfWrittenOutput) {
    TempDir dir;
    // Large enough that the removal lasts while the test polls for a moment inside it.
    const auto generated = test::make_library(dir / "gen.sqlite", {.rows = 200000, .seed = 3});
    test::write_file(dir / "settings.json", settings_text(basic_criteria));
    // Moments of the removal, seen from outside: its first output appearing, and its deletions.
    struct Case {
        const char* name;
        std::function<bool(const Started&)> reached;
    };
    const Case cases[] = {
        {"while the safety copy is written",
         [&](const Started&) { return fs::exists(dir / "lib_thinned.sqlite.partial"); }},
        {"while rows are deleted",
         [&](const Started& s) {
             // This phase is recognised by what the child has logged so far; either line shows
             // that the deletions have been reached.
             return s.err_so_far().find("Performing Record Removal") != std::string::npos ||
                    s.err_so_far().find("Deleted ") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outputs of the earlier case must go first, so that whatever is found afterwards was
        // written by this run.
        for (const char* name : {"lib_thinned.sqlite", "lib_dupes.sqlite"}) fs::remove(dir / name);
        fs::copy_file(generated, dir / "lib.sqlite", fs::copy_options::overwrite_existing);
        const std::string before = test::file_bytes(dir / "lib.sqlite");
        Started run(
            dir, {"remove", (dir / "lib.sqlite").string(), "--settings", (dir / "settings.json").string()});
        // The result is checked only after the signal and the wait. If the moment never came, the
        // child is still stopped and reaped before the test gives up.
        const bool reached = test::eventually([&] { return c.reached(run); }, 120s);
        ::kill(run.pid(), SIGINT);
        const Outcome o = run.wait();
        ASSERT_TRUE(reached) << o.err;
        // 128 + 2 for SIGINT. Unlike the test below, no status 0 is accepted: the signal was sent
        // in the middle of the work.
        EXPECT_EQ(o.status, 130) << o.err;
        EXPECT_EQ(test::file_bytes(dir / "lib.sqlite"), before);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
        // An output that is there is whole: only a finished copy gets its name.
        for (const char* name : {"lib_thinned.sqlite", "lib_dupes.sqlite"}) {
            if (fs::exists(dir / name)) {
                // SQLite answers this check with the single row "ok" when it finds no damage, so a
                // copy cut short under its final name would be caught.
                EXPECT_EQ(test::query(dir / name, "PRAGMA integrity_check")[0][0], "ok");
            }
        }
    }
}

// Ctrl-C at moments spread over a whole removal that changes the library itself and deletes
// files. Whatever the moment, what is on disk is one of two things: nothing changed at all, or the
// removal published and the report lists exactly the files that are gone.
TEST(Cli, CtrlCAtAnyMomentLeavesNothingChangedOrExactlyWhatTheReportSays) {
    TempDir dir;
    constexpr uint64_t pairs = 3000;
    const fs::path sounds = dir / "sounds";
    for (const char* half : {"0", "1"}) {
        fs::create_directories(sounds / half);
        for (uint64_t i = 0; i < pairs; ++i)
            test::write_file(sounds / half / ("S" + std::to_string(i) + ".wav"), "a");
    }
    // Rows i and i + pairs share a name; their files sit in sounds/0 and sounds/1.
    const std::string name = "'S' || (i % " + std::to_string(pairs) + ") || '.wav'";
    // With i counted from 1, row 1 gives sounds/0/S1.wav and row 3001 gives sounds/1/S1.wav. The
    // division drops fractions, and the i - 1 keeps row 3000 in folder 0: 2999 / 3000 is 0, while
    // 3000 / 3000 would be 1.
    const auto generated = test::counted_library(dir / "gen.sqlite", 2 * pairs, name,
                                                 "'" + sounds.string() + "/' || ((i - 1) / " +
                                                     std::to_string(pairs) + ") || '/' || " + name);
    test::execute(generated, "ALTER TABLE wavlibmetadata ADD COLUMN Description TEXT"); // the rules read it
    test::write_file(dir / "settings.json", settings_text({"Filename"}));
    const fs::path lib = dir / "lib.sqlite";
    // A std::set is sorted, which set_difference below requires of both its inputs.
    auto files_on_disk = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(sounds))
            if (e.is_regular_file()) out.insert(e.path().string());
        return out;
    };
    const std::set<std::string> all_files = files_on_disk();

    int published = 0, untouched = 0;
    // Time is used here instead of a visible sign, to hit moments nobody thought to name. At 0ms
    // the child may be ended by the signal itself, which wait turns into the same 130.
    for (const auto delay : {0ms, 30ms, 60ms, 100ms, 150ms, 200ms, 300ms, 450ms, 700ms, 1000ms}) {
        SCOPED_TRACE(delay.count());
        fs::copy_file(generated, lib, fs::copy_options::overwrite_existing);
        const std::string before = test::file_bytes(lib);
        // Puts back what the previous round deleted; the library copied above refers to all of
        // these files again.
        for (const auto& f : all_files)
            if (!fs::exists(f)) test::write_file(f, "a");
        Started run(dir, {"remove", lib.string(), "--settings", (dir / "settings.json").string(), "--unsafe",
                          "--remove-files", "delete", "--json"});
        // The child is not reaped until wait, so its pid cannot pass to another process even if it
        // has already ended. A late signal therefore reaches nobody else.
        std::this_thread::sleep_for(delay);
        ::kill(run.pid(), SIGINT);
        const Outcome o = run.wait();
        // Status 0 is allowed because the removal may be complete before the signal arrives.
        ASSERT_TRUE(o.status == 130 || o.status == 0) << o.err;
        const std::set<std::string> on_disk = files_on_disk();
        std::set<std::string> gone;
        std::set_difference(all_files.begin(), all_files.end(), on_disk.begin(), on_disk.end(),
                            std::inserter(gone, gone.end()));
        // The library's bytes decide which of the two outcomes applies. Unchanged bytes together
        // with status 0 fail below, as a finished removal must have changed the library.
        if (test::file_bytes(lib) == before) {
            ++untouched;
            EXPECT_EQ(o.status, 130);
            EXPECT_TRUE(gone.empty()) << gone.size() << " files went while the library stayed as it was";
            EXPECT_TRUE(o.out.empty()) << o.out;
        } else {
            ++published;
            EXPECT_EQ(test::query(lib, "SELECT count(*) FROM wavlibmetadata")[0][0], std::to_string(pairs));
            // Parsed whatever the status: a run interrupted after publishing still has to print
            // its full report before it ends with 130.
            const json report = json::parse(o.out);
            EXPECT_EQ(report["removed"], pairs);
            // The run may stop while files are being deleted, so the number is not fixed. If 1200
            // of the 3000 are gone, the report must name exactly those 1200, and the other files
            // stay on disk.
            EXPECT_EQ(report["files_removed"].get<std::set<std::string>>(), gone);
            // Every sound keeps the file of its surviving record.
            const auto kept = test::query(lib, "SELECT FilePath FROM wavlibmetadata");
            // FilePath is filled in every generated row, so the cell can be dereferenced without a
            // check.
            for (const auto& row : kept) EXPECT_TRUE(on_disk.count(*row[0])) << *row[0];
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
    // The moments must fall on both sides of the publishing for the test to mean anything.
    EXPECT_GT(untouched, 0);
    EXPECT_GT(published, 0);
}

} // namespace
} // namespace quill
