// Waveforms stage: files whose decoded audio is identical.
#pragma once

#include "duplicates/stages/stage.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quill {

// What the Waveforms stage needs to run, free of the interface's state.
struct WavesOptions {
    bool enabled = false;
    bool ignore_filetype = false; // decode every file through FFmpeg

    bool runs() const { return enabled; }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

struct Waves {
    static constexpr StageId id = StageId::Waves;
    WavesOptions options;
    Node node;

    nlohmann::ordered_json encode() const;
};

// How a run read the library, for benchmarks and tests; counted per distinct file path.
struct WavesReport {
    uint64_t files = 0;             // regular files the records name
    uint64_t from_cache = 0;        // digests found in the digest cache
    uint64_t hashed = 0;            // files decoded and hashed in this run (failures included)
    uint64_t skipped = 0;           // keyed files whose sample byte length no other file can have
    uint64_t missing = 0;           // paths with no file
    uint64_t without_ffmpeg = 0;    // files for FFmpeg that were not read because it cannot be run
    uint64_t undecodable = 0;       // other files not read: not regular, or not audio their route reads
    std::filesystem::path log_file; // where the group log went; empty when it could not be written
};

// The Waveforms stage: every row with `columns` (FilePath among them), grouped by the digest of
// its file's audio, each group ranked best first by `rules`; all but the first are marked. Files
// are decoded on the worker pool; a file whose header key shows that no other file can share its
// digest is not decoded at all. Digests are cached between runs in the user data folder. Writes
// "waveform_log.txt" in the working directory, or in the user data folder when that fails. Files
// it could not read are counted by cause, each cause one standard-error line ("FFmpeg not found:
// 212 files not read"), and the counts become the result's note ("212 files not read; 3 files
// missing").
// Throws DbError (SQLITE_INTERRUPT once `ctx` is stopped; nothing is delivered then).
StageResult run_waves(const Database& database, const WavesOptions& options,
                      const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                      const TaskContext& ctx, WavesReport* report = nullptr);

} // namespace quill
