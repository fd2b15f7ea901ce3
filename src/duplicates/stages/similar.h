// Similar Audio stage: files that hold the same sound in another rate, depth, format or level.
#pragma once

#include "duplicates/stages/stage.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quill {

// What the Similar Audio stage needs to run, free of the interface's state.
struct SimilarOptions {
    bool enabled = false;

    bool runs() const { return enabled; }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

struct Similar {
    static constexpr StageId id = StageId::Similar;
    SimilarOptions options;
    Node node;

    nlohmann::ordered_json encode() const;
};

// How a run read the library, for benchmarks and tests; counted per distinct file path.
struct SimilarReport {
    uint64_t files = 0;          // regular files the records name
    uint64_t from_cache = 0;     // fingerprints found in the fingerprint cache
    uint64_t decoded = 0;        // files decoded in this run (failures included)
    uint64_t left_out = 0;       // sounds too short or silent to compare
    uint64_t candidates = 0;     // pairs the index offered for comparison
    uint64_t verified = 0;       // of them, pairs compared in this run, not known from the last
    uint64_t missing = 0;        // paths with no file
    uint64_t without_ffmpeg = 0; // files for FFmpeg that were not read because it cannot be run
    uint64_t undecodable = 0;    // other files not read
};

// The Similar Audio stage: every row with `columns` (FilePath among them), grouped when their
// files hold the same sound (audio/fingerprint.h says what counts), each group ranked best first by
// `rules`; all but the first are marked, and only records whose sound is the same as the first's.
// Files are fingerprinted on the worker pool; fingerprints, and the outcomes of the last run's
// compared pairs, are cached between runs in the user data folder. Files it could not read are
// counted by cause, each cause one standard-error line, and those counts and the sounds left out
// become the result's note ("2 files not read; 3 files too short or silent").
// Throws DbError (SQLITE_INTERRUPT once `ctx` is stopped; nothing is delivered then).
StageResult run_similar(const Database& database, const SimilarOptions& options,
                        const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                        const TaskContext& ctx, SimilarReport* report = nullptr);

} // namespace quill
