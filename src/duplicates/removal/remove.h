// Removal stage: its options, the node whose result value is the marked set, the output
// databases, and the one gate every removal of rows and files goes through.
#pragma once

#include "duplicates/removal/remove_files.h"
#include "duplicates/search/marked.h"
#include "duplicates/stages/node.h"
#include "lib/database.h"
#include "lib/settings_reader.h"

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quill {

// `library` without its ".sqlite" endings (however many) + "_thinned.sqlite".
std::string safety_database_path(const std::string& library);
// `library` without its ".sqlite" endings (however many) + "_dupes.sqlite".
std::string duplicates_database_path(const std::string& library);

// Where an output is written until it is complete: `output` + ".partial".
std::string partial_path(const std::string& output);

// One removal: where the rows go and which copies and files it makes or removes.
struct RemovalPlan {
    std::string library;                   // the open library
    std::optional<std::string> safety;     // the thinned copy; without it rows go from the library itself
    std::optional<std::string> duplicates; // the copy that keeps only the marked rows
    SharedMarked marked;                   // the rows to remove, with the groups they came from
    std::optional<Delete> remove_files;    // how the marked records' files go, if they go
};

// What a removal did.
struct RemovalReport {
    size_t removed = 0; // marked records whose rows were removed
    FileRemoval files;  // the audio files moved or deleted, kept, and those that could not be
};

// The text of a removal refused because the marked rows no longer hold the marked records.
inline constexpr const char* library_changed = "The library changed since the search: search again";
// The text of a removal refused because another one of the same library is under way.
inline constexpr const char* removal_running = "Another removal of this library is running";

// The one gate for everything that deletes, in this order:
//  1. locks the library's outputs (one removal per library at a time, across processes);
//  2. copies the library into the outputs' ".partial" files;
//  3. on each copy it changes (or on the library itself, in one transaction, when there is no
//     thinned copy): refuses a wavlibmetadata that is not a plain table or carries triggers,
//     checks that every marked row id still holds the record that was marked, deletes, and checks
//     that exactly the marked rows went (the duplicates copy: that exactly they remain);
//  4. publishes the outputs (renames them; commits the library's transaction);
//  5. only then removes the files no surviving record needs, one at a time.
// A failure or a stop before step 4 leaves no output published, no file touched and the library
// as it was; a stop during step 5 ends it between two files. Blocks, reporting through `ctx`.
// Throws DbError with the reason when the removal did not remove; nothing when `ctx` was stopped
// before step 4.
std::optional<RemovalReport> remove_marked(const RemovalPlan& plan, const TaskContext& ctx);

// The removal choices, free of the interface's state.
struct RemovalOptions {
    bool safe = true;     // delete from a "_thinned" copy, not the library itself
    bool dupes_db = true; // also write a "_dupes" copy holding only the marked rows
    bool remove_files = false;
    Delete delete_action = Delete::Trash;

    // Queues the stored choices of the "remove" record into these options.
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

// The removal of `marked` from the library at `library` as `options` choose.
RemovalPlan plan_removal(const std::string& library, const RemovalOptions& options, SharedMarked marked);

struct Remove {
    Node node; // the removal task's state; its result is the set it removed
    // Every record marked for removal in this run; never null. A new set replaces it whole.
    SharedMarked marked = std::make_shared<const MarkedSet>();
    // Marked records the user spares; a removal takes them out of `marked` first. Emptied with
    // every new marked set.
    SparedIds spared;
    bool pending_removal = false; // "Search and Remove" waits for the search to finish
    bool idle = false;            // no node had a task when the action row was last drawn
    RemovalOptions options;

    // The records a removal would take.
    size_t marked_count() const { return marked->size() - spared.size(); }
    nlohmann::ordered_json encode() const;
    // Starts remove_marked of the marked set less the spared records from `database` as the node's
    // task; the task reads the shared set itself, so the frame that starts it stays short. A failure becomes
    // the node's status ("Removal failed: ..."). Clears pending_removal and idle.
    void process(const Database& database);
};

} // namespace quill
