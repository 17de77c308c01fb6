/*
 * Runs the library's write and lookup statements against a real SQLite file and checks what ends
 * up in the columns. Most tests insert a recording with start(), call one or more statements, and
 * read the raw column back with text() or integer(), so that a wrong write is not hidden by the
 * row reader. Several also go through get_recording() to show that written values read back. The
 * change counter, rev(), is checked apart from the data, since some writes advance it and others
 * do not. The upload test moves the library into a SharedLibrary halfway, after which the
 * fixture's db() can no longer be used.
 */
#include "library/db/statements.hpp"

#include <gtest/gtest.h>

#include "library/db/recording_row.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace korvalen::library {
namespace {

using test::TempDir;

class Statements : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = open_library_db(dir_ / "library.db");
        ASSERT_TRUE(r.ok());
        db_.emplace(std::move(*r));
    }
    LibraryDb& db() { return *db_; }
    // The least a recording needs. Its title follows from the id, so that a test can tell whether
    // a row was overwritten.
    RecordingStart start(const std::string& id, std::int64_t at = 1000) {
        RecordingStart s;
        s.id = id;
        s.title = "Title " + id;
        s.started_at = at;
        return s;
    }
    // The column name is joined into the SQL because a bound parameter cannot stand for a name;
    // the id is bound. NULL comes back as no value, while an id without a row fails the test.
    std::optional<std::string> text(const std::string& col, const std::string& id) {
        Stmt s(db().conn(), "SELECT " + col + " FROM recordings WHERE id = ?1");
        s.bind(1, id);
        EXPECT_TRUE(*s.step());
        return *s.opt_text(0);
    }
    // As text(), for integer columns. NULL stays apart from 0, which matters for columns such as
    // success.
    std::optional<std::int64_t> integer(const std::string& col, const std::string& id) {
        Stmt s(db().conn(), "SELECT " + col + " FROM recordings WHERE id = ?1");
        s.bind(1, id);
        EXPECT_TRUE(*s.step());
        return *s.opt_integer(0);
    }
    // COUNT gives a row even when nothing matches, so an unknown id counts as 0 and does not fail.
    std::int64_t etag_rows(const std::string& id) {
        Stmt s(db().conn(), "SELECT COUNT(*) FROM upload_part_etags WHERE recording_id = ?1");
        s.bind(1, id);
        EXPECT_TRUE(*s.step());
        return *s.integer(0);
    }
    // Outlives db_, since members are destroyed in reverse order; the database closes before its
    // folder object goes.
    TempDir dir_;
    std::optional<LibraryDb> db_;
};

TEST_F(Statements, InsertStoresTheStartAndRefusesARepeatedId) {
    RecordingStart s = start("k");
    s.content_type = ContentType::MythicPlus;
    s.encounter_id = 12;
    s.difficulty = 12;
    s.pull_number = 3;
    s.keystone_map_id = 2290;
    s.file_path = "/videos/recording_1/recording_1.mp4";
    ASSERT_TRUE(insert_recording(db(), s).ok());
    // One successful insert brings a fresh library's counter to 2.
    EXPECT_EQ(db().rev(), 2u);
    EXPECT_EQ(text("content_type", "k"), "mythic_plus");
    EXPECT_EQ(integer("pull_number", "k"), 3);
    EXPECT_EQ(integer("keystone_map_id", "k"), 2290);
    EXPECT_EQ(text("file_path", "k"), "/videos/recording_1/recording_1.mp4");
    EXPECT_EQ(integer("ended_at", "k"), std::nullopt);
    EXPECT_EQ(integer("deaths", "k"), 0);
    // A changed title shows that the second insert neither replaced nor altered the first row.
    s.title = "other";
    auto again = insert_recording(db(), s);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("UNIQUE"), std::string::npos) << again.error().message;
    EXPECT_EQ(text("title", "k"), "Title k");
    EXPECT_EQ(db().rev(), 2u);  // a failed write does not advance
}

