/*
 * Unites stage results into one set with a single entry per row id. A hash table maps each id to a
 * place in the entry list, and an entry points either to a record node the set owns or to a row of
 * a list shared with the stage result. The first stage to mark a row supplies its record, and a
 * mark replaces a kept record, never the reverse. After the last result, a pass over the groups
 * unmarks one member of each fully marked group, passing over deliberate marks.
 */
#include "duplicates/search/marked.h"

#include "lib/log.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quill {

namespace {

// A record as a review shows it, in a node of its own: the metadata is no longer needed.
RecordSet::node_type bare_node(const FileRecord& r) {
    // A node handle can only come out of a container, so the record goes in and straight out
    // again. The set must be empty on entry, or begin() could hand back some other record.
    thread_local RecordSet one; // empty between calls; kept for its buckets
    one.insert(FileRecord{r.id, r.filename, r.duration, r.path, {}});
    return one.extract(one.begin());
}

// The first record of `records`, taken out in its node, without its metadata.
RecordSet::node_type take_first(RecordSet& records) {
    RecordSet::node_type node = records.extract(records.begin());
    // Once extracted, the value can be changed without disturbing the set it came from.
    node.value().metadata = {}; // it ranked the record inside its stage; nothing after the union reads it
    return node;
}

// Takes the entries of `from` that `into` lacks; all of them at once when `into` is empty.
template <typename Map> void take_entries(Map& into, Map& from) {
    if (into.empty())
        into = std::move(from);
    else
        into.merge(from);
}

} // namespace

// Multiplies two values below 2^32, so the product fits 64 bits and the result is below the table
// size; rehash() enforces that limit. With 16 slots, id 1 lands in slot 9 and id 2 in slot 3.
size_t MarkedSet::Places::slot_of(RowId id) const {
    // Fibonacci hashing: neighbouring row ids land far apart; its high half scaled to the table.
    const uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(((h >> 32) * slots_.size()) >> 32);
}

// Probes from the id's home slot until it meets the id or an empty slot. The loop ends because
// insert() keeps at least a third of the slots empty.
size_t MarkedSet::Places::find(RowId id) const {
    if (slots_.empty()) return none;
    for (size_t s = slot_of(id);; s = next(s)) {
        if (slots_[s].place == empty) return none;
        if (slots_[s].id == id) return slots_[s].place;
    }
}

// Returns the id's place and whether it was added; an id already present keeps its old place and
// the one passed in is ignored. The table grows before it is more than two thirds full: 16 slots
// hold ten ids, and the eleventh insert (33 > 32) makes it 32.
std::pair<size_t, bool> MarkedSet::Places::insert(RowId id, size_t place) {
    // `empty` marks a free slot in the same field, so no real place may reach it.
    if (place >= empty) throw std::length_error("too many records in one marked set");
    // One insert at a time the table doubles; reserve() sizes it for a stage's marks at once.
    if ((count_ + 1) * 3 > slots_.size() * 2) rehash(std::max(2 * slots_.size(), (count_ + 1) * 3 / 2 + 1));
    for (size_t s = slot_of(id);; s = next(s)) {
        if (slots_[s].place == empty) {
            slots_[s] = {id, static_cast<uint32_t>(place)};
            ++count_;
            return {place, true};
        }
        if (slots_[s].id == id) return {size_t{slots_[s].place}, false};
    }
}

// Asks for one and a half slots per id, to match the limit in insert(): 100 ids get 150 slots, and
// the hundredth insert does not grow the table, as 300 > 300 is false.
void MarkedSet::Places::reserve(size_t count) {
    if (count + count / 2 > slots_.size()) rehash(count + count / 2);
}

// Every id gets a new home slot because slot_of() depends on the table size. Ids are unique
// already, so the loop looks only for a free slot, and the count stays as it is.
void MarkedSet::Places::rehash(size_t size) {
    if (size > UINT32_MAX) throw std::length_error("too many records in one marked set");
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(size, 16)));
    for (const Slot& slot : old) {
        if (slot.place == empty) continue;
        size_t s = slot_of(slot.id);
        while (slots_[s].place != empty) s = next(s);
        slots_[s] = slot;
    }
}

// Node handles can only be moved, so each record is rebuilt in a new node. An empty node is copied
// as an empty one, because entries refer to nodes by position.
MarkedSet::Nodes::Nodes(const Nodes& other) {
    all_.reserve(other.size());
    for (const RecordNode& n : other.all_) all_.push_back(n ? bare_node(n.value()) : RecordNode());
}

