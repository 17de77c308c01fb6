/*
 * Checks the recording commands through the bridge fixture, both by their answers and by what they
 * leave behind in the library row, the recording slot and the recorder. A start or stop call
 * becomes a request to the orchestrator held by `owner`, which fills the slot, drives the scripted
 * recorder and writes the row. The tests steer that path from its two ends: flags on the recorder
 * make it fail, and `offset` decides what the clock fetch returns and when. The recorder has to be
 * in the shared state before the owner is built, because the owner copies it from there.
 */
#include "commands/recording/recording_commands.hpp"

#include "commands/bridge_fixture.hpp"
#include "commands/recording_owner.hpp"
#include "library/db/sqlite.hpp"
#include "library/db/statements.hpp"
#include "recorder/wgc.hpp"
#include "support/media_support.hpp"
#include "support/wait.hpp"
#include "time/server_time.hpp"

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BridgeFixture;

// A recorder whose recordings are short test videos made with ffmpeg at stop.
class ScriptedRecorder final : public recorder::Recorder {
public:
    explicit ScriptedRecorder(fs::path root) : root_(std::move(root)) {}
    core::BackendResult<void> start_recording(std::optional<std::string> sub) override {
        std::lock_guard lk(mu_);
        // Counted before any refusal, so a second start that got as far as the recorder would show
        // here even though it failed.
        ++starts;
        if (fail_start) return core::BackendError::backend("capture failed");
        if (recording_) return core::BackendError::backend("already recording");
        recording_ = true;
        // Fixed at start so the path can be named before the file exists. With sub "Manual" it is
        // root/Manual/recording_20260101_120000/recording_20260101_120000.mp4; without a sub the
        // middle folder drops out. The name never changes, so two recordings under the same sub
        // share one path.
        video_ = (root_ / sub.value_or("") / "recording_20260101_120000" / "recording_20260101_120000.mp4").string();
        return {};
    }
    core::BackendResult<recorder::RecordingOutcome> stop_recording() override {
        std::lock_guard lk(mu_);
        if (!recording_) return core::BackendError::backend("not recording");
        // Cleared before `fail_stop` is looked at: a failed stop leaves the recorder idle, which
        // is the case FailuresFreeTheSlot needs.
        recording_ = false;
        if (fail_stop) return core::BackendError::backend("recording thread dropped sender");
        recorder::RecordingOutcome out;
        out.path = video_;
        // Runs with `mu_` held, so a start or a status query on the recorder waits until the video
        // is written.
        clip::test::make_video(out.path, 2);
        out.tech.fps = 30;
        out.tech.encoder = "cpu";
        return out;
    }
    bool is_recording() override {
        std::lock_guard lk(mu_);
        return recording_;
    }
    // Names the video only while recording; after a stop, even a failed one, it answers nullopt
    // although `video_` keeps its value.
    std::optional<std::string> current_video_path() const override {
        std::lock_guard lk(mu_);
        return recording_ ? std::optional<std::string>(video_) : std::nullopt;
    }
    core::BackendResult<void> start_preview() override { return {}; }
    void stop_preview() override {}
    void update_preview_cover_slots(std::vector<settings::CoverSlot>) override {}

    // Atomic because the test body sets and reads these three without taking `mu_`.
    std::atomic<int> starts{0};
    std::atomic<bool> fail_start{false};
    std::atomic<bool> fail_stop{false};

private:
    fs::path root_;
    // Mutable so that the const `current_video_path` can lock it.
    mutable std::mutex mu_;
    bool recording_ = false;
    std::string video_;
};

// Keeps each target in call order instead of opening it, and always reports success, so a refusal
// seen by a test comes from the command.
class Opener final : public platform::DesktopOpener {
public:
    core::Result<void> open(const std::string& target) override {
        std::lock_guard lk(mu);
        opened.push_back(target);
        return {};
    }
    std::mutex mu;
    std::vector<std::string> opened;
};

