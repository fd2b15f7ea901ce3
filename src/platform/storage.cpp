/*
 * Keeps text settings in a map and mirrors them to one JSON object on disk. Loading fills the map
 * from the file; text that is not a JSON object is first copied aside, because the next flush
 * replaces the file. get and set touch the map alone, so a change reaches the disk when flush
 * serialises the whole map, directly or from a task that owns its own copy.
 */
#include "platform/storage.h"

#include "lib/log.h"
#include "lib/task.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quill::platform {

namespace {

constexpr const char* storage_file_name = "settings.json";

// Writes `text`, the bytes of the settings file `file` that cannot be used, to
// "<file>.unreadable" and says so on standard error.
void keep_text(const std::filesystem::path& file, const std::optional<std::string>& text) {
    std::filesystem::path kept = file;
    kept += ".unreadable";
    // Stands as the reason when there is no text to copy; a successful write clears it, and empty
    // then means the copy exists.
    std::string error = "the file cannot be opened";
    if (text) {
        try {
            write_file_atomically(kept, *text);
            error.clear();
        } catch (const std::system_error& e) {
            error = e.what();
        }
    }
    if (error.empty()) {
        log::error("Cannot read the settings in " + file.string() + ": kept the file as " + kept.string() +
                   " and using the defaults");
    } else {
        log::error("Cannot read the settings in " + file.string() + ", and keeping the file as " +
                   kept.string() + " failed: " + error);
    }
}

} // namespace

Storage Storage::load(const std::filesystem::path& file) {
    Storage storage;
    // Set before the early returns, so even an empty storage knows where to flush.
    storage.file_ = file;
    std::error_code ec;
    // A folder or device in its place is not a file of ours to keep.
    if (!std::filesystem::is_regular_file(file, ec)) return storage;
    const std::optional<std::string> text = read_file(file);
    if (!text) return storage;
    // Without exceptions, malformed text yields a discarded value whose is_object() is false, so
    // broken syntax and valid JSON such as [1, 2] take the same branch.
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        keep_text(file, text);
        return storage;
    }
    for (const auto& [key, value] : json.items()) {
        // Other value types are skipped: {"a": "x", "b": 3} loads only "a", and the next flush
        // writes the file without "b".
        if (value.is_string()) storage.values_[key] = value.get<std::string>();
    }
    return storage;
}

Storage Storage::load_default() {
    return load(data_folder() / storage_file_name);
}

void Storage::keep_unreadable() const {
    keep_text(file_, read_file(file_));
}

std::optional<std::string> Storage::get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void Storage::set(const std::string& key, std::string text) {
    values_[key] = std::move(text);
}

bool Storage::flush() const {
    auto fail = [this](const std::string& what) {
        log::error("Failed to save settings to " + file_.string() + ": " + what);
        return false;
    };

    std::string text;
    try {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [key, value] : values_) json[key] = value;
        // Invalid UTF-8 in a stored text must not cost the user every other setting.
        text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::filesystem::path folder = file_.parent_path();
    // A bare file name has an empty parent; "." names the same folder.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    try {
        write_file_atomically(file_, text);
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return true;
}

std::future<bool> flush_in_background(Storage storage) {
    // A promise is move-only; sharing it keeps the lambda below copyable.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    spawn([storage = std::move(storage), done](std::stop_token) { done->set_value(storage.flush()); });
    return result;
}

} // namespace quill::platform
