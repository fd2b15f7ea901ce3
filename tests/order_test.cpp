// Preservation rules: their SQL fragments on real libraries, their descriptions, the editor's
// actions.
#include "duplicates/rules/order.h"
#include "lib/database.h"
#include "support/library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quill;
using O = OrderOperator;

namespace {

// The separator goes in front of each part once the output holds text, so {"a", "b"} gives "a, b",
// one part comes back unchanged and an empty list gives "".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

// A connection configured as the program's: double-quoted text is never a string literal, so a
// quoted name that is no column fails instead of sorting by a constant.
class Connection {
public:
    // Opening read-only without the create flag makes a wrong path fail here instead of leaving a
    // new empty database whose queries would fail later.
    explicit Connection(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    }
    ~Connection() { sqlite3_close_v2(db_); }
    // Copying is deleted because two objects holding one handle would both close it.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The first column of every row as integers; throws with SQLite's message.
    std::vector<int64_t> rowids(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        // Column names are resolved while the statement is compiled, so an unknown column throws
        // here, before a row is read.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        // From here the statement is finalized on return and on throw alike. A failed prepare
        // leaves the pointer null, so the throw above has nothing to release.
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
        std::vector<int64_t> out;
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
        // The loop stops at any code other than a row. Without this check, an error halfway
        // through would pass for a shorter result.
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// The trailing rowid settles ties, which are common because many fragments yield only 0 or 1. At
// least one fragment is needed: with an empty list the text would read "ORDER BY , rowid", a
// syntax error.
std::string ranked(const std::vector<std::string>& fragments) {
    return "SELECT rowid FROM wavlibmetadata ORDER BY " + join(fragments) + ", rowid";
}

} // namespace

// [SECTION] Fragments and descriptions

TEST(OrderRule, SqlAndDescriptionOfEveryOperator) {
    struct Case {
        PreservationLogic rule;
        const char* sql;
        const char* friendly;
    };
    // The CASE fragments give 0 to preferred rows, so ascending order puts those first. A single
    // quote in the entry and a double quote in the column name are escaped by doubling, while %
    // goes into the LIKE pattern as it is. A NULL column fails both LIKE and IS with a text, so it
    // lands in the ELSE branch: ranked last by Contains and Is, first by DoesNotContain and IsNot.
    const Case cases[] = {
        {{"Duration", O::Largest, ""}, R"("duration" DESC)", "Largest Duration"},
        {{"ScannedDate", O::Smallest, "ignored"}, R"("scanneddate" ASC)", "Smallest ScannedDate"},
        // SQLite folds only ASCII letters in names; lowering "É" would name another column.
        {{"DURÉE", O::Largest, ""}, R"("durÉe" DESC)", "Largest DURÉE"},
        {{"ÉTÉ Länge", O::Smallest, ""}, R"("ÉtÉ länge" ASC)", "Smallest ÉTÉ Länge"},
        {{"Pathname", O::Contains, "LIBRARY"},
         R"(CASE WHEN "Pathname" LIKE '%LIBRARY%' THEN 0 ELSE 1 END ASC)",
         "Pathname contains 'LIBRARY'"},
        {{"Pathname", O::DoesNotContain, "Bob's"},
         R"(CASE WHEN "Pathname" LIKE '%Bob''s%' THEN 1 ELSE 0 END ASC)",
         "Pathname does NOT contain 'Bob's'"},
        {{"Library", O::Is, "it's 'x'"},
         R"(CASE WHEN "Library" IS 'it''s ''x''' THEN 0 ELSE 1 END ASC)",
         "Library is 'it's 'x''"},
        {{"Library", O::IsNot, "50%_off"},
         R"(CASE WHEN "Library" IS '50%_off' THEN 1 ELSE 0 END ASC)",
         "Library is NOT '50%_off'"},
        {{"Description", O::IsEmpty, "Bob's"},
         R"(CASE WHEN "Description" IS NOT NULL AND "Description" != '' THEN 1 ELSE 0 END ASC)",
         "Description is empty"},
        {{"Description", O::IsNotEmpty, ""},
         R"(CASE WHEN "Description" IS NOT NULL AND "Description" != '' THEN 0 ELSE 1 END ASC)",
         "Description is NOT empty"},
        {{R"(Odd"Name)", O::Contains, "%"},
         R"(CASE WHEN "Odd""Name" LIKE '%%%' THEN 0 ELSE 1 END ASC)",
         R"(Odd"Name contains '%')"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rule.get_sql(), c.sql) << c.friendly;
        EXPECT_EQ(c.rule.get_friendly(), c.friendly);
    }
}

// Position in the list is priority: a later fragment decides only between rows that all earlier
// ones leave equal. The expected prefix runs into the second fragment, so it checks the separator
// as well.
TEST(OrderRule, DefaultListJoinedForTheRankedQuery) {
    const OrderPanel panel;
    const std::string joined = join(panel.get_sql());
    EXPECT_TRUE(joined.starts_with(
        R"(CASE WHEN "Description" IS NOT NULL AND "Description" != '' THEN 0 ELSE 1 END ASC, CASE WHEN "Pathname")"))
        << joined;
    EXPECT_TRUE(joined.ends_with(R"(, "bwdate" ASC, "scanneddate" ASC)")) << joined;
    // The twelve default rules name only eight distinct columns, since the set merges repeats.
    // Names keep the rule's own spelling here, "BWDate", although the sort fragment lowers it to
    // "bwdate".
    EXPECT_EQ(panel.get_columns(),
              (std::set<std::string>{"Description", "Pathname", "Duration", "Channels", "SampleRate",
                                     "BitDepth", "BWDate", "ScannedDate"}));
}

// [SECTION] Fragments on a generated library

class OrderSql : public ::testing::Test {
protected:
    void SetUp() override {
        file = test::make_library(dir / "lib.sqlite");
        // One record that every rule below prefers, in a column whose name is not ASCII.
        test::execute(file, R"(ALTER TABLE wavlibmetadata ADD COLUMN "DURÉE" INTEGER;
            INSERT INTO wavlibmetadata (Pathname, Description, Channels, ScannedDate, "DURÉE")
            VALUES ('/x/Bob''s door.wav', 'Bob''s door', 99, '1900-01-01 00:00:00', 7);)");
        // The row inserted last has the highest rowid. It is kept as text because the query helper
        // returns text, so the tests convert their integers before comparing.
        favourite = test::query(file, "SELECT max(rowid) FROM wavlibmetadata").at(0).at(0).value();
    }

