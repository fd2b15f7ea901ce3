/*
 * Stores the names and paths of many rows in a few shared buffers, and runs a stage's work as a
 * task whose outcome is picked up later. For the paths, rows are added first, then index() chains
 * those of equal name so that find() yields a list which paths() turns back into full paths;
 * drop_index() ends the lookups but not the lists. For the task, wrap_async() hands the work
 * senders into the node's tunnels, and receive() drains them, settling the flags and the status
 * line.
 */
#include "duplicates/stages/node.h"

#include "lib/log.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace quill {

namespace {

// Where a path's file part starts: after its last '/' or '\\', else at its start.
size_t after_last_separator(std::string_view path) {
    // "/lib/Door.wav" gives 5, a path without a separator 0, and one ending in a separator its
    // full size, which leaves an empty file part.
    size_t at = path.size();
    while (at > 0 && path[at - 1] != '/' && path[at - 1] != '\\') --at;
    return at;
}

} // namespace

void NamedPaths::reserve(uint64_t rows) {
    text_.reserve(rows * 48);
    rows_.reserve(rows);
}

// The mask needs a power-of-two table, and the loop ends only at a match or an empty slot, so the
// table must never be full.
size_t NamedPaths::folder_slot(std::string_view wanted) const {
    const size_t mask = folder_slots_.size() - 1;
    for (size_t slot = hash(wanted) & mask;; slot = (slot + 1) & mask) {
        const uint32_t id = folder_slots_[slot];
        if (id == none || folder(id) == wanted) return slot;
    }
}

uint32_t NamedPaths::folder_id(std::string_view wanted) {
    if (last_folder_ != none && folder(last_folder_) == wanted) return last_folder_;
    // Starts at 64 slots and doubles to 128 once 32 folders are in. Ids depend only on the order
    // of arrival, so rehashing leaves those already stored in rows valid.
    if (folders() * 2 >= folder_slots_.size()) { // at most half full
        folder_slots_.assign(std::max<size_t>(64, folder_slots_.size() * 2), none);
        for (uint32_t id = 0; id < folders(); ++id) folder_slots_[folder_slot(folder(id))] = id;
    }
    const size_t slot = folder_slot(wanted);
    if (folder_slots_[slot] == none) {
        // Ids stay below the own_file bit, which shares the 32-bit folder field with them.
        if (folders() >= own_file) throw std::length_error("too many folders in one library");
        folder_slots_[slot] = static_cast<uint32_t>(folders());
        folder_text_.append(wanted);
        folder_starts_.push_back(folder_text_.size());
    }
    return last_folder_ = folder_slots_[slot];
}

// With the name "Door.wav", "/lib/Door.wav" stores only the folder "/lib/", while
// "/lib/door_1.wav" stores that folder and, after the name, the size 10 and "door_1.wav". An empty
// name ends every path, so the whole path becomes the folder.
void NamedPaths::add(std::string_view name, std::string_view path) {
    if (name.size() > UINT32_MAX || path.size() > UINT32_MAX)
        throw std::length_error("a text of a record too long");
    // A path that ends with the name keeps what comes before it; another one its part up to the
    // last separator, and the rest after the name.
    const bool ends_with_name = path.ends_with(name);
    const size_t split = ends_with_name ? path.size() - name.size() : after_last_separator(path);
    const uint32_t id = folder_id(path.substr(0, split));
    // The start must be taken before the name is appended.
    rows_.push_back({text_.size(), static_cast<uint32_t>(name.size()), id});
    text_.append(name);
    if (ends_with_name) return;
    const std::string_view file = path.substr(split);
    rows_.back().folder |= own_file;
    const auto size = static_cast<uint32_t>(file.size());
    text_.append(reinterpret_cast<const char*>(&size), sizeof size);
    text_.append(file);
}

std::string NamedPaths::path(uint32_t row) const {
    const Row& r = rows_[row];
    const std::string_view folder = this->folder(r.folder & ~own_file);
    if (!(r.folder & own_file)) return std::string(folder).append(name(row));
    const char* at = text_.data() + r.start + r.name_size;
    uint32_t size;
    // The size lies at an arbitrary offset in the text, so it is copied out rather than read
    // through a cast pointer.
    std::memcpy(&size, at, sizeof size);
    return std::string(folder).append(at + sizeof size, size);
}

size_t NamedPaths::probe(std::string_view wanted, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = slot_of(hash, 0);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t s = slots_[slot];
        if (s == empty_slot) return slot;
        // The cheap comparison of the hash's high halves comes first, sparing most reads of the
        // name's text; the cast keeps the low half, the row.
        if ((s & 0xFFFFFFFF00000000ull) == tag && name(static_cast<uint32_t>(s)) == wanted) return slot;
    }
}

