// The library commands through the real bridge, against a real library and recordings folder.
#include "commands/library/library_commands.hpp"
#include "commands/registry/bridge_harness.hpp"
#include "library/db/statements.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the folders on the way. The stream is a temporary that closes at the end of the
// statement, so the file is complete, and its size right, when the function returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives tests a slice in gzip form. gzclose writes out the remaining data and the gzip trailer, so
// the file can be read as a whole only after it.
void write_gz(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    gzFile f = gzopen(p.c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
}

// Gives each test its own temporary folder, library file and bridge. Tests put rows in directly
// through the library functions and then look at them through h.call, so what they check is what a
// command makes of stored data.
class LibraryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = library::open_library_db(tmp / "library.db");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
        // database that did not open.
        ASSERT_TRUE(db.ok());
        st = std::make_shared<state::AppState>();
        st->data_dir_path = tmp.path();
        st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        // The commands get a function instead of the state itself, so they see what a test later
        // puts into st. Registration comes before start, so the names are known once the bridge
        // answers.
        register_library_commands(h.registry, {[this] { return st; }});
        h.start();
    }

    // A finished recording with its video in <rec>/Raid/2026-01-01/<stem>/.
    std::string add(const std::string& id, std::int64_t started, std::optional<std::int64_t> ended,
                    const std::string& stem = "", const std::string& kind_title = "Fractillus") {
        core::RecordingStart s;
        s.id = id;
        s.title = kind_title;
        s.encounter_id = 3133;
        s.difficulty = 14;
        s.started_at = started;
        std::optional<std::string> video;
        // Without a stem there is no video: no file is written, the row gets no path and the
        // function returns an empty string.
        if (!stem.empty()) {
            video = (rec / "Raid" / "2026-01-01" / stem / (stem + ".mp4")).string();
            // The content is five bytes long, which is where the 5 in the later file_size and
            // total checks comes from.
            write_file(*video, "video");
        }
        // The lock is held until add returns, so a test that holds it itself must let it go before
        // calling add.
        auto g = st->db->lock();
        EXPECT_TRUE(library::insert_recording(g->db(), s).ok());
        // Without an end time the row stays as inserted, unfinished and with no duration.
        if (ended) {
            library::FinishRecording f;
            f.success = true;
            f.file_path = video;
            f.ended_at = *ended;
            // Two samples, so that a test can tell the list, which leaves them out, from
            // get_boss_hp, which returns them.
            f.boss_hp = library::Json::parse(R"([{"t":1,"hp":90},{"t":2,"hp":40}])");
            EXPECT_TRUE(library::finish_recording(g->db(), id, f).ok());
        }
        return video.value_or("");
    }

    // Members are destroyed in reverse order: the harness goes first, while the state its commands
    // reach through this fixture still exists, and the folder goes last. rec is built from tmp, so
    // tmp must also stay above it.
    test::TempDir tmp{"korvalen-libcmd"};
    fs::path rec = tmp / "rec";
    std::shared_ptr<state::AppState> st;
    test::BridgeHarness h;
};

// The keys of a listed row in the order they are sent. A key added, dropped or moved in the answer
// has to be changed here too, because the whole list is compared.
const std::vector<std::string> kRowKeys = {"id",
                                           "content_type",
                                           "title",
                                           "encounter_id",
                                           "difficulty",
                                           "pull_number",
                                           "started_at",
                                           "ended_at",
                                           "duration_secs",
                                           "success",
                                           "file_path",
                                           "deaths",
                                           "keystone",
                                           "pvp",
                                           "roster",
                                           "boss_hp",
                                           "lowest_hp_pct",
                                           "aborted",
                                           "interrupts",
                                           "permanent",
                                           "recorder",
                                           "recorder_guid",
                                           "bosses",
                                           "wcl_url",
                                           "spans",
                                           "file_size",
                                           "cloud_record_id",
                                           "advanced_logging",
                                           "recorder_tech",
                                           "source_recording_id",
                                           "spans_schema_version",
                                           "spans_phases_hash",
                                           "lead_in_ms"};