// One library row as the tests compare it. The optional fields are nullopt where the column is
// NULL; `keystone` and `tech` hold the raw JSON text of `mplus_json` and `recorder_tech_json`.
struct Row {
    std::string content_type, title;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::optional<std::string> file_path, keystone, tech;
    bool aborted = false;
};

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        rec = std::make_shared<ScriptedRecorder>(f.recordings);
        // Must come before the owner is built, since its context takes the recorder from the state
        // at that moment.
        f.state->recorder = rec;
        // Recordings are started and ended by their owner, the orchestrator: the commands ask it.
        owner = std::make_unique<test::RecordingOwner>(f.state, [this](autorecord::OrchestratorContext& c) {
            c.recordings_dir = f.recordings;
            // Reads the member at each fetch rather than copying it, so a test can replace
            // `offset` after SetUp has run.
            c.fetch_clock_offset = [this] { return offset(); };
            c.rules.record_mplus = true;
            c.rules.mplus_min_level = 2;
        });
        opener = std::make_shared<Opener>();
        register_recording_commands(f.registry, {f.state_fn(), opener, [] {
                                                     return std::vector<std::string>{"Alpha", "zeta"};
                                                 }});
    }
    // Ends the orchestrator's task while the rest of the fixture still stands, because its clock
    // callback reaches `offset` through `this`.
    void TearDown() override { owner.reset(); }
    // Reads the row straight from SQLite with the library lock held until return; nullopt means
    // that no row has this id.
    std::optional<Row> row(const std::string& id) {
        auto g = f.state->db->lock();
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(g->db().conn(),
                           "SELECT content_type, title, started_at, ended_at, file_path, mplus_json, "
                           "recorder_tech_json, aborted FROM recordings WHERE id = ?1",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<Row> r;
        // Keeps NULL apart from an empty string, and copies the text because SQLite's pointer does
        // not outlive the next step or finalize.
        auto text = [&](int c) -> std::optional<std::string> {
            if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
        };
        if (sqlite3_step(s) == SQLITE_ROW) {
            r = Row{*text(0), *text(1), sqlite3_column_int64(s, 2)};
            if (sqlite3_column_type(s, 3) != SQLITE_NULL) r->ended_at = sqlite3_column_int64(s, 3);
            r->file_path = text(4);
            r->keystone = text(5);
            r->tech = text(6);
            r->aborted = sqlite3_column_int(s, 7) != 0;
        }
        sqlite3_finalize(s);
        return r;
    }
    // A copy of the request that holds the recording slot, or nullopt when the slot is free.
    std::optional<core::StartRequest> slot() { return f.state->active_recording->get(); }

    BridgeFixture f;
    std::shared_ptr<ScriptedRecorder> rec;
    std::shared_ptr<Opener> opener;
    // Milliseconds added to the local clock. The default of 250 s is large enough that a row
    // stamped with the unshifted clock fails the check on `started_at`.
    std::function<std::optional<std::int64_t>()> offset = [] { return std::optional<std::int64_t>(250'000); };
    // Declared last so that it is destroyed first, before the members its callbacks use.
    std::unique_ptr<test::RecordingOwner> owner;
};

// A manual recording from start to stop: its row (naming its video while it runs), the refusal
// of a second start, the finished row with video, tech record and thumbnail, and the request for
// the combat-log slice.
TEST_F(RecordingCommands, ManualRecordingRunsFromStartToHandOver) {
    EXPECT_EQ(f.call("get_recording_status").body, "false");
    // Taken before the call, so it is a lower bound: with 1'000'000 here, `started_at` must be at
    // least 1'250'000.
    const std::int64_t before = time::utc_now_ms();
    auto started = f.call("start_recording");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "null");
    EXPECT_EQ(f.call("get_recording_status").body, "true");
    auto req = slot();
    ASSERT_TRUE(req);
    EXPECT_FALSE(req->automatic);
    auto r = row(req->start.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_type, "manual");
    EXPECT_EQ(r->title, "Manuelle Aufnahme");
    EXPECT_GE(r->started_at, before + 250'000);  // stamped with the service clock
    EXPECT_FALSE(r->ended_at);
    // Kept from the running row, to be compared with the path that the stop returns.
    const std::optional<std::string> named = r->file_path;
    ASSERT_TRUE(named) << "the running manual recording names no video";

    auto again = f.call("start_recording");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.text(), "backend: already recording");
    // The recorder's own refusal has the same text, so only this count shows that the second start
    // was turned away before reaching it.
    EXPECT_EQ(rec->starts.load(), 1);

    auto stopped = f.call("stop_recording");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const std::string video = stopped.value().get<std::string>();
    EXPECT_TRUE(video.find("/Manual/") != std::string::npos) << video;
    EXPECT_FALSE(slot());
    r = row(req->start.id);
    ASSERT_TRUE(r && r->ended_at);
    EXPECT_EQ(r->file_path, video);
    EXPECT_EQ(named, video);
    EXPECT_GE(*r->ended_at, r->started_at);
    EXPECT_FALSE(r->aborted);
    ASSERT_TRUE(r->tech);
    EXPECT_EQ(json::parse(*r->tech)["encoder"], "cpu");
    EXPECT_FALSE(r->keystone);
    // The slice open now is asked of the tailer, for the orchestrator's analysis.
    auto asked = f.state->flush_requested->take();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].slice_seq, 0u);
    // The thumbnail is made on its own thread.
    test::wait_until([&] { return fs::exists(video + ".thumb.jpg"); }, std::chrono::seconds(15));
    EXPECT_TRUE(fs::exists(video + ".thumb.jpg"));

    auto none = f.call("stop_recording");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.text(), "backend: not recording");
}

