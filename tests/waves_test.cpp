// The Waveforms stage on libraries of real audio files: its groups, marks and log, the header key
// that spares files no other file can match, the digest cache across runs, Cancel while FFmpeg
// children decode.
#include "audio/audio_file.h"
#include "audio/digest.h"
#include "duplicates/search/search.h"
#include "duplicates/stages/waves.h"
#include "support/audio.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_cancel.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace quill;
using namespace quill::test;
namespace fs = std::filesystem;

namespace {

// Runs the test in `dir` as the working directory, where the stage writes its log.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(before_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path before_;
};

std::vector<int32_t> tone(size_t n, double hz, int32_t amplitude = 8000) {
    std::vector<int32_t> values;
    for (size_t i = 0; i < n; ++i)
        values.push_back(
            static_cast<int32_t>(amplitude * std::sin(static_cast<double>(i) * 2 * M_PI * hz / 44100)));
    return values;
}

fs::path write_wav(const fs::path& path, const std::vector<int32_t>& values, unsigned bits = 16) {
    write_file(path, wav_file({1, 1, static_cast<uint16_t>(bits)}, pcm_bytes(values, bits)));
    return path;
}

// The log's key line for a mono integer WAV at 44.1 kHz of `values`.
std::string key_line(const std::vector<int32_t>& values) {
    const std::string bytes = int32_le(values);
    const auto digest =
        audio::digest_of({44100, 1, audio::SampleForm::Int32},
                         std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return "Key: " + digest->hex;
}

StageResult run(const Database& db, bool ignore_filetype, WavesReport* report = nullptr,
                const TaskContext& ctx = {}) {
    SearchOptions o;
    o.get<WavesOptions>() = {true, ignore_filetype};
    return run_waves(db, o.get<WavesOptions>(), o.order, o.metadata_columns(), ctx, report);
}

std::set<RowId> marked_ids(const StageResult& r) {
    std::set<RowId> ids;
    for (const auto& record : r.records) ids.insert(record.id);
    return ids;
}

using Groups = std::vector<std::vector<RowId>>;

} // namespace

// [SECTION] The stage on a library of real files

class WavesStage : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "audio" / "copies");
        a = tone(4410, 440);
        e = tone(3000, 1000, 12000);
        write_wav(dir / "audio" / "a.wav", a);
        fs::copy_file(dir / "audio" / "a.wav", dir / "audio" / "copies" / "a renamed.wav");
        run_tool({"flac", "-s", "-f", "-o", (dir / "audio" / "a.flac").string(),
                  (dir / "audio" / "a.wav").string()});
        write_wav(dir / "audio" / "c.wav", tone(2000, 300));
        write_wav(dir / "audio" / "e.wav", e, 24);
        ffmpeg_convert(dir / "audio" / "a.wav", dir / "audio" / "d.aiff");
        ASSERT_EQ(::mkfifo((dir / "audio" / "fifo.wav").c_str(), 0600), 0);
    }

    fs::path at(const char* name) const { return dir / "audio" / name; }

    TempDir dir;
    ScopedEnv data{"QUILLMATE_DATA_DIR", (dir / "data").string()};
    std::vector<int32_t> a, e;
};

