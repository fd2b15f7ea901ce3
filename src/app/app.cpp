/*
 * Restores and saves the persisted choices, and carries out the actions behind the menus, the
 * buttons and the closing of the window. A restore decodes into fresh panels and moves them in
 * only when the whole record could be read. Opening a database runs as a task that is handed the
 * sending ends of two tunnels, and a later receive_database call collects what arrived.
 */
#include "app/app.h"

#include "app/settings.h"
#include "platform/open_database.h"
#include "platform/storage.h"

namespace quill {

App App::restore(const platform::Storage* storage) {
    App app;
    if (!storage) return app;
    if (auto text = storage->get("app")) {
        FindPanel find_replace;
        Duplicates duplicates;
        if (decode_settings(*text, find_replace, duplicates)) {
            app.find_replace = std::move(find_replace);
            app.duplicates = std::move(duplicates);
        } else {
            // The next save writes the defaults over the record.
            storage->keep_unreadable();
        }
    }
    return app;
}

void App::save(platform::Storage& storage) const {
    storage.set("app", encode_settings(find_replace, duplicates));
}

void App::start_open_task() {
    quill::start_open_task(db.sender(), open_error.sender());
}

void App::close_database() {
    duplicates.forget_database();
    db.value.reset();
    open_error.value.clear();
}

bool App::request_close() {
    // Only the first call stops the removal; later calls just ask whether the remembered task has
    // ended.
    if (!closing) {
        closing = true;
        finishing = duplicates.remove.node.task;
        if (finishing) duplicates.cancel();
    }
    return !finishing_removal();
}

bool App::finishing_removal() const {
    return finishing && !finishing->finished();
}

bool App::receive_database() {
    open_error.recv_latest();
    if (!db.recv2()) return false;
    open_error.value.clear();
    duplicates.forget_database();
    return true;
}

void App::restore_defaults() {
    duplicates.reset_to_defaults();
    find_replace = FindPanel{};
}

void App::kestrel_defaults() {
    find_replace = FindPanel{};
    duplicates.reset_to_kestrel_defaults(); // starts from the defaults itself
}

} // namespace quill