// Two starts sent together: the first one records, the second is refused ("already recording")
// once the first is in place; one recorder start, one row.
TEST_F(RecordingCommands, OverlappingStartsCannotBothPass) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Holds the first start inside its clock fetch until the test releases it. The future is
    // shared because a std::function needs a copyable callable, and the empty result stands for an
    // unknown offset.
    offset = [gate] {
        gate.wait();
        return std::optional<std::int64_t>();
    };
    auto first = std::async(std::launch::async, [&] { return f.call("start_recording"); });
    // The first start is still held at the clock here, so this passes only if the slot is taken
    // before the offset is known.
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(slot()); }, std::chrono::seconds(10)));
    auto second = std::async(std::launch::async, [&] { return f.call("start_recording"); });
    // Without this wait the second call might arrive after the first had finished, and the two
    // would not overlap.
    ASSERT_TRUE(
        test::wait_until([&] { return f.state->recording_requests->waiting() == 1; }, std::chrono::seconds(10)));
    release.set_value();
    EXPECT_EQ(first.get().body, "null");
    EXPECT_EQ(second.get().text(), "backend: already recording");
    EXPECT_EQ(rec->starts.load(), 1);
    auto g = f.state->db->lock();
    EXPECT_EQ(*library::count_recordings(g->db()), 1);
}

// A recorder that does not start frees the slot; a stop that fails with the recorder left idle
// frees it too and closes the manual row, so the next start is possible.
TEST_F(RecordingCommands, FailuresFreeTheSlot) {
    // No offset is known in this test, and the start further down must succeed all the same.
    offset = [] { return std::optional<std::int64_t>(); };
    rec->fail_start = true;
    auto failed = f.call("start_recording");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.text(), "backend: capture failed");
    EXPECT_FALSE(slot());

    rec->fail_start = false;
    ASSERT_EQ(f.call("start_recording").body, "null");
    // Copied now, because the failed stop empties the slot and the row could no longer be found
    // through it.
    const std::string id = slot()->start.id;
    rec->fail_stop = true;
    auto stop = f.call("stop_recording");
    EXPECT_EQ(stop.text(), "backend: recording thread dropped sender");
    EXPECT_FALSE(slot());
    auto r = row(id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aborted);
    rec->fail_stop = false;
    // This recording is left running, so TearDown ends the orchestrator with one in progress.
    EXPECT_EQ(f.call("start_recording").body, "null");
}

