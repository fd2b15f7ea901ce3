/*
 * Gives tests their temporary directories, child processes and SQLite libraries. A library comes
 * either from the generator program or from SQL text built here and run in one go; files_library()
 * combines the two, generating rows and then rewriting them. Each query or change opens its own
 * connection and closes it before returning, so calls share no state and see what is in the file
 * at that moment. Failures are thrown as std::runtime_error, except that run_process() returns its
 * result for the caller to judge.
 */
#include "support/library.h"

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quill::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so `pattern` holds the real directory name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

// Returns the exit status, or -1 when the program could not be started or waited for, or was ended
// by a signal. `argv` must hold at least the program's name, which is looked up in PATH.
int run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is repeated; giving up would leave the child unreaped and its status
        // lost.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_library(const std::filesystem::path& file, const LibraryOptions& o) {
#ifndef QUILL_GEN_LIBRARY
    // Thrown at run time, so a build without the generator still runs the tests that do not need
    // it.
    throw std::runtime_error("QUILL_GEN_LIBRARY is not defined: the gen_library target is missing");
#else
    std::vector<std::string> argv = {QUILL_GEN_LIBRARY,      "--quiet", "--rows",
                                     std::to_string(o.rows), "--seed",  std::to_string(o.seed)};
    if (o.extensions_null) argv.push_back("--extensions-null");
    if (o.wal) argv.push_back("--wal");
    argv.push_back(file.string());
    const int rc = run_process(argv);
    if (rc != 0)
        throw std::runtime_error("gen_library failed (" + std::to_string(rc) + ") for " + file.string());
    return file;
#endif
}

namespace {

// Closes a handle on every way out, opened or not (sqlite3_open_v2 hands back one even on failure).
struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
};

} // namespace

Rows query(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Read-only without the create flag: a wrong path is an error and does not leave an empty
    // database behind.
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const Closer closer{db};
    // The message belongs to the connection; it is copied into the exception before `closer`
    // closes the handle.
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in `sql` is compiled and run; execute() takes several.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    Rows rows;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<Cell> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // NULL becomes nullopt and stays distinct from an empty string. The type is asked for
            // before sqlite3_column_text(), whose conversion would leave it undefined.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                // Values arrive as text, so the number 3 is "3". The explicit length keeps text
                // with NUL bytes whole.
                row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
            }
        }
        rows.push_back(std::move(row));
    }
    // The message is copied before the statement is finalized, and the throw waits until both are
    // done.
    std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    if (!error.empty()) throw std::runtime_error("step: " + error);
    return rows;
}

void execute(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const Closer closer{db};
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(db));
    // A task of the code under test may still be reading the file, as a librarian's would.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    // No transaction is opened here: if a later statement fails, the earlier ones stay in the file
    // unless `sql` has its own BEGIN.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        // SQLite allocated this text, so it is copied and then freed before the throw.
        sqlite3_free(err);
        throw std::runtime_error("exec: " + message);
    }
}

namespace {
const char* const search_columns =
    "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, "
    "Duration TEXT, AudioFileType TEXT);";
} // namespace

std::filesystem::path small_library(const std::filesystem::path& file, const std::vector<NamedFile>& rows) {
    auto text = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    std::string sql =
        "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT, "
        "AudioFileType TEXT);";
    for (size_t i = 0; i < rows.size(); ++i) {
        // The folder keeps its slash: "/a/b.wav" gives "/a/". Without a slash, rfind() returns
        // npos, npos + 1 wraps to 0, and the folder is empty.
        const std::string& path = rows[i].path;
        sql += "INSERT INTO wavlibmetadata VALUES (" + text(rows[i].name) + ", " +
               text(path.substr(0, path.rfind('/') + 1)) + ", " + text(path) +
               ", '00:00:" + std::to_string(i + 1) + "', 'WAV');";
    }
    execute(file, sql);
    return file;
}

std::filesystem::path counted_library(const std::filesystem::path& file, uint64_t rows,
                                      const std::string& name, const std::string& path) {
    // `name` and `path` go in as SQL expressions, not as quoted text, and may use the row number
    // `i`: 'a' || i gives a1, a2 and so on. The recursion starts at 1 and stops at `rows`, which
    // must be at least 1.
    execute(file, std::string(search_columns) +
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n " + "WHERE i < " +
                      std::to_string(rows) + ") INSERT INTO wavlibmetadata SELECT " + name + ", '/', " +
                      path + ", NULL, 'WAV' FROM n;");
    return file;
}

std::filesystem::path negative_ids_library(const std::filesystem::path& file) {
    std::string sql = "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, "
                      "Duration TEXT, Channels TEXT, AudioFileType TEXT);";
    // Inserted out of order: the table keeps its rows in row id order whatever the insert order.
    for (const int id : {2, -1, 1, 0, -3, -5}) {
        // Two names are shared among the six rows, while the id in the folder keeps each FilePath
        // unique: -3 gives /sfx/-3/Door.wav and 2 gives /sfx/LIBRARY/2/Door.wav.
        const std::string name = id == -5 || id == 1 ? "Wind.wav" : "Door.wav";
        const std::string folder =
            std::string(id == 2 ? "/sfx/LIBRARY/" : "/sfx/") + std::to_string(id) + "/";
        // The row id is stated because SQLite, left to choose in a new table, would count up from
        // 1.
        sql += "INSERT INTO wavlibmetadata (rowid, Filename, Pathname, FilePath, Duration, Channels, "
               "AudioFileType) VALUES (" +
               std::to_string(id) + ", '" + name + "', '" + folder + "', '" + folder + name +
               "', '00:00:01.000', '2', 'WAV');";
    }
    execute(file, sql);
    return file;
}

std::string carries_triggers(const std::string& table, const std::string& names) {
    return table + " carries triggers that would change other records (" + names +
           "): remove them before changing this library";
}

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream out;
    // For an empty file this sets the fail bit of `out`, but str() still returns "".
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    // Closed before the check, since buffered bytes may fail to reach the disk only at this point.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

namespace {

// Quotes are doubled for SQL: it's becomes 'it''s'.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

} // namespace

Database files_library(const std::filesystem::path& file, const std::vector<std::filesystem::path>& paths,
                       const std::set<size_t>& preferred) {
    make_library(file, {.rows = paths.size()});
    // Levels these columns across all rows, so that they cannot set one record above another.
    std::string sql =
        "UPDATE wavlibmetadata SET Description = 'd', Pathname = '/p', Duration = '', Channels = 2, "
        "SampleRate = 48000, BitDepth = 24, BWDate = '', ScannedDate = '';";
    for (size_t k = 0; k < paths.size(); ++k) {
        // Row ids and `preferred` count from 1, `paths` from 0: {3} marks paths[2], whose Pathname
        // becomes /LIBRARY where the others keep /p.
        sql += "UPDATE wavlibmetadata SET FilePath = " + literal(paths[k].string()) +
               (preferred.contains(k + 1) ? ", Pathname = '/LIBRARY'" : "") +
               " WHERE rowid = " + std::to_string(k + 1) + ";";
    }
    execute(file, sql);
    // An UPDATE that matches no row succeeds silently, so the ids are checked here: for 11 paths
    // both values must be "11". With no paths max() is NULL, which differs from "0" and throws.
    if (query(file, "SELECT count(*), max(rowid) FROM wavlibmetadata")[0] !=
        std::vector<Cell>{std::to_string(paths.size()), std::to_string(paths.size())})
        throw std::runtime_error("files_library: rows not as asked");
    return Database::init(file.string());
}

// A file that cannot be opened gives an empty list, where file_bytes() would throw. A last line
// without a newline still counts.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace quill::test
