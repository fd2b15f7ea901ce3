// The Basic stage: the ranked query that defines its result, and the route run_basic takes.
//
// [SECTION] The ranked query
// [SECTION] The route: hash the criteria in one scan, read and rank only rows that share a hash
#include "duplicates/stages/basic.h"

#include "duplicates/rules/ranking.h"
#include "duplicates/rules/sql_order.h"
#include "lib/log.h"
#include "lib/records.h"
#include "lib/statement.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace quill {

void Basic::kestrel_default() {
    *this = Basic{};
    options.criteria = {"Filename"};
}

nlohmann::ordered_json Basic::encode() const {
    return {{"enabled", options.enabled},
            {"match_criteria", {{"list", options.criteria}}},
            {"match_null", options.match_null}};
}

StageResult BasicOptions::run(const Database& database, const StageInputs& in, const TaskContext& ctx) const {
    return run_basic(*database.pool, *this, in.rules, ctx);
}

bool BasicOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "enabled", enabled) && reader.list(record, "match_criteria", criteria) &&
           reader.field(record, "match_null", match_null);
}

// [SECTION] The ranked query

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> quoted(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& c : names) out.push_back(quote_identifier(c));
    return out;
}

// True for the records that may group: unless NULL and empty values group too, those with a
// value in every criteria column. Empty when every record may.
std::string criteria_condition(const std::vector<std::string>& quoted_criteria, bool match_null) {
    if (match_null || quoted_criteria.empty()) return {};
    std::vector<std::string> conditions;
    for (const auto& c : quoted_criteria) conditions.push_back(c + " IS NOT NULL AND " + c + " !=''");
    return join(conditions, " AND ");
}

// Leaves out the records criteria_condition leaves out.
std::string criteria_filter(const std::vector<std::string>& quoted_criteria, bool match_null) {
    const std::string condition = criteria_condition(quoted_criteria, match_null);
    return condition.empty() ? condition : "WHERE " + condition;
}

} // namespace

std::string ranked_query(const std::vector<std::string>& criteria,
                         const std::vector<std::string>& order_terms, bool match_null) {
    const std::vector<std::string> columns = quoted(criteria);
    const std::string filter = criteria_filter(columns, match_null);
    // The row id breaks every remaining tie, so the survivor of a group never depends on the
    // query plan: records equal under all rules keep the lowest row id, in every run.
    std::string ordering = order_terms.empty() ? "rowid ASC" : join(order_terms, ", ") + ", rowid ASC";
    std::string window = "PARTITION BY " + join(columns, ", ") + "\n                    ORDER BY " + ordering;

    return "\n        WITH ranked AS (\n            SELECT\n                rowid AS id,\n                "
           "filename,\n"
           "                duration,\n                filepath,\n                ROW_NUMBER() OVER (\n"
           "                    " +
           window +
           "\n                ) as rn,\n                FIRST_VALUE(rowid) OVER (\n                    " +
           window + "\n                ) as keep_id\n            FROM wavlibmetadata\n            " + filter +
           "\n        )\n        SELECT id, filename, duration, filepath, keep_id, rn FROM ranked WHERE rn > "
           "1\n        ";
}

// [SECTION] The route
//
// Most records of a library are in no group at all, and sorting all of them inside the database
// costs ten times a plain read. So one scan reads only the row id and the criteria values and
// keeps a hash of them; rows whose hash no other row shares cannot be in a group. The few rows
// left are read by row id with their rule values, and each set of rows sharing a hash is sorted
// in memory with SQLite's comparison rules: criteria first (equal criteria make a group), then
// the rules, then the row id, exactly the order the ranked query numbers them in.

namespace {

// A statement the stage runs, printed before it runs.
SQLite::Statement prepare(SQLite::Database& db, const std::string& sql) {
    log::info("fetching rows: " + sql);
    return SQLite::Statement(db, sql);
}

// The collation `column` is declared with, as written; empty when the table has no such column.
std::string declared_collation(SQLite::Database& db, const std::string& column) {
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db.getHandle(), nullptr, "wavlibmetadata", column.c_str(), nullptr,
                                      &collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !collation)
        return {};
    return collation;
}

