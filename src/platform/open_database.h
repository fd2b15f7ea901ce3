// Opening a library as the user does: the file dialog, then the database.
#pragma once

#include "lib/database.h"
#include "lib/task.h"

#include <optional>
#include <stop_token>
#include <string>

namespace quill {

// Shows the file dialog and opens the chosen ".sqlite" file; nothing when cancelled or when the
// path has another ending. Blocks: call it from a task. A failed open writes Database::init's
// line to standard error and throws it as a DbError that names the file.
std::optional<Database> open_database_from_dialog(std::stop_token stop);

// The open task: open_database_from_dialog, then its outcome, a database or nothing, through `db`.
// A failed open sends nothing through `db`, and its reason through `failed`.
TaskHandle start_open_task(Sender<std::optional<Database>> db, Sender<std::string> failed = {});

} // namespace quill