TEST_F(LibraryCommands, ListsRowsWithTheirKeysInOrderNewestFirst) {
    auto empty = h.call("list_recordings");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");

    // The duration is 2999 - 1000 = 1999 ms, which the list gives as 1 second: the rest is cut
    // off, not rounded up.
    add("a", 1000, 2999, "recording_20260101_100000");
    // Started later than a, so it comes first in the list, although it has no end.
    add("b", 5000, std::nullopt);
    auto r = h.call("list_recordings");
    ASSERT_EQ(r.status, 200) << r.body;
    // ordered_json keeps the keys as they stand in the text; the plain json type would sort them
    // by name and hide a wrong order.
    auto rows = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, kRowKeys);
    EXPECT_EQ(rows[0]["id"], "b");
    EXPECT_TRUE(rows[0]["duration_secs"].is_null());
    EXPECT_EQ(rows[1]["duration_secs"], 1);
    EXPECT_EQ(rows[1]["boss_hp"], json::array());  // the samples come from get_boss_hp
    EXPECT_EQ(rows[1]["file_size"], 5);

    auto rev = h.call("get_library_rev");
    EXPECT_EQ(rev.status, 200);
    // The revision is compared with its earlier value, not a fixed number, since add has already
    // written to the library. The two set_permanent calls raise it by one apiece, also the second,
    // which takes the first one back.
    const auto before = std::stoull(rev.body);
    EXPECT_EQ(h.call("set_permanent", R"({"id":"a","permanent":true})").body, "null");
    EXPECT_EQ(h.call("set_permanent", R"({"id":"a","permanent":false})").body, "null");
    EXPECT_EQ(std::stoull(h.call("get_library_rev").body), before + 2);
}