// The collations the stage compares with: the criteria's, then the terms'. A name SQLite does not
// build in cannot be compared here, and the ranked query fails on it; so does the stage, with the
// query's own error, which names the first fault the query meets.
std::vector<Collation> collations_of(SQLite::Database& db, const BasicOptions& options,
                                     const std::vector<std::string>& order,
                                     const std::vector<OrderTerm>& terms) {
    std::vector<std::string> names;
    for (const auto& c : options.criteria) names.push_back(declared_collation(db, c));
    for (const auto& t : terms)
        names.push_back(!t.collation.empty() ? t.collation
                        : t.column.empty()   ? std::string()
                                             : declared_collation(db, t.column));
    std::vector<Collation> out;
    for (const auto& name : names) {
        Collation& c = out.emplace_back(Collation::Binary);
        if (name.empty() || collation_named(name, c)) continue;
        [[maybe_unused]] const SQLite::Statement compiled(
            db, ranked_query(options.criteria, order, options.match_null));
        throw DbError("no such collation sequence: " + name, SQLITE_ERROR);
    }
    return out;
}

// What the stage ranks by beyond the criteria: the terms that can tell members of a group apart.
struct RankedTerms {
    static constexpr size_t none = static_cast<size_t>(-1);
    std::vector<std::string> read;     // their expressions, read after the criteria
    std::vector<Collation> collations; // the criteria's, then one per expression read
    std::vector<size_t> cell;          // per term: its column in the values, or none
};

// A term that is a bare criteria column compares under that column's collation, so it ties within
// every group, whose members are equal there: it is neither read nor compared.
RankedTerms ranked_terms(const BasicOptions& options, const std::vector<OrderTerm>& terms,
                         const std::vector<Collation>& collations) {
    const size_t criteria = options.criteria.size();
    RankedTerms out;
    out.collations.assign(collations.begin(), collations.begin() + static_cast<long>(criteria));
    for (size_t t = 0; t < terms.size(); ++t) {
        bool ties = false;
        // SQLite matches the names of columns ignoring the case of ASCII letters only.
        for (size_t c = 0; c < criteria && !ties && !terms[t].column.empty(); ++c)
            ties = ascii_lower(options.criteria[c]) == ascii_lower(terms[t].column);
        if (ties) {
            out.cell.push_back(RankedTerms::none);
            continue;
        }
        out.cell.push_back(out.collations.size());
        out.read.push_back(terms[t].expression);
        out.collations.push_back(collations[criteria + t]);
    }
    return out;
}

struct Keyed {
    uint64_t hash;
    RowId id;
};

// Sorts `keyed` by hash, eleven bits a pass, the rows of one hash in the order they came: a
// comparison sort of a million rows cost several times as much. The order within a hash is free,
// since its rows are ranked on their values and ids.
void sort_by_hash(std::vector<Keyed>& keyed, const TaskContext& ctx) {
    constexpr int bits = 11;
    constexpr size_t digits = size_t{1} << bits;
    std::vector<Keyed> sorted(keyed.size());
    std::vector<size_t> at(digits);
    for (int shift = 0; shift < 64; shift += bits) {
        throw_if_stopped(ctx);
        const auto digit = [&](const Keyed& k) {
            return static_cast<size_t>(k.hash >> shift) & (digits - 1);
        };
        std::fill(at.begin(), at.end(), 0);
        for (const Keyed& k : keyed) ++at[digit(k)];
        size_t start = 0;
        for (size_t& d : at) start += std::exchange(d, start);
        for (const Keyed& k : keyed) sorted[at[digit(k)]++] = k;
        keyed.swap(sorted);
    }
}

// Row ids whose criteria hash at least one other row shares, in runs of equal hash, and the rows
// of the table the scan went through.
struct Candidates {
    std::vector<RowId> ids;
    std::vector<std::pair<size_t, size_t>> runs; // [begin, end) in ids
    uint64_t table_rows = 0;
};

