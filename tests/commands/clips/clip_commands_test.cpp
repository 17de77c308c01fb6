/*
 * Exercises the clip commands end to end: listing audio tracks, cutting clips, exporting video and
 * saving screenshots, checked by the exact reply text and by what ends up on disk and in
 * library.db. SetUp lays down a six second source video with side tracks and a library row whose
 * fight starts two seconds into the video, so an expected time is the fight second plus two, minus
 * the clip's start. Requests travel over HTTP through the bridge fixture, except where a test
 * calls a function directly or must stay on its own thread. File dialogs are scripted: a test
 * queues an answer before the command that asks for it, and a command that finds none left sees a
 * cancelled dialog.
 */
#include "commands/clips/clip_commands.hpp"

#include "commands/bridge_fixture.hpp"
#include "commands/scripted_dialogs.hpp"
#include "library/db/statements.hpp"
#include "support/media_support.hpp"

#include <sqlite3.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using OJson = nlohmann::ordered_json;

class ClipCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dialogs = std::make_shared<test::ScriptedDialogs>();
        // The server is already running by now, since BridgeFixture starts it in its constructor
        // with a pointer to this registry. Registering must therefore be finished before the first
        // call. The dialogs object is shared, so a test can queue answers after registration.
        register_clip_commands(f.registry, {f.state_fn(), f.data_dir / "config.toml", dialogs});
        folder = f.recordings / "Raid" / "2026-01-01" / "recording_X";
        video = folder / "recording_X.mp4";
        clip::test::make_video(video, 6);
        clip::test::make_track(folder / "recording_X.mic.m4a", 6);
        // Near misses for the track listing. The double-dot name still counts and gets the label
        // "game"; an empty label, an upper-case extension and another video's stem must each be
        // left out.
        for (const char* n : {"recording_X..game.m4a", "recording_X..m4a", "recording_X.mic.M4A", "other.mic.m4a"})
            fs::copy_file(folder / "recording_X.mic.m4a", folder / n);
        fs::create_directories(folder / "recording_X.dir.m4a");  // a folder, never a track
        core::RecordingStart start;
        start.id = "src";
        start.title = "Boss";
        start.started_at = 1'000;
        // The guard lives until SetUp returns, so the three writes below share one lock and the
        // library is free again when the test body sends its commands.
        auto g = f.state->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), start).ok());
        // Start 1000 and end 7000 span 6 s, the length of the video made above. The lead-in of
        // 2000 ms means the video begins 2 s before the fight.
        library::FinishRecording fin;
        fin.file_path = video.string();
        fin.ended_at = 7'000;
        fin.lead_in_ms = 2'000;
        ASSERT_TRUE(library::finish_recording(g->db(), "src", fin).ok());
        OJson deaths = OJson::array();
        // With the lead-in these deaths fall on video seconds 2, 3, 5 and 12. The last lies beyond
        // the 6 s video, so no clip may contain it.
        for (int t : {0, 1, 3, 10}) deaths.push_back({{"name", "P" + std::to_string(t)}, {"time", t}});
        ASSERT_TRUE(library::update_deaths(g->db(), "src", deaths).ok());
    }

    // The clips made of the source so far.
    int library_rows_of_source() {
        // Counts every stored path that differs from the source video. A failed listing counts as
        // an empty one and gives 0. The function takes the library lock itself, so callers let go
        // of their own guard first.
        auto g = f.state->db->lock();
        int n = 0;
        auto paths = library::list_all_file_paths(g->db());
        for (const auto& p : paths.ok() ? *paths : std::vector<std::string>{}) n += p != video.string();
        return n;
    }

    test::BridgeFixture f;
    std::shared_ptr<test::ScriptedDialogs> dialogs;
    fs::path folder, video;
};

