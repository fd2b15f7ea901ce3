// Removal stage: its options, and the node whose result value is the marked set.
#pragma once

#include "duplicates/marked.h"
#include "duplicates/node.h"
#include "lib/database.h"

#include <array>

namespace quill {

enum class Delete { Trash, Permanent };
constexpr std::array<Delete, 2> variants(Delete) { return {Delete::Trash, Delete::Permanent}; }
const char* display_text(Delete d);  // "Move to Trash", "Permanently Delete"
const char* variant_name(Delete d);  // persisted name: "Trash", "Permanent"

struct Remove {
    Node node;                    // the removal task's state; its result is the set it removed
    MarkedSet marked;             // every record marked for removal in this run
    bool pending_removal = false; // "Search and Remove" waits for the search to finish
    bool idle = false;            // no node had a task when the action row was last drawn
    bool safe = true;             // delete from a "_thinned" copy, not the open database
    bool dupes_db = true;         // also write a "_dupes" copy holding only the marked rows
    bool remove_files = false;
    Delete delete_action = Delete::Trash;

    // Starts the removal of the marked set from `database`: copies, row deletion and, when asked,
    // file removal, each on a background task. Clears pending_removal and idle.
    void process(const Database& database);
};

} // namespace quill
