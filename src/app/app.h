// App: everything the window shows, its restore and save, and the frame handler.
#pragma once

#include "app/update.h"
#include "duplicates/pipeline/duplicates.h"
#include "find_replace/find_replace.h"
#include "lib/database.h"

#include <optional>
#include <string>

namespace quill {

namespace platform {
class Storage;
}

// Which view the central area shows.
enum class View { Duplicates, Order, Tags, FindReplace };

enum class Theme { System, Light, Dark };

// What the frame handler can ask of the window shell.
struct ShellRequests {
    bool close = false;          // "Quit": close the main window (the shell saves first)
    Theme theme = Theme::System; // the theme switch writes it; the shell applies and keeps it
};

struct App {
    FindPanel find_replace;
    Duplicates duplicates;
    Update update;
    AsyncTunnel<std::optional<Database>> db{1}; // value: the open database, or none
    AsyncTunnel<std::string> open_error{1};     // value: why the last open failed, until one succeeds
    View view = View::Duplicates;
    bool first_frame_done = false;
    bool closing = false;                // the window was asked to close
    std::optional<TaskHandle> finishing; // the removal stopped by the close, until it ends

    // App::new: the stored record under "app" over the defaults; the defaults when there is no
    // storage, no record, or a record that cannot be read (the storage file is then kept aside).
    static App restore(const platform::Storage* storage);

    // Writes the persisted record under "app".
    void save(platform::Storage& storage) const;

    // The frame handler: drains tunnels, draws the menu bar, header, view and floating windows.
    void update_frame(ShellRequests& shell);

    // [SECTION] Actions the menus and buttons perform (callable without a frame)
    void start_open_task();
    void close_database();
    // Takes what the open task delivered, if anything: it replaces the open database (nothing
    // after a cancelled dialog), and the search forgets everything found in the old one.
    bool receive_database();
    // The window was asked to close: true when it may close now. A removal under way is stopped
    // first and the window stays, showing "Finishing removal…", until its tasks have ended, so no
    // output is left half-written.
    bool request_close();
    // A close waits for a stopped removal to end.
    bool finishing_removal() const;
    void restore_defaults();
    void kestrel_defaults();

    const Database* database() const { return db.value ? &*db.value : nullptr; }
};

} // namespace quill
