// The Similar Audio stage on a library of real recordings and copies of them: its groups and the
// reason of each mark, the sounds it leaves out and the files it cannot read, the fingerprint
// cache across runs, and Cancel while FFmpeg children decode. Which variants count as the same
// sound is fingerprint_test's.
#include "duplicates/search/search.h"
#include "duplicates/stages/similar.h"
#include "support/audio.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/stage_cancel.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>

using namespace quill;
using namespace quill::test;
namespace fs = std::filesystem;

namespace {

const fs::path speech = "/usr/share/sounds/alsa/Front_Center.wav";
const fs::path noise = "/usr/share/sounds/alsa/Noise.wav";

void sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sox", "-q", "-D"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_tool(argv);
}

StageResult run(const Database& db, SimilarReport* report = nullptr, const TaskContext& ctx = {}) {
    SearchOptions o;
    o.get<SimilarOptions>().enabled = true;
    return run_similar(db, o.get<SimilarOptions>(), o.order, o.metadata_columns(), ctx, report);
}

// A master, three copies of it, a pitch-shifted take, another recording, a short and a silent
// sound, a second record of the master, a path with no file and a second record of the short one.
struct Corpus {
    TempDir dir;
    std::vector<fs::path> paths;

    Corpus() {
        const auto at = [&](const char* name) { return (dir / name).string(); };
        sox({speech.string(), "-b", "16", at("master.wav")});
        sox({at("master.wav"), "-b", "24", at("quieter.wav"), "rate", "44100", "gain", "-3"});
        run_tool({"lame", "--quiet", "-b", "128", at("master.wav"), at("copy.mp3")});
        ffmpeg_convert(at("master.wav"), at("copy.m4a"), {"-c:a", "aac", "-b:a", "128k"});
        sox({at("master.wav"), at("pitch.wav"), "pitch", "50"});
        sox({noise.string(), at("noise.wav")});
        sox({"-n", "-r", "48000", "-b", "16", at("short.wav"), "synth", "0.3", "sine", "440"});
        sox({"-n", "-r", "48000", "-b", "16", at("silent.wav"), "trim", "0", "2"});
        for (const char* name :
             {"master.wav", "quieter.wav", "copy.mp3", "copy.m4a", "pitch.wav", "noise.wav", "short.wav",
              "silent.wav", "master.wav", "gone.wav", "short.wav"})
            paths.push_back(dir / name);
    }
};

std::map<RowId, std::string> reasons_of(const StageResult& r) {
    std::map<RowId, std::string> out;
    for (const auto& [id, text] : r.reasons) out[id] = *text;
    return out;
}

} // namespace

TEST(SimilarStage, GroupsTheCopiesOfASoundAndSaysHowEachDiffers) {
    Corpus c;
    ScopedEnv data("QUILLMATE_DATA_DIR", (c.dir / "data").string());
    const Database db = files_library(c.dir / "lib.sqlite", c.paths);
    LogCapture log;
    SimilarReport report;
    const StageResult r = run(db, &report);

    EXPECT_TRUE(r.grouping);
    EXPECT_EQ(r.groups, (std::vector<std::vector<RowId>>{{1, 2, 3, 4, 9}}));
    EXPECT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.records.size(), 4u);
    const auto reasons = reasons_of(r);
    EXPECT_EQ(reasons.at(2).rfind("Same sound: 44.1 kHz, 24-bit, \u22123.0 dB (", 0), 0u) << reasons.at(2);
    EXPECT_EQ(reasons.at(3).rfind("Same sound: 48 kHz, MP3, ", 0), 0u) << reasons.at(3);
    EXPECT_EQ(reasons.at(4).rfind("Same sound: M4A, ", 0), 0u) << reasons.at(4); // FFmpeg's rate is its own
    EXPECT_EQ(reasons.at(9), "Same sound: 48 kHz, 16-bit, +0.0 dB (100 % alike); Tied on every rule");
    EXPECT_EQ(r.match, "Same sound");
    // The group's match column spans its marks' similarities.
    int least = 100;
    int most = 0;
    for (const auto& [id, reason] : reasons) {
        const size_t open = reason.find(" (");
        ASSERT_NE(open, std::string::npos) << reason;
        const int alike = std::stoi(reason.substr(open + 2));
        least = std::min(least, alike);
        most = std::max(most, alike);
    }
    ASSERT_LT(least, most) << "the lossy copies are less alike than the plain one";
    EXPECT_EQ(r.group_matches, (std::vector<std::string>{"Same sound, " + std::to_string(least) + "\u2013" +
                                                         std::to_string(most) + " % alike"}));

    EXPECT_EQ(report.files, 8u);
    EXPECT_EQ(report.left_out, 2u);
    EXPECT_EQ(report.missing, 1u);
    EXPECT_EQ(r.note, "1 file missing; 2 files too short or silent");
    const auto errors = log.error_lines();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "1 file missing"), 1) << log.err();
    const auto infos = log.info_lines();
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "2 files too short or silent, left out"), 1)
        << log.out();
}