Candidates scan_candidates(SQLite::Database& db, const std::vector<std::string>& columns,
                           const std::vector<Collation>& collations, bool match_null,
                           const TaskContext& ctx) {
    RowId last_id = 0;
    {
        auto q = prepare(db, "SELECT max(rowid) FROM wavlibmetadata");
        if (q.executeStep()) last_id = q.getColumn(0).getInt64();
    }
    std::vector<Keyed> keyed;
    uint64_t rows = 0;
    RowId first_id = 0;
    // The scan's place in the row id range from its first row; unsigned, as ids may span 64 bits.
    const auto place = [&](RowId id) {
        return static_cast<uint64_t>(id) - static_cast<uint64_t>(first_id) + 1;
    };
    // Every row comes, those that may not group too, so the scan counts the table as it goes.
    const std::string condition = criteria_condition(columns, match_null);
    const std::string scan = "SELECT rowid, " + join(columns, ", ") +
                             (condition.empty() ? "" : ", " + condition) + " FROM wavlibmetadata";
    const int condition_column = static_cast<int>(columns.size()) + 1;
    log::info("fetching rows: " + scan);
    RawStatement q(db.getHandle(), scan);
    while (q.step()) {
        const RowId id = sqlite3_column_int64(q.get(), 0);
        if (rows++ == 0) first_id = id;
        if (!condition.empty() && sqlite3_column_int(q.get(), condition_column) == 0) continue;
        keyed.push_back({hash_columns(q.get(), 1, collations), id});
        if (keyed.size() % 100 == 0) ctx.report(Progress{place(id), std::max(place(id), place(last_id))});
    }
    throw_if_stopped(ctx);
    sort_by_hash(keyed, ctx);
    Candidates out;
    out.table_rows = rows;
    for (size_t i = 0, end = 0; i < keyed.size(); i = end) {
        if (i % 4096 == 0) throw_if_stopped(ctx);
        end = i + 1;
        while (end < keyed.size() && keyed[end].hash == keyed[i].hash) ++end;
        if (end - i < 2) continue;
        const size_t begin = out.ids.size();
        for (size_t k = i; k < end; ++k) out.ids.push_back(keyed[k].id);
        out.runs.emplace_back(begin, out.ids.size());
    }
    return out;
}

// The record cells of the candidates as text, until the groups are known: only the rows marked
// or kept then become records, after the values they were ranked by are freed.
class CandidateRecords {
public:
    void reserve(size_t rows) {
        rows_.reserve(rows);
        blocks_.reserve(rows);
    }

    // The record of the current row of `q`, or why it cannot be one.
    void append(sqlite3_stmt* q) {
        RecordCells c;
        try {
            c = RecordCells::read(q);
        } catch (const SQLite::Exception& e) {
            // Only a record that gets marked must be readable, as in the ranked query.
            unreadable_.emplace(blocks_.size(), e.what());
            rows_.add({});
            blocks_.push_back(unread);
            return;
        }
        rows_.add(c);
        blocks_.push_back(static_cast<uint32_t>(rows_.last_block()));
    }

    // Why the record of table row `row` cannot be built; null when it can.
    const std::string* unreadable(size_t row) const {
        auto it = unreadable_.find(row);
        return it == unreadable_.end() ? nullptr : &it->second;
    }
    // Adds the record of table row `row`, whose row id is `id`, to `out`; only the id when it is
    // unreadable. Rows taken in ascending order free the texts of the rows before them as they go.
    void take(size_t row, RowId id, RecordRows& out) {
        if (blocks_[row] == unread) {
            out.add(RecordCells{id, {}, {}, {}});
            return;
        }
        const RecordView r = rows_[row];
        out.add(RecordCells{id, r.filename, r.duration, r.path});
        rows_.free_before(blocks_[row]);
    }

private:
    static constexpr uint32_t unread = UINT32_MAX;

    // Blocks above the largest size malloc keeps in its heaps, so each is mapped on its own: pages
    // never written cost nothing, and a freed block goes back to the system at once.
    RecordRows rows_{size_t{64} << 20};
    std::vector<uint32_t> blocks_; // the text block of each row; unread: the row is no record
    std::unordered_map<size_t, std::string> unreadable_; // table row -> why; mostly empty
};

// The candidates as read by row id: their records and the values they are grouped and ranked by.
struct CandidateRows {
    std::vector<size_t> row_of; // candidate index -> table row, or npos when the row is gone
    std::vector<RowId> ids;     // per table row
    CandidateRecords records;
    ValueTable values;
};