void NamedPaths::index() {
    const size_t rows = rows_.size();
    // At most half the slots fill, so probing always meets an empty one: 100 rows get 256 slots.
    size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, empty_slot);
    next_.assign(rows, none);
    std::vector<uint32_t> last(rows, none); // last row of each name's chain, by its first row
    std::vector<uint64_t> hashes(rows);
    for (uint32_t row = 0; row < rows; ++row) hashes[row] = hash(name(row));
    constexpr size_t ahead = 16; // rows whose slots are on their way while one is placed
    for (uint32_t row = 0; row < rows; ++row) {
        if (row + ahead < rows) prefetch_slot(hashes[row + ahead]);
        const uint64_t hash = hashes[row];
        const size_t slot = probe(name(row), hash);
        if (slots_[slot] == empty_slot) {
            slots_[slot] = slot_of(hash, row);
            last[row] = row;
        } else {
            // If rows 2, 5 and 9 share a name, the slot keeps 2 and next_ leads 2 to 5 to 9.
            // Remembering each chain's last row makes appending constant in time and keeps row
            // order.
            const auto first = static_cast<uint32_t>(slots_[slot]);
            next_[last[first]] = row;
            last[first] = row;
        }
    }
}

void NamedPaths::prefetch_slot(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Reads the slot itself, so it pays off only after prefetch_slot() has had time to fetch it. It
// does not probe further: after a collision it merely fetches another name's row.
void NamedPaths::prefetch_row(uint64_t hash) const {
    if (slots_.empty()) return;
    const uint64_t s = first_slot(hash);
    if (s != empty_slot) __builtin_prefetch(&rows_[static_cast<uint32_t>(s)]);
}

void NamedPaths::prefetch_name(uint64_t hash) const {
    if (slots_.empty()) return;
    const uint64_t s = first_slot(hash);
    if (s != empty_slot) __builtin_prefetch(text_.data() + rows_[static_cast<uint32_t>(s)].start);
}

std::optional<uint32_t> NamedPaths::find(std::string_view wanted, uint64_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t s = slots_[probe(wanted, hash)];
    if (s == empty_slot) return std::nullopt;
    return static_cast<uint32_t>(s);
}

void NamedPaths::drop_index() {
    slots_ = {};
    folder_slots_ = {};
    last_folder_ = none;
}

// `list` is the first row of a name, as find() returns it.
std::vector<std::string> NamedPaths::paths(uint32_t list) const {
    std::vector<std::string> out;
    for (uint32_t row = list; row != none; row = next_[row]) out.emplace_back(path(row));
    return out;
}

void Node::wrap_async(std::function<StageResult(const TaskContext&)> work, std::string failure_label) {
    Sender<DeliveredResult> out = records.sender();
    Sender<SharedText> failed_out = failure.sender();
    working = true;
    failed = false;
    task = spawn([out, failed_out, label = std::move(failure_label), work = std::move(work),
                  progress = progress.sender(), status = status.sender()](std::stop_token stop) {
        DeliveredResult result;
        try {
            result = std::make_shared<StageResult>(work(TaskContext{stop, progress, status}));
        } catch (const std::exception& e) {
            log::error(std::string("Task Results Error HashSet: ") + e.what());
            // A stopped task was cancelled, not failed: Cancel has already cleared its line.
            if (!stop.stop_requested()) (void)failed_out.try_send(share_text(label + ": " + e.what()));
            return;
        }
        // An aborted stage delivers nothing, even when its work finished just before the abort.
        if (stop.stop_requested()) return;
        if (!out.send(std::move(result), stop)) log::error("Failed to send db");
    });
}

// Status is drained before failure, so the failure's text and flag win over a line sent earlier.
DeliveredResult Node::receive() {
    progress.recv_latest();
    if (status.recv_latest()) failed = false;
    if (auto why = failure.recv()) {
        task.reset();
        working = false;
        failed = true;
        progress.value = Progress{};
        status.value = std::move(*why);
        return nullptr;
    }
    return receive_hashset();
}

DeliveredResult Node::receive_hashset() {
    auto got = records.recv();
    if (!got) return nullptr;
    // The node keeps the same object it returns, so a change made through either pointer shows in
    // both.
    release_in_background(std::exchange(records.value, *got)); // a previous run's result may be large
    task.reset();
    working = false;
    failed = false;
    progress.value = Progress{};
    // A null result counts as 0; 12 marks with the note "3 files not read" give "Found 12
    // duplicate records; 3 files not read".
    size_t n = *got ? (*got)->marks() : 0;
    std::string line = "Found " + std::to_string(n) + " duplicate records";
    if (*got && !(*got)->note.empty()) line += "; " + (*got)->note;
    status.value = share_text(std::move(line));
    return *got;
}

// The reference points into the current status text, which a later receive() may replace; copy it
// to keep it longer.
const std::string& Node::status_text() const {
    static const std::string empty;
    return status.value ? *status.value : empty;
}

} // namespace quill
