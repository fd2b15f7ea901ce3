// Platform services: the settings file (round trip, damaged files, atomic replacement, where it
// lives), the address policy of the browser launcher, the file dialog's child process (with a
// stand-in zenity/kdialog on PATH, since the real dialog needs a display), and the diagnostic log.
#include "platform/browser.h"
#include "platform/child_process.h"
#include "platform/diagnostics.h"
#include "platform/file_dialog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/storage.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using quill::test::TempDir;
namespace fs = std::filesystem;

using quill::test::ScopedEnv;

namespace {

// Looks only at the folder itself, not into subfolders, and gives the names in whatever order the
// file system lists them. Callers therefore compare the count, or a list with a single name; a
// check of two or more names would have to sort them first.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// [SECTION] Storage

TEST(Storage, RoundTripsEveryTextThroughANewFolder) {
    TempDir dir;
    // Neither `new` nor `nested` exists yet, so the load has to accept a missing file and the
    // flush has to create both parent folders.
    fs::path file = dir / "new" / "nested" / "settings.json";
    auto storage = platform::Storage::load(file);
    EXPECT_FALSE(storage.get("app"));
    // The line break, quotes, tab and backslash need escaping in JSON, and the last character
    // takes four bytes in UTF-8, so an error in either direction changes the text.
    const std::string awkward = "line one\nline \"two\"\t\\ – ünïcode 🔊";
    storage.set("app", awkward);
    storage.set("window", R"({"x":1,"y":2,"w":750,"h":750})");
    storage.set("empty", "");
    ASSERT_TRUE(storage.flush());

    // A second storage, read from disk: asking the first one again would only show what it holds
    // in memory.
    auto reloaded = platform::Storage::load(file);
    EXPECT_EQ(reloaded.get("app"), awkward);
    EXPECT_EQ(reloaded.get("window"), R"({"x":1,"y":2,"w":750,"h":750})");
    // An empty text is a value of its own. An absent key gives an empty optional, which does not
    // compare equal to "".
    EXPECT_EQ(reloaded.get("empty"), "");
    EXPECT_FALSE(reloaded.get("missing"));
}

TEST(Storage, DamagedFileGivesEmptyStorageThatTheNextFlushReplacesWithTheFileKept) {
    struct Case {
        const char* name;
        std::string content;
        bool kept; // as settings.json.unreadable
    };
    // The first four contents are no JSON object, so the file is set aside and a message names the
    // copy. The last one is a valid object whose values are not texts: they are passed over
    // silently and no copy is made. The binary case states its length of 11 because the text
    // contains zero bytes; without it the string would end after 8.
    const Case cases[] = {
        {"empty file", "", true},
        {"half-written", R"({"app": "{\"find_replace\": {\"col)", true},
        {"not an object", R"(["app", "text"])", true},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11), true},
        {"not text values", R"({"app": {"nested": 1}, "theme": 3})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir / "settings.json";
        test::write_file(file, c.content);
        // Capturing starts before the load, and the text is taken right after it, so `err` holds
        // what the load reported and nothing from the later flush.
        test::LogCapture lines;
        auto storage = platform::Storage::load(file);
        const std::string err = lines.err();
        EXPECT_FALSE(storage.get("app"));
        EXPECT_FALSE(storage.get("theme"));
        storage.set("theme", "Light");
        ASSERT_TRUE(storage.flush());
        EXPECT_EQ(platform::Storage::load(file).get("theme"), "Light");
        if (c.kept) {
            // The copy must match byte for byte, so that whatever can still be rescued from a
            // damaged file is there after the new settings are written.
            EXPECT_EQ(test::file_bytes(dir / "settings.json.unreadable"), c.content);
            EXPECT_NE(err.find("settings.json.unreadable"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(folder_entries(dir.path()).size(), c.kept ? 2u : 1u); // no temporary files
    }
}

TEST(Storage, FlushReplacesTheFileAndLeavesNoTemporaryFiles) {
    TempDir dir;
    fs::path file = dir / "settings.json";
    auto storage = platform::Storage::load(file);
    // Writes 3000, 2000 and then 1000 characters, so the reload below must find exactly the last
    // 1000.
    for (int i = 0; i < 3; ++i) {
        storage.set("app", std::string(size_t{1000} * (3 - i), 'x')); // shrinking: no tail of the old text
        ASSERT_TRUE(storage.flush());
    }
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(platform::Storage::load(file).get("app"), std::string(1000, 'x'));
}

// Written files were always 0600, so a list exported for colleagues was theirs to read only.
TEST(WriteFileAtomically, ANewFileGetsTheUmasksModeAndAReplacedFileKeepsItsOwn) {
    TempDir dir;
    // The umask can only be read by setting it, so any value is set and the old one put back at
    // once. It belongs to the whole process and has to be back before the first file is created.
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    const auto mode = [](const fs::path& file) {
        return static_cast<mode_t>(fs::status(file).permissions());
    };
    ASSERT_NO_THROW(platform::write_file_atomically(dir / "new.csv", "a\r\n"));
    // With a umask of 022, for example, 0666 & ~022 gives 0644.
    EXPECT_EQ(mode(dir / "new.csv"), 0666 & ~umask_now);
    // Differs from the 0644 a new file gets under the common umask 022, so a replacement that took
    // the mode of a new file would show up.
    fs::permissions(dir / "new.csv", static_cast<fs::perms>(0640));
    ASSERT_NO_THROW(platform::write_file_atomically(dir / "new.csv", "b\r\n"));
    EXPECT_EQ(mode(dir / "new.csv"), 0640u);
    EXPECT_EQ(test::file_bytes(dir / "new.csv"), "b\r\n");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"new.csv"});
}

TEST(Storage, FailedFlushReportsAndLeavesNoTemporaryFiles) {
    TempDir dir;
    // A regular file cannot take the place of a folder, whatever rights the test runs with, which
    // removed write permissions would not ensure for root.
    fs::create_directory(dir / "settings.json"); // a folder where the file should go
    auto storage = platform::Storage::load(dir / "settings.json");
    storage.set("app", "x");
    test::LogCapture lines;
    EXPECT_FALSE(storage.flush());
    std::string err = lines.err();
    EXPECT_NE(err.find("Failed to save settings"), std::string::npos) << err;
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Storage, BackgroundFlushWritesTheTextsOfItsStartAndReportsFailure) {
    TempDir dir;
    fs::path file = dir / "settings.json";
    auto storage = platform::Storage::load(file);
    storage.set("app", "first");
    // The texts must be taken before this call returns: the next line changes the same storage
    // while the write may still be running.
    std::future<bool> saving = platform::flush_in_background(storage);
    storage.set("app", "second"); // after the start: belongs to the next write
    // Waits for the write to end; loading the file earlier could find it missing.
    ASSERT_TRUE(saving.get());
    EXPECT_EQ(platform::Storage::load(file).get("app"), "first");

    // The file from the first write has to go, as a folder cannot be created under a name already
    // in use.
    fs::remove(file);
    fs::create_directory(file); // a folder where the file should go
    test::LogCapture lines;
    const bool saved = platform::flush_in_background(storage).get();
    EXPECT_FALSE(saved);
}

TEST(Folders, DataFolderFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> data_dir, xdg, home;
        fs::path expected;
    };
    // The cases run down the order of precedence. QUILLMATE_DATA_DIR is used as it stands, while
    // an empty one counts as unset. XDG_DATA_HOME gets `quillmate` appended, but a relative path
    // there is ignored, and then the folder below HOME is used.
    const Case cases[] = {
        {"/tmp/q data", "/xdg", "/home/u", "/tmp/q data"},
        {std::nullopt, "/xdg", "/home/u", "/xdg/quillmate"},
        {"", "/xdg", "/home/u", "/xdg/quillmate"},
        {std::nullopt, "relative/xdg", "/home/u", "/home/u/.local/share/quillmate"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/quillmate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        // All three variables are settled for each case, so the environment the tests were started
        // in cannot decide the result. The objects need names: an unnamed one would be gone again
        // before the check.
        ScopedEnv data("QUILLMATE_DATA_DIR", c.data_dir);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::data_folder(), c.expected);
    }
}

TEST(Folders, DefaultStorageLivesInTheDataFolder) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "with space").string());
    auto storage = platform::Storage::load_default();
    storage.set("app", "x");
    ASSERT_TRUE(storage.flush());
    EXPECT_TRUE(fs::is_regular_file(dir / "with space" / "settings.json"));
    EXPECT_EQ(platform::Storage::load_default().get("app"), "x");
}