CandidateRows read_candidates(SQLite::Database& db, const Candidates& candidates,
                              const std::vector<std::string>& columns, const RankedTerms& terms,
                              const TaskContext& ctx) {
    std::vector<std::string> read = columns;
    read.insert(read.end(), terms.read.begin(), terms.read.end());
    CandidateRows out{{}, {}, {}, ValueTable(terms.collations)};
    const size_t n = candidates.ids.size();
    out.row_of.assign(n, static_cast<size_t>(-1));
    // Rows gone since the scan only leave these a little short.
    out.ids.reserve(n);
    out.records.reserve(n);
    out.values.resize(n); // by candidate, so the rows of a run lie side by side
    // In row id order, the order the rows come in: each id beside its candidate, so the sort
    // reads what it compares in place.
    std::vector<std::pair<RowId, size_t>> by_id(n);
    for (size_t k = 0; k < n; ++k) by_id[k] = {candidates.ids[k], k};
    std::sort(by_id.begin(), by_id.end());
    std::vector<RowId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = by_id[i].first;
    size_t next = 0; // in by_id: rows of ids that are gone are skipped
    for_each_raw_row_by_id(
        db, "rowid, filename, duration, filepath, " + join(read, ", "), ids,
        [&](sqlite3_stmt* q) {
            throw_if_stopped(ctx);
            const RowId id = sqlite3_column_int64(q, 0);
            while (next < n && ids[next] < id) ++next;
            const size_t k = by_id[next++].second;
            out.row_of[k] = out.ids.size();
            out.ids.push_back(id);
            out.records.append(q);
            out.values.set(k, q, 4);
            if (next % 100 == 0) ctx.report(Progress{next, n});
        },
        [](const std::string& sql) { log::info("fetching rows: " + sql); });
    return out;
}

// What a table row becomes: the result's records are made in table row order without a sort.
enum class Fate : uint8_t { Unused, Marked, Kept };

// The groups of the candidates, with what each table row becomes once the values are freed and
// why the marked ones go.
struct Ranked {
    StageResult result;
    std::vector<Fate> fate;    // per table row
    std::vector<uint32_t> why; // per table row, for marks: its reason in RuleReasons::texts
    size_t marked = 0, kept = 0;
};