TEST(SimilarStage, TheBestRecordKeepsItsGroupByTheRules) {
    Corpus c;
    ScopedEnv data("QUILLMATE_DATA_DIR", (c.dir / "data").string());
    // The MP3's record is preferred by the rules: it stays, and the master goes.
    const Database db = files_library(c.dir / "lib.sqlite", c.paths, {3});
    const StageResult r = run(db);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].front(), 3);
    EXPECT_NE(reasons_of(r).at(1).find("; Prefer "), std::string::npos);
}

TEST(SimilarStage, ASecondRunDecodesOnlyWhatChanged) {
    Corpus c;
    ScopedEnv data("QUILLMATE_DATA_DIR", (c.dir / "data").string());
    const Database db = files_library(c.dir / "lib.sqlite", c.paths);
    SimilarReport first;
    SimilarReport second;
    SimilarReport third;
    const StageResult before = run(db, &first);
    EXPECT_EQ(first.decoded, 8u);
    EXPECT_GT(first.candidates, 0u);
    EXPECT_EQ(first.verified, first.candidates);
    EXPECT_EQ(run(db, &second).groups, before.groups);
    EXPECT_EQ(second.decoded, 0u);
    EXPECT_EQ(second.from_cache, 8u);
    EXPECT_EQ(second.candidates, first.candidates);
    EXPECT_EQ(second.verified, 0u);

    // The pitch-shifted take rewritten as another copy of the master: decoded again, its pairs
    // verified again and not taken from the last run, and grouped.
    sox({(c.dir / "master.wav").string(), (c.dir / "pitch.wav").string(), "gain", "-1"});
    const StageResult after = run(db, &third);
    EXPECT_EQ(third.decoded, 1u);
    EXPECT_GT(third.verified, 0u);
    EXPECT_LT(third.verified, third.candidates);
    EXPECT_EQ(after.groups, (std::vector<std::vector<RowId>>{{1, 2, 3, 4, 5, 9}}));
}

TEST(SimilarStage, StopDuringDecodingKillsEveryChildAndDeliversNothing) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    expect_stop_during_decoding(
        dir.path(), [](const Database& db, const TaskContext& ctx) { return run(db, nullptr, ctx); });
}

TEST(SimilarStage, RunsFromTheCommandLineByItsName) {
    Corpus c;
    ScopedEnv data("QUILLMATE_DATA_DIR", (c.dir / "data").string());
    files_library(c.dir / "lib.sqlite", c.paths);
    const fs::path out = c.dir / "out.json";
    EXPECT_EQ(run_process({"sh", "-c",
                           std::string(QUILL_CLI) + " search '" + (c.dir / "lib.sqlite").string() +
                               "' --stages similar --json --quiet > '" + out.string() + "'"}),
              0);
    const std::string json = file_bytes(out);
    EXPECT_NE(json.find("\"marked\":[2,3,4,9]"), std::string::npos) << json;
}