MarkedSet::Nodes& MarkedSet::Nodes::operator=(const Nodes& other) {
    if (this != &other) *this = Nodes(other);
    return *this;
}

// Returns the node's position, which entries store in 32 bits. Nodes are replaced or emptied in
// place but not erased, so a position stays good.
uint32_t MarkedSet::add_node(RecordNode record) {
    if (nodes_.size() >= UINT32_MAX) throw std::length_error("too many records in one marked set");
    nodes_.push_back(std::move(record));
    return static_cast<uint32_t>(nodes_.size() - 1);
}

// Counts as if no row of the result were known yet, so overlapping stages reserve more than they
// fill. It has to run before the result's sets are emptied.
void MarkedSet::reserve_for(const StageResult& result) {
    const size_t more = result.marks() + result.kept_count();
    entries_.reserve(entries_.size() + more);
    nodes_.reserve(nodes_.size() + result.records.size() + result.kept.size());
    places_.reserve(entries_.size() + more);
    if (!result.grouping) deliberate_.reserve(deliberate_.size() + result.records.size());
}

void MarkedSet::unite(const StageResult& result) {
    reserve_for(result);
    for (const auto& r : result.records) mark(bare_node(r), result);
    // The lists are passed on their own so that this overload can copy them and the other can move
    // them; mark_rows() does not read them from the result.
    mark_rows(result, std::make_shared<const std::vector<uint32_t>>(result.rows_elsewhere));
    for (const auto& r : result.kept) keep(bare_node(r));
    keep_rows(result);
    elsewhere_.insert(result.files_elsewhere.begin(), result.files_elsewhere.end());
    auto& reasons = reasons_[index(result.stage)];
    reasons.insert(result.reasons.begin(), result.reasons.end());
    // Groups of a result that is not grouping are dropped by unite_groups(), so they are not
    // copied here.
    unite_groups(result, result.grouping ? result.groups : std::vector<std::vector<RowId>>());
}

void MarkedSet::unite(StageResult&& result) {
    reserve_for(result);
    // Taken in the order the sets are walked, so the union is the one unite(const&) builds.
    while (!result.records.empty()) mark(take_first(result.records), result);
    mark_rows(result, std::make_shared<const std::vector<uint32_t>>(std::move(result.rows_elsewhere)));
    while (!result.kept.empty()) keep(take_first(result.kept));
    keep_rows(result);
    // Nothing walks these maps, so taking their nodes unites them as copying would.
    take_entries(reasons_[index(result.stage)], result.reasons);
    take_entries(elsewhere_, result.files_elsewhere);
    unite_groups(result, std::move(result.groups));
}

// Marks one record the set will own. If another stage has marked the row already, the new record
// is dropped, but a deliberate mark is still noted for this stage.
void MarkedSet::mark(RecordNode record, const StageResult& result) {
    const RowId id = record.value().id;
    const auto [at, added] = places_.insert(id, entries_.size());
    if (added) entries_.emplace_back();
    Entry& e = entries_[at];
    if (!e.marked) { // new, or a kept member now marked: this stage's record and stage
        uint32_t place = 0;
        // `added` is tested first because a fresh entry's source says nothing yet. A kept record's
        // node is reused, so no unused one is left behind.
        if (!added && e.source == in_node) {
            place = e.at;
            nodes_[place] = std::move(record);
        } else {
            // The entry is about to lose its link to its source row, so what that row says is
            // first saved under the row id.
            if (!added) remember_by_id(e, id);
            place = add_node(std::move(record));
        }
        e = Entry(place, in_node, result.stage, true);
        ++marked_;
    }
    if (!result.grouping) {
        e.deliberate = true;
        deliberate_.emplace_back(result.stage, id);
    }
}

// Copies the reason and file list of a source row into the maps keyed by row id. emplace() leaves
// an existing value alone, so what was saved first for an id stays.
void MarkedSet::remember_by_id(const Entry& e, RowId id) {
    const Source& from = sources_[e.source];
    if (const SharedText& why = from.reason_of(e.at)) reasons_[index(from.stage)].emplace(id, why);
    if (from.has_lists())
        elsewhere_.emplace(
            id, std::make_shared<const std::vector<std::string>>(from.elsewhere->paths((*from.lists)[e.at])));
}

