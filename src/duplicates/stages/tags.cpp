// The Tags stage: its tag lists and its search.
//
// [SECTION] Tag lists
// [SECTION] Matching
// [SECTION] run_tags
#include "duplicates/stages/tags.h"

#include "duplicates/stages/names.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace quill {

// [SECTION] Tag lists

// Neither list is sorted: they keep this order until the user first adds a tag.

const std::vector<std::string>& default_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_", "-7eqa_",    "-A2sA_",    "-A44m_",   "-A44s_", "-Alt7S_",  "-ASMA_",
        "-AVrP_",    "-AVrT_", "-AVSt_",    "-DEC4_",    "-Delays_", "-Dn_",   "-DUPL_",   "-DVerb_",
        "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",    "-PiSh_",   "-PnT2_", "-PnTPro_", "-ProQ2_",
        "-PSh_",     "-RVRS_", "-RX7Cnct_", "-spce_",    "-TCEX_",   "-TiSh_", "-TmShft_", "-VariFi_",
        "-VlhllVV_", "-VSPD_", "-VitmnMn_", "-VtmnStr_", "-X2mA_",   "-X2sA_", "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_", "-ZXN5_",
    };
    return tags;
}

const std::vector<std::string>& kestrel_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_",    "-7eqa_",    "-A2sA_", "-A44m_",    "-A44s_",   "-Alt7S_",
        "-ASMA_",    "-AVrP_",    "-AVrT_",    "-AVSt_", "-DEC4_",    "-Delays_", "-Dn_",
        "-DUPL_",    "-DVerb_",   "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",   "-PiSh_",
        "-PnT2_",    "-PnTPro_",  "-ProQ2_",   "-PSh_",  "-Reverse_", "-RVRS_",   "-RING_",
        "-RX7Cnct_", "-spce_",    "-TCEX_",    "-TiSh_", "-TmShft_",  "-VariFi_", "-VlhllVV_",
        "-VSPD_",    "-VitmnMn_", "-VtmnStr_", "-X2mA_", "-X2sA_",    "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_",    "-ZXN5_",    ".new.",  ".aif.",     ".mp3.",    ".wav.",
    };
    return tags;
}

namespace {

// [SECTION] Matching

// Appends to `out` (offset by `base`) the position of every name in `chunk` that contains
// `needle`. Names never match across their NUL ends.
void match_chunk(const NameChunk& chunk, std::string_view needle, size_t base, std::vector<size_t>& out) {
    const char* text = chunk.text.data();
    const size_t size = chunk.text.size();
    size_t from = 0;
    while (from < size) {
        const void* hit = ::memmem(text + from, size - from, needle.data(), needle.size());
        if (!hit) return;
        const auto at = static_cast<size_t>(static_cast<const char*>(hit) - text);
        const auto next = std::upper_bound(chunk.starts.begin(), chunk.starts.end(), at);
        const size_t name = static_cast<size_t>(next - chunk.starts.begin()) - 1;
        const size_t end = (next == chunk.starts.end() ? size : *next) - 1; // its NUL
        if (at + needle.size() <= end) {
            out.push_back(base + name);
            from = end + 1;
        } else {
            from = at + 1;
        }
    }
}

// Finished jobs in the order they finish, handed from the worker threads to the stage's thread.
class Finished {
public:
    void push(size_t job) {
        {
            std::lock_guard lock(mutex_);
            done_.push_back(job);
        }
        ready_.notify_one();
    }
    // The next finished job; nothing once `stop` is requested.
    std::optional<size_t> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !done_.empty(); })) return std::nullopt;
        const size_t job = done_.front();
        done_.pop_front();
        return job;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<size_t> done_;
};

} // namespace

// [SECTION] run_tags

StageResult run_tags(const Database& database, const TagsOptions& options, const TaskContext& ctx) {
    ctx.say("Searching for Filenames with Specified Tags");
    const std::vector<std::string>& tags = options.tags;
    StageResult result;
    if (!tags.empty()) {
        const std::vector<NameChunk> chunks = read_all_names(*database.pool, NameRead::LikeSees, ctx.stop);
        std::vector<size_t> bases;
        size_t names = 0;
        for (const auto& c : chunks) {
            bases.push_back(names);
            names += c.ids.size();
        }

        // One job per tag, at most queries_in_flight at once. A thread of its own says what each
        // finished job found, in the order they finish, so no worker waits for the interface and
        // this thread helps with the matching.
        std::vector<std::vector<size_t>> found(tags.size());
        Finished finished;
        std::vector<size_t> order;
        std::thread reporter([&] {
            while (order.size() < tags.size()) {
                auto t = finished.pop(ctx.stop);
                if (!t) return;
                order.push_back(*t);
                ctx.say("Searching for tag: " + tags[*t]);
                ctx.report(Progress{*t, tags.size()});
            }
        });
        tbb::task_arena arena(name_threads());
        tbb::task_group jobs;
        arena.execute([&] {
            for (size_t t = 0; t < tags.size(); ++t) {
                jobs.run([&, t] {
                    const std::string needle = ascii_lower(tags[t]);
                    // Every name contains an empty tag: it would mark the whole library.
                    for (size_t c = 0; c < chunks.size() && !needle.empty() && !ctx.stop.stop_requested();
                         ++c)
                        match_chunk(chunks[c], needle, bases[c], found[t]);
                    finished.push(t);
                });
            }
            jobs.wait();
        });
        reporter.join();
        throw_if_stopped(ctx);

        // A name that several tags match is marked once, for the first of them in the list.
        constexpr size_t none = static_cast<size_t>(-1);
        std::vector<size_t> first_tag(names, none);
        for (size_t t = 0; t < tags.size(); ++t)
            for (size_t i : found[t])
                if (first_tag[i] == none) first_tag[i] = t;
        std::vector<SharedText> reasons(tags.size()); // made for the tags that mark something
        std::vector<RowId> ids;
        for (size_t c = 0; c < chunks.size(); ++c) {
            for (size_t i = 0; i < chunks[c].ids.size(); ++i) {
                const size_t t = first_tag[bases[c] + i];
                if (t == none) continue;
                if (!reasons[t]) reasons[t] = share_text("Tag '" + tags[t] + "'");
                ids.push_back(chunks[c].ids[i]);
                result.reasons.emplace(chunks[c].ids[i], reasons[t]);
            }
        }
        result.records = fetch_records_by_id(*database.pool, ids, ctx.stop);
    }
    log::info("Found Tags");
    return result;
}

StageResult TagsOptions::run(const Database& database, const StageInputs&, const TaskContext& ctx) const {
    return run_tags(database, *this, ctx);
}

bool TagsOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    if (!reader.field(record, "enabled", enabled) || !reader.list(record, "list", tags)) return false;
    reader.later([this] {
        if (std::erase(tags, std::string()) > 0) log::error("Ignored an empty tag in the settings");
    });
    return true;
}

nlohmann::ordered_json Tags::encode() const {
    return {{"enabled", options.enabled}, {"list", {{"list", options.tags}}}, {"open_panel", open_panel}};
}

bool Tags::decode_window(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "open_panel", open_panel);
}

} // namespace quill