// Several callers pressing start and stop as fast as they can: when the calls have returned,
// every row is finished or aborted, except the one recording that still runs (if any), which
// is the slot's and the recorder's; stopping it leaves no row open.
TEST_F(RecordingCommands, ConcurrentStartsAndStopsLeaveNoRowOpen) {
    std::atomic<int> started{0}, stopped{0};
    std::vector<std::thread> callers;
    // Even threads start and odd ones stop, 24 calls of each kind. Refusals are expected and
    // simply not counted.
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                if (t % 2 == 0) {
                    if (f.call("start_recording").status == 200) ++started;
                } else {
                    if (f.call("stop_recording").status == 200) ++stopped;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    // Guards against an empty pass: if every start or every stop had been refused, the checks
    // below would prove little.
    EXPECT_GT(started.load(), 0);
    EXPECT_GT(stopped.load(), 0);

    // The library lock lasts only for the lambda, so the stop call below can reach the library.
    auto open_rows = [&] {
        auto g = f.state->db->lock();
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(g->db().conn(), "SELECT id FROM recordings WHERE ended_at IS NULL", -1, &s, nullptr);
        std::vector<std::string> ids;
        while (sqlite3_step(s) == SQLITE_ROW)
            ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return ids;
    };
    const auto open = open_rows();
    // Which branch runs depends on the interleaving: 5 accepted starts with 4 accepted stops leave
    // one recording, 5 with 5 leave none.
    if (rec->is_recording()) {
        ASSERT_TRUE(slot());
        EXPECT_EQ(open, std::vector<std::string>{slot()->start.id});
        ASSERT_EQ(f.call("stop_recording").status, 200);
    } else {
        EXPECT_FALSE(slot());
        EXPECT_EQ(open, std::vector<std::string>{});
    }
    EXPECT_EQ(open_rows(), std::vector<std::string>{});
    EXPECT_FALSE(slot());
    EXPECT_FALSE(rec->is_recording());
    auto g = f.state->db->lock();
    EXPECT_EQ(*library::count_recordings(g->db()), started.load());  // a refused start leaves no row
}

// Stopping an automatic Mythic+ recording finishes its own row with the keystone level and
// affixes; a manual start meanwhile is refused.
TEST_F(RecordingCommands, StopDuringAnAutomaticKeystoneRunFinishesItsRow) {
    // Puts the event on the owner's channel directly, without a log file. Level 12 clears the
    // minimum of 2 set in SetUp.
    ASSERT_TRUE(owner->channel->send(
        {autorecord::local_time_of_day_ms(), combatlog::ChallengeModeStart{"Key", 12, {162, 9, 10}, 2923}}));
    std::string id;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The slot can fill before the row is written, so both are required before the id is
            // kept; otherwise the row lookup after the stop could race.
            auto s = slot();
            if (!s || !s->automatic || !row(s->start.id)) return false;
            id = s->start.id;
            return true;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(f.call("start_recording").text(), "backend: already recording");
    ASSERT_EQ(f.call("stop_recording").status, 200);
    auto r = row(id);
    ASSERT_TRUE(r && r->keystone && r->ended_at);
    EXPECT_FALSE(r->aborted);
    EXPECT_EQ(json::parse(*r->keystone)["keystone_level"], 12);
    // Compared as parsed JSON, so spacing does not matter but the order of the affixes does.
    EXPECT_EQ(json::parse(*r->keystone)["affixes"], json::parse("[162,9,10]"));
    EXPECT_FALSE(slot());
}

// Takes the deadline first and the current time second, both in milliseconds. 1 ms left counts as
// 1 s, 5000 ms as 5 and 5001 ms as 6; a deadline already past gives 0 rather than a negative
// number.
TEST(AbandonCountdown, RoundsUpAndStopsAtZero) {
    EXPECT_EQ(abandon_countdown_secs(1001, 1000), 1u);
    EXPECT_EQ(abandon_countdown_secs(6000, 1000), 5u);
    EXPECT_EQ(abandon_countdown_secs(6001, 1000), 6u);
    EXPECT_EQ(abandon_countdown_secs(0, 10'000), 0u);
}

TEST_F(RecordingCommands, StatusCommandsAnswerInTheirShapes) {
    EXPECT_EQ(f.call("get_abandon_countdown").body, "null");
    f.state->abandon_deadline->set(time::utc_now_ms() + 60'000);
    auto n = f.call("get_abandon_countdown").value();
    EXPECT_TRUE(n.is_number_unsigned());
    // Rounding up gives 60 while more than 59'000 ms remain, so the range tolerates almost two
    // seconds between setting the deadline and reading it.
    EXPECT_GE(n.get<int>(), 59);
    EXPECT_LE(n.get<int>(), 60);
    // Other tests may have a game window open on the same X server: only the shape is fixed here.
    const std::string running = f.call("is_game_running").body;
    EXPECT_TRUE(running == "true" || running == "false") << running;
    EXPECT_EQ(f.call("detect_log_dir").body, "null");
    EXPECT_EQ(f.call("list_audio_apps").body, R"(["Alpha","zeta"])");
    auto enc = f.call("get_available_encoders");
    ASSERT_EQ(enc.status, 200);
    // `rfind` with position 0 tests for a prefix, which also fixes the order of the keys; the
    // display names are left open.
    EXPECT_EQ(enc.body.rfind(R"([{"id":"auto","name":)", 0), 0u) << enc.body;
    EXPECT_NE(enc.body.find(R"({"id":"cpu","name":)"), std::string::npos);
    auto res = f.call("get_display_resolutions");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.rfind(R"([{"width":)", 0), 0u) << res.body;
    EXPECT_EQ(f.call("start_preview").body, "null");
    EXPECT_EQ(f.call("stop_preview").body, "null");
}

TEST_F(RecordingCommands, OpenUrlOpensOnlyHttpAddresses) {
    struct Case {
        std::string payload;
        int status;
        std::string answer;
    };
    const std::string refused = "backend: only http(s) URLs allowed";
    // The scheme must stand at the very start, in lower case and with both slashes. The last three
    // payloads fail on the argument itself, with a message naming it. The javascript case needs
    // the raw-string delimiter `j` because its text contains the sequence that would end a plain
    // one.
    const std::vector<Case> cases = {
        {R"({"url":"https://korvalen.app/help"})", 200, "null"},
        {R"({"url":"http://example.org"})", 200, "null"},
        {R"({"url":"HTTPS://korvalen.app"})", 400, refused},
        {R"({"url":"file:///etc/passwd"})", 400, refused},
        {R"({"url":"http:/x"})", 400, refused},
        {R"({"url":"-https://x"})", 400, refused},
        {R"j({"url":"javascript:alert(1)"})j", 400, refused},
        {R"({})", 400, "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {R"({"url":null})", 400, "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        {R"({"url":5})", 400,
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = f.call_raw("open_url", c.payload);
        EXPECT_EQ(a.status, c.status) << c.payload;
        EXPECT_EQ(a.text(), c.answer) << c.payload;
    }
    // A bytes payload never reaches the command.
    EXPECT_EQ(f.call_raw("open_url", std::string("\x89PNG\r\n", 6), "application/octet-stream").status, 400);
    // Shows that no refused address reached the opener, which the statuses alone would not prove.
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://korvalen.app/help", "http://example.org"}));
}

}  // namespace
}  // namespace korvalen::commands
