/*
 * Exercises the text form of the encounter database, its file on disk and the shared copy in
 * memory. The tests build an EncounterDb, often with sample_db, send it through parsing, writing,
 * loading, saving or installing, and compare whole values or the exact text on disk. File tests
 * use a TempDir of their own, so a count of its entries shows whether a save left something
 * behind. A log::Capture is created before the calls whose lines it checks, because a test also
 * asserts how many lines appear, or that there are none.
 */
#include "encounters/db/store.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace korvalen;
using namespace korvalen::encounter_db;
using korvalen::test_util::TempDir;
using ::testing::_;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and a load
// on the next line sees all the bytes. Binary mode keeps line ends as given.
void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Counts direct entries, folders included, without descending. A folder with a file inside it
// therefore counts as 1, which the failed-save test relies on.
std::size_t count_files(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The content depends on the version alone, so comparing two samples as whole values also compares
// their versions. The phases use all eight trigger kinds, and the optional fields appear both set
// and unset, so one round trip covers them together.
EncounterDb sample_db(std::uint32_t version) {
    EncounterDb db;
    db.schema_version = version;
    db.generated_at = "2026-12-01T10:00:00Z";
    db.current_encounter_ids = {1, 2};
    // With 2902 listed twice, the round-trip comparison also covers a repeated id in a raid's
    // list.
    db.current_raids = {CurrentRaid{7, "Nerub-ar Palast", {2902, 2917, 2902}}};
    // 0xdeadbeef is 3735928559 in decimal, the number the round-trip test looks for under
    // "phases_hash".
    EncounterEntry e{"Ulgrax der Verschlinger", "s1", {{215657, "Ulgrax", true}, {1, "Add", false}}, {}, 0xdeadbeefu};
    e.phases[16] = {
        PhaseDef{"P1", {PhaseTrigger::Time{0}}, false},
        PhaseDef{"P2", {PhaseTrigger::Hp{215657, 50}, PhaseTrigger::Cast{215657, 99, CastState::Start, -2}}, true},
        PhaseDef{"P3", {PhaseTrigger::AfterPhase{1, 30}, PhaseTrigger::AddsDead{{1, 2}}}, false}};
    e.phases[15] = {PhaseDef{"Only",
                             {PhaseTrigger::Aura{5, AuraState::Removed, std::nullopt}, PhaseTrigger::NpcSpawn{3},
                              PhaseTrigger::Energy{215657, 100}},
                             false}};
    db.encounters[2902] = e;
    // No season here, which produces the `"season": null` expected in the saved text: an unset
    // season is written out, not left out.
    db.encounters[2917] = EncounterEntry{"Zweite", std::nullopt, {}, {}, std::nullopt};
    return db;
}

// Object rules pinned by the rows: a missing member is fine, but one that is present must have its
// type, and null does not count as missing. 4294967296 is one more than 32 unsigned bits hold. A
// known member given twice is refused even with equal values, while unknown members may repeat.
// Encounter keys have to be plain numbers, so a leading space is enough to refuse the document.
TEST(EncounterDbFile, DocumentReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Records can also come as arrays, with values matched to members by position. `[3, "g", [1],
    // [], {}]` fills all five members and a sixth value is refused; `[]` leaves them all at their
    // defaults. A raid needs at least its id, so `[[1]]` passes and `[[]]` fails.
    const Case cases[] = {
        {"{}", true},
        {"[]", true},
        {R"({"schema_version": -1})", false},
        {R"({"schema_version": 1.5})", false},
        {R"({"schema_version": null})", false},
        {R"({"schema_version": 4294967296})", false},
        {R"({"generated_at": null})", false},
        {R"({"generated_at": 5})", false},
        {R"({"schema_version": 1, "schema_version": 1})", false},
        {R"({"unknown": {"x": 1}, "unknown": 2})", true},
        {R"({"encounters": {"abc": {"name": "A"}}})", false},
        {R"({"encounters": {" 2902": {"name": "A"}}})", false},
        {R"({"encounters": []})", false},
        {R"({"current_encounter_ids": {}})", false},
        {R"({"current_encounter_ids": [1, 1, 2]})", true},
        {R"({"current_raids": [{"name": "x"}]})", false},
        {R"({"current_raids": [{"id": 1}]})", true},
        {R"({"current_raids": [[1]]})", true},
        {R"({"current_raids": [[]]})", false},
        {R"({"current_raids": [[1, "a", [], 4]]})", false},
        {R"({"current_raids": null})", false},
        {R"([3, "g", [1], [], {}])", true},
        {R"([3, "g", [1], [], {}, 6])", false},
        {R"({"schema_version": 3} trailing)", false},
        {R"({"schema_version": 3})"
         "\n\t \r\n",
         true},
        {R"({"schema_version": 3)", false},
    };
    for (const auto& c : cases) {
        auto db = parse_encounter_db(c.text);
        // The message is read only when parsing failed, since a row that is accepted against
        // expectation has no error to print.
        EXPECT_EQ(db.ok(), c.ok) << c.text << " -> " << (db ? "" : db.error().message);
        if (!db) {
            EXPECT_THAT(db, test::FailsWith(core::Errc::Invalid, _));
        }
    }
}

// Entries of the encounters map follow a different rule from record members: a repeated key is
// accepted and the later value replaces the earlier one.
TEST(EncounterDbFile, LaterDuplicateEncounterWinsAndIdsCollapse) {
    auto db = parse_encounter_db(
        R"({"current_encounter_ids": [5, 5, 6], "encounters": {"2902": {"name": "first"}, "2902": {"name": "second"}}})");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->encounters.at(2902).name, "second");
    EXPECT_EQ(db->current_encounter_ids, (std::unordered_set<std::uint32_t>{5, 6}));
}

