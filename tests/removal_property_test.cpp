// The removal checked on disk over random small libraries and file trees: whatever the stages, the
// paths and the options, the outputs hold exactly the right rows, no group loses its last record,
// no surviving record loses its file, no sound loses its last file, and no file goes that is not
// an audio file of a marked record. Also: the stages' results united in any order mark the same
// records as the search does.
//
// QUILL_PROPERTY_SEED and QUILL_PROPERTY_CASES change the seed and the number of cases; a failure
// names the case's seed, which reproduces it alone.
#include "duplicates/removal/remove.h"
#include "duplicates/search/search.h"
#include "lib/records.h"
#include "platform/trash.h"
#include "support/audio.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// [SECTION] A random library and its file tree

struct Row {
    std::string filename;
    std::string path;
    std::string pathname; // the folder, as the librarian stores it
};

// How a row's FilePath relates to the disk.
enum class PathKind {
    Own,
    SharedText,
    Missing,
    Folder,
    Symlink,
    HardLink,
    DotDot,
    NotAudio,
    Relative,
    OtherName
};

class World {
public:
    explicit World(uint64_t seed) : rng_(seed) {
        for (const char* folder : {"A", "B", "LIBRARY", "Other", "victim"})
            fs::create_directories(sounds_ / folder);
        const size_t rows = 3 + rng_() % 22;
        for (size_t i = 0; i < rows; ++i) rows_.push_back(make_row(rows_));
        const size_t others = rng_() % 6;
        for (size_t i = 0; i < others; ++i) other_rows_.push_back(make_other_row());
        write_library(library_, rows_);
        write_library(other_, other_rows_);
        // Files no record names: nothing may ever touch them.
        test::write_file(sounds_ / "victim" / "Thesis.docx", "the only copy");
        test::write_file(sounds_ / "victim" / "Door.wav", wav(0));
    }

    std::mt19937_64& rng() { return rng_; }
    const fs::path& root() const { return dir_.path(); }
    const fs::path& sounds() const { return sounds_; }
    const fs::path& library() const { return library_; }
    const fs::path& other() const { return other_; }

private:
    std::string wav(size_t content) const {
        const std::vector<int32_t> samples(64, static_cast<int32_t>(content * 1000 + 7));
        return test::wav_file({}, test::pcm_bytes(samples, 16));
    }

    std::string pick_name() {
        static const char* const bases[] = {"Door", "Wind", "Rain"};
        static const char* const variants[] = {"", "", ".1", ".2", "-1eqa_", ".M"};
        static const char* const endings[] = {".wav", ".wav", ".WAV"};
        return std::string(bases[rng_() % 3]) + variants[rng_() % 6] + endings[rng_() % 3];
    }

    std::string pick_folder() {
        static const char* const folders[] = {"A", "B", "LIBRARY"};
        return folders[rng_() % 3];
    }

    // An existing regular file of an earlier row, if any.
    std::optional<std::string> existing_file(const std::vector<Row>& before) {
        std::vector<std::string> found;
        for (const auto& r : before)
            if (fs::is_regular_file(r.path) && r.path.front() == '/') found.push_back(r.path);
        if (found.empty()) return std::nullopt;
        return found[rng_() % found.size()];
    }

    Row make_row(const std::vector<Row>& before) {
        Row r;
        r.filename = pick_name();
        const std::string folder = pick_folder();
        r.pathname = (sounds_ / folder).string() + "/";
        const fs::path own = sounds_ / folder / r.filename;
        const auto kind = static_cast<PathKind>(rng_() % 10);
        r.path = own.string();
        // A second record of a path already made (whatever it is) shares it as it stands.
        if (fs::exists(fs::symlink_status(own))) return r;
        switch (kind) {
        case PathKind::Own:
            test::write_file(own, wav(rng_() % 3));
            break;
        case PathKind::SharedText:
            if (!before.empty()) {
                const Row& other = before[rng_() % before.size()];
                r.path = other.path;
                r.filename = fs::path(other.path).filename().string();
            }
            break;
        case PathKind::Missing:
            break;
        case PathKind::Folder:
            fs::create_directories(own);
            test::write_file(own / "inside.wav", wav(0));
            break;
        case PathKind::Symlink:
            if (auto target = existing_file(before); target) fs::create_symlink(*target, own);
            break;
        case PathKind::HardLink:
            if (auto target = existing_file(before); target) fs::create_hard_link(*target, own);
            break;
        case PathKind::DotDot:
            r.path = (sounds_ / "A" / ".." / folder / r.filename).string();
            if (!fs::exists(fs::symlink_status(own))) test::write_file(own, wav(rng_() % 3));
            break;
        case PathKind::NotAudio:
            r.filename = fs::path(r.filename).stem().string() + ".txt";
            r.path = (sounds_ / folder / r.filename).string();
            test::write_file(r.path, "notes");
            break;
        case PathKind::Relative:
            r.path = folder + "/" + r.filename; // the working folder is the sound folder
            if (!fs::exists(fs::symlink_status(own))) test::write_file(own, wav(rng_() % 3));
            break;
        case PathKind::OtherName:
            r.path = (sounds_ / folder / ("Take " + r.filename)).string();
            if (!fs::exists(fs::symlink_status(r.path))) test::write_file(r.path, wav(rng_() % 3));
            break;
        }
        return r;
    }