TEST_F(WavesStage, GroupsIdenticalAudioRanksEachGroupAndLogsIt) {
    // Row 2, a copy under another name, outranks row 1 by its Pathname; rows 5 to 7 share a path.
    const std::vector<fs::path> paths = {
        at("a.wav"), at("copies/a renamed.wav"), at("a.flac"),   at("c.wav"), at("e.wav"), at("e.wav"),
        at("e.wav"), at("missing.wav"),          at("fifo.wav"), at("d.aiff")};
    const Database db = files_library(dir / "lib.sqlite", paths, {2});
    ScopedCwd cwd(dir / "work");
    AsyncTunnel<SharedText> status(64);
    TaskContext ctx;
    ctx.status = status.sender();
    LogCapture log;
    WavesReport report;
    auto done = std::async(std::launch::async, [&] { return run(db, false, &report, ctx); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the FIFO blocked the stage";
    const StageResult result = done.get();

    EXPECT_TRUE(result.grouping);
    EXPECT_EQ(result.groups, (Groups{{2, 1, 3}, {5, 6, 7}}));
    EXPECT_EQ(marked_ids(result), (std::set<RowId>{1, 3, 6, 7}));
    std::map<RowId, std::string> kept, reasons;
    for (const auto& r : result.kept) kept[r.id] = *r.path;
    for (const auto& [id, text] : result.reasons) reasons[id] = *text;
    EXPECT_EQ(kept, (std::map<RowId, std::string>{{2, paths[1].string()}, {5, paths[4].string()}}));
    const std::string library = "Prefer Pathname contains 'LIBRARY'", tied = "Tied on every rule";
    EXPECT_EQ(reasons, (std::map<RowId, std::string>{{1, library}, {3, library}, {6, tied}, {7, tied}}));
    EXPECT_EQ(result.match, "Identical audio");
    const std::string key_a = key_line(a), key_e = key_line(e);
    const std::vector<std::string> expected_log = {
        key_a, paths[1].string(), paths[0].string(), paths[2].string(),
        key_e, paths[4].string(), paths[4].string(), paths[4].string(),
    };
    EXPECT_EQ(lines_of(dir / "work" / "waveform_log.txt"), expected_log);
    EXPECT_EQ(report.log_file, dir / "work" / "waveform_log.txt");

    std::vector<std::string> stage_lines;
    for (const auto& line : log.info_lines())
        if (line.find("rowid, filename") == std::string::npos && line != "Fetching extensions")
            stage_lines.push_back(line);
    EXPECT_EQ(stage_lines,
              (std::vector<std::string>{"Searching for Duplicate Waveforms",
                                        "Counting total duplicates found", "Found 2 waveform duplicates"}));
    EXPECT_EQ(*status.recv().value(), "Gathering all File Records");
    EXPECT_EQ(*status.recv().value(), "Found 10 FileRecords");

    // c.wav is the only keyed file whose length no other file has; the AIFF has no key.
    EXPECT_EQ(report.files, 6u);
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(report.hashed, 5u);
    EXPECT_EQ(report.from_cache, 0u);
    EXPECT_EQ(result.note, "1 file not read; 1 file missing") << "the FIFO; the file c.wav skipped was read";

    // Unchanged files are not read again; a changed one is, and leaves its group.
    WavesReport second;
    EXPECT_EQ(run(db, false, &second).groups, result.groups);
    EXPECT_EQ(lines_of(dir / "work" / "waveform_log.txt"), expected_log);
    EXPECT_EQ(second.hashed, 0u);
    EXPECT_EQ(second.from_cache, 5u);
    auto changed = a;
    changed[7] += 1;
    write_wav(at("a.flac"), changed); // a WAV under a FLAC name: not decodable, so in no group
    write_wav(at("copies/a renamed.wav"), changed);
    WavesReport third;
    EXPECT_EQ(run(db, false, &third).groups, (Groups{{5, 6, 7}}));
    EXPECT_EQ(third.hashed, 2u);
}

TEST_F(WavesStage, IgnoreFiletypesMatchesAcrossTypesThroughFfmpeg) {
    const Database db =
        files_library(dir / "lib.sqlite", {at("a.wav"), at("d.aiff"), at("a.flac"), at("c.wav")});
    ScopedCwd cwd(dir / "work");
    EXPECT_EQ(run(db, false).groups, (Groups{{1, 3}}));
    WavesReport report;
    EXPECT_EQ(run(db, true, &report).groups, (Groups{{1, 2, 3}}));
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.hashed, 3u);
    EXPECT_EQ(report.from_cache, 1u) << "the AIFF went through FFmpeg in the first run too";
}

// A run that could not read files says how many and why, on standard error and in the status line,
// so that no FFmpeg does not read like a library without duplicates.
TEST_F(WavesStage, CountsTheFilesItCouldNotReadByCause) {
    write_file(at("noise.wav"), "not audio");
    const fs::path failing = dir / "failing-ffmpeg";
    write_file(failing, "#!/bin/sh\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    const Database db =
        files_library(dir / "lib.sqlite", {at("a.wav"), at("copies/a renamed.wav"), at("d.aiff"),
                                           at("missing.wav"), at("fifo.wav"), at("noise.wav")});
    ScopedCwd cwd(dir / "work");
    const struct {
        const char* name;
        std::optional<std::string> ffmpeg;
        std::vector<std::string> errors;
        std::string status;
    } cases[] = {
        {"FFmpeg missing",
         (dir / "no-ffmpeg").string(),
         {"FFmpeg not found: 1 file not read", "2 files could not be read as audio", "1 file missing"},
         "Found 1 duplicate records; 3 files not read; 1 file missing"},
        {"FFmpeg failing",
         failing.string(),
         {"3 files could not be read as audio", "1 file missing"},
         "Found 1 duplicate records; 3 files not read; 1 file missing"},
        {"FFmpeg working",
         std::nullopt,
         {"2 files could not be read as audio", "1 file missing"},
         "Found 1 duplicate records; 2 files not read; 1 file missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv ffmpeg("QUILLMATE_FFMPEG", c.ffmpeg);
        LogCapture log;
        Node node;
        node.wrap_async([&](const TaskContext& ctx) { return run(db, false, nullptr, ctx); });
        SharedResult result;
        ASSERT_TRUE(
            eventually([&] { return (result = node.receive()) != nullptr; }, std::chrono::seconds(60)));
        EXPECT_EQ(result->groups, (Groups{{1, 2}}));
        EXPECT_EQ(log.error_lines(), c.errors);
        EXPECT_EQ(node.status_text(), c.status);
    }
}

// Removing the working directory makes creating a file in it fail, also for root.
TEST_F(WavesStage, LogGoesToTheDataFolderWhenTheWorkingDirectoryIsNotWritable) {
    const Database db = files_library(dir / "lib.sqlite", {at("a.wav"), at("copies/a renamed.wav")});
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "gone");
    ScopedCwd cwd(dir / "gone");
    fs::remove(dir / "gone");
    LogCapture log;
    WavesReport report;
    EXPECT_EQ(run(db, false, &report).groups, (Groups{{1, 2}}));
    const fs::path elsewhere = dir / "data" / "waveform_log.txt";
    EXPECT_EQ(report.log_file, elsewhere);
    EXPECT_EQ(lines_of(elsewhere), (std::vector<std::string>{key_line(a), at("a.wav").string(),
                                                             at("copies/a renamed.wav").string()}));
    const auto info = log.info_lines();
    EXPECT_EQ(
        std::count_if(info.begin(), info.end(),
                      [&](const std::string& l) { return l.find(elsewhere.string()) != std::string::npos; }),
        1);
}

// [SECTION] The header key

// Every way a file can match another despite a key of its own: a WAV equal to a FLAC that states no
// total, 8- and 16-bit WAVs of the same values. A 16 kHz float WAV holding FFmpeg's output of an
// AIFF has that output's length but must stay apart. Files of equal length and different content,
// and lengths no other file has, complete the set.
TEST(WavesPrefilter, GroupsEqualThoseOfHashingEveryFile) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    const fs::path audio = dir / "audio";
    fs::create_directories(audio);
    std::vector<fs::path> paths;
    auto add = [&](const fs::path& p) {
        paths.push_back(p);
        return p;
    };

    const fs::path source = write_wav(dir / "source.wav", tone(4410, 440));
    ffmpeg_convert(source, add(audio / "take.aiff"));
    run_tool({"ffmpeg", "-v", "error", "-y", "-i", (audio / "take.aiff").string(), "-ar", "16000", "-ac", "1",
              "-f", "f32le", (dir / "take.f32").string()});
    write_file(add(audio / "take as float.wav"),
               wav_file({3, 1, 32, 0, false, 16000}, file_bytes(dir / "take.f32")));

    const auto small = tone(1000, 50, 100);
    write_wav(add(audio / "small8.wav"), small, 8);
    write_wav(add(audio / "small16.wav"), small, 16);
    write_file(dir / "piped.raw", pcm_bytes(tone(1500, 700), 16));
    run_tool({"sh", "-c",
              "flac -s --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
              "--sample-rate=44100 -c - < '" +
                  (dir / "piped.raw").string() + "' | cat > '" + add(audio / "piped.flac").string() + "'"});
    write_wav(add(audio / "unpiped.wav"), tone(1500, 700));
    write_wav(add(audio / "same length 1.wav"), tone(2500, 100));
    write_wav(add(audio / "same length 2.wav"), tone(2500, 200));
    write_wav(add(audio / "alone.wav"), tone(3333, 100));
    write_wav(add(audio / "alone too.wav"), tone(3334, 100), 24);
    ffmpeg_convert(source, add(audio / "tone.mp3"));
    fs::copy_file(audio / "tone.mp3", add(audio / "tone copy.mp3"));

    // What hashing every file gives, grouped by digest in row order.
    std::map<std::string, std::vector<RowId>> by_digest;
    for (size_t k = 0; k < paths.size(); ++k) {
        const auto d =
            audio::audio_digest(paths[k], audio::route_for(paths[k].string(), false), TaskContext{});
        ASSERT_TRUE(d) << paths[k];
        by_digest[d->hex].push_back(static_cast<RowId>(k) + 1);
    }
    std::set<std::vector<RowId>> expected;
    for (auto& [hex, ids] : by_digest)
        if (ids.size() > 1) expected.insert(ids);
    ASSERT_EQ(expected, (std::set<std::vector<RowId>>{{3, 4}, {5, 6}, {11, 12}}));

    const Database db = files_library(dir / "lib.sqlite", paths);
    ScopedCwd cwd(dir.path());
    WavesReport report;
    const StageResult result = run(db, false, &report);
    EXPECT_EQ(std::set<std::vector<RowId>>(result.groups.begin(), result.groups.end()), expected);
    EXPECT_EQ(report.skipped, 2u); // alone.wav, alone too.wav
}

// [SECTION] The digest cache

// A file rewritten in place with its size and modification time put back differs only by its change
// time, which no user can set back. Its old digest would keep it in a group with a file it no
// longer equals, and one of the two would be marked for removal.
TEST(WavesCache, FileRewrittenWithItsTimesRestoredIsHashedAgain) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    const auto values = tone(2000, 440);
    const fs::path a = write_wav(dir / "a.wav", values), b = write_wav(dir / "b.wav", values);
    const Database db = files_library(dir / "lib.sqlite", {a, b});
    ScopedCwd cwd(dir.path());
    ASSERT_EQ(run(db, false).groups, (Groups{{1, 2}}));

    const audio::FileStamp before = *audio::stamp_file(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // file times may tick this coarsely
    auto changed = values;
    changed[100] += 1;
    write_wav(b, changed);
    const std::array<timespec, 2> times = {
        timespec{0, UTIME_OMIT}, timespec{before.mtime_ns / 1'000'000'000, before.mtime_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times.data(), 0), 0);
    const audio::FileStamp after = *audio::stamp_file(b);
    ASSERT_EQ(after.size, before.size);
    ASSERT_EQ(after.mtime_ns, before.mtime_ns);
    ASSERT_EQ(after.inode, before.inode);

    WavesReport report;
    EXPECT_EQ(run(db, false, &report).groups, Groups{});
    EXPECT_EQ(report.from_cache, 1u);
    EXPECT_EQ(report.hashed, 1u);
}

// [SECTION] Cancel

// Each fake FFmpeg notes its process id and sleeps; Cancel must end the stage within moments,
// leave no child behind and deliver nothing, not even a log.
TEST(WavesCancel, StopDuringDecodingKillsEveryChildAndDeliversNothing) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    ScopedCwd cwd(dir.path());
    expect_stop_during_decoding(
        dir.path(), [](const Database& db, const TaskContext& ctx) { return run(db, true, nullptr, ctx); });
    EXPECT_FALSE(fs::exists(dir / "waveform_log.txt"));
}