// Raids take precedence over the separate id list. With raids present the result is the union of
// their encounters, {2902, 2917}, and id 1 does not appear; once the raids are cleared, the list
// {1} is used.
TEST(EncounterDbFile, CurrentEncounterIds) {
    EncounterDb db;
    db.current_encounter_ids = {1};
    db.current_raids = {CurrentRaid{1, "a", {2902, 2917}}, CurrentRaid{2, "b", {2902}}};
    EXPECT_EQ(current_encounter_ids_of(db), (std::unordered_set<std::uint32_t>{2902, 2917}));
    db.current_raids.clear();
    EXPECT_EQ(current_encounter_ids_of(db), (std::unordered_set<std::uint32_t>{1}));
    EXPECT_TRUE(current_encounter_ids_of(EncounterDb{}).empty());
}

TEST(EncounterDbFile, SaveAndLoadRoundTrip) {
    TempDir dir;
    auto path = dir / kFileName;
    auto db = sample_db(12);
    ASSERT_TRUE(save_encounter_db(db, path));
    EXPECT_EQ(load_encounter_db(path), db);
    auto text = read_text(path);
    // Pins the layout as well as the values: two-space indentation, schema_version first and
    // generated_at second.
    EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 12,\n  \"generated_at\": \"2026-12-01T10:00:00Z\",\n"));
    EXPECT_NE(text.back(), '\n');
    EXPECT_THAT(text, testing::HasSubstr("\"Ulgrax der Verschlinger\""));  // UTF-8 not escaped
    EXPECT_THAT(text, testing::HasSubstr("\"phases_hash\": 3735928559"));
    EXPECT_THAT(text, testing::HasSubstr("\"season\": null"));
    EXPECT_EQ(count_files(dir.path()), 1u);  // no temporary file left behind
}

TEST(EncounterDbFile, SaveReplacesTheFileInsteadOfRewritingIt) {
    // A hard link keeps the old file reachable: an in-place rewrite would change what it
    // shows, a new file renamed over the name leaves it as it was.
    TempDir dir;
    auto path = dir / kFileName;
    ASSERT_TRUE(save_encounter_db(sample_db(1), path));
    // The text has to be read before the second save, because afterwards the path shows the new
    // file.
    auto old_text = read_text(path);
    std::filesystem::create_hard_link(path, dir / "old-link");
    ASSERT_TRUE(save_encounter_db(sample_db(2), path));
    EXPECT_EQ(read_text(dir / "old-link"), old_text);
    EXPECT_EQ(load_encounter_db(path).schema_version, 2u);
}

// These four cases count as having no data: each loads as a default EncounterDb and logs nothing,
// unlike the damaged file in the next test.
TEST(EncounterDbFile, EmptyDatabaseForMissingOrUnreadableFileWithoutLog) {
    TempDir dir;
    log::Capture cap;
    EXPECT_EQ(load_encounter_db(dir / "missing.json"), EncounterDb{});
    EXPECT_EQ(load_encounter_db(dir.path()), EncounterDb{});  // a folder
    write_text(dir / "empty_object.json", "{}");
    EXPECT_EQ(load_encounter_db(dir / "empty_object.json"), EncounterDb{});
    write_text(dir / "empty_array.json", "[]");
    EXPECT_EQ(load_encounter_db(dir / "empty_array.json"), EncounterDb{});
    EXPECT_TRUE(cap.lines().empty());
}