    Row make_other_row() {
        Row r;
        r.filename = pick_name();
        r.pathname = (sounds_ / "Other").string() + "/";
        if (fs::exists(fs::symlink_status(sounds_ / "Other" / r.filename))) {
            r.path = (sounds_ / "Other" / r.filename).string();
            return r;
        }
        switch (rng_() % 4) {
        case 0: // a file of its own
            r.path = (sounds_ / "Other" / r.filename).string();
            test::write_file(r.path, wav(rng_() % 3));
            break;
        case 1: // a folder where its file should be
            r.path = (sounds_ / "Other" / r.filename).string();
            fs::create_directories(r.path);
            break;
        case 2: // gone from disk
            r.path = (sounds_ / "Other" / ("gone " + r.filename)).string();
            break;
        default: // the same drive indexed by both libraries
            r.path = (sounds_ / pick_folder() / r.filename).string();
            break;
        }
        return r;
    }

    static void write_library(const fs::path& file, const std::vector<Row>& rows) {
        std::string sql =
            "CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT, "
            "AudioFileType TEXT, Description TEXT);"
            "CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);";
        for (size_t i = 0; i < rows.size(); ++i)
            sql += "INSERT INTO wavlibmetadata VALUES (" + quoted(rows[i].filename) + ", " +
                   quoted(rows[i].pathname) + ", " + quoted(rows[i].path) + ", '00:00:0" +
                   std::to_string(i % 3) + "', 'WAV', '');";
        test::execute(file, sql);
    }

    std::mt19937_64 rng_;
    TempDir dir_;
    fs::path sounds_ = dir_ / "sounds";
    fs::path library_ = dir_ / "Sounds.sqlite";
    fs::path other_ = dir_ / "Other.sqlite";
    std::vector<Row> rows_, other_rows_;
};

// [SECTION] What is on disk

struct Entry {
    bool regular = false; // following links
    dev_t device = 0;
    ino_t inode = 0;
};

// What a path leads to, following links: nothing when it does not lead to a regular file.
std::optional<Entry> regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Entry{true, st.st_dev, st.st_ino};
}

// Every entry below `root` that is not a folder (files and links), by path.
std::set<std::string> entries_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!fs::is_directory(e.symlink_status())) out.insert(e.path().string());
    return out;
}

struct LibraryRow {
    RowId id;
    std::string filename;
    std::string path;
    std::vector<test::Cell> cells; // every column, for comparing outputs whatever their row ids
};

std::vector<LibraryRow> read_rows(const fs::path& file) {
    std::vector<LibraryRow> out;
    for (auto& r :
         test::query(file, "SELECT rowid, Filename, FilePath, * FROM wavlibmetadata ORDER BY rowid"))
        out.push_back({std::stoll(*r[0]), r[1].value_or(""), r[2].value_or(""), {r.begin() + 3, r.end()}});
    return out;
}

std::multiset<std::vector<test::Cell>> contents(const std::vector<LibraryRow>& rows,
                                                const std::set<RowId>& ids, bool in) {
    std::multiset<std::vector<test::Cell>> out;
    for (const auto& r : rows)
        if (ids.count(r.id) == static_cast<size_t>(in)) out.insert(r.cells);
    return out;
}

// The rule a file must pass to go, written again here from its description, not from the code.
bool may_go(const std::string& path, const std::string& filename) {
    static const std::set<std::string> audio = {".wav", ".aif", ".aiff", ".flac", ".mp3"};
    if (path.empty() || path[0] != '/' || path.back() == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == "." || part == "..") return false;
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return fs::path(path).filename() == filename && audio.count(ext);
}

// Moves files into a folder of the test's in place of the user's Trash.
struct TrashFolder {
    fs::path folder;
    explicit TrashFolder(fs::path f) : folder(std::move(f)) {
        fs::create_directories(folder);
        platform::set_trash_for_tests([this](const std::vector<std::string>& paths) {
            std::vector<platform::TrashFailure> refused;
            for (const auto& p : paths) {
                std::error_code ec;
                fs::rename(p, folder / std::to_string(std::hash<std::string>{}(p)), ec);
                if (ec) refused.push_back({p, ec.message()});
            }
            return refused;
        });
    }
    ~TrashFolder() { platform::set_trash_for_tests({}); }
};