// Every argument refusal, with the exact texts the page sees.
TEST_F(LibraryCommands, RefusesBadArgumentsWithTheirTexts) {
    // One request and its expected reply. The answer is the raw body, so an error text carries its
    // JSON quotes and escapes.
    struct Case {
        std::string command, body, content_type;
        int status;
        std::string answer;
    };
    // The rows share one library and run in order. get_library_rev expects 1 because nothing above
    // it has written; a successful set_permanent placed before it would raise that number. The
    // last two rows show that an unknown id is an error for get_meter_events but an empty list for
    // get_boss_hp.
    const std::vector<Case> cases = {
        {"delete_local_recording", "{}", "application/json", 400,
         R"("invalid args `id` for command `delete_local_recording`: command delete_local_recording missing required key id")"},
        {"delete_local_recording", R"({"id":null})", "application/json", 400,
         R"("invalid args `id` for command `delete_local_recording`: invalid type: null, expected a string")"},
        {"delete_local_recording", R"({"id":5})", "application/json", 400,
         R"("invalid args `id` for command `delete_local_recording`: invalid type: integer `5`, expected a string")"},
        {"delete_local_recording", "\x01\x02", "application/octet-stream", 400,
         R"("invalid args `id` for command `delete_local_recording`: command delete_local_recording expected a value for key id but the IPC call used a bytes payload")"},
        {"set_permanent", R"({"id":"a"})", "application/json", 400,
         R"("invalid args `permanent` for command `set_permanent`: command set_permanent missing required key permanent")"},
        {"set_permanent", R"({"permanent":"yes","id":"a"})", "application/json", 400,
         R"("invalid args `permanent` for command `set_permanent`: invalid type: string \"yes\", expected a boolean")"},
        {"recording_advanced_logging", R"({"id":"a"})", "application/json", 400,
         R"("invalid args `filePath` for command `recording_advanced_logging`: command recording_advanced_logging missing required key filePath")"},
        {"get_meter_events", "[1]", "application/json", 400,
         R"("invalid args for command `get_meter_events`: expected a JSON object")"},
        // Names match exactly.
        {"List_recordings", "{}", "application/json", 404, R"("Command List_recordings not found")"},
        {"list_recordingsx", "{}", "application/json", 404, R"("Command list_recordingsx not found")"},
        // A command without arguments ignores extra members and a bytes payload.
        {"get_library_rev", R"({"extra":1})", "application/json", 200, "1"},
        {"get_meter_events", R"({"id":"nope"})", "application/json", 400, R"("backend: Query returned no rows")"},
        {"get_boss_hp", R"({"id":"nope"})", "application/json", 200, "[]"},
    };
    // These are EXPECT checks with the command and body attached, so one wrong row is named in the
    // output and the others still run.
    for (const auto& c : cases) {
        auto r = h.call(c.command, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.command << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.command << " " << c.body;
    }
    // %20 is an encoded space: a name with a space in front is not trimmed to fit a command.
    auto lead = h.call("%20list_recordings");
    EXPECT_EQ(lead.status, 404);
}

// The row, the video and its own side tracks go; a clip's track beside it, the slice, the
// thumbnail and the folder stay.
TEST_F(LibraryCommands, DeleteRemovesOnlyTheRecordingsOwnFiles) {
    const fs::path video = add("a", 1000, 2000, "recording_20260101_100000");
    const fs::path folder = video.parent_path();
    const std::string stem = "recording_20260101_100000";
    // A shared beginning is not enough to be removed. The clip's track has _clip_123 where a dot
    // would follow the stem, and the last name has two dots with no track name between them; both
    // stay.
    for (const auto& f : {stem + ".Game.m4a", stem + ".Mikrofon.m4a", stem + "_clip_123.Game.m4a",
                          stem + ".mp4.clog.gz", stem + ".mp4.thumb.jpg", stem + "..m4a"})
        write_file(folder / f, "x");
    auto r = h.call("delete_local_recording", R"({"id":"a"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(folder / (stem + ".Game.m4a")));
    EXPECT_FALSE(fs::exists(folder / (stem + ".Mikrofon.m4a")));
    EXPECT_TRUE(fs::exists(folder / (stem + "_clip_123.Game.m4a")));
    EXPECT_TRUE(fs::exists(folder / (stem + ".mp4.clog.gz")));
    EXPECT_TRUE(fs::exists(folder / (stem + ".mp4.thumb.jpg")));
    EXPECT_TRUE(fs::exists(folder / (stem + "..m4a")));
    EXPECT_EQ(h.call("list_recordings").body, "[]");
    // An unknown id: null, nothing removed.
    EXPECT_EQ(h.call("delete_local_recording", R"({"id":"a"})").body, "null");
}

// The recording still being written cannot be deleted: the recorder would go on writing a
// video that no row names. Once it has ended, it can.
TEST_F(LibraryCommands, TheRecordingInProgressIsNotDeleted) {
    const fs::path video = rec / "Raid" / "2026-01-01" / "recording_20260101_120000" / "recording_20260101_120000.mp4";
    write_file(video, "video so far");
    // The row and the slot below are both made from this one request, so the id in the library and
    // the id being recorded agree.
    core::StartRequest live;
    live.start.id = "live";
    live.start.title = "Fractillus";
    live.start.started_at = 1000;
    live.start.file_path = video.string();
    live.automatic = true;
    {
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), live.start).ok());
    }
    // The slot is what marks the recording as running. It is set after the bridge has started,
    // which works because the commands ask for the state through a function.
    st->active_recording = std::make_shared<state::RecordingSlot>(live);
    auto refused = h.call("delete_local_recording", R"({"id":"live"})");
    EXPECT_EQ(refused.status, 400);
    // Parsing the body takes off the JSON quotes, so the plain message is compared.
    EXPECT_EQ(json::parse(refused.body), "backend: still recording: stop the recording before deleting it");
    EXPECT_TRUE(fs::exists(video));
    // The refusal comes before anything is removed: both the file and the row are still there.
    EXPECT_EQ(json::parse(h.call("list_recordings").body).size(), 1u);

    // Only the slot is emptied. The row still has no end time, so what allows the deletion now is
    // the empty slot and not anything stored in the row.
    st->active_recording->set(std::nullopt);
    EXPECT_EQ(h.call("delete_local_recording", R"({"id":"live"})").body, "null");
    EXPECT_FALSE(fs::exists(video));
    EXPECT_EQ(h.call("list_recordings").body, "[]");
}

