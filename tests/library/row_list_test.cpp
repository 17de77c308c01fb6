/*
 * Checks how stored recordings come back as rows and as JSON text. The fixture opens a fresh
 * library in a temporary folder, and add() puts rows in with plain SQL, so a test can store values
 * of a wrong type or shape. list() then reads them through the recent listing, and the tests look
 * at order, derived values and the warnings logged for values left out. The test of an old table
 * builds a database of its own and does not use the fixture's.
 */
#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/log.hpp"

namespace korvalen::library {
namespace {

using test::TempDir;

class RowList : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = open_library_db(dir_ / "library.db");
        ASSERT_TRUE(r.ok());
        db_.emplace(std::move(*r));
    }
    // Runs every statement in s, and on failure shows SQLite's own message, or nothing when it
    // gave none.
    void sql(const std::string& s) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_->conn(), s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    // The extra text goes into the SQL as it is, so it starts with a comma and strings bring their
    // own quotes. add("a", 1000, ", ended_at", ", 2999") ends in VALUES ('a', 'T', 1000, 2999).
    void add(const std::string& id, std::int64_t started_at, const std::string& extra_cols = "",
             const std::string& extra_vals = "") {
        sql("INSERT INTO recordings (id, title, started_at" + extra_cols + ") VALUES ('" + id + "', 'T', " +
            std::to_string(started_at) + extra_vals + ")");
    }
    // A failed listing fails the test and gives an empty list, so the caller's own checks still
    // run without reading a result that is not there.
    std::vector<RecordingRow> list() {
        auto r = list_recent_recordings(*db_);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : std::vector<RecordingRow>{};
    }
    // Declared before db_, so it is destroyed after it and the library is closed while its folder
    // still exists.
    TempDir dir_;
    std::optional<LibraryDb> db_;
};

TEST_F(RowList, EmptyTableSerialisesAsEmptyArray) {
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(serialize_recording_rows({}), "[]");
}

TEST_F(RowList, NewestTwoHundredAndLookupById) {
    // Starts run from 1000 to 1200. Newest first and cut at 200, the list goes from r200 down to
    // r1, and r0 falls off the end.
    for (int i = 0; i < 201; ++i) add("r" + std::to_string(i), 1000 + i);
    auto rows = list();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front().id, "r200");
    EXPECT_EQ(rows.back().id, "r1");
    // The oldest is outside the list but found by id.
    auto oldest = get_recording(*db_, "r0");
    ASSERT_TRUE(oldest.ok());
    ASSERT_TRUE(oldest->has_value());
    EXPECT_EQ((*oldest)->started_at, 1000);
    EXPECT_FALSE(get_recording(*db_, "nope")->has_value());
    EXPECT_EQ(list_all_recordings(*db_)->size(), 201u);
}

TEST_F(RowList, DerivedFields) {
    test::write_file(dir_ / "v.mp4", 1234);
    const std::string p = (dir_ / "v.mp4").string();
    // Durations are whole seconds cut towards zero: 1999 ms gives 1, -500 ms gives 0, and -1500 ms
    // gives -1 where rounding down would give -2.
    add("a", 1000, ", ended_at", ", 2999");
    add("b", 1000, ", ended_at", ", 500");
    add("c", 0, ", ended_at", ", -1500");
    add("d", 1, ", file_path", ", '" + p + "'");
    add("e", 2, ", file_path", ", '" + (dir_ / "missing.mp4").string() + "'");
    // A stored size wins over the file on disk, even when it is 0; only a row without one takes
    // the 1234 bytes of the file.
    add("f", 3, ", file_path, file_size", ", '" + p + "', 0");
    // Any number other than 0 reads as true, so 2 and -1 both do.
    add("g", 4, ", success, aborted, permanent, advanced_logging", ", 2, -1, 0, 0");
    // The list leaves the stored health samples out and gives an empty array; the lowest value
    // comes from its own column.
    add("h", 5, ", boss_hp_json, lowest_hp_pct", ", '[{\"t\":1,\"hp\":5}]', 5");
    std::map<std::string, RecordingRow> by;
    for (auto& r : list()) by[r.id] = r;
    EXPECT_EQ(by["a"].duration_secs, 1);
    EXPECT_EQ(by["b"].duration_secs, 0);
    EXPECT_EQ(by["c"].duration_secs, -1);
    EXPECT_EQ(by["d"].duration_secs, std::nullopt);
    EXPECT_EQ(by["d"].file_size, 1234);
    EXPECT_EQ(by["e"].file_size, std::nullopt);
    EXPECT_EQ(by["f"].file_size, 0);
    EXPECT_EQ(by["g"].success, true);
    EXPECT_TRUE(by["g"].aborted);
    EXPECT_FALSE(by["g"].permanent);
    EXPECT_EQ(by["g"].advanced_logging, false);
    EXPECT_EQ(by["h"].boss_hp, "[]");
    EXPECT_EQ(by["h"].lowest_hp_pct, 5);
}