TEST(EncounterDbFile, InvalidFileWarnsAndIsKeptAside) {
    TempDir dir;
    auto path = dir / kFileName;
    auto full = write_encounter_db(sample_db(3));
    // Half of the text leaves the outer object unclosed, so parsing is bound to fail.
    write_text(path, full.substr(0, full.size() / 2));  // cut short by a crash
    log::Capture cap;
    EXPECT_EQ(load_encounter_db(path), EncounterDb{});
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_THAT(cap.lines()[0], testing::HasSubstr("WARN korvalen::encounter_db: encounter_db: failed to parse " +
                                                   path.string() + ": "));
    EXPECT_FALSE(std::filesystem::exists(path));
    bool kept = false;
    // The test fixes only the start of the new name, so the folder is searched for it. The content
    // must equal the damaged text, which shows the file was moved aside and not emptied or
    // rewritten.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        kept |= e.path().filename().string().starts_with("encounter_db.json.broken-") &&
                read_text(e.path()) == full.substr(0, full.size() / 2);
    EXPECT_TRUE(kept);
}

// Unknown members are accepted when read but have no place in EncounterDb, so loading and saving
// loses them, both at the top level and inside an entry.
TEST(EncounterDbFile, UnknownKeysAreDroppedOnTheNextSave) {
    TempDir dir;
    auto path = dir / kFileName;
    write_text(path, R"({"schema_version": 2, "extra": [1, 2], "encounters": {"1": {"name": "A", "note": "x"}}})");
    auto db = load_encounter_db(path);
    EXPECT_EQ(db.schema_version, 2u);
    ASSERT_TRUE(save_encounter_db(db, path));
    auto text = read_text(path);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("extra")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("note")));
}

TEST(EncounterDbFile, FailedSaveWarnsAndLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename fails even for a privileged user.
    TempDir dir;
    auto path = dir / kFileName;
    std::filesystem::create_directory(path);
    // The file inside shows later that the failed save neither replaced nor emptied the folder.
    write_text(path / "keep", "x");
    log::Capture cap;
    EXPECT_FALSE(save_encounter_db(sample_db(2), path));
    EXPECT_TRUE(cap.contains("WARN korvalen::encounter_db: encounter_db: write failed " + path.string() + ": "));
    EXPECT_EQ(read_text(path / "keep"), "x");
    // The one entry is the folder itself; a leftover temporary file would make it 2.
    EXPECT_EQ(count_files(dir.path()), 1u);
}

// Newer means a strictly greater schema version: with 7 held, 7 and 3 return false and write no
// file, while 8 reaches both memory and disk.
TEST(SharedEncounterDb, InstallsOnlyNewerCopies) {
    TempDir dir;
    auto path = dir / kFileName;
    auto shared = make_shared_db(sample_db(7));
    EXPECT_FALSE(shared->install_if_newer(sample_db(7), path));
    EXPECT_FALSE(shared->install_if_newer(sample_db(3), path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(shared->install_if_newer(sample_db(8), path));
    EXPECT_EQ(shared->schema_version(), 8u);
    EXPECT_EQ(load_encounter_db(path).schema_version, 8u);
}

TEST(SharedEncounterDb, RacingInstallersNeverLeaveAnOlderCopy) {
    // Two installers (start-up refresh and reload) that each fetched a different newer copy:
    // whatever the order, the newest copy ends up in memory and on disk.
    for (int round = 0; round < 20; ++round) {
        // A fresh folder and database per round, so that a 9 left by an earlier round cannot hide
        // a wrong result.
        TempDir dir;
        auto path = dir / kFileName;
        auto shared = make_shared_db(sample_db(1));
        // The return values are ignored because they depend on the order: version 5 is installed
        // if it comes first and refused if 9 is already there.
        std::thread a([&] { (void)shared->install_if_newer(sample_db(5), path); });
        std::thread b([&] { (void)shared->install_if_newer(sample_db(9), path); });
        a.join();
        b.join();
        EXPECT_EQ(shared->schema_version(), 9u);
        EXPECT_EQ(load_encounter_db(path).schema_version, 9u);
    }
}

// The parent folder does not exist and the save does not create it. The result is still true, so
// it tells that the copy in memory changed and not that the file was written.
TEST(SharedEncounterDb, InstallGoesAheadWhenTheSaveFails) {
    TempDir dir;
    auto path = dir / "missing-folder" / kFileName;
    auto shared = make_shared_db(EncounterDb{});
    log::Capture cap;
    EXPECT_TRUE(shared->install_if_newer(sample_db(4), path));
    EXPECT_EQ(shared->copy(), sample_db(4));
    EXPECT_TRUE(cap.contains("encounter_db: write failed"));
}

}  // namespace