TEST_F(Statements, FinishWritesEveryColumn) {
    ASSERT_TRUE(insert_recording(db(), start("f")).ok());
    // A real file, because finishing a recording takes file_size from the file on disk.
    test::write_file(dir_ / "v.mp4", 5000000);
    FinishRecording f;
    f.success = true;
    f.file_path = (dir_ / "v.mp4").string();
    f.ended_at = 9000;
    f.keystone = Json::parse(
        R"({"keystone_level":5,"affixes":[1],"map_id":3,"duration_ms":null,"run_rio":null,"total_rio":null})");
    // The lowest value stands in the middle, so 42 can come only from a minimum and not from the
    // first or last sample.
    f.boss_hp = Json::parse(R"([{"t":1,"hp":100},{"t":2,"hp":42},{"t":3,"hp":57}])");
    f.bosses = Json::parse(R"([{"encounter_id":1,"name":"B","time":3}])");
    f.recorder = "Anna";
    f.lead_in_ms = -2000;
    ASSERT_TRUE(finish_recording(db(), "f", f).ok());
    EXPECT_EQ(integer("success", "f"), 1);
    EXPECT_EQ(integer("file_size", "f"), 5000000);
    EXPECT_EQ(integer("lowest_hp_pct", "f"), 42);
    EXPECT_EQ(text("boss_hp_json", "f"), R"([{"t":1,"hp":100},{"t":2,"hp":42},{"t":3,"hp":57}])");
    // A list that was never given is stored as NULL, not as an empty array.
    EXPECT_EQ(text("interrupts_json", "f"), std::nullopt);
    EXPECT_EQ(text("mplus_json", "f"),
              R"({"keystone_level":5,"affixes":[1],"map_id":3,"duration_ms":null,"run_rio":null,"total_rio":null})");
    EXPECT_EQ(integer("lead_in_ms", "f"), -2000);

    // A second finish with nothing replaces everything with NULL.
    FinishRecording empty;
    // Finishing writes the whole set of columns each time. A caller that finishes a row twice has
    // to pass again whatever it wants to keep.
    empty.ended_at = 9500;
    ASSERT_TRUE(finish_recording(db(), "f", empty).ok());
    for (const char* col : {"success", "file_size", "lowest_hp_pct", "lead_in_ms"})
        EXPECT_EQ(integer(col, "f"), std::nullopt) << col;
    for (const char* col : {"file_path", "boss_hp_json", "mplus_json", "bosses_json", "recorder"})
        EXPECT_EQ(text(col, "f"), std::nullopt) << col;

    FinishRecording missing;
    // The path is stored although no file is there; only the size stays NULL.
    missing.file_path = (dir_ / "gone.mp4").string();
    ASSERT_TRUE(finish_recording(db(), "f", missing).ok());
    EXPECT_EQ(text("file_path", "f"), missing.file_path);
    EXPECT_EQ(integer("file_size", "f"), std::nullopt);
}

TEST_F(Statements, CrashRecoveryClosesEveryUnfinishedRow) {
    ASSERT_TRUE(insert_recording(db(), start("u1", 100)).ok());
    ASSERT_TRUE(insert_recording(db(), start("u2", 200)).ok());
    ASSERT_TRUE(insert_recording(db(), start("done", 300)).ok());
    // The values stand for success, file path and end time, in that order: only the end is given.
    ASSERT_TRUE(finish_recording(db(), "done", FinishRecording{std::nullopt, std::nullopt, 400}).ok());
    auto n = recover_unfinished_recordings(db());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    // The row is closed at its own start time, 100, which gives it a length of zero.
    EXPECT_EQ(integer("ended_at", "u1"), 100);
    EXPECT_EQ(integer("aborted", "u1"), 1);
    EXPECT_EQ(integer("ended_at", "u2"), 200);
    // A finished row is left as it was, so recovery may run at each start without marking good
    // recordings.
    EXPECT_EQ(integer("aborted", "done"), 0);
    EXPECT_TRUE(list_unfinished_recordings(db())->empty());
    EXPECT_TRUE(list_cleanup_candidates(db()).ok());
}