TEST_F(RowList, SerialisesAllKeysInOrder) {
    // Only id, title and start are given, so the expected text also pins the defaults: lists
    // become [], single values null, and pull_number is 1.
    add("u", 7);
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(serialize_recording_row(rows[0]),
              R"({"id":"u","content_type":"raid","title":"T","encounter_id":null,"difficulty":null,"pull_number":1,)"
              R"("started_at":7,"ended_at":null,"duration_secs":null,"success":null,"file_path":null,"deaths":[],)"
              R"("keystone":null,"pvp":null,"roster":[],"boss_hp":[],"lowest_hp_pct":null,"aborted":false,)"
              R"("interrupts":[],"permanent":false,"recorder":null,"recorder_guid":null,"bosses":[],"wcl_url":null,)"
              R"("spans":[],"file_size":null,"cloud_record_id":null,"advanced_logging":null,"recorder_tech":null,)"
              R"("source_recording_id":null,"spans_schema_version":null,"spans_phases_hash":null,"lead_in_ms":null})");
}

// One bad value never fails or empties the listing: the value is left out, the row and every
// other row stay, and a WARN names the row.
TEST_F(RowList, BadValuesAreSkippedWithAWarning) {
    // Has to exist before the listing runs, because the warnings are logged while the rows are
    // read.
    korvalen::log::Capture cap;
    add("good", 10, ", deaths_json", ", '[{\"name\":\"A\",\"time\":1}]'");
    add("real_start", 20);
    // 20.5 has no exact integer form, so SQLite keeps it as a real in the INTEGER column and the
    // reader meets the wrong type.
    sql("UPDATE recordings SET started_at = 20.5 WHERE id = 'real_start'");
    sql("INSERT INTO recordings (id, title, started_at) VALUES ('null_title', 'x', 30)");
    sql("PRAGMA writable_schema = 0");
    // NOT NULL can't be broken through SQL on title; a storage class can: store a blob title.
    sql("UPDATE recordings SET title = x'00ff' WHERE id = 'null_title'");
    // Of the three deaths the middle one has no time and is dropped, so C moves to index 1. The
    // single interrupt is refused too, which leaves an empty array and not null.
    add("bad_elem", 40, ", deaths_json, interrupts_json",
        ", '[{\"name\":\"A\",\"time\":1},{\"name\":\"B\"},{\"name\":\"C\",\"time\":3}]', '[{\"time\":1}]'");
    // Three kinds of bad value in one row: JSON that is cut short, the JSON word null, and a blob
    // in a text column.
    add("bad_tech", 50, ", recorder_tech_json, mplus_json, recorder", ", '{\"fps\":1', 'null', x'01'");
    auto rows = list();
    ASSERT_EQ(rows.size(), 5u);
    std::map<std::string, RecordingRow> by;
    for (auto& r : rows) by[r.id] = r;
    EXPECT_EQ(Json::parse(by["good"].deaths).size(), 1u);
    EXPECT_EQ(by["real_start"].started_at, 0);
    EXPECT_EQ(by["null_title"].title, "");
    ASSERT_EQ(Json::parse(by["bad_elem"].deaths).size(), 2u);
    EXPECT_EQ(Json::parse(by["bad_elem"].deaths)[1]["name"], "C");
    EXPECT_EQ(by["bad_elem"].interrupts, "[]");
    EXPECT_FALSE(by["bad_tech"].recorder_tech.has_value());
    EXPECT_FALSE(by["bad_tech"].keystone.has_value());
    EXPECT_EQ(by["bad_tech"].recorder, std::nullopt);
    // The warning is looked for by row id, so each bad row must be named and the good one must not
    // be.
    for (const char* id : {"real_start", "null_title", "bad_elem", "bad_tech"})
        EXPECT_TRUE(cap.contains(std::string("row ") + id)) << id;
    EXPECT_FALSE(cap.contains("row good"));
}

TEST_F(RowList, NullTitleByOldSchemaIsSkippedToo) {
    // Databases of early versions may lack the NOT NULL; the row still lists.
    TempDir d;
    test::raw_sql(d / "old.db",
                  "CREATE TABLE recordings (id TEXT PRIMARY KEY, content_type TEXT, title TEXT, encounter_id INTEGER, "
                  "difficulty INTEGER, pull_number INTEGER NOT NULL DEFAULT 1, started_at INTEGER, ended_at INTEGER, "
                  "success INTEGER, file_path TEXT);"
                  "INSERT INTO recordings (id, content_type, title, started_at) VALUES ('n', NULL, NULL, 1), "
                  "('ok', 'raid', 'fine', 2);");
    auto db = open_library_db(d / "old.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Started after the opening, so the lines it holds come from the listing and not from the work
    // on the old table.
    korvalen::log::Capture cap;
    auto rows = list_recent_recordings(*db);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    // The row starting at 2 comes first, which puts n, starting at 1, at index 1.
    EXPECT_EQ((*rows)[1].id, "n");
    EXPECT_EQ((*rows)[1].title, "");
    // The space after n keeps a longer id that begins with n from matching.
    EXPECT_TRUE(cap.contains("row n ")) << ::testing::PrintToString(cap.lines());
}

}  // namespace
}  // namespace korvalen::library