TEST_F(LibraryCommands, AnalysisListsAndTheAdvancedLoggingVerdict) {
    const std::string video = add("a", 1000, 2000, "recording_20260101_100000");
    {
        // The block limits the lock to this write; the commands called below need the same library
        // and would otherwise find it locked.
        auto g = st->db->lock();
        ASSERT_TRUE(
            library::update_meter_events(
                g->db(), "a",
                library::Json::parse(R"([{"t":3,"source":"Mara","target":7,"spell_id":9,"kind":"dmg","amount":5}])"))
                .ok());
    }
    // Both lists come back as compact text with their keys in stored order, t before hp, not
    // sorted by name.
    EXPECT_EQ(h.call("get_boss_hp", R"({"id":"a"})").body, R"([{"t":1,"hp":90},{"t":2,"hp":40}])");
    EXPECT_EQ(h.call("get_meter_events", R"({"id":"a"})").body,
              R"([{"t":3,"source":"Mara","target":7,"spell_id":9,"kind":"dmg","amount":5}])");

    // 50 damage lines without the advanced fields: false. The page's path is not what is read:
    // the slice comes from the row.
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines +=
            "1/1/2026 10:00:00.000  SWING_DAMAGE,Player-1,\"A\",0x511,0x0,Creature-0,\"B\",0x10a48,0x0,"
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21\n";
    write_gz(video + ".clog.gz", lines);
    // Building the arguments with dump escapes the path properly, whatever characters the
    // temporary folder has in its name.
    auto r = h.call("recording_advanced_logging", json{{"id", "a"}, {"filePath", "/etc/passwd"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "false");
    auto row = json::parse(h.call("list_recordings").body)[0];
    // The verdict is also written to the row, so the list shows it without the slice being read
    // again.
    EXPECT_EQ(row["advanced_logging"], false);
    // A FIFO in the slice's place is not waited on: undecided.
    fs::remove(video + ".clog.gz");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((video + ".clog.gz").c_str(), 0600), 0);
    EXPECT_EQ(h.call("recording_advanced_logging", json{{"id", "a"}, {"filePath", video}}.dump()).body, "null");
    // Without a slice: undecided, stored over the earlier verdict.
    fs::remove(video + ".clog.gz");
    EXPECT_EQ(h.call("recording_advanced_logging", json{{"id", "a"}, {"filePath", video}}.dump()).body, "null");
    // This null replaces the false checked above, which shows that an undecided result is stored
    // too and does not leave the old one standing.
    EXPECT_TRUE(json::parse(h.call("list_recordings").body)[0]["advanced_logging"].is_null());
}

TEST_F(LibraryCommands, ResumableUploadsLeaveOutGoneVideosAndReportOffsets) {
    const std::string v1 = add("a", 1000, 2000, "recording_20260101_100000");
    // Recording b has everything a does, a cloud id and a saved upload state, even with progress
    // 3. The only difference is that its video is removed below, so that alone keeps it out of the
    // answer.
    const std::string v2 = add("b", 3000, 4000, "recording_20260101_110000");
    {
        auto g = st->db->lock();
        ASSERT_TRUE(library::set_cloud_record_id(g->db(), "a", "cloud-a").ok());
        ASSERT_TRUE(library::set_cloud_record_id(g->db(), "b", "cloud-b").ok());
    }
    // save_upload_resume is given the shared library and not a locked database, so the lock from
    // the block above has to be released first.
    ASSERT_TRUE(library::save_upload_resume(*st->db, "a", library::ResumeRecord{"cloud-a", 0}).ok());
    ASSERT_TRUE(library::save_upload_resume(*st->db, "b", library::ResumeRecord{"cloud-b", 3}).ok());
    fs::remove(v2);
    auto r = h.call("cloud_resumable_uploads");
    ASSERT_EQ(r.status, 200);
    // The total of 5 is the size of the video file, and the offset of 0 matches the saved record.
    EXPECT_EQ(
        r.body,
        R"([{"id":"a","title":"Fractillus","record_id":"cloud-a","tus_location":"cloud-a","offset":0,"total":5}])");
}

}  // namespace
}  // namespace korvalen::commands