TEST_F(Statements, CrashRecoveryCountsOnlyTheRowsItClosed) {
    ASSERT_TRUE(insert_recording(db(), start("u1", 100)).ok());
    ASSERT_TRUE(insert_recording(db(), start("u2", 200)).ok());
    // The database refuses to close u2 (as a read-only or damaged page would).
    ASSERT_EQ(sqlite3_exec(db().conn(),
                           "CREATE TEMP TRIGGER refuse_u2 BEFORE UPDATE ON recordings WHEN OLD.id = 'u2' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The refused row is reported through the log and not through the result, which stays ok.
    log::Capture cap;
    auto n = recover_unfinished_recordings(db());
    ASSERT_TRUE(n.ok());
    // u1 was closed and u2 was not, so one refused row neither stops the others nor gets counted.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(integer("aborted", "u1"), 1);
    EXPECT_EQ(integer("aborted", "u2"), 0);
    EXPECT_TRUE(cap.contains("crash recovery: recording u2 not marked aborted"));
    // Left unfinished, so the next start tries again.
    ASSERT_EQ(list_unfinished_recordings(db())->size(), 1u);
}

TEST_F(Statements, WritesAdvanceTheCounterAsDocumented) {
    ASSERT_TRUE(insert_recording(db(), start("r")).ok());
    struct Case {
        const char* name;
        // Returns true when the statement did what its case expects. For a conditional write that
        // should find nothing to do, that means it reported false.
        std::function<bool()> run;
        int advance;
    };
    const Json spans = Json::parse(R"([{"kind":"boss","id":1,"name":"n","start":0,"end":5,"ok":true}])");
    // The cases run in order on the same row: the second conditional cloud id is refused only
    // because the first has stored c1. A plain update advances the counter even when its id does
    // not exist, while the conditional one advances it only when it wrote.
    std::vector<Case> cases = {
        {"update_meter_events",
         [&] {
             return update_meter_events(db(), "r", Json::parse(R"([{"t":1,"source":"a","kind":"dmg","amount":5}])"))
                 .ok();
         },
         0},
        {"update_roster", [&] { return update_roster(db(), "r", Json::array()).ok(); }, 1},
        {"update_spans", [&] { return update_spans(db(), "r", spans).ok(); }, 1},
        {"update_wcl_url on a missing id", [&] { return update_wcl_url(db(), "missing", "u").ok(); }, 1},
        {"set_cloud_record_id on a missing id", [&] { return set_cloud_record_id(db(), "missing", "c").ok(); }, 1},
        {"set_cloud_record_id_if_unset", [&] { return *set_cloud_record_id_if_unset(db(), "r", "c1"); }, 1},
        {"set_cloud_record_id_if_unset again", [&] { return !*set_cloud_record_id_if_unset(db(), "r", "c2"); }, 0},
        {"set_cloud_record_id_if_unset missing", [&] { return !*set_cloud_record_id_if_unset(db(), "missing", "c2"); },
         0},
        {"save_part_etag", [&] { return save_part_etag(db(), "r", 1, "e").ok(); }, 0},
        {"clear_part_etags", [&] { return clear_part_etags(db(), "r").ok(); }, 0},
        {"delete_recording_row on a missing id", [&] { return delete_recording_row(db(), "missing").ok(); }, 1},
        {"mark_recording_aborted", [&] { return mark_recording_aborted(db(), "r", 5).ok(); }, 1},
    };
    for (auto& c : cases) {
        // Only the difference is compared, so a case does not depend on how far the earlier ones
        // moved the counter.
        auto before = db().rev();
        EXPECT_TRUE(c.run()) << c.name;
        EXPECT_EQ(db().rev() - before, static_cast<std::uint64_t>(c.advance)) << c.name;
    }
    // The refused c2 must not have replaced the first id.
    EXPECT_EQ(text("cloud_record_id", "r"), "c1");
}

TEST_F(Statements, AnalysisUpdates) {
    ASSERT_TRUE(insert_recording(db(), start("a")).ok());
    // An empty list of deaths is kept as [], which tells an analysed recording without deaths from
    // one never analysed, whose column is NULL.
    ASSERT_TRUE(update_deaths(db(), "a", Json::array()).ok());
    EXPECT_EQ(text("deaths_json", "a"), "[]");
    EXPECT_EQ(integer("deaths", "a"), 0);
    ASSERT_TRUE(
        update_deaths(db(), "a",
                      Json::parse(R"([{"name":"A","time":1,"cause_id":0,"cause":"","recap":[],"defensives":[]}])"))
            .ok());
    EXPECT_EQ(integer("deaths", "a"), 1);
    // Unlike deaths, an empty list of bosses is stored as NULL.
    ASSERT_TRUE(update_bosses(db(), "a", Json::array()).ok());
    EXPECT_EQ(text("bosses_json", "a"), std::nullopt);
    ASSERT_TRUE(update_boss_hp(db(), "a", Json::parse(R"([{"t":1,"hp":9},{"t":2,"hp":3}])")).ok());
    EXPECT_EQ(integer("lowest_hp_pct", "a"), 3);
    EXPECT_EQ(read_boss_hp(db(), "a")->size(), 2u);
    // An empty list has no lowest value, so both the samples and the percentage made from them are
    // cleared together.
    ASSERT_TRUE(update_boss_hp(db(), "a", Json::array()).ok());
    EXPECT_EQ(integer("lowest_hp_pct", "a"), std::nullopt);
    EXPECT_EQ(text("boss_hp_json", "a"), std::nullopt);
    // No value and a number are both allowed here, and each write replaces the one before.
    ASSERT_TRUE(update_spans_phases_hash(db(), "a", std::nullopt).ok());
    EXPECT_EQ(*get_spans_phases_hash(db(), "a"), std::nullopt);
    ASSERT_TRUE(update_spans_phases_hash(db(), "a", 291u).ok());
    EXPECT_EQ(*get_spans_phases_hash(db(), "a"), 291);
    // Three states are kept: unknown as NULL, off as 0, and on. Off must not read back as unknown.
    ASSERT_TRUE(update_advanced_logging(db(), "a", std::nullopt).ok());
    EXPECT_EQ(integer("advanced_logging", "a"), std::nullopt);
    ASSERT_TRUE(update_advanced_logging(db(), "a", false).ok());
    EXPECT_EQ(integer("advanced_logging", "a"), 0);
    ASSERT_TRUE(
        update_recorder_tech(
            db(), "a",
            Json::parse(
                R"({"fps":60,"width":1,"height":1,"encoder":"e","path":"p","vfr":true,"quality":"q","app_version":"0.1.0","first_frame_epoch_ms":null})"))
            .ok());
    ASSERT_TRUE(
        update_pvp(
            db(), "a",
            Json::parse(R"({"match_type":"3v3","bracket":"3v3","rating":null,"duration_secs":null,"winner":null})"))
            .ok());
    ASSERT_TRUE(update_recorder_guid(db(), "a", "Player-1").ok());
    ASSERT_TRUE(update_spans_schema_version(db(), "a", 4).ok());
    ASSERT_TRUE(update_permanent(db(), "a", true).ok());
    // One read of the row shows that the separate updates above did not overwrite one another.
    auto row = get_recording(db(), "a");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(Json::parse(*(*row)->recorder_tech)["fps"], 60);
    EXPECT_EQ(Json::parse(*(*row)->pvp)["bracket"], "3v3");
    EXPECT_EQ((*row)->recorder_guid, "Player-1");
    EXPECT_EQ((*row)->spans_schema_version, 4);
    EXPECT_TRUE((*row)->permanent);
    EXPECT_EQ(Json::parse((*row)->deaths).size(), 1u);

    // For an id without a row the meter events give an error, while the boss health below gives an
    // empty list. Callers have to handle both.
    auto none = get_meter_events_json(db(), "missing");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "Query returned no rows");
    EXPECT_TRUE(read_boss_hp(db(), "missing")->empty());
    EXPECT_EQ(*get_cloud_record_id(db(), "a"), std::nullopt);
    // The row exists but has no events yet, which is an empty result and not an error.
    EXPECT_TRUE(get_meter_events_json(db(), "a")->empty());
    // The event leaves out target and spell_id. The stored text has both as 0, in the fixed key
    // order, so the input is not stored as it was written.
    ASSERT_TRUE(update_meter_events(db(), "a", Json::parse(R"([{"t":1,"source":"a","kind":"dmg","amount":5}])")).ok());
    EXPECT_EQ(*get_meter_events_text(db(), "a"),
              R"([{"t":1,"source":"a","target":0,"spell_id":0,"kind":"dmg","amount":5}])");
    EXPECT_EQ(get_meter_events_text(db(), "missing").error().message, "Query returned no rows");
}

TEST_F(Statements, SingleColumnUpdatesWriteTheirColumn) {
    ASSERT_TRUE(insert_recording(db(), start("c")).ok());
    // These texts already have every key in the order the library writes, so the stored column can
    // be compared with them as plain strings.
    const std::string interrupts = R"([{"time":3,"source":"A","spell_id":7,"spell":"Bolt"}])";
    const std::string spans = R"([{"kind":"lust","id":2825,"name":"","start":4,"end":44,"ok":true}])";
    const std::string roster =
        R"([{"guid":"Player-1","name":"A","realm":null,"class":"MAGE","spec":"Fire","role":"dps","faction":0,"spec_id":63,"item_level":480,"damage":1,"healing":0,"absorb":0,"overheal":0,"overkill":0,"talents":[[1,2,1]]}])";
    struct Case {
        const char* column;
        std::function<DbResult<void>()> run;
        // The column's expected content after the write; no value means NULL.
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"interrupts_json", [&] { return update_interrupts(db(), "c", Json::parse(interrupts)); }, interrupts},
        {"spans_json", [&] { return update_spans(db(), "c", Json::parse(spans)); }, spans},
        {"roster_json", [&] { return update_roster(db(), "c", Json::parse(roster)); }, roster},
        {"wcl_url", [&] { return update_wcl_url(db(), "c", "https://logs.example/x#fight=3"); },
         "https://logs.example/x#fight=3"},
        {"file_path", [&] { return update_file_path(db(), "c", "/v/new.mp4"); }, "/v/new.mp4"},
        {"cloud_record_id", [&] { return set_cloud_record_id(db(), "c", "cl"); }, "cl"},
        {"cloud_record_id", [&] { return clear_cloud_record_id(db(), "c"); }, std::nullopt},
        {"interrupts_json", [&] { return update_interrupts(db(), "c", Json::array()); }, std::nullopt},
    };
    // The order matters: the cloud id is set before it is cleared, and interrupts are written
    // before the empty list turns the column to NULL. Run the other way round, those clears would
    // prove nothing.
    for (const auto& c : cases) {
        ASSERT_TRUE(c.run().ok()) << c.column;
        EXPECT_EQ(text(c.column, "c"), c.text) << c.column;
    }
    // What was written reads back the same through the list.
    ASSERT_TRUE(update_spans(db(), "c", Json::parse(spans)).ok());
    auto row = get_recording(db(), "c");
    EXPECT_EQ((*row)->spans, spans);
    EXPECT_EQ((*row)->roster, roster);
}