    test::TempDir dir;
    std::filesystem::path file;
    std::string favourite;
};

TEST_F(OrderSql, EveryDefaultFragmentRunsAsOneRankedQuery) {
    Connection db(file);
    OrderPanel panel;
    // The 201 rows are the generated library plus the record added in SetUp. Only the count is
    // checked: the aim is that the joined fragments compile and run against this schema.
    EXPECT_EQ(db.rowids(ranked(panel.get_sql())).size(), 201u);
    panel.kestrel_default();
    EXPECT_EQ(db.rowids(ranked(panel.get_sql())).size(), 201u);
}

TEST_F(OrderSql, PreferredRecordSortsFirst) {
    const PreservationLogic rules[] = {
        {"Description", O::Contains, "bob's"}, // LIKE ignores ASCII case
        {"Pathname", O::Contains, "Bob's door"},
        {"Description", O::Is, "Bob's door"},
        {"Channels", O::Largest, ""},
        {"DURÉE", O::Largest, ""},
        {"ScannedDate", O::Smallest, ""},
    };
    Connection db(file);
    for (const auto& rule : rules) {
        // Ties fall back to ascending rowid, which would put the favourite last, so it comes first
        // only if the rule itself ranks it strictly above every other row.
        const auto rows = db.rowids(ranked({rule.get_sql()}));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(std::to_string(rows.front()), favourite) << rule.get_sql();
    }
}

TEST_F(OrderSql, AMissingColumnIsAnErrorNotAConstant) {
    Connection db(file);
    // The two rules cover both fragment shapes: a bare quoted name as the sort key, and a quoted
    // name inside a CASE expression.
    for (const PreservationLogic& rule : {PreservationLogic{"NoSuchThing", O::Largest, ""},
                                          PreservationLogic{"NoSuchThing", O::Contains, "x"}}) {
        try {
            db.rowids(ranked({rule.get_sql()}));
            ADD_FAILURE() << rule.get_sql() << " ran";
        } catch (const std::runtime_error& e) {
            // Checking the message keeps another failure, such as a syntax error or a missing
            // table, from passing as the expected one.
            EXPECT_NE(std::string(e.what()).find("no such column"), std::string::npos) << e.what();
        }
    }
}

// [SECTION] Editor actions

TEST(OrderEditor, AddLineNeedsAColumnAndAnEntryWhereTheOperatorComparesWithOne) {
    struct Case {
        const char* column;
        const char* entry;
        O op;
        bool added;
    };
    const Case cases[] = {
        {"Pathname", "", O::Contains, false},
        {"Pathname", "Bob's", O::Is, true},
        {"Duration", "", O::Largest, true},
        {"Duration", "left over", O::Largest, true}, // kept as typed; the fragment ignores it
        {"", "", O::Largest, false},
        {"", "x", O::Contains, false},
    };
    for (const auto& c : cases) {
        // A new panel for each case starts from the twelve default rules, so one successful add
        // makes thirteen.
        OrderPanel panel;
        panel.column = c.column;
        panel.operator_ = c.op;
        panel.entry = c.entry;
        EXPECT_EQ(panel.add_line(), c.added) << c.column << " " << variant_name(c.op);
        if (c.added) {
            ASSERT_EQ(panel.list.size(), 13u);
            // The new rule goes to the end, where it has the lowest priority. Only the entry is
            // cleared afterwards; a refused add leaves both the list and the typed entry
            // untouched.
            EXPECT_EQ(panel.list.back(), (PreservationLogic{c.column, c.op, c.entry}));
            EXPECT_EQ(panel.entry, "");
            EXPECT_EQ(panel.column, c.column) << "ready for the next rule";
            EXPECT_EQ(panel.operator_, c.op);
        } else {
            EXPECT_EQ(panel.list, default_order());
            EXPECT_EQ(panel.entry, c.entry);
        }
    }
}

TEST(OrderEditor, SelectionFollowsMovesAndStopsAtTheEnds) {
    OrderPanel panel;
    panel.list = {{"A", O::Largest, ""}, {"B", O::Largest, ""}, {"C", O::Largest, ""}};
    // One-letter columns let the whole order be read as a word, and the capture by reference makes
    // each call see the current list.
    const auto columns = [&] {
        std::string out;
        for (const auto& rule : panel.list) out += rule.column;
        return out;
    };

    panel.move_up(); // nothing selected
    panel.move_down();
    panel.remove_selected_rule();
    EXPECT_EQ(columns(), "ABC");

    panel.select(0);
    panel.move_up();
    EXPECT_EQ(columns(), "ABC");
    EXPECT_EQ(panel.selection, 0u);
    // The selection is an index, so it must change along with the swap: A moves from 0 to 1, ABC
    // becomes BAC, and the next move still acts on A.
    panel.move_down();
    EXPECT_EQ(columns(), "BAC");
    EXPECT_EQ(panel.selection, 1u);
    panel.move_down();
    EXPECT_EQ(columns(), "BCA");
    panel.move_down();
    EXPECT_EQ(columns(), "BCA");
    EXPECT_EQ(panel.selection, 2u);
    panel.move_up();
    EXPECT_EQ(columns(), "BAC");
    EXPECT_EQ(panel.selection, 1u);

    // Selecting the index already selected clears the selection, so a repeated call is not
    // harmless.
    panel.select(1); // the selected rule again
    EXPECT_EQ(panel.selection, std::nullopt);
    panel.select(2);
    panel.select(0); // another rule replaces the selection
    EXPECT_EQ(panel.selection, 0u);
    panel.select(7); // no such rule
    EXPECT_EQ(panel.selection, 0u);

    // Removing A from BAC also clears the selection; a kept index 1 would now point at C, and a
    // second removal would delete it.
    panel.select(1);
    panel.remove_selected_rule();
    EXPECT_EQ(columns(), "BC");
    EXPECT_EQ(panel.selection, std::nullopt);

    // Writing the field directly bypasses the range check in select, so the moves themselves must
    // compare the index with the list size, here 5 against 2.
    panel.selection = 5; // left over from a longer list
    panel.move_up();
    panel.move_down();
    EXPECT_EQ(columns(), "BC");

    panel.list.resize(1);
    panel.select(0);
    panel.remove_selected_rule();
    EXPECT_TRUE(panel.list.empty());
    EXPECT_EQ(panel.selection, std::nullopt);
}

// The index counts from zero and the label from one, padded to two digits: 2 gives "03", 11 gives
// "12" and 99 gives "100". The flag chooses the SQL fragment instead of the description.
TEST(OrderEditor, LabelsNumberFromOneWithAtLeastTwoDigits) {
    OrderPanel panel;
    EXPECT_EQ(panel.rule_label(2, false), "03 : Pathname contains 'LIBRARIES'");
    EXPECT_EQ(panel.rule_label(11, false), "12 : Smallest ScannedDate");
    EXPECT_EQ(panel.rule_label(11, true), R"(12 : "scanneddate" ASC)");
    // Growing the list keeps the twelve defaults and fills positions 12 to 99 with copies of this
    // rule.
    panel.list.resize(100, {"Channels", O::Largest, ""});
    EXPECT_EQ(panel.rule_label(99, false), "100 : Largest Channels");
}
