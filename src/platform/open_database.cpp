#include "platform/open_database.h"

#include "lib/log.h"
#include "platform/file_dialog.h"
#include "platform/folders.h"

#include <filesystem>
#include <string>
#include <utility>

namespace quill {

std::optional<Database> open_database_from_dialog(std::stop_token stop) {
    platform::FileDialogRequest request;
    if (auto home = platform::home_folder()) {
        log::info("Found Quill dir");
        request.start_folder = *home / "Library/Application Support/SoundminerV6/Databases";
    } else {
        log::info("did not find Quill dir");
    }
    request.filter_name = "SQLite Database";
    request.extensions = {"sqlite"};
    auto chosen = platform::pick_file(request, stop);
    if (!chosen) return std::nullopt;
    const std::string& path = *chosen;
    if (!path.ends_with(".sqlite")) return std::nullopt;
    log::info("Opening Database " + path);
    try {
        return Database::init(path, stop);
    } catch (const DbError& e) {
        log::error(std::string(e.what()));
        // The user sees this line in the window, where the file they picked is no longer named.
        throw DbError("Could not open " + std::filesystem::path(path).filename().string() + ": ", e);
    }
}

TaskHandle start_open_task(Sender<std::optional<Database>> db, Sender<std::string> failed) {
    return spawn([db = std::move(db), failed = std::move(failed)](std::stop_token stop) {
        std::optional<Database> outcome;
        try {
            outcome = open_database_from_dialog(stop);
        } catch (const DbError& e) {
            (void)failed.send(e.what(), stop);
            return; // no database is sent: the main window keeps the one it had
        }
        (void)db.send(std::move(outcome), stop); // a failed send drops the outcome
    });
}

} // namespace quill