// Record times are whole fight seconds. The range start is rounded down to a whole second and
// subtracted after the lead-in is added: with start 1.5 and lead-in 2 s, fight second 1 becomes 1
// + 2 - 1 = 2. With a lead-in of -1.5 s, fight second 3 lands on 1.5 and is stored as 1.
TEST(ClipRecords, KeepTheRangeOnTheClipsOwnVideoTime) {
    OJson recs = OJson::array({{{"time", 0}}, {{"time", 1}}, {{"time", 3}}, {{"time", 10}}, {{"time", 20}}});
    // Without a lead-in the whole-second range 10..20 of 10.7..20.2 holds 10 and 20.
    EXPECT_EQ(clip_records(recs, 10.7, 20.2, 0).dump(), R"([{"time":0},{"time":10}])");
    // The video starts 2 s before the fight: fight second 1 is video second 3.
    EXPECT_EQ(clip_records(recs, 1.5, 4.2, 2'000).dump(), R"([{"time":1},{"time":2}])");
    // The video starts 1.5 s after the fight: fight seconds 0 and 1 lie before it.
    EXPECT_EQ(clip_records(recs, 0, 2, -1'500).dump(), R"([{"time":1}])");
}

TEST_F(ClipCommands, AudioTracksAreListedOnlyBesideALibraryVideo) {
    auto a = f.call("get_audio_tracks", {{"filePath", video.string()}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string dir = folder.string();
    // Compared as text, so the order (game before mic) and the key order count too. The decoys
    // from SetUp and the folder with a track-like name are absent.
    EXPECT_EQ(a.body, json::array({{{"label", "game"}, {"path", dir + "/recording_X..game.m4a"}},
                                   {{"label", "mic"}, {"path", dir + "/recording_X.mic.m4a"}}})
                          .dump());
    // A path that no row names lists nothing, wherever it points.
    for (const std::string& p : {std::string("/etc/passwd"), (folder / "recording_Y.mp4").string(), std::string("")}) {
        EXPECT_EQ(f.call("get_audio_tracks", {{"filePath", p}}).body, "[]") << p;
    }
    // Null is a type error that names the argument, unlike an unknown or empty path, which is a
    // normal answer with an empty list.
    EXPECT_EQ(f.call("get_audio_tracks", {{"filePath", nullptr}}).text(),
              "invalid args `filePath` for command `get_audio_tracks`: invalid type: null, expected a string");
}

TEST_F(ClipCommands, ClipKeepsDeathsOnItsOwnTimeAndChecksItsTracks) {
    // A title of blanks counts as no title, so the clip takes the source's title with " (Clip)"
    // added.
    auto a = f.call("create_clip", {{"recordingId", "src"}, {"title", "  "}, {"startSecs", 1.5}, {"endSecs", 4.2}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string id = a.value().get<std::string>();
    auto g = f.state->db->lock();
    auto src = library::get_clip_source(g->db(), id);
    ASSERT_TRUE(src.ok() && src->has_value());
    EXPECT_EQ((*src)->title, "Boss (Clip)");
    // The range 1.5..4.2 starts at whole second 1. P0 and P1 sit on video seconds 2 and 3 and
    // become 1 and 2; P3 sits on 5 and falls outside.
    ASSERT_EQ((*src)->deaths.size(), 2u);
    EXPECT_EQ((*src)->deaths[0]["name"], "P0");
    EXPECT_EQ((*src)->deaths[0]["time"], 1);
    EXPECT_EQ((*src)->deaths[1]["name"], "P1");
    EXPECT_EQ((*src)->deaths[1]["time"], 2);
    EXPECT_TRUE(fs::exists((*src)->file_path));
    EXPECT_NE((*src)->file_path.find("/Clips/"), std::string::npos);
    // Written under a temporary name, stored under its own: nothing of the cut is left beside it.
    for (const auto& e : fs::directory_iterator(fs::path((*src)->file_path).parent_path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".part.mp4")) << e.path();
    // Released before further commands are sent, because they work on the same locked library.
    g.reset();

    struct Case {
        json args;
        std::string answer;
    };
    // One failure per row: a missing key, a wrong type, an empty range, an unknown recording, a
    // track that does not belong to the recording, and an incomplete track. Argument problems are
    // worded "invalid args", failures of the command itself "backend:". In the last row the path
    // is null as well, yet the reply names the missing volume.
    const std::vector<Case> cases = {
        {{{"title", "t"}, {"startSecs", 1}, {"endSecs", 2}},
         "invalid args `recordingId` for command `create_clip`: command create_clip missing required key recordingId"},
        {{{"recordingId", "src"}, {"title", "t"}, {"startSecs", "1"}, {"endSecs", 2}},
         "invalid args `startSecs` for command `create_clip`: invalid type: string \"1\", expected f64"},
        {{{"recordingId", "src"}, {"title", "t"}, {"startSecs", 2}, {"endSecs", 2}},
         "backend: Ungültiger Clip-Bereich"},
        {{{"recordingId", "nope"}, {"title", "t"}, {"startSecs", 1}, {"endSecs", 2}},
         "backend: Aufnahme nicht gefunden"},
        {{{"recordingId", "src"},
          {"title", "t"},
          {"startSecs", 1},
          {"endSecs", 2},
          {"audioTracks", {{{"path", "/etc/passwd"}, {"volume", 1.0}}}}},
         "backend: Ungültige Tonspur: /etc/passwd"},
        {{{"recordingId", "src"},
          {"title", "t"},
          {"startSecs", 1},
          {"endSecs", 2},
          {"audioTracks", {{{"path", nullptr}}}}},
         "invalid args `audioTracks` for command `create_clip`: missing field `volume`"},
    };
    for (const auto& c : cases) {
        auto r = f.call("create_clip", c.args);
        EXPECT_EQ(r.status, 400) << c.args.dump();
        EXPECT_EQ(r.text(), c.answer) << c.args.dump();
    }
    // A side track of the recording itself is accepted.
    auto mixed = f.call("create_clip",
                        {{"recordingId", "src"},
                         {"title", "mix"},
                         {"startSecs", 0},
                         {"endSecs", 2},
                         {"audioTracks", {{{"path", (folder / "recording_X.mic.m4a").string()}, {"volume", 0.5}}}}});
    EXPECT_EQ(mixed.status, 200) << mixed.body;
}

// The clip row's times, read from library.db itself: "<started_at>|<ended_at>" of `id`.
std::pair<std::int64_t, std::int64_t> row_span(const fs::path& db, const std::string& id) {
    // Opens its own connection beside the one the application holds, so it sees what was really
    // committed to the file.
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "SELECT started_at, ended_at FROM recordings WHERE id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The pair stays at -1, -1 when no row matches, which gives a span of 0 and makes the caller's
    // length comparison fail.
    std::pair<std::int64_t, std::int64_t> out{-1, -1};
    if (sqlite3_step(st) == SQLITE_ROW) out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has open statements.
    sqlite3_finalize(st);
    sqlite3_close(c);
    return out;
}

// A range past the end of the 6 s source: the row spans what the clip file holds and keeps only
// the deaths inside it; a range that starts after the end makes no clip and no row.
TEST_F(ClipCommands, RangePastTheEndStoresWhatTheClipHolds) {
    auto a = f.call("create_clip", {{"recordingId", "src"}, {"title", "long"}, {"startSecs", 1}, {"endSecs", 100}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string id = a.value().get<std::string>();
    auto g = f.state->db->lock();
    auto src = library::get_clip_source(g->db(), id);
    g.reset();
    ASSERT_TRUE(src.ok() && src->has_value());
    // The length is measured from the written file. Asking for 1..100 of a 6 s source leaves about
    // 5 s, so the row must not simply store the requested 99 s.
    const double held = clip::test::duration_of(clip::test::probe((*src)->file_path));
    EXPECT_LT(held, 6.0);
    const auto [started, ended] = row_span(f.data_dir / "library.db", id);
    EXPECT_NEAR(static_cast<double>(ended - started) / 1000.0, held, 0.01);
    // Fight seconds 0, 1, 3 are video seconds 2, 3, 5 (2 s lead-in); fight second 10 lies past
    // the end of the video.
    ASSERT_EQ((*src)->deaths.size(), 3u);
    // Fight second 3 is video second 5, and the clip starts at 1, hence 4.
    EXPECT_EQ((*src)->deaths[2]["time"], 4);

    // Each range is 10 s long and valid in itself; only the comparison with the source's length
    // can refuse it. The first one starts exactly at the end, which already counts as too late.
    for (double start : {6.0, 10.0, 1e6}) {
        auto late = f.call("create_clip",
                           {{"recordingId", "src"}, {"title", "late"}, {"startSecs", start}, {"endSecs", start + 10}});
        EXPECT_EQ(late.status, 400) << start;
        EXPECT_EQ(late.text(), "backend: Ungültiger Clip-Bereich: die Aufnahme ist nur 6.0 s lang") << start;
    }
    // Just the first clip has a row; the three refused ranges left none behind.
    EXPECT_EQ(library_rows_of_source(), 1);
}

// Read-only for whoever runs the program: a root test drops its file rights for the calling
// thread (the command runs on it), and the folder is made read-only for anyone else.
class WithoutFileRights {
public:
    explicit WithoutFileRights(const fs::path& folder) : folder_(folder) {
        // The mode is changed while the thread still has its rights. Once a root thread's
        // filesystem user is switched, it can no longer change the mode of a folder it does not
        // own.
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
    }
    // Undoes the steps in reverse: rights first, then the folder's mode, so the temp folder can be
    // removed afterwards. The effective user is untouched by setfsuid, so this check takes the
    // same branch as in the constructor.
    ~WithoutFileRights() {
        if (::geteuid() == 0) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }

private:
    fs::path folder_;
};

// A recordings folder the program may not write: the clip fails naming the folder and the
// permission problem, not with FFmpeg's "No such file or directory".
TEST_F(ClipCommands, ReadOnlyRecordingsFolderIsNamedAsTheCause) {
    const json args = {{"recordingId", "src"}, {"title", "t"}, {"startSecs", 1}, {"endSecs", 2}};
    // The test's own folder is searchable by others, as a home folder is.
    fs::permissions(f.data_dir.parent_path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    // Declared outside the block so the reply outlives the restricted section; the checks and the
    // row count then run with normal rights again.
    Reply r;
    {
        WithoutFileRights ro(f.recordings);
        // Invoked directly rather than over HTTP: setfsuid affects just the calling thread, so a
        // server thread would keep its full rights and the clip would succeed.
        r = f.registry.invoke("create_clip", args.dump(), {"create_clip"});
    }
    ASSERT_EQ(r.kind, Reply::Kind::Error);
    const std::string text = json::parse(r.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("backend: Clip-Ordner " + (f.recordings / "Clips").string())) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    // Makes sure the cause was found before the cut began, and not taken from a later failure to
    // open the output.
    EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
    EXPECT_EQ(library_rows_of_source(), 0);
}

TEST_F(ClipCommands, ExportWritesOnlyWhereTheSaveDialogChose) {
    const fs::path out = f.data_dir / "export.mp4";
    const json base = {{"recordingId", "src"}, {"startSecs", 0.5}, {"endSecs", 2.0}, {"audioTracks", json::array()}};
    json args = base;
    args["outputPath"] = out.string();
    // The arguments are complete and valid; the refusal comes solely from the path not having been
    // chosen in a dialog yet.
    EXPECT_EQ(f.call("export_video", args).text(), "backend: Exportziel nicht erlaubt");
    EXPECT_FALSE(fs::exists(out));

    dialogs->answer(out);
    EXPECT_EQ(f.call("pick_export_path").value(), out.string());
    auto asked = dialogs->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Video exportieren");
    EXPECT_EQ(asked[0].filter, "MP4-Video: mp4");
    // No defaultName was passed, so this is the command's own suggestion.
    EXPECT_EQ(asked[0].suggested, "export.mp4");
    auto ok = f.call("export_video", args);
    ASSERT_EQ(ok.status, 200) << ok.body;
    // An empty track list is a choice and yields a video without sound, whereas leaving the key
    // out is an error, as checked further down.
    EXPECT_EQ(clip::test::count_streams(clip::test::probe(out), "audio"), 0);

    // Even when the dialog returned them: never the source itself, never an option-like path.
    for (const std::string& p : {video.string(), std::string("-y.mp4")}) {
        dialogs->answer(fs::path(p));
        ASSERT_EQ(f.call("pick_export_path", {{"defaultName", "x.mp4"}}).status, 200);
        json a = base;
        a["outputPath"] = p;
        EXPECT_EQ(f.call("export_video", a).text(), "backend: Exportziel nicht erlaubt") << p;
    }
    // Reads the source again to show that the refused export did not overwrite it.
    EXPECT_EQ(clip::test::count_streams(clip::test::probe(video), "video"), 1);
    json missing = base;
    missing.erase("audioTracks");
    missing["outputPath"] = out.string();
    EXPECT_EQ(
        f.call("export_video", missing).text(),
        "invalid args `audioTracks` for command `export_video`: command export_video missing required key audioTracks");
    json equal = args;
    equal["endSecs"] = 0.5;
    EXPECT_EQ(f.call("export_video", equal).text(), "backend: Ungültiger Export-Bereich");
}

TEST_F(ClipCommands, ScreenshotWritesTheDecodedBytes) {
    const fs::path a = f.data_dir / "a.png", b = f.data_dir / "b.jpg";
    // Answers are used up in the order they are queued: the first save goes to a.png, the second
    // to b.jpg.
    dialogs->answer(a);
    dialogs->answer(b);
    EXPECT_EQ(
        f.call("save_screenshot", {{"pngBase64", "data:image/png;base64,iVBORw0K"}, {"defaultName", "s.png"}}).value(),
        a.string());
    EXPECT_EQ(f.call("save_screenshot", {{"pngBase64", "iVBORw0K"}, {"defaultName", "s.png"}}).value(), b.string());
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string ba((std::istreambuf_iterator<char>(fa)), {}), bb((std::istreambuf_iterator<char>(fb)), {});
    // Eight Base64 characters decode to six bytes. The same text with and without the data URL
    // prefix must give equal files.
    EXPECT_EQ(ba, std::string("\x89PNG\r\n", 6));
    EXPECT_EQ(ba, bb);
    EXPECT_EQ(dialogs->asked()[0].title, "Screenshot speichern");
    EXPECT_EQ(dialogs->asked()[0].filter, "PNG-Bild: png");
    // Seven characters without padding are no complete Base64 text. No dialog answer is queued
    // here, yet the reply is the decode error and not a cancellation.
    EXPECT_EQ(f.call("save_screenshot", {{"pngBase64", "iVBORw0"}, {"defaultName", "s.png"}}).text(),
              "backend: screenshot decode: invalid Base64 text");
    EXPECT_EQ(f.call("save_screenshot", {{"pngBase64", "iVBORw0K"}, {"defaultName", "s.png"}}).body,
              "null");  // cancelled
}

}  // namespace
}  // namespace korvalen::commands
