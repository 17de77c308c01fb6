/*
 * Opens library databases in temporary directories and checks what the open leaves behind: the
 * full schema on a new file, kept rows on a second open, completed columns and values on older
 * tables, and an error with the schema untouched when a step fails. Old databases are built with
 * raw_sql before open_library_db gets the path, so the open itself does the upgrade. The outcome
 * is read back mostly through three small SQL helpers that work on the connection of the
 * LibraryDb. The last test hands an opened database to SharedLibrary and checks what an exception
 * does to its lock.
 */
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "test_support.hpp"

namespace korvalen::library {
namespace {

using test::raw_sql;
using test::TempDir;

std::vector<std::string> columns_of(LibraryDb& db, const std::string& table) {
    Stmt s(db.conn(), "SELECT name FROM pragma_table_info(?1)");
    s.bind(1, table);
    std::vector<std::string> out;
    while (*s.step()) out.push_back(*s.text(0));
    return out;
}

// First column of the first row, with SQL NULL as nullopt, so a test can tell NULL from an empty
// string. EXPECT_TRUE records a failure but does not return, so the query must name a row that
// exists.
std::optional<std::string> text_of(LibraryDb& db, const std::string& sql) {
    Stmt s(db.conn(), sql);
    EXPECT_TRUE(*s.step()) << sql;
    return *s.opt_text(0);
}

// Keeps NULL and 0 apart, which the migration tests depend on: an unknown file_size must be
// nullopt, while deaths must be 0.
std::optional<std::int64_t> int_of(LibraryDb& db, const std::string& sql) {
    Stmt s(db.conn(), sql);
    EXPECT_TRUE(*s.step()) << sql;
    return *s.opt_integer(0);
}

TEST(OpenLibraryDb, FreshFileHasTheFullSchema) {
    TempDir dir;
    // Neither parent directory exists yet, so the open has to create both.
    auto db = open_library_db(dir / "nested/deeper/library.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(db->rev(), 1u);
    EXPECT_TRUE(db->created_fresh());
    // Vectors compare by position, so this pins the column order as well as the names. A new
    // column has to be added here and in the counts of 39 that the tests for reopened and migrated
    // files expect.
    const std::vector<std::string> expected = {"id",
                                               "content_type",
                                               "title",
                                               "encounter_id",
                                               "difficulty",
                                               "pull_number",
                                               "started_at",
                                               "ended_at",
                                               "success",
                                               "file_path",
                                               "deaths",
                                               "deaths_json",
                                               "mplus_json",
                                               "roster_json",
                                               "boss_hp_json",
                                               "aborted",
                                               "interrupts_json",
                                               "permanent",
                                               "recorder",
                                               "bosses_json",
                                               "wcl_url",
                                               "meter_events_json",
                                               "spans_json",
                                               "cloud_record_id",
                                               "content_hash",
                                               "public_hash",
                                               "advanced_logging",
                                               "tus_location",
                                               "upload_offset",
                                               "recorder_tech_json",
                                               "source_recording_id",
                                               "lowest_hp_pct",
                                               "file_size",
                                               "pvp_json",
                                               "recorder_guid",
                                               "spans_schema_version",
                                               "spans_phases_hash",
                                               "lead_in_ms",
                                               "keystone_map_id"};
    EXPECT_EQ(columns_of(*db, "recordings"), expected);
    EXPECT_EQ(columns_of(*db, "upload_part_etags"), (std::vector<std::string>{"recording_id", "part_number", "etag"}));
}

TEST(OpenLibraryDb, ReopeningChangesNothing) {
    TempDir dir;
    {
        // The inner block ends the first LibraryDb before the path is opened again, so the second
        // open works from the file.
        auto db = open_library_db(dir / "library.db");
        ASSERT_TRUE(db.ok());
        RecordingStart s;
        s.id = "a";
        s.title = "t";
        s.started_at = 5;
        ASSERT_TRUE(insert_recording(*db, s).ok());
    }
    auto again = open_library_db(dir / "library.db");
    ASSERT_TRUE(again.ok()) << again.error().message;
    // Only the open that created the file reports it as fresh.
    EXPECT_FALSE(again->created_fresh());
    EXPECT_EQ(again->rev(), 1u);
    EXPECT_EQ(columns_of(*again, "recordings").size(), 39u);
    EXPECT_EQ(*count_recordings(*again), 1);
}

// A database of an early version: ten columns, no ETag table, legacy values that the fix-ups
// and back-fills complete.
TEST(OpenLibraryDb, MigratesAnOldDatabaseInPlace) {
    TempDir dir;
    const auto path = dir / "library.db";
    // Written before the open because the size is back-filled from the file on disk. The file of
    // row 'r' is never created, which gives the opposite case.
    test::write_file(dir / "videos/a.mp4", 4321);
    raw_sql(path,
            "CREATE TABLE recordings (id TEXT PRIMARY KEY, content_type TEXT NOT NULL DEFAULT 'raid', "
            "title TEXT NOT NULL, encounter_id INTEGER, difficulty INTEGER, pull_number INTEGER NOT NULL DEFAULT 1, "
            "started_at INTEGER NOT NULL, ended_at INTEGER, success INTEGER, file_path TEXT);"
            "INSERT INTO recordings (id, title, started_at, ended_at, file_path) VALUES "
            "('m', 'Manuelle Aufnahme', 1, 2, '" +
                (dir / "videos/a.mp4").string() +
                "'),"
                "('r', 'Raid night', 3, 4, '" +
                (dir / "videos/missing.mp4").string() + "');");
    auto db = open_library_db(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Adding 29 columns and a table to an existing file does not make it a fresh one.
    EXPECT_FALSE(db->created_fresh());
    EXPECT_EQ(columns_of(*db, "recordings").size(), 39u);
    EXPECT_EQ(columns_of(*db, "upload_part_etags").size(), 3u);
    // Neither row names content_type in the INSERT, so both begin as 'raid' through the column
    // default. The upgrade must turn 'm' into 'manual' and leave 'r' alone.
    EXPECT_EQ(text_of(*db, "SELECT content_type FROM recordings WHERE id='m'"), "manual");
    EXPECT_EQ(text_of(*db, "SELECT content_type FROM recordings WHERE id='r'"), "raid");
    EXPECT_EQ(int_of(*db, "SELECT file_size FROM recordings WHERE id='m'"), 4321);
    // A recording whose file is missing keeps NULL, which stays distinct from a file of 0 bytes.
    EXPECT_EQ(int_of(*db, "SELECT file_size FROM recordings WHERE id='r'"), std::nullopt);
    // The old table had no such column, so the added one must give existing rows 0; without a
    // default this would read back as nullopt.
    EXPECT_EQ(int_of(*db, "SELECT deaths FROM recordings WHERE id='r'"), 0);
    EXPECT_EQ(int_of(*db, "SELECT aborted FROM recordings WHERE id='r'"), 0);
}

// A later old version: all 26 base columns, columns from step 15 on missing; exercises the
// hash fix-up, the lowest-hp back-fill and the clip-author back-fill.
TEST(OpenLibraryDb, FixUpsAndBackfillsOnAnIntermediateVersion) {
    TempDir dir;
    const auto path = dir / "library.db";
    // Lengths on both sides of 64: the fix-up clears a hash of exactly 64 characters, so 63 and 65
    // show that it does not reach further.
    std::string h64(64, 'a'), h63(63, 'b'), h65(65, 'c');
    // source_recording_id and recorder_guid are already in this table, although the upgrade adds
    // them to the ten-column one above. It must therefore cope with columns that exist.
    raw_sql(
        path,
        "CREATE TABLE recordings (id TEXT PRIMARY KEY, content_type TEXT NOT NULL DEFAULT 'raid', title TEXT NOT "
        "NULL, encounter_id INTEGER, difficulty INTEGER, pull_number INTEGER NOT NULL DEFAULT 1, started_at "
        "INTEGER NOT NULL, ended_at INTEGER, success INTEGER, file_path TEXT, deaths INTEGER NOT NULL DEFAULT 0, "
        "deaths_json TEXT, mplus_json TEXT, roster_json TEXT, boss_hp_json TEXT, aborted INTEGER NOT NULL "
        "DEFAULT 0, interrupts_json TEXT, permanent INTEGER NOT NULL DEFAULT 0, recorder TEXT, bosses_json TEXT, "
        "wcl_url TEXT, meter_events_json TEXT, spans_json TEXT, cloud_record_id TEXT, content_hash TEXT, "
        "public_hash TEXT, source_recording_id TEXT, recorder_guid TEXT);"
        "INSERT INTO recordings (id, title, started_at, content_hash, public_hash, boss_hp_json) VALUES "
        "('h64', 'x', 1, '" +
            h64 +
            "', 'p', '[{\"t\":1,\"hp\":80},{\"t\":2,\"hp\":35},{\"t\":3,\"hp\":60}]'),"
            "('h63', 'x', 2, '" +
            h63 +
            "', 'p', '[]'),"
            "('h65', 'x', 3, '" +
            h65 +
            "', 'p', 'not json');"
            "INSERT INTO recordings (id, title, started_at, recorder, recorder_guid) VALUES ('src', 's', 4, 'Anna', "
            "'Player-1-0A');"
            "INSERT INTO recordings (id, content_type, title, started_at, source_recording_id) VALUES "
            "('clip1', 'clip', 'c', 5, 'src'), ('clip2', 'clip', 'c', 6, 'gone');"
            "INSERT INTO recordings (id, content_type, title, started_at, source_recording_id, recorder) VALUES "
            "('clip3', 'clip', 'c', 7, 'src', 'Bob');");
    auto db = open_library_db(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(text_of(*db, "SELECT content_hash FROM recordings WHERE id='h64'"), std::nullopt);
    EXPECT_EQ(text_of(*db, "SELECT public_hash FROM recordings WHERE id='h64'"), std::nullopt);
    EXPECT_EQ(text_of(*db, "SELECT content_hash FROM recordings WHERE id='h63'"), h63);
    EXPECT_EQ(text_of(*db, "SELECT content_hash FROM recordings WHERE id='h65'"), h65);
    // The lowest of 80, 35 and 60. It sits in the middle, so taking the first or last sample would
    // fail. The empty list and the text that is not JSON give NULL and do not stop the open.
    EXPECT_EQ(int_of(*db, "SELECT lowest_hp_pct FROM recordings WHERE id='h64'"), 35);
    EXPECT_EQ(int_of(*db, "SELECT lowest_hp_pct FROM recordings WHERE id='h63'"), std::nullopt);
    EXPECT_EQ(int_of(*db, "SELECT lowest_hp_pct FROM recordings WHERE id='h65'"), std::nullopt);
    // clip1 has no recorder, so it takes name and GUID from the row its source_recording_id points
    // to. For clip2 that row, 'gone', does not exist and the recorder stays NULL.
    EXPECT_EQ(text_of(*db, "SELECT recorder FROM recordings WHERE id='clip1'"), "Anna");
    EXPECT_EQ(text_of(*db, "SELECT recorder_guid FROM recordings WHERE id='clip1'"), "Player-1-0A");
    EXPECT_EQ(text_of(*db, "SELECT recorder FROM recordings WHERE id='clip2'"), std::nullopt);
    EXPECT_EQ(text_of(*db, "SELECT recorder FROM recordings WHERE id='clip3'"), "Bob");
    // clip3 has its own recorder, so nothing is copied from 'src'; filling in only the GUID would
    // pair Bob's name with Anna's GUID.
    EXPECT_EQ(text_of(*db, "SELECT recorder_guid FROM recordings WHERE id='clip3'"), std::nullopt);
}

// A step that fails for another reason than an existing column stops the open, and the file
// keeps its former schema (no half-migrated state).
TEST(OpenLibraryDb, FailedMigrationStepStopsTheOpenAndChangesNothing) {
    TempDir dir;
    const auto path = dir / "library.db";
    // SQLite cannot add a column to a view, so a view named recordings makes the step fail for a
    // reason other than an existing column.
    raw_sql(path,
            "CREATE TABLE r0 (id TEXT, title TEXT, started_at INTEGER);"
            "CREATE VIEW recordings AS SELECT id, title, started_at FROM r0;");
    auto db = open_library_db(path);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find("library migration step 1 failed"), std::string::npos) << db.error().message;
    EXPECT_NE(db.error().message.find("view"), std::string::npos) << db.error().message;
    // Looks at the file through a plain SQLite handle, since the failed open returned no database
    // and another open would try the migration again.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // COUNT(*) returns a row even when nothing matches, so the step must give SQLITE_ROW and the
    // value 0 means that the table was not left behind.
    sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'upload_part_etags'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalised statement.
    sqlite3_finalize(st);
    sqlite3_close(h);
}

TEST(OpenLibraryDb, FailsOnUnusableFiles) {
    TempDir dir;
    test::write_file(dir / "blocker", 1);
    EXPECT_FALSE(open_library_db(dir / "blocker/library.db").ok());  // parent is a file
    // The temporary stream is destroyed at the end of this statement, so the text is flushed to
    // disk before the open reads it.
    std::ofstream(dir / "garbage.db") << "this is not a database, just text that is long enough to matter.......";
    auto g = open_library_db(dir / "garbage.db");
    ASSERT_FALSE(g.ok());
    EXPECT_FALSE(g.error().message.empty());
}

// A name that looks like an SQLite URI is an ordinary file name: no parameters are honoured.
TEST(OpenLibraryDb, UriLikeNamesAreOrdinaryPaths) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // SQLite recognises a URI only when the name begins with "file:", so the test needs a relative
    // name, and changing the directory keeps the file inside the temporary one.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        auto db = open_library_db("file:lib.db?mode=memory");
        ASSERT_TRUE(db.ok()) << db.error().message;
        RecordingStart s;
        s.id = "x";
        s.title = "t";
        ASSERT_TRUE(insert_recording(*db, s).ok());
    }
    // With mode=memory honoured there would be no file, and the second open below would find 0
    // recordings instead of 1.
    EXPECT_TRUE(std::filesystem::exists(dir / "file:lib.db?mode=memory"));
    {
        auto db = open_library_db("file:lib.db?mode=memory");
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(*count_recordings(*db), 1);
    }
    // The working directory belongs to the whole process, so later tests would otherwise run from
    // the temporary directory.
    ASSERT_EQ(chdir(old), 0);
}

TEST(SharedLibrary, GuardDroppedByAnExceptionBreaksTheLock) {
    TempDir dir;
    auto db = open_library_db(dir / "library.db");
    ASSERT_TRUE(db.ok());
    SharedLibrary lib(std::move(*db));
    // This guard is a temporary that ends with the statement, so the lock is free again for the
    // next call. It also shows that the library was usable before the exception.
    ASSERT_TRUE(lib.lock().has_value());
    try {
        // Unwinding destroys g while the exception is in flight, before the handler is entered.
        // That is what marks the library as broken, and from then on lock() returns no value.
        auto g = lib.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lib.broken());
    EXPECT_FALSE(lib.lock().has_value());
}

}  // namespace
}  // namespace korvalen::library
