// Test support: temporary folders and generated Soundminer-like libraries (tools/gen_library).
#pragma once

#include "lib/database.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quill::test {

// A fresh folder below the system's temporary folder, removed with everything in it when the
// object goes. Its name holds no space; put odd names below it yourself.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct LibraryOptions {
    uint64_t rows = 200;
    uint64_t seed = 1;
    bool extensions_null = false; // every AudioFileType NULL
    bool wal = false;             // leave the file in WAL journal mode
};

// Writes a library with tools/gen_library (QUILL_GEN_LIBRARY) to `file`, replacing it, and returns
// `file`. Throws std::runtime_error when the generator fails; parent folders must exist.
std::filesystem::path make_library(const std::filesystem::path& file, const LibraryOptions& options = {});

// A library whose row k+1 names paths[k], every column the default rules read alike, so that
// only `preferred` rows (their Pathname holds "LIBRARY") outrank the others; opened.
Database files_library(const std::filesystem::path& file, const std::vector<std::filesystem::path>& paths,
                       const std::set<size_t>& preferred = {});

// The lines of a text file.
std::vector<std::string> lines_of(const std::filesystem::path& file);

// Runs `argv` (no shell) and waits; returns its exit code, or -1 when it could not start or died
// from a signal. Standard output and error go where the test's go.
int run_process(const std::vector<std::string>& argv);

// A value as the sqlite3 C API reports it: nothing for NULL, otherwise its text form.
using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// Runs `sql` on `file` opened read-only through the plain sqlite3 C API, independent of the code
// under test. Throws std::runtime_error with SQLite's message on failure.
Rows query(const std::filesystem::path& file, const std::string& sql);

// Runs `sql` (one or more statements) on `file`, creating the file when missing: for tests that
// build small databases of their own. Throws std::runtime_error with SQLite's message.
void execute(const std::filesystem::path& file, const std::string& sql);

// One row of a hand-made library: its file name and file path.
struct NamedFile {
    std::string name;
    std::string path;
};

// Writes a library holding only `rows` (row ids from 1, in order) with the columns the search
// stages read: Filename, Pathname, FilePath, Duration ("00:00:<id>"), AudioFileType. Returns `file`.
std::filesystem::path small_library(const std::filesystem::path& file, const std::vector<NamedFile>& rows);

// Writes a library of `rows` rows with the same columns, row i (from 1) named by the SQL
// expression `name` and located by `path`, both over the column i. Returns `file`.
std::filesystem::path counted_library(const std::filesystem::path& file, uint64_t rows,
                                      const std::string& name, const std::string& path);

// Writes a library whose row ids straddle zero, each row's folder named by its id: rows -3, -1, 0
// and 2 hold one sound ("Door.wav"), rows -5 and 1 another ("Wind.wav"), equal in Filename,
// Duration and Channels; only row 2 lies under a "LIBRARY" folder. Returns `file`.
std::filesystem::path negative_ids_library(const std::filesystem::path& file);

// The reason a library is not written when `table` carries the triggers `names` ("a, b").
std::string carries_triggers(const std::string& table, const std::string& names);

// The whole content of a file (to check that it was not modified).
std::string file_bytes(const std::filesystem::path& file);

// Replaces the content of `file` with `text`, creating it; the parent folder must exist. Throws
// std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& file, const std::string& text);

} // namespace quill::test