// Marks rows without building records: each entry stores the row's index in the shared list and
// the source that holds the list.
void MarkedSet::mark_rows(const StageResult& result, std::shared_ptr<const std::vector<uint32_t>> lists) {
    if (!result.rows || result.rows->empty()) return;
    const uint8_t source = add_source({result.stage, result.rows, result.rows_reason, result.rows_reasons,
                                       result.elsewhere, std::move(lists)});
    // Notes how many single deliberate marks came before these rows, so deliberate_marks() can put
    // the rows back in their turn.
    if (!result.grouping) deliberate_rows_.push_back({deliberate_.size(), source});
    const RecordRows& rows = *result.rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowId id = rows[i].id;
        const auto [at, added] = places_.insert(id, entries_.size());
        if (added) entries_.emplace_back();
        Entry& e = entries_[at];
        const Entry mine(static_cast<uint32_t>(i), source, result.stage, true);
        if (!e.marked) {
            if (!added && e.source != in_node) remember_by_id(e, id);
            // The node is emptied rather than erased, since erasing would shift the positions
            // other entries hold.
            if (!added && e.source == in_node)
                nodes_[e.at] = RecordNode(); // the kept record this one replaces
            e = mine;
            ++marked_;
        } else {
            // Another stage's record stays; this stage's reason and files go by row id.
            remember_by_id(mine, id);
        }
        if (!result.grouping) e.deliberate = true;
    }
}

// Adds the record only if its row id is unknown, so a marked row stays marked. The stage stored
// here is a filler: marking the row later replaces the whole entry.
void MarkedSet::keep(RecordNode record) {
    const auto [at, added] = places_.insert(record.value().id, entries_.size());
    if (added) entries_.emplace_back(add_node(std::move(record)), in_node, StageId::Basic, false);
}

void MarkedSet::keep_rows(const StageResult& result) {
    if (!result.kept_rows || result.kept_rows->empty()) return;
    const uint8_t source = add_source({result.stage, result.kept_rows, nullptr, nullptr, nullptr, nullptr});
    const RecordRows& rows = *result.kept_rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [at, added] = places_.insert(rows[i].id, entries_.size());
        if (added) entries_.emplace_back(static_cast<uint32_t>(i), source, StageId::Basic, false);
    }
}

// An entry names its source in one byte, and `in_node` is the value reserved for records in nodes,
// so source numbers must stay below it. One result can take two: marked rows and kept rows.
uint8_t MarkedSet::add_source(Source source) {
    if (sources_.size() >= in_node) throw std::length_error("too many results in one marked set");
    sources_.push_back(std::move(source));
    return static_cast<uint8_t>(sources_.size() - 1);
}

// Weaves single marks and whole row lists back into the order they were united in. If a row list
// was noted at 3, the first three single marks come out, then its rows, then the rest. Marks taken
// off later by unmark() are still listed.
std::vector<std::pair<StageId, RowId>> MarkedSet::deliberate_marks() const {
    std::vector<std::pair<StageId, RowId>> out;
    size_t count = deliberate_.size();
    for (const DeliberateRows& d : deliberate_rows_) count += sources_[d.source].rows->size();
    out.reserve(count);
    size_t next = 0;
    for (const DeliberateRows& d : deliberate_rows_) {
        out.insert(out.end(), deliberate_.begin() + static_cast<std::ptrdiff_t>(next),
                   deliberate_.begin() + static_cast<std::ptrdiff_t>(d.at));
        next = d.at;
        const Source& from = sources_[d.source];
        for (size_t i = 0; i < from.rows->size(); ++i) out.emplace_back(from.stage, (*from.rows)[i].id);
    }
    out.insert(out.end(), deliberate_.begin() + static_cast<std::ptrdiff_t>(next), deliberate_.end());
    return out;
}

void MarkedSet::unite_groups(const StageResult& result, std::vector<std::vector<RowId>> groups) {
    if (result.grouping) {
        // Keys are positions in the united list, so this must run before the groups are appended:
        // with five groups present, the result's group 2 is stored under 7.
        for (size_t g = 0; g < result.group_matches.size() && g < groups.size(); ++g)
            group_matches_.emplace(groups_.size() + g, result.group_matches[g]);
        group_stages_.insert(group_stages_.end(), groups.size(), result.stage);
        if (groups_.empty())
            groups_ = std::move(groups);
        else
            groups_.insert(groups_.end(), std::make_move_iterator(groups.begin()),
                           std::make_move_iterator(groups.end()));
    }
    if (!result.match.empty()) matches_[index(result.stage)] = result.match;
}

// Falls back to the match text of the stage that found the group when the group has none of its
// own. `g` must be a valid group index.
const std::string& MarkedSet::group_match(size_t g) const {
    const auto own = group_matches_.find(g);
    return own != group_matches_.end() ? own->second : match(group_stages_[g]);
}