// Pull numbers of keystone runs count the same dungeon and level only.
TEST_F(Statements, CountPullsPerEncounterAndPerDungeon) {
    // Without a map the recording counts as an ordinary pull; with one, the map is what separates
    // runs of equal encounter and difficulty.
    auto add = [&](const std::string& id, std::uint32_t enc, std::uint32_t diff, std::int64_t at,
                   std::optional<std::uint32_t> map = std::nullopt) {
        RecordingStart s = start(id, at);
        s.encounter_id = enc;
        s.difficulty = diff;
        s.keystone_map_id = map;
        ASSERT_TRUE(insert_recording(db(), s).ok());
    };
    add("p1", 2902, 16, 1000);
    add("p2", 2902, 16, 2000);
    add("p3", 2902, 15, 2000);
    // The start of the period is included: from 1000 both p1 and p2 count, from 1001 only p2. p3
    // never counts here because its difficulty is 15.
    EXPECT_EQ(*count_pulls_since(db(), 2902, 16, 1000), 2);
    EXPECT_EQ(*count_pulls_since(db(), 2902, 16, 1001), 1);
    // All three runs share encounter 12 and difficulty 12, so only the map tells them apart: two
    // for 2290, one for 2441, and none for a map never played.
    add("k1", 12, 12, 5000, 2290);
    add("k2", 12, 12, 6000, 2290);
    add("k3", 12, 12, 7000, 2441);
    EXPECT_EQ(*count_pulls_since(db(), 12, 12, 0, 2290u), 2);
    EXPECT_EQ(*count_pulls_since(db(), 12, 12, 0, 2441u), 1);
    EXPECT_EQ(*count_pulls_since(db(), 12, 12, 0, 9999u), 0);
}

