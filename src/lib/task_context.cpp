/*
 * Wraps text for status tunnels and polls a stop token; the TaskContext overload only forwards its
 * own token to the other.
 */
#include "lib/task_context.h"

#include "lib/database.h"

#include <sqlite3.h>

namespace quill {

SharedText share_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

void throw_if_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw DbError("interrupted", SQLITE_INTERRUPT);
}

void throw_if_stopped(const TaskContext& ctx) {
    throw_if_stopped(ctx.stop);
}

} // namespace quill