// Sorts each run of equal hash by criteria, rules and row id; rows with equal criteria form a
// group whose first row survives. `terms` are the rules' terms, one per rule.
Ranked rank_groups(const Candidates& candidates, const CandidateRows& rows, size_t criteria,
                   const std::vector<OrderTerm>& terms, const RankedTerms& cells, const TaskContext& ctx) {
    auto same_criteria = [&](size_t a, size_t b) {
        for (size_t c = 0; c < criteria; ++c)
            if (rows.values.compare(a, b, c) != 0) return false;
        return true;
    };
    auto by_rules = [&](size_t a, size_t b) {
        for (size_t t = 0; t < terms.size(); ++t)
            if (cells.cell[t] != RankedTerms::none)
                if (int r = rows.values.compare(a, b, cells.cell[t]))
                    return terms[t].descending ? r > 0 : r < 0;
        return candidates.ids[a] < candidates.ids[b];
    };
    auto before = [&](size_t a, size_t b) {
        for (size_t c = 0; c < criteria; ++c)
            if (int r = rows.values.compare(a, b, c)) return r < 0;
        return by_rules(a, b);
    };
    auto deciding_term = [&](size_t first, size_t other) -> std::optional<size_t> {
        for (size_t t = 0; t < terms.size(); ++t)
            if (cells.cell[t] != RankedTerms::none && rows.values.compare(first, other, cells.cell[t]) != 0)
                return t;
        return std::nullopt;
    };
    Ranked ranked;
    StageResult& result = ranked.result;
    result.grouping = true;
    ranked.fate.assign(rows.ids.size(), Fate::Unused);
    ranked.why.resize(rows.ids.size());
    std::vector<size_t> run;
    size_t done = 0;
    for (const auto& [begin, end] : candidates.runs) {
        throw_if_stopped(ctx);
        run.clear();
        for (size_t k = begin; k < end; ++k)
            if (rows.row_of[k] != static_cast<size_t>(-1)) run.push_back(k);
        // Rows of one hash nearly always agree on the criteria: then they are one group, ordered by
        // the rules alone.
        const bool one_group = run.size() < 2 || std::all_of(run.begin() + 1, run.end(), [&](size_t r) {
                                   return same_criteria(run[0], r);
                               });
        std::sort(run.begin(), run.end(),
                  [&](size_t a, size_t b) { return one_group ? by_rules(a, b) : before(a, b); });
        for (size_t i = 0, j = 0; i < run.size(); i = j) {
            j = i + 1;
            while (j < run.size() && (one_group || same_criteria(run[i], run[j]))) ++j;
            if (j - i < 2) continue;
            std::vector<RowId>& group = result.groups.emplace_back();
            // An unreadable survivor is still shown by its row id.
            ranked.fate[rows.row_of[run[i]]] = Fate::Kept;
            ++ranked.kept;
            for (size_t m = i; m < j; ++m) {
                group.push_back(candidates.ids[run[m]]);
                if (m == i) continue;
                const size_t row = rows.row_of[run[m]];
                if (const std::string* why = rows.records.unreadable(row)) throw DbError(*why);
                ranked.fate[row] = Fate::Marked;
                // The tie's reason follows the rules' in RuleReasons::texts.
                ranked.why[row] = static_cast<uint32_t>(deciding_term(run[i], run[m]).value_or(terms.size()));
                ++ranked.marked;
            }
        }
        for (size_t k = begin; k < end; ++k)
            if (++done % 100 == 0) ctx.report(Progress{done, candidates.ids.size()});
    }
    // In the order of their survivors, as the ranked query's keep_id orders them.
    std::sort(result.groups.begin(), result.groups.end(),
              [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return ranked;
}

// The records of the rows `ranked` marks and keeps, compact in its result, made in table row order
// so the texts they are made of are freed as they go.
StageResult with_records(Ranked&& ranked, CandidateRows& rows, const RuleReasons& why) {
    StageResult& result = ranked.result;
    auto marked = std::make_shared<RecordRows>();
    auto kept = std::make_shared<RecordRows>();
    auto reasons = std::make_shared<std::vector<SharedText>>();
    marked->reserve(ranked.marked);
    kept->reserve(ranked.kept);
    reasons->reserve(ranked.marked);
    for (size_t row = 0; row < ranked.fate.size(); ++row) {
        if (ranked.fate[row] == Fate::Marked) {
            rows.records.take(row, rows.ids[row], *marked);
            reasons->push_back(why.texts[ranked.why[row]]);
        } else if (ranked.fate[row] == Fate::Kept) {
            rows.records.take(row, rows.ids[row], *kept);
        }
    }
    result.rows = std::move(marked);
    result.rows_reasons = std::move(reasons);
    result.kept_rows = std::move(kept);
    return std::move(result);
}

} // namespace

StageResult run_basic(ConnectionPool& pool, const BasicOptions& options,
                      const std::vector<PreservationLogic>& rules, const TaskContext& ctx) {
    ctx.say("Gathering Duplicate Records");
    log::info("basic search begin");
    try {
        auto conn = pool.acquire(ctx.stop);
        const std::vector<std::string> columns = quoted(options.criteria);
        const std::vector<std::string> order = order_sql(rules);
        std::vector<OrderTerm> terms;
        terms.reserve(order.size());
        for (const auto& term : order) terms.push_back(parse_order_term(term));
        const std::vector<Collation> collations = collations_of(*conn, options, order, terms);
        const std::vector<Collation> criteria_collations(
            collations.begin(), collations.begin() + static_cast<long>(columns.size()));
        // One read transaction for every statement: the reads by row id see the rows the scan
        // saw, and each does not take and drop the file's lock on its own.
        log::info("fetching rows: BEGIN");
        SQLite::Transaction reading(*conn);
        const Candidates candidates =
            scan_candidates(*conn, columns, criteria_collations, options.match_null, ctx);
        const RankedTerms ranked_by = ranked_terms(options, terms, collations);
        CandidateRows rows = read_candidates(*conn, candidates, columns, ranked_by, ctx);
        log::info("fetching rows: COMMIT");
        reading.commit();
        log::info("received rows");
        ctx.say("Organizing Records");
        Ranked ranked = rank_groups(candidates, rows, columns.size(), terms, ranked_by, ctx);
        // Freed before the records are made, so the two are never held at once; moved out, as a
        // move assignment may keep the buffers.
        (void)std::exchange(rows.values, ValueTable({}));
        StageResult result = with_records(std::move(ranked), rows, RuleReasons(rules));
        result.match = join(options.criteria, ", ");
        result.table_rows = candidates.table_rows;
        return result;
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
}

} // namespace quill