TEST_F(Statements, ClipRowsAndClipSources) {
    ASSERT_TRUE(insert_recording(db(), start("src")).ok());
    EXPECT_FALSE(get_clip_source(db(), "src")->has_value());  // no video yet
    // An unknown id gives the same answer as a recording without a video: no source, and no error.
    EXPECT_FALSE(get_clip_source(db(), "missing")->has_value());
    ASSERT_TRUE(update_file_path(db(), "src", "/v/recording_1.mp4").ok());
    ASSERT_TRUE(update_deaths(db(), "src", Json::parse(R"([{"name":"A","time":1},{"name":"B"}])")).ok());
    auto cs = get_clip_source(db(), "src");
    ASSERT_TRUE(cs.ok() && cs->has_value());
    EXPECT_EQ((*cs)->file_path, "/v/recording_1.mp4");
    EXPECT_EQ((*cs)->deaths.size(), 1u);  // the refused element is left out, the good one kept
    ClipInsert c;
    c.id = "clip";
    c.title = "Clip";
    c.file_path = "/v/clip.mp4";
    c.started_at = 1;
    c.ended_at = 2;
    c.source_recording_id = "src";
    // A clip gets its content type and a pull number of 1 from the insert itself; ClipInsert is
    // given neither here.
    ASSERT_TRUE(insert_clip_recording(db(), c).ok());
    EXPECT_EQ(text("content_type", "clip"), "clip");
    EXPECT_EQ(integer("pull_number", "clip"), 1);
    EXPECT_EQ(integer("deaths", "clip"), 0);
    // The source's deaths are not copied into the clip's row, although the source has some.
    for (const char* col : {"deaths_json", "interrupts_json", "bosses_json", "roster_json"})
        EXPECT_EQ(text(col, "clip"), std::nullopt) << col;
    EXPECT_EQ(*get_encounter_id(db(), "clip"), std::nullopt);
    EXPECT_EQ(*get_file_path(db(), "clip"), "/v/clip.mp4");
    // A path asked for under an unknown id is simply absent, where the meter events would give an
    // error.
    EXPECT_EQ(*get_file_path(db(), "missing"), std::nullopt);
}