// Only the flags change; the entry, its record and its reasons stay. Returns false if the id is
// unknown or not marked, so the count drops once per mark.
bool MarkedSet::unmark(RowId id) {
    const size_t at = places_.find(id);
    if (at == Places::none || !entries_[at].marked) return false;
    entries_[at].marked = false;
    entries_[at].deliberate = false;
    --marked_;
    return true;
}

MarkedSet MarkedSet::without(const SparedIds& ids) const {
    MarkedSet copy = *this;
    for (RowId id : ids) copy.unmark(id);
    return copy;
}

// Does not test the mark, so a record kept in the set or unmarked since can be returned too.
std::optional<RecordView> MarkedSet::record(RowId id) const {
    const Entry* e = find(id);
    if (!e) return std::nullopt;
    return view(*e);
}

// A row marked by several stages points only to the first one's source; the others' reasons are in
// the map, which is searched first. The entry's own source counts only if it belongs to the stage
// asked for. Null when neither has a reason.
SharedText MarkedSet::reason(StageId stage, RowId id) const {
    const auto& reasons = reasons_[index(stage)];
    if (auto it = reasons.find(id); it != reasons.end()) return it->second;
    const Entry* e = find(id);
    if (e && e->source != in_node && sources_[e->source].stage == stage)
        return sources_[e->source].reason_of(e->at);
    return nullptr;
}

// A list saved by row id comes before the one reached through the entry's row. No value means
// neither exists.
std::optional<std::vector<std::string>> MarkedSet::files_elsewhere(RowId id) const {
    if (auto it = elsewhere_.find(id); it != elsewhere_.end()) return *it->second;
    const Entry* e = find(id);
    if (!e || e->source == in_node) return std::nullopt;
    const Source& from = sources_[e->source];
    if (!from.has_lists()) return std::nullopt;
    return from.elsewhere->paths((*from.lists)[e->at]);
}

// Spares the first member without a deliberate mark in each fully marked group and returns the
// spared records. With groups {1, 2} and {2, 3} all marked, 1 is spared, then 2, and 3 stays
// marked. If 2 is deliberate, the second group spares 3. A group whose marks are all deliberate
// stays marked whole.
std::vector<RecordView> MarkedSet::keep_one_per_group() {
    std::vector<RecordView> kept;
    for (const auto& group : groups_) {
        // An empty group has nothing to spare and must not pass as fully marked.
        bool all_marked = !group.empty();
        for (RowId id : group) {
            if (!contains(id)) {
                all_marked = false;
                break;
            }
        }
        if (!all_marked) continue;
        // Unmarking only ever removes marks, so groups already satisfied stay satisfied.
        for (RowId id : group) {
            const Entry& e = *find(id);
            if (e.deliberate) continue;
            kept.push_back(view(e));
            unmark(id);
            break;
        }
    }
    return kept;
}

template <typename Result> void MarkedSet::unite_in_stage_order(std::vector<Result*> ordered) {
    // In stage order, whatever order the results came in: the first stage to mark a row and the
    // order of the groups decide which member keep_one_per_group() spares.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Result* a, const Result* b) {
        return static_cast<int>(a->stage) < static_cast<int>(b->stage);
    });
    for (Result* r : ordered) {
        if constexpr (std::is_const_v<Result>)
            unite(*r);
        else
            unite(std::move(*r));
    }
    // Runs after the last result is in, because a later stage may mark the one member that an
    // earlier stage left unmarked.
    for (const auto& r : keep_one_per_group())
        log::info("Kept " + std::string(r.path) + ": every record of its duplicate group was marked");
}

// Null results are skipped. The others are shared, so they are copied from and left unchanged.
void MarkedSet::unite_all(const std::vector<SharedResult>& results) {
    std::vector<const StageResult*> ordered;
    for (const auto& r : results)
        if (r) ordered.push_back(r.get());
    unite_in_stage_order(std::move(ordered));
}

// The pointers refer to elements of `results`, which must not grow or shrink until the union is
// done; the elements are emptied on the way.
void MarkedSet::unite_all(std::vector<StageResult>&& results) {
    std::vector<StageResult*> ordered;
    ordered.reserve(results.size());
    for (auto& r : results) ordered.push_back(&r);
    unite_in_stage_order(std::move(ordered));
}

// Ids come in the order their rows first entered the set, whether marked or kept, and not sorted
// by id.
std::vector<RowId> MarkedSet::ids() const {
    std::vector<RowId> out;
    out.reserve(marked_);
    for (const auto& e : entries_)
        if (e.marked) out.push_back(id_of(e));
    return out;
}

} // namespace quill