// [SECTION] Browser

TEST(Browser, OnlyHttpsAndLoopbackHttpAreAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Plain http is allowed for this machine only, and the host must match as a whole: a name that
    // merely begins with `localhost`, or has it before an @ as the user name, is refused. Ports
    // run from 1 to 65535, with 0 and 65536 just outside. Spaces, line breaks, backslashes and
    // non-ASCII letters are refused under https too.
    const Case cases[] = {
        {"https://quillmate.app", true},
        {"https://quillmate.app/download.php?token=abc#x", true},
        {"HTTPS://Quillmate.App/", true},
        {"https://user@quillmate.app/", true},
        {"http://127.0.0.1:8080/latest.php?token=t", true},
        {"http://localhost/", true},
        {"http://LOCALHOST:1", true},
        {"http://[::1]:65535/x", true},
        {"http://quillmate.app", false},
        {"http://localhost.evil.com/", false},
        {"http://127.0.0.1.evil.com/", false},
        {"http://localhost@evil.com/", false},
        {"http://evil.com@localhost:80@evil.com/", false},
        {"http://localhost:0/", false},
        {"http://localhost:65536/", false},
        {"http://localhost:80x/", false},
        {"http://[::1]x/", false},
        {"https://", false},
        {"https://:443/", false},
        {"https://quillmate.app/a b", false},
        {"https://quillmate.app/\n--flag", false},
        {"https://quillmate.app\\@evil.com", false},
        {"https://quillmaté.app", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://quillmate.app", false},
        {" https://quillmate.app", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_allowed_url(c.url), c.allowed) << c.url;
}

TEST(Browser, RefusedAddressNeverReachesTheLauncher) {
    std::vector<std::string> launched;
    // Takes the place of the real launcher, so no browser starts. It holds a reference to
    // `launched` and must be taken out again before that list goes out of scope.
    platform::set_url_opener_for_tests([&](const std::string& url) {
        launched.push_back(url);
        return true;
    });
    test::LogCapture lines;
    EXPECT_FALSE(platform::open_url("file:///etc/passwd\x1b[2J"));
    // Taken before the allowed address is opened, so the exact comparison below sees the refusal
    // alone.
    std::string err = lines.err();
    EXPECT_TRUE(platform::open_url("https://quillmate.app"));
    platform::set_url_opener_for_tests(nullptr);

    EXPECT_EQ(launched, std::vector<std::string>{"https://quillmate.app"});
    // One line, with the escape character shown rather than sent to the terminal.
    EXPECT_EQ(err, "Refused to open address: file:///etc/passwd\\x1b[2J\n");
}

// [SECTION] File dialog (the child process, with stand-in dialog programs)

class FileDialogProcess : public ::testing::Test {
protected:
    // A dialog program named `name` in the test's PATH: it records its arguments, one per line,
    // then runs `body` (shell commands).
    void install(const std::string& name, const std::string& body) {
        fs::path script = bin_ / name;
        test::write_file(
            script, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        (dir_ / (name + ".args")).string() + "'\necho $$ > '" +
                        (dir_ / (name + ".pid")).string() + "'\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    std::vector<std::string> args(const std::string& name) const {
        std::vector<std::string> lines;
        std::istringstream in(test::file_bytes(dir_ / (name + ".args")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The folder name holds a command substitution, a semicolon and quotes, all of which a shell
    // would act on; passed as a plain argument they stay text. The folder itself is never created.
    platform::FileDialogRequest request() const {
        return {dir_ / "Data $(touch pwned); 'q'", "SQLite Database", {"sqlite"}, false, ""};
    }

    // The order of these members matters: each is initialised from the ones above it. They are
    // destroyed in reverse, so PATH is dealt with before the folder it points to goes away.
    TempDir temp_;
    fs::path dir_ = temp_.path();
    fs::path bin_ = dir_ / "bin";
    // Kept as a member only so that the folder is created during initialisation.
    bool made_ = fs::create_directory(bin_);
    ScopedEnv path_{"PATH", bin_.string()};
};

TEST_F(FileDialogProcess, ZenityGetsOneArgumentPerOptionAndItsAnswerIsThePath) {
    install("zenity", "printf '%s\\n' '/lib dir/My Library .sqlite'");
    auto chosen = platform::pick_file(request(), {});
    EXPECT_EQ(chosen, "/lib dir/My Library .sqlite"); // only the final line break is dropped
    // The slash at the end marks the path as a folder to start in; without it the last part would
    // be taken for a file name.
    EXPECT_EQ(args("zenity"), (std::vector<std::string>{
                                  "--file-selection",
                                  "--file-filter=SQLite Database | *.sqlite",
                                  "--filename=" + request().start_folder->string() + "/",
                              }));
    // Had a shell expanded the folder name, `touch pwned` would have left this file in its working
    // folder, which a child inherits from the test.
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(FileDialogProcess, SavingAsksForANameInTheFolderAndConfirmsReplacing) {
    platform::FileDialogRequest save{dir_, "CSV or JSON", {"csv", "json"}, true, "groups.csv"};
    install("zenity", "echo /out/groups.csv");
    EXPECT_EQ(platform::pick_file(save, {}), "/out/groups.csv");
    EXPECT_EQ(args("zenity"), (std::vector<std::string>{
                                  "--file-selection",
                                  "--save",
                                  "--confirm-overwrite",
                                  "--file-filter=CSV or JSON | *.csv *.json",
                                  "--filename=" + (dir_ / "groups.csv").string(),
                              }));
    std::filesystem::remove(bin_ / "zenity");
    install("kdialog", "echo /out/groups.json");
    EXPECT_EQ(platform::pick_file(save, {}), "/out/groups.json");
    // kdialog wants the patterns before the label, the other way round from zenity's filter.
    EXPECT_EQ(args("kdialog"), (std::vector<std::string>{"--getsavefilename", (dir_ / "groups.csv").string(),
                                                         "*.csv *.json|CSV or JSON"}));
}

TEST_F(FileDialogProcess, CancelOrEmptyAnswerGivesNothing) {
    install("zenity", "exit 1");
    EXPECT_EQ(platform::pick_file(request(), {}), std::nullopt);
    // Success without any output: the answer must be no path at all rather than an empty one.
    install("zenity", "exit 0");
    EXPECT_EQ(platform::pick_file(request(), {}), std::nullopt);
}

TEST_F(FileDialogProcess, KdialogStandsInWithoutZenity) {
    install("kdialog", "echo /picked.sqlite");
    EXPECT_EQ(platform::pick_file(request(), {}), "/picked.sqlite");
    EXPECT_EQ(args("kdialog"),
              (std::vector<std::string>{"--getopenfilename", request().start_folder->string(),
                                        "*.sqlite|SQLite Database"}));
}

TEST_F(FileDialogProcess, StopRequestClosesAnOpenDialog) {
    // `exec` turns the shell into `sleep` under the recorded process id. Without it, killing the
    // shell could leave `sleep` running behind it.
    install("zenity", "exec sleep 30");
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto chosen = platform::pick_file(request(), stop.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_LT(took, std::chrono::seconds(3));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for still exists, so a failure here shows that it was reaped as well.
    int pid = std::stoi(test::file_bytes(dir_ / "zenity.pid"));
    EXPECT_NE(::kill(pid, 0), 0) << "the dialog process is still there";
}

// [SECTION] Child processes

TEST(ChildProcess, RunsTheArgumentVectorWithEmptyInputAndCollectsItsOutput) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        size_t output_size;
        std::string output_start;
        int exit_status;
    };
    // In the first case `cat` ends at once because its input is empty, and printf repeats its
    // format for both arguments: 4 characters for `a b|` and 5 for `$(x)|` make 9. The 300000
    // bytes exceed a default Linux pipe buffer of 64 KiB, so the output has to be read while the
    // child runs; being zeros, they also show that nothing stops at a zero byte.
    const std::vector<Case> cases = {
        {{"sh", "-c", "cat; printf '%s|' \"$0\" \"$1\"; exit 3", "a b", "$(x)"}, true, 9, "a b|$(x)|", 3},
        {{"sh", "-c", "head -c 300000 /dev/zero"}, true, 300000, std::string(10, '\0'), 0},
        {{"/no/such/program"}, false, 0, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::string output;
        // The output may arrive in many pieces, so they are joined here; returning true asks for
        // more.
        auto run = platform::run_child(c.argv,
                                       [&](std::string_view piece) {
                                           output += piece;
                                           return true;
                                       },
                                       {});
        EXPECT_EQ(run.started, c.started);
        EXPECT_FALSE(run.stopped);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(output.size(), c.output_size);
        EXPECT_EQ(output.substr(0, c.output_start.size()), c.output_start);
    }
}

TEST(ChildProcess, DecliningTheOutputKillsAndReapsTheChild) {
    std::string output;
    auto started = std::chrono::steady_clock::now();
    // The shell prints its process id and then becomes `sleep` under the same id, so the first
    // piece names the very process that has to be gone afterwards.
    auto run = platform::run_child({"sh", "-c", "echo $$; exec sleep 30"},
                                   [&](std::string_view piece) {
                                       output += piece;
                                       return false;
                                   },
                                   {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.stopped);
    EXPECT_NE(::kill(std::stoi(output), 0), 0) << "the child is still there";
}

// [SECTION] Diagnostics

TEST(Diagnostics, FilterComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        bool sqlite, glfw;
    };
    // Unset, empty and `off` switch nothing on. Case does not matter for `all`, spaces around the
    // commas are dropped, and an unknown name does not disturb the valid ones beside it.
    const Case cases[] = {
        {std::nullopt, false, false},
        {"off", false, false},
        {"", false, false},
        {"all", true, true},
        {"ALL", true, true},
        {"sqlite", true, false},
        {"glfw", false, true},
        {" sqlite , glfw ", true, true},
        {"sqlite,bogus", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv log("QUILLMATE_LOG", c.value);
        // Has to follow the change of the variable, as the filter is worked out during this call.
        platform::init_diagnostics();
        EXPECT_EQ(platform::diagnostics_enabled("sqlite"), c.sqlite);
        EXPECT_EQ(platform::diagnostics_enabled("glfw"), c.glfw);
        // `all` is a word of the setting and not a category, so it is not enabled even when
        // everything else is.
        EXPECT_FALSE(platform::diagnostics_enabled("all"));
    }
    // The variable set by the last case is out of scope by now; without this call its filter would
    // stay in force for the tests that follow.
    platform::init_diagnostics();
}

TEST(Diagnostics, SqliteErrorsReachTheLogOnlyWhenSwitchedOn) {
    // The log callback can only be installed while SQLite is not initialised, as at start-up.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // `on` has to come first, while SQLite is still shut down. Opening the database initialises
    // SQLite, and closing the connection does not undo that.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ScopedEnv log("QUILLMATE_LOG", on ? "sqlite" : "glfw");
        platform::init_diagnostics();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        test::LogCapture lines;
        // A failed prepare leaves `stmt` null, so there is nothing to finalize before the
        // connection is closed.
        EXPECT_NE(sqlite3_prepare_v2(db, "SELECT * FROM missing_table", -1, &stmt, nullptr), SQLITE_OK);
        // The counterpart in both rounds: held back while only `sqlite` is on, and written while
        // only `glfw` is. In the second round it proves that the log works, so the absence of the
        // SQLite message is the filter's doing.
        platform::diagnostic("glfw", "window lost");
        const std::string err = lines.err();
        sqlite3_close(db);
        if (on) {
            EXPECT_NE(err.find("[sqlite] (1) no such table: missing_table"), std::string::npos) << err;
            EXPECT_EQ(err.find("[glfw]"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "[glfw] window lost\n");
        }
    }
    platform::init_diagnostics();
}