TEST_F(Statements, CloudLinksAndResumeRecords) {
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(insert_recording(db(), start(id)).ok());
    // Two rows share one cloud id on purpose: clearing by that id has to unlink both, not just the
    // first found.
    ASSERT_TRUE(set_cloud_record_id(db(), "a", "cloud-1").ok());
    ASSERT_TRUE(set_cloud_record_id(db(), "b", "cloud-1").ok());
    ASSERT_TRUE(clear_cloud_record_id_by_cloud_id(db(), "cloud-1").ok());
    EXPECT_EQ(text("cloud_record_id", "a"), std::nullopt);
    EXPECT_EQ(text("cloud_record_id", "b"), std::nullopt);

    // Part 3 is saved twice and the later tag replaces the earlier one, so an upload that sends a
    // part again keeps its newest tag.
    ASSERT_TRUE(save_part_etag(db(), "a", 3, "first").ok());
    ASSERT_TRUE(save_part_etag(db(), "a", 3, "second").ok());
    ASSERT_TRUE(save_part_etag(db(), "a", 1, "one").ok());
    auto tags = load_part_etags(db(), "a");
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(*tags, (std::map<std::uint32_t, std::string>{{1, "one"}, {3, "second"}}));

    // The three rows differ in what a resumable upload needs: a has a file and a cloud id, b has a
    // cloud id but its file is gone, and c has the file but no cloud id.
    test::write_file(dir_ / "a.mp4", 777);
    ASSERT_TRUE(update_file_path(db(), "a", (dir_ / "a.mp4").string()).ok());
    ASSERT_TRUE(update_file_path(db(), "b", (dir_ / "gone.mp4").string()).ok());
    ASSERT_TRUE(set_cloud_record_id(db(), "a", "cloud-a").ok());
    ASSERT_TRUE(set_cloud_record_id(db(), "b", "cloud-b").ok());
    ASSERT_TRUE(update_file_path(db(), "c", (dir_ / "a.mp4").string()).ok());

    // The library moves into lib here. db_ is emptied straight away, and from now on the database
    // is reached through the lock.
    SharedLibrary lib(std::move(*db_));
    db_.reset();
    ASSERT_TRUE(save_upload_resume(lib, "a", ResumeRecord{"https://up/1", 0}).ok());
    ASSERT_TRUE(save_upload_resume(lib, "b", ResumeRecord{"https://up/2", 10}).ok());
    ASSERT_TRUE(save_upload_resume(lib, "c", ResumeRecord{"https://up/3", 10}).ok());  // no cloud id: never listed
    ASSERT_TRUE(save_upload_resume(lib, "missing", ResumeRecord{"x", 1}).ok());        // nothing happens
    {
        // The guard has a block of its own, so the lock is free again before lib is handed to the
        // listing below.
        auto g = lib.lock();
        // An upload can have an address and no stored offset; it is then listed with offset 0, as
        // the expected text shows.
        Stmt s(g->db().conn(), "UPDATE recordings SET upload_offset = NULL WHERE id = 'a'");
        ASSERT_TRUE(s.exec().ok());
    }
    auto list = list_resumable_uploads(lib);
    ASSERT_TRUE(list.ok());
    // Only a is left. Its total of 777 is the size of the file on disk.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(
        serialize_resumable_upload((*list)[0]),
        R"({"id":"a","title":"Title a","record_id":"cloud-a","tus_location":"https://up/1","offset":0,"total":777})");

    // Passing no record ends the upload: the address is cleared and the part tags saved above go
    // with it.
    ASSERT_TRUE(save_upload_resume(lib, "a", std::nullopt).ok());
    auto g = lib.lock();
    EXPECT_TRUE(load_part_etags(g->db(), "a")->empty());
    Stmt s(g->db().conn(), "SELECT tus_location FROM recordings WHERE id = 'a'");
    ASSERT_TRUE(*s.step());
    EXPECT_TRUE(s.is_null(0));
}

