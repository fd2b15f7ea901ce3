/*
 * Finds records that agree on the chosen columns by letting SQLite rank them. ranked_query builds
 * one statement that partitions the library by the criteria and orders each partition by the
 * preservation rules; run_basic executes it and turns the rows into a StageResult. The rows hold
 * just the records to mark, each naming its survivor through keep_id, and from that the groups are
 * rebuilt afterwards.
 */
#include "duplicates/basic.h"

#include "lib/log.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace quill {

SelectableList Basic::default_criteria() {
    return SelectableList{{}, {}, BasicOptions{}.criteria};
}

void Basic::kestrel_default() {
    *this = Basic{};
    match_criteria.list = {"Filename"};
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

} // namespace

// Needs at least one criterion, since PARTITION BY cannot take an empty list. With match_null set
// no filter is written, and SQL partitioning then puts NULLs together in one group, apart from
// empty strings.
std::string ranked_query(const std::vector<std::string>& criteria,
                         const std::vector<std::string>& order_terms, bool match_null) {
    std::vector<std::string> quoted;
    quoted.reserve(criteria.size());
    for (const auto& c : criteria) quoted.push_back(quote_identifier(c));

    std::string filter;
    if (!match_null && !quoted.empty()) {
        std::vector<std::string> conditions;
        for (const auto& c : quoted) conditions.push_back(c + " IS NOT NULL AND " + c + " !=''");
        filter = "WHERE " + join(conditions, " AND ");
    }
    // The row id breaks every remaining tie, so the survivor of a group never depends on the
    // query plan: records equal under all rules keep the lowest row id, in every run.
    std::string ordering = order_terms.empty() ? "rowid ASC" : join(order_terms, ", ") + ", rowid ASC";
    // Both window functions share this text, so keep_id is the row that gets rn 1. If rows 5, 8
    // and 9 agree and the rules prefer 8, the query returns 5 and 9 with rn 2 and 3 and keep_id 8.
    // A record without a partner has only rn 1 and is filtered out.
    std::string window = "PARTITION BY " + join(quoted, ", ") + "\n                    ORDER BY " + ordering;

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

StageResult run_basic(ConnectionPool& pool, const BasicOptions& options,
                      const std::vector<std::string>& rules, const TaskContext& ctx) {
    ctx.say("Gathering Duplicate Records");
    log::info("basic search begin");
    const std::string query = ranked_query(options.criteria, rules, options.match_null);
    log::info("fetching rows: " + query);

    struct Row {
        FileRecord record;
        uint64_t keep_id;
        uint64_t rn;
    };
    std::vector<Row> rows;
    try {
        auto conn = pool.acquire(ctx.stop);
        // Column positions matter below: keep_id is 4 and rn is 5 in the SELECT list, so a change
        // there must be repeated here.
        SQLite::Statement q(*conn, query);
        while (q.executeStep())
            rows.push_back({FileRecord::from_row(q), static_cast<uint64_t>(q.getColumn(4).getInt64()),
                            static_cast<uint64_t>(q.getColumn(5).getInt64())});
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    log::info("received rows");
    ctx.say("Organizing Records");

    StageResult result;
    result.grouping = true;
    result.records.reserve(rows.size());
    const uint64_t total = rows.size();
    uint64_t count = 0;
    for (const auto& row : rows) {
        result.records.insert(row.record);
        // Reports at whole hundreds only: 250 rows give 100 and 200.
        if (++count % 100 == 0) ctx.report(Progress{count, total});
    }

    // Groups: the survivor, then the marked members in rank order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.keep_id != b.keep_id ? a.keep_id < b.keep_id : a.rn < b.rn;
    });
    for (size_t i = 0; i < rows.size(); ++i) {
        // The survivor is not among the rows, so its id opens the group from keep_id. The example
        // with rows 5, 8 and 9 yields {8, 5, 9}.
        if (i == 0 || rows[i].keep_id != rows[i - 1].keep_id) result.groups.push_back({rows[i].keep_id});
        result.groups.back().push_back(rows[i].record.id);
    }
    return result;
}

} // namespace quill