// [SECTION] One case

// How often the cases reached what the property is about, so it never passes by testing nothing.
struct Reached {
    size_t files_removed = 0;
    size_t files_kept = 0;
    size_t refused = 0;
};

void run_case(uint64_t seed, Reached& reached) {
    SCOPED_TRACE("QUILL_PROPERTY_SEED=" + std::to_string(seed) + " QUILL_PROPERTY_CASES=1");
    // Hundreds of small removals each sync their outputs a few times: in memory that costs nothing.
    std::optional<test::ScopedEnv> in_memory;
    if (fs::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", std::string("/dev/shm"));
    World world(seed);
    auto& rng = world.rng();
    test::ScopedEnv data("QUILLMATE_DATA_DIR", (world.root() / "data").string());
    test::ScopedEnv ffmpeg("QUILLMATE_FFMPEG", std::string("/bin/false")); // no child per odd file
    const fs::path working_folder = fs::current_path();
    fs::current_path(world.sounds()); // relative paths resolve here, where their files are
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{working_folder};

    SearchOptions options;
    options.get<BasicOptions>() = {.enabled = rng() % 2 == 0, .criteria = {"Filename"}, .match_null = false};
    options.get<DeepOptions>().enabled = rng() % 2 == 0;
    options.get<TagsOptions>().enabled = rng() % 3 == 0;
    options.get<WavesOptions>().enabled = rng() % 3 == 0;
    options.get<CompareOptions>().enabled = rng() % 3 == 0;
    if (options.get<CompareOptions>().enabled)
        options.get<CompareOptions>().other = Database::init(world.other().string());
    options.order = {{"Pathname", OrderOperator::Contains, "LIBRARY"},
                     {"Duration", OrderOperator::Largest, ""}};

    test::LogCapture quiet;
    const Database db = Database::init(world.library().string());
    const SharedMarked marked = search(db, options, TaskContext{});
    ASSERT_TRUE(marked);

    // The same stages, their results united in another order, mark the same records.
    std::vector<SharedResult> results;
    for (const Stage& stage : stages())
        if (stage.runs(options))
            results.push_back(
                std::make_shared<const StageResult>(run_stage(stage, db, options, TaskContext{})));
    std::shuffle(results.begin(), results.end(), rng);
    MarkedSet reordered;
    reordered.unite_all(results);
    std::vector<RowId> a = marked->ids(), b = reordered.ids();
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "the order of the results changed what is marked";
    const std::set<RowId> ids(a.begin(), a.end());

    // Sometimes the librarian edits a marked row after the search.
    const bool edited = !ids.empty() && rng() % 8 == 0;
    if (edited)
        test::execute(world.library(), "UPDATE wavlibmetadata SET Filename = 'Edited.wav' WHERE rowid = " +
                                           std::to_string(*ids.begin()));

    RemovalOptions choice;
    choice.safe = rng() % 3 != 0;
    choice.dupes_db = rng() % 2 == 0;
    choice.remove_files = true;
    choice.delete_action = rng() % 2 == 0 ? Delete::Permanent : Delete::Trash;
    TrashFolder trash(world.root() / "trash");

    const std::vector<LibraryRow> before = read_rows(world.library());
    const std::string library_bytes = test::file_bytes(world.library());
    const std::set<std::string> entries = entries_below(world.sounds());
    std::map<std::string, std::optional<Entry>> files_before;
    for (const auto& e : entries) files_before[e] = regular_file(e);
    for (const auto& r : before) files_before[r.path] = regular_file(r.path);

    const RemovalPlan plan = plan_removal(world.library().string(), choice, marked);
    std::optional<RemovalReport> report;
    std::string failure;
    try {
        report = remove_marked(plan, TaskContext{});
    } catch (const DbError& e) {
        failure = e.what();
    }

    // What happened, written out when a check below fails.
    struct Story {
        std::string text;
        ~Story() {
            if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", text.c_str());
        }
    } story;
    story.text += "stages:";
    for (const Stage& stage : stages())
        if (stage.runs(options)) story.text += std::string(" ") + stage.name;
    story.text += choice.safe ? ", thinned copy" : ", in place";
    story.text += std::string(", ") + variant_name(choice.delete_action) + "\n";
    for (const auto& r : before)
        story.text += (ids.count(r.id) ? "  marked " : "  kept   ") + std::to_string(r.id) + " " +
                      r.filename + " " + r.path + (files_before[r.path] ? " (file)" : "") + "\n";
    for (const auto& g : marked->groups()) {
        story.text += "  group";
        for (RowId id : g) story.text += " " + std::to_string(id);
        story.text += "\n";
    }
    if (report)
        for (const auto& k : report->files.kept)
            story.text += "  kept file " + k.path + ": " + k.reason + "\n";
    const std::set<std::string> after = entries_below(world.sounds());
    std::vector<std::string> gone;
    std::set_difference(entries.begin(), entries.end(), after.begin(), after.end(), std::back_inserter(gone));
    if (edited) {
        ++reached.refused;
        EXPECT_EQ(failure, library_changed);
        EXPECT_EQ(test::file_bytes(world.library()), library_bytes);
        EXPECT_TRUE(gone.empty());
        if (plan.safety) {
            EXPECT_FALSE(fs::exists(*plan.safety));
        }
        return;
    }
    ASSERT_TRUE(report) << failure;
    reached.files_removed += report->files.removed.size();
    reached.files_kept += report->files.kept.size();

    // The outputs hold exactly the right rows.
    const fs::path target = plan.safety ? fs::path(*plan.safety) : world.library();
    EXPECT_EQ(contents(read_rows(target), {}, false), contents(before, ids, false));
    if (plan.safety) {
        EXPECT_EQ(test::file_bytes(world.library()), library_bytes);
    }
    if (plan.duplicates) {
        EXPECT_EQ(contents(read_rows(*plan.duplicates), {}, false), contents(before, ids, true));
    }

    // No group lost its last record, unless the user marked every member on purpose.
    std::set<RowId> deliberate;
    for (const auto& [stage, id] : marked->deliberate_marks()) deliberate.insert(id);
    for (const auto& group : marked->groups())
        EXPECT_TRUE(
            std::any_of(group.begin(), group.end(), [&](RowId id) { return !ids.count(id); }) ||
            std::all_of(group.begin(), group.end(), [&](RowId id) { return deliberate.count(id) != 0; }));

    std::map<std::string, std::vector<const LibraryRow*>> marked_by_path;
    for (const auto& r : before)
        if (ids.count(r.id)) marked_by_path[r.path].push_back(&r);
    // Every file that went was an audio file of every marked record naming it, and nothing else.
    for (const auto& path : gone) {
        const auto owners = marked_by_path.find(path);
        ASSERT_NE(owners, marked_by_path.end()) << path << " went, but no marked record names it";
        for (const LibraryRow* r : owners->second) EXPECT_TRUE(may_go(path, r->filename)) << path;
        EXPECT_TRUE(files_before[path].has_value()) << path << " was not a regular file";
    }
    EXPECT_EQ(std::set<std::string>(report->files.removed.begin(), report->files.removed.end()),
              std::set<std::string>(gone.begin(), gone.end()))
        << "the report names exactly the files that went";
    // Every surviving record keeps the file it had.
    for (const auto& r : before) {
        if (ids.count(r.id) || !files_before[r.path]) continue;
        const auto now = regular_file(r.path);
        ASSERT_TRUE(now) << r.path << " of surviving row " << r.id << " is gone";
        EXPECT_EQ(now->inode, files_before[r.path]->inode) << r.path;
    }
    // No sound lost its last file: a group that had a regular file on disk still has one.
    for (const auto& group : marked->groups()) {
        if (std::all_of(group.begin(), group.end(), [&](RowId id) { return ids.count(id) != 0; })) continue;
        auto path_of = [&](RowId id) {
            for (const auto& r : before)
                if (r.id == id) return r.path;
            return std::string();
        };
        const bool had = std::any_of(group.begin(), group.end(),
                                     [&](RowId id) { return files_before[path_of(id)].has_value(); });
        const bool has = std::any_of(group.begin(), group.end(),
                                     [&](RowId id) { return regular_file(path_of(id)).has_value(); });
        EXPECT_TRUE(!had || has) << "a duplicate group lost every file of its sound";
    }
    // A record marked because the other library holds its name went only with a copy left there.
    for (const auto& path : gone)
        for (const LibraryRow* r : marked_by_path[path])
            if (const auto elsewhere = marked->files_elsewhere(r->id)) {
                const bool copy_left =
                    std::any_of(elsewhere->begin(), elsewhere->end(), [&](const std::string& p) {
                        const auto f = regular_file(p);
                        return f && f->inode != files_before[path]->inode;
                    });
                EXPECT_TRUE(copy_left) << path;
            }
}

TEST(RemovalProperty, RandomLibrariesAndFileTreesNeverLoseASound) {
    const uint64_t seed = env_number("QUILL_PROPERTY_SEED", 20261216);
    const uint64_t cases = env_number("QUILL_PROPERTY_CASES", 300);
    Reached reached;
    for (uint64_t i = 0; i < cases; ++i) {
        run_case(seed + i, reached);
        if (HasFatalFailure() || HasFailure()) break; // one case's story is enough to read
    }
    if (cases >= 100) {
        EXPECT_GT(reached.files_removed, cases / 4);
        EXPECT_GT(reached.files_kept, cases / 4);
        EXPECT_GT(reached.refused, 0u);
    }
}

} // namespace
} // namespace quill