// Deleting a row leaves nothing of its upload behind.
TEST_F(Statements, DeleteRemovesTheRowsEtags) {
    ASSERT_TRUE(insert_recording(db(), start("d")).ok());
    ASSERT_TRUE(insert_recording(db(), start("keep")).ok());
    ASSERT_TRUE(save_part_etag(db(), "d", 1, "e1").ok());
    ASSERT_TRUE(save_part_etag(db(), "d", 2, "e2").ok());
    // A tag for the same part number under another recording shows that the delete goes by
    // recording and not by part.
    ASSERT_TRUE(save_part_etag(db(), "keep", 1, "k1").ok());
    ASSERT_TRUE(delete_recording_row(db(), "d").ok());
    EXPECT_EQ(etag_rows("d"), 0);
    EXPECT_EQ(etag_rows("keep"), 1);
    EXPECT_EQ(*count_recordings(db()), 1);
}

TEST_F(Statements, ListingsAndTheirShapes) {
    // Starts are 100, 99 and 98, so r2 is the oldest although it was inserted last. A list in
    // order of insertion would not pass.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_recording(db(), start("r" + std::to_string(i), 100 - i)).ok());
    // r0 gets a path but is never finished, while r2 is finished without a path. This separates
    // the listings that ask for an end from the one that asks for a file.
    ASSERT_TRUE(update_file_path(db(), "r0", "/v/r0.mp4").ok());
    ASSERT_TRUE(finish_recording(db(), "r1", FinishRecording{false, "/v/r1.mp4", 200}).ok());
    ASSERT_TRUE(finish_recording(db(), "r2", FinishRecording{std::nullopt, std::nullopt, 200}).ok());
    ASSERT_TRUE(update_permanent(db(), "r2", true).ok());
    auto cands = list_cleanup_candidates(db());
    ASSERT_TRUE(cands.ok());
    // The finished rows r1 and r2 are listed. A permanent row is included with its flag, so the
    // caller has to pass over it when it deletes.
    ASSERT_EQ(cands->size(), 2u);
    EXPECT_EQ((*cands)[0].id, "r2");  // oldest first
    EXPECT_TRUE((*cands)[0].permanent);
    EXPECT_EQ((*cands)[1].file_path, "/v/r1.mp4");
    EXPECT_EQ(list_cleanup_preview_rows(db())->size(), 2u);
    auto bd = list_breakdown_rows(db());
    ASSERT_EQ(bd->size(), 2u);
    // Here the two are r0 and r1: a path is enough, even when the recording has not ended.
    EXPECT_EQ(list_all_file_paths(db())->size(), 2u);
    EXPECT_EQ(list_rows_for_folder_sort(db())->size(), 2u);
    EXPECT_EQ(list_rows_with_spans(db())->size(), 2u);
    // No deaths or roster were written for these rows, so both listings are empty although the
    // recordings exist.
    EXPECT_TRUE(list_rows_with_deaths(db())->empty());
    EXPECT_TRUE(list_rows_with_roster(db())->empty());
}

}  // namespace
}  // namespace korvalen::library
