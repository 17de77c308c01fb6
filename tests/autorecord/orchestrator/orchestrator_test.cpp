// The orchestrator with the real library (SQLite file), real combat-log slices and analysis, and
// a test recorder that writes a small file instead of capturing. Its clocks are test clocks: the
// overrun wait moves them instead of sleeping.
#include "autorecord/orchestrator/orchestrator.hpp"
#include "support/real_data.hpp"

#include "combatlog/post_process/post_process.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "combatlog/tailer/clog_slice.hpp"
#include "combatlog/tailer/tailer.hpp"
#include "commands/registry/registry.hpp"
#include "commands/settings/settings_commands.hpp"

#include "library/db/library_db.hpp"
#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"

#include <sqlite3.h>
#include <zlib.h>
#include "recorder/wgc.hpp"
#include "support/event_log.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace korvalen;
using namespace korvalen::autorecord;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = state::RecordingRequests::Kind;

namespace {

constexpr std::uint64_t h_ms(std::uint64_t hh, std::uint64_t mm = 0, std::uint64_t ss = 0, std::uint64_t ms = 0) {
    return ((hh * 60 + mm) * 60 + ss) * 1000 + ms;
}

const fs::path kRaid = korvalen::test::real_data_dir() / "raid/manaforge-omega-normal-2026-02-16";

// The lines of one of the raid's gzip-compressed pull logs, without their line ends.
std::vector<std::string> raid_lines(const char* name) {
    std::vector<std::string> lines;
    std::string all = combatlog::read_gzip_file(kRaid / name).value_or("");
    std::size_t pos = 0;
    for (std::size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string l = all.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
    }
    return lines;
}

fs::path unique_dir(const std::string& tag) {
    std::random_device rd;
    auto p = fs::temp_directory_path() / ("korvalen-orch-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

// The test clock: epoch ms and the time of day in UTC (the test's "local" zone).
struct Clock {
    std::atomic<std::int64_t> now{1'781'000'000'000 - 1'781'000'000'000 % 86'400'000 + 20 * 3'600'000};
    std::uint64_t tod() const { return static_cast<std::uint64_t>(now.load() % 86'400'000); }
};

// Records into small files; refuses a second recording like the real one.
class TestRecorder final : public recorder::Recorder {
public:
    TestRecorder(fs::path dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

    core::BackendResult<void> start_recording(std::optional<std::string> sub) override {
        std::lock_guard lk(mu_);
        if (recording_) return core::BackendError::backend("already recording");
        if (fail_start) return core::BackendError::backend("cannot create the recording folder");
        ++starts;
        start_steady = std::chrono::steady_clock::now();
        auto stem = "recording_" + std::to_string(starts.load());
        folder_ = dir_ / sub.value_or("") / stem;
        fs::create_directories(folder_);
        video_ = (folder_ / (stem + ".mp4")).string();
        first_frame_ = static_cast<std::uint64_t>(clock_.now.load() + 40);
        recording_ = true;
        return {};
    }
    core::BackendResult<recorder::RecordingOutcome> stop_recording() override {
        std::lock_guard lk(mu_);
        if (!recording_) return core::BackendError::backend("not recording");
        ++stops;
        recording_ = false;
        std::ofstream(video_) << "video bytes";
        if (fail_stop) return core::BackendError::backend("encoder failed");
        recorder::RecordingOutcome o;
        o.path = video_;
        o.tech.fps = 60;
        o.tech.path = "cpu";
        o.tech.first_frame_epoch_ms = first_frame_;
        return o;
    }
    bool is_recording() override {
        std::lock_guard lk(mu_);
        return recording_;
    }
    // Like the real one: the video of the recording in progress (unless told to know none).
    std::optional<std::string> current_video_path() const override {
        std::lock_guard lk(mu_);
        if (!recording_ || !reports_path) return std::nullopt;
        return video_;
    }
    core::BackendResult<void> start_preview() override { return {}; }
    void stop_preview() override {}
    void update_preview_cover_slots(std::vector<settings::CoverSlot>) override {}
    // A recording that someone else (the manual command) started.
    void begin_external() {
        std::lock_guard lk(mu_);
        recording_ = true;
    }

    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> reports_path{true};
    std::atomic<bool> fail_stop{false};  // the recording fails on its way (its video is written)
    std::atomic<bool> fail_start{false};
    std::chrono::steady_clock::time_point start_steady;

private:
    mutable std::mutex mu_;
    fs::path dir_, folder_;
    std::string video_;
    std::uint64_t first_frame_ = 0;
    bool recording_ = false;
    Clock& clock_;
};

struct Thumb {
    std::string video;
    std::optional<std::int64_t> lead_in;
    std::optional<std::uint64_t> secs;
};

class Orchestration : public ::testing::Test {
protected:
    void SetUp() override {
        dir = unique_dir("t");
        recordings = dir / "rec";
        slices = dir / "slices";
        fs::create_directories(slices);
        auto opened = library::open_library_db(dir / "library.db");
        ASSERT_TRUE(opened.ok());
        db = std::make_shared<library::SharedLibrary>(std::move(*opened));
        rec = std::make_shared<TestRecorder>(recordings, clock);
        ctx.channel = channel;
        ctx.events = events;
        ctx.data_dir = dir;
        ctx.recordings_dir = recordings;
        ctx.settings_updates = settings;
        ctx.db = db;
        ctx.recorder = rec;
        ctx.active_recording = active;
        ctx.requests = requests;
        ctx.request_flush = [this](std::uint64_t slice) {
            flushed_slice = slice;
            return static_cast<std::uint64_t>(++flushes + 10);
        };
        ctx.abandon_deadline = deadline;
        ctx.local_player_name = [] { return std::optional<std::string>("Localhero"); };
        ctx.game_running = [this] { return game.load(); };
        ctx.fetch_clock_offset = [this]() -> std::optional<std::int64_t> {
            if (offset_delay.count()) std::this_thread::sleep_for(offset_delay);
            offset_returned = std::chrono::steady_clock::now();
            return 1500;
        };
        ctx.utc_now_ms = [this] { return clock.now.load(); };
        ctx.local_time_of_day_ms = [this] { return clock.tod(); };
        ctx.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
            clock.now += d.count();
            return true;
        };
        ctx.make_thumbnail = [this](const std::string& v, std::optional<std::int64_t> l,
                                    std::optional<std::uint64_t> s) {
            std::lock_guard lk(thumb_mu);
            thumbs.push_back({v, l, s});
        };
    }
    void TearDown() override {
        if (task) task->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void run() {
        task = std::make_unique<AutoRecordingTask>(ctx);
        task->start();
    }
    std::size_t changed() const {
        std::size_t n = 0;
        for (auto& [e, p] : events->events()) n += e == "library-changed";
        return n;
    }
    // Sends a line and waits until the orchestrator has taken it and emitted `changes` events.
    void send(std::uint64_t ts, combatlog::LogEvent e, std::size_t changes_after) {
        ASSERT_TRUE(channel->send({ts, std::move(e)}));
        ASSERT_TRUE(test::wait_until([&] { return changed() >= changes_after; }))
            << "waiting for event " << changes_after;
    }
    // Sends a line and returns once the orchestrator has handled it. It takes lines one at a
    // time, so once it has taken a tick sent after it (a tick at the same time changes nothing),
    // the line is done.
    void send_quiet(std::uint64_t ts, combatlog::LogEvent e) {
        ASSERT_TRUE(channel->send({ts, std::move(e)}));
        ASSERT_TRUE(channel->send({ts, combatlog::Tick{}}));
        ASSERT_TRUE(test::wait_until([&] { return channel->size() == 0; }));
    }
    // A real slice: a real pull's lines, gzip as the tailer writes them, owned like the tailer's.
    combatlog::ClogReady slice(const std::string& name, std::uint64_t ticket = 0) {
        fs::path p = slices / ("korvalen-clog-" + std::to_string(++slice_no) + ".gz");
        fs::copy_file(kRaid / name, p);
        combatlog::ClogReady r;
        r.path = p;
        r.owner = std::make_shared<combatlog::SliceFileOwner>(p);
        r.slice_seq = slice_no;
        r.flush_ticket = ticket;
        return r;
    }
    state::RecordingRequests::Answer ask(state::RecordingRequests::Kind kind) { return requests->ask(kind); }
    std::optional<library::RecordingRow> row(const std::string& id) {
        for (auto& r : rows())
            if (r.id == id) return r;
        return std::nullopt;
    }
    std::vector<library::RecordingRow> rows() {
        auto g = db->lock();
        auto r = library::list_all_recordings(g->db());
        return r.ok() ? *r : std::vector<library::RecordingRow>{};
    }
    std::size_t slice_files() {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(slices)) n += e.is_regular_file();
        return n;
    }

    fs::path dir, recordings, slices;
    Clock clock;
    std::shared_ptr<library::SharedLibrary> db;
    std::shared_ptr<TestRecorder> rec;
    std::shared_ptr<combatlog::LogEventChannel> channel = std::make_shared<combatlog::LogEventChannel>(128);
    std::shared_ptr<korvalen::test::EventLog> events = std::make_shared<korvalen::test::EventLog>();
    std::shared_ptr<state::RecorderSettingsUpdates> settings = std::make_shared<state::RecorderSettingsUpdates>();
    std::shared_ptr<state::RecordingSlot> active = std::make_shared<state::RecordingSlot>();
    std::shared_ptr<state::RecordingRequests> requests = std::make_shared<state::RecordingRequests>();
    std::shared_ptr<state::Guarded<std::optional<std::int64_t>>> deadline =
        std::make_shared<state::Guarded<std::optional<std::int64_t>>>();
    std::atomic<int> flushes{0};
    std::atomic<std::uint64_t> flushed_slice{0};
    std::atomic<bool> game{true};
    std::chrono::milliseconds offset_delay{0};
    std::chrono::steady_clock::time_point offset_returned;
    std::mutex thumb_mu;
    std::vector<Thumb> thumbs;
    int slice_no = 0;
    OrchestratorContext ctx;
    std::unique_ptr<AutoRecordingTask> task;
};

combatlog::EncounterStart dimensius() { return {3135, "Dimensius, the All-Devouring", 14, 25}; }

TEST_F(Orchestration, RaidPullBecomesAnAnalysedRowWithPullNumbers) {
    KORVALEN_REQUIRE_REAL_DATA();
    run();
    for (int pull = 1; pull <= 2; ++pull) {
        SCOPED_TRACE(pull);
        const std::size_t base = changed();
        const std::uint64_t t0 = clock.tod();
        const std::int64_t local_start = clock.now;
        send(t0, dimensius(), base + 1);
        ASSERT_EQ(rec->starts, pull);
        auto slot = active->get();
        ASSERT_TRUE(slot);
        EXPECT_TRUE(slot->automatic);
        EXPECT_EQ(slot->start.pull_number, static_cast<std::uint32_t>(pull));

        clock.now += 21'000;
        ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
        send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, base + 2);

        auto all = rows();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(pull));
        auto it = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.id == slot->start.id; });
        ASSERT_NE(it, all.end());
        const auto& row = *it;
        EXPECT_EQ(row.pull_number, pull);
        EXPECT_EQ(row.title, "Dimensius, the All-Devouring");
        EXPECT_EQ(row.started_at, local_start + 1500);  // the service's offset
        ASSERT_TRUE(row.ended_at);
        EXPECT_EQ(*row.ended_at, clock.now.load() + 1500);
        EXPECT_EQ(row.success, false);
        EXPECT_FALSE(row.aborted);
        ASSERT_TRUE(row.file_path);
        EXPECT_TRUE(fs::exists(*row.file_path + ".clog.gz"));
        EXPECT_GT(row.roster.size(), 10u);
        EXPECT_TRUE(row.spans_schema_version.has_value());
        EXPECT_EQ(row.recorder, "Rodas");  // the analysis knows the player better than the slot
        // Lead-in: the start line (local_start) against the first frame (local_start + 40).
        EXPECT_EQ(row.lead_in_ms, -40);
        EXPECT_TRUE(row.recorder_tech.has_value());
        EXPECT_FALSE(active->get().has_value());
        EXPECT_EQ(slice_files(), 0u);
        std::lock_guard lk(thumb_mu);
        ASSERT_EQ(thumbs.size(), static_cast<std::size_t>(pull));
        EXPECT_EQ(thumbs.back().video, *row.file_path);
        EXPECT_EQ(thumbs.back().lead_in, -40);
        EXPECT_EQ(thumbs.back().secs, 29u);  // 21 s fight + 8 s overrun
    }
}

// A recording that never finishes (crash, power loss) must still name its video for the crash
// recovery and the orphan sweep: the row has it from the start.
TEST_F(Orchestration, TheRowNamesItsVideoWhileTheRecordingRuns) {
    KORVALEN_REQUIRE_REAL_DATA();
    run();
    std::set<std::string> ids;
    for (bool reports : {true, false}) {
        SCOPED_TRACE(reports);
        rec->reports_path = reports;
        const std::size_t base = changed();
        const std::uint64_t t0 = clock.tod();
        send(t0, dimensius(), base + 1);
        ASSERT_TRUE(rec->is_recording());
        auto slot = active->get();
        ASSERT_TRUE(slot);
        // The planner has no clock and draws no id: the orchestrator gives each recording a fresh
        // UUID v4 and its start time.
        ASSERT_EQ(slot->start.id.size(), 36u);
        EXPECT_EQ(slot->start.id[14], '4');
        EXPECT_TRUE(ids.insert(slot->start.id).second) << "an id drawn twice: " << slot->start.id;
        EXPECT_NE(slot->start.started_at, 0);
        auto all = rows();
        auto it = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.id == slot->start.id; });
        ASSERT_NE(it, all.end());
        EXPECT_FALSE(it->ended_at);
        if (reports) {
            ASSERT_TRUE(it->file_path);
            EXPECT_EQ(fs::path(*it->file_path).parent_path().filename(),
                      "recording_" + std::to_string(rec->starts.load()));
            EXPECT_TRUE(fs::is_directory(fs::path(*it->file_path).parent_path()));
        } else {
            EXPECT_FALSE(it->file_path);  // a recorder that cannot tell: the stop names it
        }
        const std::optional<std::string> during = it->file_path;

        clock.now += 21'000;
        ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
        send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, base + 2);
        all = rows();
        it = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.id == slot->start.id; });
        ASSERT_NE(it, all.end());
        ASSERT_TRUE(it->file_path);
        EXPECT_TRUE(fs::exists(*it->file_path));
        if (reports) {
            EXPECT_EQ(it->file_path, during);  // the finish names the same file
        }
    }
}

// A reset is measured from the start to the recorder's stop, overrun included; a recording
// whose end says the fight succeeded (a kill, a completed key, a finished arena match) is kept
// whatever its length.
TEST_F(Orchestration, ResetsAreMeasuredToTheRecorderStopAndSuccessesAreKept) {
    KORVALEN_REQUIRE_REAL_DATA();
    ctx.rules.record_pvp = true;
    run();
    using combatlog::LogEvent;
    const LogEvent raid = dimensius();
    const LogEvent key = combatlog::ChallengeModeStart{"Voidscar Arena", 10, {162, 9, 10}, 2923};
    const LogEvent arena = combatlog::ArenaMatchStart{1552, "Rated Arena 3v3"};
    struct Case {
        const char* what;
        LogEvent start;
        std::int64_t fight_ms;
        std::uint32_t overrun_secs;
        std::optional<LogEvent> end;  // none: the game closed (ForceStop)
        bool kept;
    } cases[] = {
        {"3 s wipe, 8 s overrun", raid, 3'000, 8, combatlog::EncounterEnd{3135, false}, true},
        {"3 s wipe, no overrun", raid, 3'000, 0, combatlog::EncounterEnd{3135, false}, false},
        {"6 s kill, no overrun", raid, 6'000, 0, combatlog::EncounterEnd{3135, true}, true},
        {"raid aborted at 9.999 s", raid, 9'999, 8, std::nullopt, false},
        {"raid aborted at 10.000 s", raid, 10'000, 8, std::nullopt, true},
        {"key completed in 5 s", key, 5'000, 0, combatlog::ChallengeModeEnd{2923, false, 10, 5'000, {}, {}}, true},
        {"key reset after 5 s", key, 5'000, 0, combatlog::ChallengeModeEnd{2923, false, 0, 0, {}, {}}, false},
        {"arena finished in 5 s", arena, 5'000, 0, combatlog::ArenaMatchEnd{1, 5, {}}, true},
    };
    std::size_t expect_rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::RecorderConfig rules;
        rules.record_pvp = true;
        rules.raid_overrun_secs = rules.mplus_overrun_secs = rules.pvp_overrun_secs = c.overrun_secs;
        settings->push(rules);
        const std::size_t base = changed();
        const std::uint64_t t0 = clock.tod();
        send(t0, c.start, base + 1);
        clock.now += c.fight_ms;
        if (std::holds_alternative<combatlog::EncounterStart>(c.start)) {
            ASSERT_TRUE(channel->send({t0, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
        }
        if (c.end)
            send(t0 + static_cast<std::uint64_t>(c.fight_ms), *c.end, base + 2);
        else
            send(0, combatlog::ForceStop{}, base + 2);
        expect_rows += c.kept;
        EXPECT_EQ(rows().size(), expect_rows);
        EXPECT_EQ(slice_files(), 0u);
        std::size_t videos = 0;
        for (auto& e : fs::recursive_directory_iterator(recordings)) videos += e.path().extension() == ".mp4";
        EXPECT_EQ(videos, expect_rows);
    }
}

// A manual recording is started, named and finished by the same code as an automatic one: its
// row names its video from the start (so a crash leaves the video findable), a second start is
// refused and an automatic start records nothing while it runs, and its stop finishes the row
// (end with the clock offset, technical record, thumbnail; no lead-in, no recorder name) and asks
// the tailer for the slice open now, which is analysed into it.
TEST_F(Orchestration, ManualRecordingsTakeTheRoadOfAutomaticOnes) {
    KORVALEN_REQUIRE_REAL_DATA();
    log::Capture cap;
    run();
    const std::int64_t local_start = clock.now;
    auto started = ask(Kind::StartManual);
    ASSERT_FALSE(started.error) << started.error->display();
    auto entry = active->get();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->automatic);
    EXPECT_EQ(entry->start.content_type, core::ContentType::Manual);
    const std::string id = entry->start.id;
    EXPECT_EQ(id.size(), 36u);
    auto r = row(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Manuelle Aufnahme");
    EXPECT_EQ(r->started_at, local_start + 1500);  // the service's clock
    EXPECT_FALSE(r->ended_at);
    ASSERT_TRUE(r->file_path) << "the running manual recording names no video";
    EXPECT_TRUE(fs::is_directory(fs::path(*r->file_path).parent_path()));
    EXPECT_NE(r->file_path->find("/Manual/"), std::string::npos) << *r->file_path;

    // While it runs: a second start is refused, an automatic one records nothing.
    auto again = ask(Kind::StartManual);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->display(), "backend: already recording");
    const std::uint64_t t0 = clock.tod();
    send_quiet(t0, dimensius());
    clock.now += 30'000;
    send_quiet(t0 + 30'000, combatlog::EncounterEnd{3135, true});
    EXPECT_EQ(rec->starts, 1);
    EXPECT_EQ(rec->stops, 0);
    ASSERT_TRUE(active->get());
    EXPECT_EQ(active->get()->start.id, id);
    EXPECT_TRUE(cap.contains("auto-recording skipped: a manual recording is running"));

    clock.now += 12'000;
    auto stopped = ask(Kind::Stop);
    ASSERT_FALSE(stopped.error) << stopped.error->display();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.video, r->file_path);
    EXPECT_FALSE(active->get());
    r = row(id);
    ASSERT_TRUE(r && r->ended_at);
    EXPECT_EQ(*r->ended_at, clock.now.load() + 1500);
    EXPECT_EQ(r->file_path, stopped.video);
    EXPECT_FALSE(r->aborted);
    EXPECT_FALSE(r->success);
    EXPECT_FALSE(r->lead_in_ms);
    EXPECT_FALSE(r->recorder);
    EXPECT_TRUE(r->recorder_tech);
    {
        std::lock_guard lk(thumb_mu);
        ASSERT_EQ(thumbs.size(), 1u);
        EXPECT_EQ(thumbs[0].video, *stopped.video);
        EXPECT_EQ(thumbs[0].secs, 42u);
    }
    // The slice open now is asked for, and its answer analysed into the manual row.
    ASSERT_EQ(flushes, 1);
    EXPECT_EQ(flushed_slice, 0u);
    const std::size_t before = changed();
    send(0, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz", 11), before + 1);
    r = row(id);
    ASSERT_TRUE(r);
    EXPECT_GT(r->roster.size(), 10u);
    EXPECT_TRUE(fs::exists(*r->file_path + ".clog.gz"));
    EXPECT_EQ(rows().size(), 1u);

    auto none = ask(Kind::Stop);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->display(), "backend: not recording");
    EXPECT_FALSE(ask(Kind::StartManual).error);  // and the next one starts
}

// A manual start whose recorder does not start: the reason goes to the caller, nothing records,
// the row is closed as aborted at once (not left running until the next program start), and no
// "recording-failed" is sent: the caller shows the error itself.
TEST_F(Orchestration, AManualStartThatFailsClosesItsRowAndTellsTheCaller) {
    run();
    rec->fail_start = true;
    auto failed = ask(Kind::StartManual);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->display(), "backend: cannot create the recording folder");
    EXPECT_FALSE(active->get());
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].aborted);
    EXPECT_TRUE(all[0].ended_at);
    EXPECT_FALSE(all[0].file_path);
    EXPECT_EQ(events->count("recording-failed"), 0u);
    rec->fail_start = false;
    EXPECT_FALSE(ask(Kind::StartManual).error);
}

// The user's stop during an automatic recording's overrun ends the overrun at once; the row gets
// what the fight's end said (the kill, the analysis of its slice), not an aborted mark. A manual
// start meanwhile is refused and the overrun goes on.
TEST_F(Orchestration, TheUsersStopCutsTheOverrunShortAndKeepsTheFightsEnd) {
    KORVALEN_REQUIRE_REAL_DATA();
    // The overrun is really waited for here (the clock does not move): only a request ends it.
    std::atomic<int> cuts{0};
    ctx.sleep = [&](std::chrono::milliseconds, std::stop_token st) {
        const bool slept = util::sleep_unless_stopped(60s, st);
        if (!slept) ++cuts;
        return slept;
    };
    ctx.rules.raid_overrun_secs = 120;
    run();
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    const std::string id = active->get()->start.id;
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
    ASSERT_TRUE(channel->send({t0 + 21'000, combatlog::EncounterEnd{3135, true}}));
    ASSERT_TRUE(test::wait_until([&] {
        auto e = active->get();
        return e && e->stopping;
    }));

    auto refused = ask(Kind::StartManual);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->display(), "backend: already recording");
    EXPECT_TRUE(active->get() && active->get()->stopping);
    EXPECT_TRUE(rec->is_recording());

    auto stopped = ask(Kind::Stop);
    ASSERT_FALSE(stopped.error) << stopped.error->display();
    EXPECT_GE(cuts, 1);  // the overrun's wait was cut short, not waited out
    EXPECT_FALSE(rec->is_recording());
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 2; }));
    auto r = row(id);
    ASSERT_TRUE(r && r->ended_at);
    EXPECT_EQ(r->file_path, stopped.video);
    EXPECT_EQ(r->success, true);  // the kill its end line told
    EXPECT_FALSE(r->aborted);
    EXPECT_GT(r->roster.size(), 10u);  // analysed from the slice that came with the end line
    EXPECT_EQ(rec->stops, 1);
    EXPECT_EQ(flushes, 0);
}

// Quitting ends the recording in progress at once and closes its row before it answers, nothing
// of it left for the blocking pool: the real end, the video named and kept, its thumbnail, and
// aborted, for automatic and manual recordings alike. A recording in its overrun keeps what its
// fight's end said, its slice analysed. Afterwards nothing starts.
TEST_F(Orchestration, QuittingClosesTheRowAtOnceWithItsRealEnd) {
    KORVALEN_REQUIRE_REAL_DATA();
    std::mutex mu;
    std::vector<std::function<void()>> held;  // never run
    ctx.post_blocking = [&](std::function<void()> job) {
        std::lock_guard lk(mu);
        held.push_back(std::move(job));
    };
    ctx.rules.raid_overrun_secs = 120;
    const auto fake_sleep = ctx.sleep;
    struct Case {
        const char* what;
        bool manual;
        bool in_overrun;
    };
    for (const Case c : {Case{"automatic, during its fight", false, false}, Case{"manual", true, false},
                         Case{"automatic, in its overrun", false, true}}) {
        SCOPED_TRACE(c.what);
        if (task) task->stop();
        requests = std::make_shared<state::RecordingRequests>();
        ctx.requests = requests;
        ctx.sleep = c.in_overrun ? [](std::chrono::milliseconds,
                                      std::stop_token st) { return util::sleep_unless_stopped(60s, st); }
                                 : fake_sleep;
        run();
        const std::size_t base = changed();
        std::string id;
        if (c.manual) {
            ASSERT_FALSE(ask(Kind::StartManual).error);
        } else {
            send(clock.tod(), dimensius(), base + 1);
        }
        id = active->get()->start.id;
        clock.now += 42'000;
        if (c.in_overrun) {
            ASSERT_TRUE(channel->send({clock.tod(), slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
            ASSERT_TRUE(channel->send({clock.tod(), combatlog::EncounterEnd{3135, true}}));
            ASSERT_TRUE(test::wait_until([&] {
                auto e = active->get();
                return e && e->stopping;
            }));
        }
        const std::size_t thumbs_before = thumbs.size();

        auto quit = ask(Kind::StopForExit);
        ASSERT_FALSE(quit.error) << quit.error->display();
        EXPECT_TRUE(quit.stopped);
        EXPECT_FALSE(rec->is_recording());
        EXPECT_FALSE(active->get());
        auto r = row(id);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->ended_at) << "the row is left open";
        EXPECT_EQ(*r->ended_at, clock.now.load() + 1500);
        EXPECT_EQ(*r->ended_at - r->started_at, 42'000);
        ASSERT_TRUE(r->file_path);
        EXPECT_EQ(r->file_path, quit.video);
        EXPECT_TRUE(fs::exists(*r->file_path));
        EXPECT_TRUE(r->recorder_tech);
        EXPECT_EQ(r->aborted, !c.in_overrun);
        if (c.in_overrun) {
            EXPECT_EQ(r->success, true);
            EXPECT_GT(r->roster.size(), 10u);
        } else if (c.manual) {
            EXPECT_FALSE(r->success);
        }
        {
            std::lock_guard lk(thumb_mu);
            ASSERT_EQ(thumbs.size(), thumbs_before + 1);
            EXPECT_EQ(thumbs.back().video, *r->file_path);
        }
        {
            std::lock_guard lk(mu);
            EXPECT_TRUE(held.empty()) << "quitting left work for later";
        }
        // Nothing starts any more.
        auto late = ask(Kind::StartManual);
        ASSERT_TRUE(late.error);
        EXPECT_EQ(late.error->display(), "backend: the program is quitting");
        EXPECT_EQ(ask(Kind::Stop).error->display(), "backend: not recording");
    }
    // Nothing recording: quitting answers at once that nothing was stopped.
    task->stop();
    requests = std::make_shared<state::RecordingRequests>();
    ctx.requests = requests;
    run();
    auto quit = ask(Kind::StopForExit);
    EXPECT_FALSE(quit.error);
    EXPECT_FALSE(quit.stopped);
}

// Lines of a real log with their time of day moved by `shift_ms` (the format of the raid logs:
// "M/D/YYYY hh:mm:ss.ffff  EVENT,...").
std::vector<std::string> shifted(const std::vector<std::string>& lines, std::int64_t shift_ms) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const auto sp = l.find(' '), sep = l.find("  ");
        int h = 0, m = 0, sec = 0, frac = 0;
        if (sp == std::string::npos || sep == std::string::npos ||
            std::sscanf(l.c_str() + sp + 1, "%d:%d:%d.%d", &h, &m, &sec, &frac) != 4) {
            out.push_back(l);
            continue;
        }
        std::int64_t t = ((h * 60LL + m) * 60 + sec) * 1000 + frac / 10 + shift_ms;
        t = (t % 86'400'000 + 86'400'000) % 86'400'000;
        out.push_back(fmt::format("{} {:02}:{:02}:{:02}.{:03}0{}", l.substr(0, sp), t / 3'600'000, t / 60'000 % 60,
                                  t / 1000 % 60, t % 1000, l.substr(sep)));
    }
    return out;
}

std::uint64_t tod_of(const std::string& line) {
    int h = 0, m = 0, sec = 0, frac = 0;
    std::sscanf(line.c_str() + line.find(' ') + 1, "%d:%d:%d.%d", &h, &m, &sec, &frac);
    return static_cast<std::uint64_t>(((h * 60LL + m) * 60 + sec) * 1000 + frac / 10);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
}

// A raid pull whose ENCOUNTER_END never came, then a second pull that ended as a wipe, appended
// to a real combat log and followed by the real tailer: two rows, each analysed from a slice
// that holds its own pull and nothing else; the first ends as aborted (a missed end), the
// second as the wipe it was.
TEST_F(Orchestration, AMissedEndGivesEachPullItsOwnSliceThroughTheRealTailer) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto end_of = [](const std::vector<std::string>& lines) {
        return std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("  ENCOUNTER_END,") != std::string::npos; }) -
               lines.begin();
    };
    auto pull1 = raid_lines("enc-3135-pull-1-dimensius-the-all-devouring.log.gz");
    auto pull2 = raid_lines("enc-3135-pull-2-dimensius-the-all-devouring.log.gz");
    const auto end1 = end_of(pull1), end2 = end_of(pull2);
    ASSERT_LT(static_cast<std::size_t>(end1), pull1.size());
    ASSERT_LT(static_cast<std::size_t>(end2), pull2.size());
    pull1.erase(pull1.begin() + end1);  // its end line was missed
    // Both pulls happen now, by the test clock: the second starts 26 s after the first.
    const std::uint64_t t0 = clock.tod();
    pull1 = shifted(pull1, static_cast<std::int64_t>(t0) - static_cast<std::int64_t>(tod_of(pull1.front())));
    pull2 = shifted(pull2, static_cast<std::int64_t>(t0 + 26'000) - static_cast<std::int64_t>(tod_of(pull2.front())));
    const std::vector<std::string> pull2_body(pull2.begin(), pull2.begin() + end2);
    const std::vector<std::string> pull2_end(pull2.begin() + end2, pull2.end());  // the end line and what follows
    const std::vector<std::string> pull2_slice(pull2.begin(), pull2.begin() + end2 + 1);

    const fs::path logs = dir / "Logs";
    fs::create_directories(logs);
    const fs::path log = logs / "WoWCombatLog-021626_223411.txt";
    auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app | std::ios::binary) << text; };
    append("");
    auto flush = std::make_shared<combatlog::FlushRequests>();
    ctx.request_flush = [flush](std::uint64_t slice) { return flush->request(slice); };
    std::string err;
    auto slice_folder = combatlog::SliceFolder::open(slices, &err);
    ASSERT_TRUE(slice_folder) << err;
    combatlog::TailerOptions topt;
    topt.poll_interval = 2ms;
    topt.silence_polls = 1'000'000;
    combatlog::CombatLogTailer tailer(
        combatlog::TailerLinks{std::make_shared<combatlog::WatchedFolders>(std::vector<fs::path>{logs}), channel,
                               std::make_shared<combatlog::LocalPlayerSlot>(), flush, slice_folder},
        topt);
    run();
    tailer.start();

    append(joined(pull1));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 1; }));  // the first pull records
    const std::string first = active->get()->start.id;
    clock.now += 26'000;
    append(joined(pull2_body));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 3; }));  // first pull stopped, second started
    const std::string second = active->get()->start.id;
    ASSERT_NE(first, second);
    clock.now += 21'000;
    append(joined(pull2_end));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 4; }));  // the wipe is stored
    tailer.stop();
    EXPECT_EQ(flushes, 0);  // nothing had to be asked for: each slice came with its pull

    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& r : all) {
        SCOPED_TRACE(r.id == first ? "first pull" : "second pull");
        ASSERT_TRUE(r.file_path);
        // The stored slice holds this pull's lines, and only them, and the row holds what the
        // analysis of exactly those lines gives.
        const std::string own = joined(r.id == first ? pull1 : pull2_slice);
        EXPECT_EQ(combatlog::read_gzip_file(*r.file_path + ".clog.gz").value_or(""), own);
        const fs::path own_gz = dir / ("own-" + r.id + ".gz");
        {
            gzFile f = gzopen(own_gz.c_str(), "wb");
            ASSERT_TRUE(f);
            gzwrite(f, own.data(), static_cast<unsigned>(own.size()));
            gzclose(f);
        }
        const auto expected = combatlog::post_process_clog(own_gz, dir, encounter_db::EncounterDb{});
        auto json_of = [](const auto& list) { return nlohmann::json::parse(combatlog::write_list(list)); };
        EXPECT_FALSE(expected.roster.empty());
        EXPECT_EQ(nlohmann::json::parse(r.roster), json_of(expected.roster));
        EXPECT_EQ(nlohmann::json::parse(r.deaths), json_of(expected.deaths));
        auto g = db->lock();
        auto meter = library::get_meter_events_json(g->db(), r.id);
        ASSERT_TRUE(meter.ok());
        EXPECT_FALSE(expected.meter_events.empty());
        EXPECT_EQ(nlohmann::json::parse(meter->dump()), json_of(expected.meter_events));
        auto hp = library::read_boss_hp(g->db(), r.id);
        ASSERT_TRUE(hp.ok());
        EXPECT_EQ(nlohmann::json::parse(hp->dump()), json_of(expected.boss_hp));
        EXPECT_EQ(r.success, false);
        if (r.id == first) {
            EXPECT_TRUE(r.aborted);
            EXPECT_EQ(r.pull_number, 1);
        } else {
            EXPECT_FALSE(r.aborted);
            EXPECT_EQ(r.pull_number, 2);
        }
    }
    EXPECT_EQ(slice_files(), 0u);
}

// A restart, with the real tailer reading the whole log from its start as the program's start
// does: the pull recorded before it is not recorded again, and a pull that began while the
// program was down is picked up at the end of what the log held, stored with its whole slice
// from its start line on. The slices of the fights that were over are not left behind.
TEST_F(Orchestration, ARestartRecordsNoPullAgainAndPicksUpTheRunningOneThroughTheRealTailer) {
    KORVALEN_REQUIRE_REAL_DATA();
    const std::uint64_t t0 = clock.tod();
    auto pull1 = raid_lines("enc-3135-pull-1-dimensius-the-all-devouring.log.gz");
    auto pull2 = raid_lines("enc-3135-pull-2-dimensius-the-all-devouring.log.gz");
    ASSERT_GT(pull1.size(), 900u);
    pull1 = shifted(pull1, static_cast<std::int64_t>(t0) - static_cast<std::int64_t>(tod_of(pull1.front())));
    pull2 = shifted(pull2, static_cast<std::int64_t>(t0 + 60'000) - static_cast<std::int64_t>(tod_of(pull2.front())));
    const auto end2 = std::find_if(pull2.begin(), pull2.end(), [](const std::string& l) {
        return l.find("  ENCOUNTER_END,") != std::string::npos;
    });
    ASSERT_NE(end2, pull2.end());
    const std::vector<std::string> body1(pull1.begin(), pull1.end() - 1), end1(pull1.end() - 1, pull1.end());
    const std::vector<std::string> body2(pull2.begin(), end2), rest2(end2, pull2.end());
    const std::vector<std::string> slice2(pull2.begin(), end2 + 1);

    const fs::path logs = dir / "Logs";
    fs::create_directories(logs);
    const fs::path log = logs / "WoWCombatLog-021626_223411.txt";
    auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app | std::ios::binary) << text; };
    append("");
    std::string err;
    auto slice_folder = combatlog::SliceFolder::open(slices, &err);
    ASSERT_TRUE(slice_folder) << err;
    auto polls = std::make_shared<std::atomic<std::uint64_t>>(0);
    combatlog::TailerOptions topt;
    topt.poll_interval = 2ms;
    topt.silence_polls = 1'000'000;
    topt.sleep = [polls](std::chrono::milliseconds d, std::stop_token stop) {
        if (d == 2ms) ++*polls;
        return util::sleep_unless_stopped(d, stop);
    };
    auto links = [&](std::shared_ptr<combatlog::LogEventChannel> ch) {
        return combatlog::TailerLinks{std::make_shared<combatlog::WatchedFolders>(std::vector<fs::path>{logs}), ch,
                                      std::make_shared<combatlog::LocalPlayerSlot>(),
                                      std::make_shared<combatlog::FlushRequests>(), slice_folder};
    };

    // The first run: the pull is written live and recorded.
    {
        auto tailer = std::make_unique<combatlog::CombatLogTailer>(links(channel), topt);
        run();
        tailer->start();
        const std::uint64_t seen = polls->load();
        ASSERT_TRUE(test::wait_until([&] { return polls->load() >= seen + 2; }));  // reading the empty log
        append(joined(body1));
        ASSERT_TRUE(test::wait_until([&] { return changed() >= 1; }));
        clock.now += 21'000;
        append(joined(end1));
        ASSERT_TRUE(test::wait_until([&] { return changed() >= 2; }));
        tailer->stop();
        task->stop();
    }
    ASSERT_EQ(rows().size(), 1u);
    ASSERT_EQ(rec->starts, 1);

    // While the program is down the next pull begins; it is 10 s old at the restart.
    append(joined(body2));
    clock.now += static_cast<std::int64_t>(t0 + 70'000 - clock.tod());
    log::Capture cap;
    auto channel2 = std::make_shared<combatlog::LogEventChannel>(128);
    ctx.channel = channel2;
    auto tailer = std::make_unique<combatlog::CombatLogTailer>(links(channel2), topt);
    run();
    tailer->start();
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 3; })) << "the running pull was not picked up";
    EXPECT_EQ(rec->starts, 2);
    ASSERT_TRUE(active->get());
    EXPECT_EQ(active->get()->log_ts_ms, tod_of(pull2.front()));
    EXPECT_TRUE(cap.contains("1 fight(s) already over in the log when it was opened — not recorded again"));
    clock.now += 21'000;
    append(joined(rest2));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 4; }));
    tailer->stop();
    EXPECT_EQ(rec->starts, 2);

    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pull_number < b.pull_number; });
    EXPECT_EQ(all[0].pull_number, 1);
    EXPECT_EQ(all[1].pull_number, 2);
    for (const auto& r : all) EXPECT_FALSE(r.aborted) << r.pull_number;
    ASSERT_TRUE(all[1].file_path);
    EXPECT_EQ(combatlog::read_gzip_file(*all[1].file_path + ".clog.gz").value_or(""), joined(slice2));
    EXPECT_TRUE(test::wait_until([&] { return slice_files() == 0; }));
}

// Settings saved during a fight with other watched folders, as the settings command pushes them
// to the tailer. A second game's folder added: the log is still the newest one and is read on,
// so the pull is recorded once, not cut, with its whole slice. The game's folder disabled and
// enabled again during the next pull: the tailer lets go of the log and opens it again, and the
// log goes on where its lines ended, so that pull too is recorded once and not cut (its start
// line is not taken for a new pull). The log replaced under its name while its folder was off:
// the new file is read from its start, and the pull running in it is picked up.
TEST_F(Orchestration, WatchedFoldersChangedDuringAPullRecordItOnceThroughTheRealTailer) {
    KORVALEN_REQUIRE_REAL_DATA();
    // A pull at `at_ms` (time of day): its lines before its end line, and from its end line on.
    struct Pull {
        std::vector<std::string> lines, body, rest, slice;
    };
    auto pull = [&](const char* name, std::uint64_t at_ms) {
        Pull p;
        p.lines = raid_lines(name);
        p.lines =
            shifted(p.lines, static_cast<std::int64_t>(at_ms) - static_cast<std::int64_t>(tod_of(p.lines.front())));
        const auto end = std::find_if(p.lines.begin(), p.lines.end(), [](const std::string& l) {
            return l.find("  ENCOUNTER_END,") != std::string::npos;
        });
        EXPECT_NE(end, p.lines.end()) << name;
        p.body.assign(p.lines.begin(), end);
        p.rest.assign(end, p.lines.end());
        p.slice.assign(p.lines.begin(), end + 1);
        return p;
    };
    const std::uint64_t t0 = clock.tod();
    const Pull p1 = pull("enc-3135-pull-1-dimensius-the-all-devouring.log.gz", t0);
    const Pull p2 = pull("enc-3135-pull-2-dimensius-the-all-devouring.log.gz", t0 + 120'000);
    // The first pull's lines once more, as a third pull (the real third one makes a log over the
    // size from which a log is tailed from its end).
    const Pull p3 = pull("enc-3135-pull-1-dimensius-the-all-devouring.log.gz", t0 + 240'000);
    auto clock_to = [&](std::uint64_t tod) {
        if (tod > clock.tod()) clock.now += static_cast<std::int64_t>(tod - clock.tod());
    };

    const fs::path logs = dir / "Logs", classic = dir / "ClassicLogs";
    fs::create_directories(logs);
    fs::create_directories(classic);
    const fs::path log = logs / "WoWCombatLog-021626_223411.txt";
    auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app | std::ios::binary) << text; };
    append("");
    const fs::path older = classic / "WoWCombatLog-010126_100000.txt";
    std::ofstream(older) << "1/1/2026 10:00:00.0000  ZONE_CHANGE,1,\"Stormwind\",0\n";
    fs::last_write_time(older, fs::last_write_time(log) - 24h);

    // The settings commands as the program has them: a save sets the tailer's watched folders.
    auto app = std::make_shared<state::AppState>();
    app->log_dirs = std::make_shared<combatlog::WatchedFolders>(std::vector<fs::path>{logs});
    commands::CommandRegistry registry;
    commands::register_settings_commands(registry, {dir / "config.toml", [app] { return app; }, {}, {}});
    auto save_games = [&](bool retail_on, bool classic_on) {
        auto view = nlohmann::json::parse(registry.invoke("get_settings", "{}", {"get_settings"}).json);
        view["games"] =
            nlohmann::json::array({{{"version", "retail"}, {"log_dir", logs.string()}, {"enabled", retail_on}},
                                   {{"version", "classic"}, {"log_dir", classic.string()}, {"enabled", classic_on}}});
        auto saved = registry.invoke("save_settings", nlohmann::json{{"settings", view}}.dump(), {"save_settings"});
        ASSERT_TRUE(saved.is_ok()) << saved.json;
    };

    std::string err;
    auto slice_folder = combatlog::SliceFolder::open(slices, &err);
    ASSERT_TRUE(slice_folder) << err;
    auto flush = std::make_shared<combatlog::FlushRequests>();
    ctx.request_flush = [flush](std::uint64_t slice) { return flush->request(slice); };
    // Counts the tailer's waits for watched folders: once one has begun, it has let go of the log.
    auto folder_waits = std::make_shared<std::atomic<int>>(0);
    combatlog::TailerOptions topt;
    topt.poll_interval = 2ms;
    topt.folder_wait = 5ms;
    topt.silence_polls = 1'000'000;
    topt.sleep = [folder_waits](std::chrono::milliseconds d, std::stop_token stop) {
        if (d == 5ms) ++*folder_waits;
        return util::sleep_unless_stopped(d, stop);
    };
    log::Capture cap;
    auto openings = [&] {
        const auto lines = cap.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("combat log: watching") != std::string::npos; });
    };
    combatlog::CombatLogTailer tailer(
        combatlog::TailerLinks{app->log_dirs, channel, std::make_shared<combatlog::LocalPlayerSlot>(), flush,
                               slice_folder},
        topt);
    run();
    tailer.start();
    ASSERT_TRUE(test::wait_until([&] { return openings() == 1; }));  // the empty log is read from now on
    // Once the page has heard of `changes` library changes: whether the row of `id` is finished.
    auto finished = [&](const std::string& id, std::size_t changes) {
        if (!test::wait_until([&] { return changed() >= changes; })) return false;
        auto r = row(id);
        return r && r->ended_at.has_value();
    };

    // 1. A second game's folder is added during the pull.
    append(joined(p1.body));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 1; }));
    const std::string first = active->get()->start.id;
    save_games(true, true);
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("is still the newest log") || openings() > 1; }));
    clock.now += 21'000;
    append(joined(p1.rest));
    ASSERT_TRUE(finished(first, 2));
    EXPECT_EQ(openings(), 1);
    EXPECT_EQ(rec->starts, 1);
    EXPECT_EQ(rows().size(), 1u);
    const auto r1 = row(first);
    ASSERT_TRUE(r1 && r1->file_path);
    EXPECT_FALSE(r1->aborted);
    EXPECT_TRUE(combatlog::read_gzip_file(*r1->file_path + ".clog.gz") == joined(p1.slice))
        << "the stored slice is not the whole pull";

    // 2. The game's folder disabled and enabled again during the next pull.
    clock_to(tod_of(p2.lines.front()));
    append(joined(p2.body));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 3; }));
    const std::string second = active->get()->start.id;
    int waits = folder_waits->load();
    save_games(false, false);
    ASSERT_TRUE(test::wait_until([&] { return folder_waits->load() > waits; }));
    save_games(true, false);
    ASSERT_TRUE(test::wait_until([&] { return openings() == 2; }));
    EXPECT_TRUE(cap.contains("where its lines ended"));
    clock.now += 21'000;
    append(joined(p2.rest));
    ASSERT_TRUE(finished(second, 4));
    EXPECT_EQ(rec->starts, 2);
    EXPECT_EQ(rows().size(), 2u);
    const auto r2 = row(second);
    ASSERT_TRUE(r2);
    EXPECT_FALSE(r2->aborted);
    EXPECT_EQ(r2->success, false);  // the wipe it was
    EXPECT_EQ(r2->pull_number, 2);

    // 3. While the folder is off, the log is replaced under its name by one whose pull is on.
    clock_to(tod_of(p3.lines.front()) + 10'000);
    waits = folder_waits->load();
    save_games(false, false);
    ASSERT_TRUE(test::wait_until([&] { return folder_waits->load() > waits; }));
    const fs::path fresh = dir / "fresh.txt";
    std::ofstream(fresh, std::ios::binary) << joined(p3.body);
    fs::rename(fresh, log);
    save_games(true, false);
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 5; })) << "the pull in the new log was not picked up";
    EXPECT_TRUE(cap.contains("(reading from start"));
    const std::string third = active->get()->start.id;
    EXPECT_EQ(active->get()->log_ts_ms, tod_of(p3.lines.front()));
    clock.now += 21'000;
    append(joined(p3.rest));
    ASSERT_TRUE(finished(third, 6));
    tailer.stop();
    EXPECT_EQ(rec->starts, 3);
    auto all = rows();
    EXPECT_EQ(all.size(), 3u);
    for (const auto& r : all) EXPECT_FALSE(r.aborted) << r.pull_number;
    const auto r3 = row(third);
    ASSERT_TRUE(r3 && r3->file_path);
    EXPECT_TRUE(combatlog::read_gzip_file(*r3->file_path + ".clog.gz") == joined(p3.slice))
        << "the stored slice is not the whole pull, from its start line on";
    EXPECT_TRUE(test::wait_until([&] { return slice_files() == 0; }));
}

// A slice cut short (a full disk, a crash) is analysed as far as it goes and stored without the
// stamps that mark an analysis complete.
TEST_F(Orchestration, CutSliceIsStoredAsIncomplete) {
    KORVALEN_REQUIRE_REAL_DATA();
    log::Capture cap;
    run();
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    auto ready = slice("enc-3135-pull-2-dimensius-the-all-devouring.log.gz");
    fs::resize_file(*ready.path, fs::file_size(*ready.path) / 2);
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, ready}));
    send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, 2);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].roster.empty());        // what could be read is kept
    EXPECT_FALSE(all[0].spans_schema_version);  // but not stamped as a complete analysis
    EXPECT_TRUE(cap.contains("is incomplete: its combat-log slice is damaged or cut short"));
}

// A pull that ended without its slice (the game closed) waits for the slice holding its start
// line and asks the tailer for that one only. A later fight's slice is never taken for it; its
// own slice is, also when it comes by its end line before the answer to the request, which then
// carries nothing more.
TEST_F(Orchestration, AnAbortedPullTakesItsOwnSliceNeverALaterOne) {
    KORVALEN_REQUIRE_REAL_DATA();
    log::Capture cap;
    run();
    const std::uint64_t t0 = clock.tod();
    ASSERT_TRUE(channel->send(combatlog::LogLine{t0, dimensius(), 5}));  // the start line lies in slice 5
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 1; }));
    const std::string id = active->get()->start.id;
    clock.now += 30'000;
    send(0, combatlog::ForceStop{}, 2);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(flushed_slice, 5u);

    auto later = slice("enc-3135-pull-2-dimensius-the-all-devouring.log.gz");
    later.slice_seq = 6;
    send_quiet(t0 + 40'000, std::move(later));
    auto own = slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz");
    own.slice_seq = 5;
    send(t0 + 41'000, std::move(own), 3);
    send_quiet(0, combatlog::ClogReady{std::nullopt, nullptr, 0, 0, 11, false});  // the flush's answer

    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].file_path);
    EXPECT_EQ(fs::file_size(*all[0].file_path + ".clog.gz"),
              fs::file_size(kRaid / "enc-3135-pull-1-dimensius-the-all-devouring.log.gz"));
    EXPECT_GT(all[0].roster.size(), 10u);
    EXPECT_TRUE(all[0].aborted);
    EXPECT_FALSE(cap.contains("flush produced no combat-log slice"));
    EXPECT_EQ(slice_files(), 0u);  // the later fight's slice went to no one and was removed
}

// A flush that produced no slice: one warning with the row's id, no event, and the row keeps
// waiting for nothing.
TEST_F(Orchestration, FlushWithoutSliceWarnsAndDropsThePair) {
    log::Capture cap;
    run();
    ASSERT_FALSE(ask(Kind::StartManual).error);
    const std::string id = active->get()->start.id;
    clock.now += 20'000;
    ASSERT_FALSE(ask(Kind::Stop).error);
    ASSERT_EQ(flushes, 1);
    const std::size_t before = changed();
    send_quiet(0, combatlog::ClogReady{std::nullopt, nullptr, 0, 0, 11, false});
    EXPECT_TRUE(cap.contains("flush produced no combat-log slice for " + id + " — no roster"));
    EXPECT_EQ(changed(), before);
}

TEST_F(Orchestration, StartsOnlyOnLiveLines) {
    run();
    game = false;
    send_quiet(clock.tod(), dimensius());
    game = true;
    send_quiet(clock.tod() - 180'001, dimensius());
    send_quiet(0, dimensius());
    EXPECT_EQ(rec->starts, 0);
    send(clock.tod() + 2'000, dimensius(), 1);  // slightly ahead of the clock: live
    EXPECT_EQ(rec->starts, 1);
    // A stale start line read again during the pull does not cut it.
    send_quiet(clock.tod() - 600'000, dimensius());
    EXPECT_EQ(rec->starts, 1);
    EXPECT_EQ(rec->stops, 0);
    // The lead-in anchor of a line 2 s ahead is 2 s in the future, not a day ago.
    clock.now += 20'000;
    send(clock.tod(), combatlog::EncounterEnd{3135, true}, 2);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].lead_in_ms);
    EXPECT_EQ(*all[0].lead_in_ms, 2'000 - 40);
}

TEST_F(Orchestration, ClockSyncDoesNotDelayTheRecorder) {
    offset_delay = 1500ms;
    run();
    send(clock.tod(), dimensius(), 1);
    EXPECT_LT(rec->start_steady, offset_returned);  // the recorder did not wait for the service
    EXPECT_EQ(rows().at(0).started_at, clock.now.load() + 1500);
}

TEST_F(Orchestration, NewRulesApplyWithoutARestart) {
    run();
    settings::RecorderConfig s;
    s.record_raid = false;
    settings->push(s);
    send_quiet(clock.tod(), dimensius());
    EXPECT_EQ(rec->starts, 0);
    s.record_raid = true;
    s.raid_legacy = false;
    settings->push(s);
    send(clock.tod(), dimensius(), 1);
    EXPECT_EQ(rec->starts, 1);
}

// A cap pushed by a settings save is applied at the next stop.
TEST_F(Orchestration, NewStorageCapAppliesAtTheNextStop) {
    // An old finished recording of 2 GB (a sparse file) in the library's layout.
    fs::path old_dir = recordings / "Raid" / "2020-01-01" / "recording_20200101_100000";
    fs::create_directories(old_dir);
    fs::path old_video = old_dir / "recording_20200101_100000.mp4";
    { std::ofstream(old_video) << "x"; }
    fs::resize_file(old_video, 2'000'000'000);
    {
        auto g = db->lock();
        core::RecordingStart st;
        st.id = "old";
        st.title = "Old";
        st.started_at = 1'500'000'000'000;
        ASSERT_TRUE(library::insert_recording(g->db(), st).ok());
        library::FinishRecording f;
        f.file_path = old_video.string();
        f.ended_at = 1'500'000'100'000;
        ASSERT_TRUE(library::finish_recording(g->db(), "old", f).ok());
    }
    run();
    settings::RecorderConfig s;
    s.storage_cap_gb = 1;
    settings->push(s);
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    clock.now += 20'000;
    send(t0 + 20'000, combatlog::EncounterEnd{3135, true}, 2);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].id, "old");
    EXPECT_FALSE(fs::exists(old_video));
}

TEST_F(Orchestration, KeystoneAbandonDeadlineAndAbort) {
    run();
    const std::uint64_t t0 = clock.tod();
    send_quiet(t0, combatlog::ZoneChange{2923, "Voidscar Arena"});
    send(t0 + 1, combatlog::ChallengeModeStart{"Voidscar Arena", 10, {162, 9, 10}}, 1);
    clock.now += 600'000;
    send_quiet(t0 + 600'000, combatlog::ZoneChange{2552, "Dornogal"});
    ASSERT_TRUE(deadline->get());
    EXPECT_EQ(*deadline->get(), clock.now.load() + 300'000);
    clock.now += 60'000;
    send_quiet(t0 + 660'000, combatlog::Tick{});
    EXPECT_EQ(*deadline->get(), clock.now.load() + 240'000);
    clock.now += 240'000;
    send(t0 + 900'000, combatlog::Tick{}, 2);
    EXPECT_FALSE(deadline->get().has_value());
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].aborted);
    EXPECT_EQ(flushes, 1);  // video without a slice: the tailer is asked for it
}

// Keystone runs are numbered per dungeon and level: another dungeon at the same level is its
// own first pull.
TEST_F(Orchestration, KeystonePullsAreNumberedPerDungeon) {
    run();
    std::uint64_t t = clock.tod();
    std::size_t changes = 0;
    auto key = [&](const char* zone, std::uint32_t map) {
        send_quiet(t, combatlog::ZoneChange{map, zone});
        send(t + 1, combatlog::ChallengeModeStart{zone, 10, {9}, map}, ++changes);
        const auto pull = active->get()->start.pull_number;
        clock.now += 60'000;
        t += 60'000;
        send(t, combatlog::ChallengeModeEnd{map, true, 10, 60'000, {}, {}}, ++changes);
        t += 1'000;
        return pull;
    };
    EXPECT_EQ(key("Voidscar Arena", 2923), 1u);
    EXPECT_EQ(key("Ara-Kara", 2660), 1u);
    EXPECT_EQ(key("Voidscar Arena", 2923), 2u);
}

TEST(OrchestratorFunctions, LogTimeToEpoch) {
    const std::int64_t now = 1'781'000'000'000;
    struct Row {
        std::uint64_t t, tod;
        std::optional<std::int64_t> expect;
    } rows[] = {
        {0, 1000, std::nullopt},
        {h_ms(12), h_ms(12, 0, 5), now - 5'000},
        {h_ms(12, 0, 0, 500), h_ms(12), now + 500},      // a line slightly ahead of the clock
        {h_ms(23, 59, 30), h_ms(0, 1), now - 90'000},    // across midnight
        {h_ms(0, 0, 1), h_ms(23, 59, 59), now + 2'000},  // ahead, across midnight
    };
    for (const auto& r : rows) EXPECT_EQ(log_time_to_epoch_ms(r.t, r.tod, now), r.expect) << r.t << " " << r.tod;
}

TEST(OrchestratorFunctions, ArenaResult) {
    std::optional<combatlog::PvpInfo> none;
    EXPECT_EQ(resolve_arena_result(none, 1, 6), std::nullopt);
    std::optional<combatlog::PvpInfo> p = combatlog::PvpInfo{"Rated Arena", std::nullopt, 1800, 300, 1};
    EXPECT_EQ(resolve_arena_result(p, 1, 6), true);
    EXPECT_EQ(p->bracket, "3v3");
    p = combatlog::PvpInfo{"Rated Arena", std::nullopt, 1800, 300, 0};
    EXPECT_EQ(resolve_arena_result(p, 1, 4), false);
    EXPECT_EQ(p->bracket, "2v2");
    p = combatlog::PvpInfo{"Rated Arena", std::nullopt, {}, {}, {}};
    EXPECT_EQ(resolve_arena_result(p, 1, 5), std::nullopt);
    EXPECT_FALSE(p->bracket);
    p = combatlog::PvpInfo{"Rated SOLO Shuffle", "Solo Shuffle", {}, {}, 1};
    EXPECT_EQ(resolve_arena_result(p, 1, 6), std::nullopt);
}

}  // namespace

// A library write that fails (here: a trigger refusing the roster) costs no data: the failure is
// logged with the recording and what was lost, the video and its slice stay, and the analysis is
// stored once the library takes writes again.
TEST_F(Orchestration, AFailedLibraryWriteIsLoggedAndTheAnalysisStoredOnRetry) {
    log::Capture cap;
    auto exec = [&](const char* sql) {
        auto g = db->lock();
        ASSERT_EQ(sqlite3_exec(g->db().conn(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    exec(
        "CREATE TRIGGER refuse_roster BEFORE UPDATE OF roster_json ON recordings "
        "BEGIN SELECT RAISE(ABORT, 'injected write fault'); END;");
    run();
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    const std::string id = active->get()->start.id;
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
    send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, 2);

    EXPECT_TRUE(cap.contains("library write failed for recording " + id + ": roster not stored: "));
    EXPECT_TRUE(cap.contains("injected write fault"));
    EXPECT_TRUE(cap.contains("analysis of recording " + id + " kept for a retry"));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].file_path);
    EXPECT_TRUE(fs::exists(*all[0].file_path));
    EXPECT_TRUE(fs::exists(*all[0].file_path + ".clog.gz"));
    EXPECT_LT(all[0].roster.size(), 10u);      // the roster column holds no list
    EXPECT_TRUE(all[0].ended_at.has_value());  // the rest of the finish landed

    exec("DROP TRIGGER refuse_roster;");
    // The retry logs its success once its writes have landed: wait for that line.
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("analysis of recording " + id + " stored on retry"); }));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GT(r[0].roster.size(), 10u);
}

// A library that cannot be written (opened read-only, as the start opens a healthy library file
// the program may not write): the writes of a finished recording fail for good. They are logged
// once, with the recording and what was not stored, and not kept for a retry, which would only
// fail again every few seconds for as long as the program runs; the video and its slice stay.
TEST_F(Orchestration, WritesAReadOnlyLibraryRefusesAreLoggedOnceAndNotRetried) {
    const fs::path ro = dir / "ro" / "library.db";
    {
        auto made = library::open_library_db(ro);
        ASSERT_TRUE(made.ok()) << made.error().message;
    }
    fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto opened = library::open_library_db_read_only(ro);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_TRUE(opened->read_only());
    ctx.db = std::make_shared<library::SharedLibrary>(std::move(*opened));
    log::Capture cap;
    run();
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    const std::string id = active->get()->start.id;
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
    send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, 2);

    EXPECT_TRUE(cap.contains("library write failed for recording " + id + ": roster not stored: "));
    EXPECT_TRUE(cap.contains("attempt to write a readonly database"));
    EXPECT_TRUE(cap.contains("analysis of recording " + id + " not stored: the library is read-only; its slice "));
    EXPECT_FALSE(cap.contains("kept for a retry"));
    std::string video;
    {
        std::lock_guard lk(thumb_mu);
        ASSERT_EQ(thumbs.size(), 1u);
        video = thumbs[0].video;
    }
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(video + ".clog.gz"));
    // The orchestrator goes on: the next pull records as usual.
    clock.now += 60'000;
    send(clock.tod(), dimensius(), 3);
    EXPECT_EQ(rec->starts, 2);
}

// A recorder that fails ends that recording only: the row is marked aborted and names the video
// it wrote, the slice is analysed, and the next pull records as usual.
TEST_F(Orchestration, ARecorderFailureEndsOnlyThatRecording) {
    log::Capture cap;
    run();
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    const std::string failed = active->get()->start.id;
    rec->fail_stop = true;
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
    send(t0 + 21'000, combatlog::EncounterEnd{3135, false}, 2);
    EXPECT_TRUE(
        cap.contains("recording " + failed + " ('Dimensius, the All-Devouring') failed: backend: encoder failed"));

    rec->fail_stop = false;
    const std::uint64_t t1 = clock.tod();
    send(t1, dimensius(), 3);
    const std::string next = active->get()->start.id;
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t1 + 21'000, slice("enc-3135-pull-2-dimensius-the-all-devouring.log.gz")}));
    send(t1 + 21'000, combatlog::EncounterEnd{3135, false}, 4);

    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& r : all) {
        SCOPED_TRACE(r.id);
        ASSERT_TRUE(r.file_path);
        EXPECT_TRUE(fs::exists(*r.file_path));
        EXPECT_TRUE(fs::exists(*r.file_path + ".clog.gz"));
        EXPECT_GT(r.roster.size(), 10u);
        EXPECT_EQ(r.aborted, r.id == failed);
    }
    EXPECT_EQ(rec->starts, 2);
}

// A recorder that does not start: the page hears of it at once ("recording-failed"), and at the
// fight's end the row stays, marked aborted and without a video; it is never taken for a reset.
TEST_F(Orchestration, ARecorderThatDoesNotStartIsToldAtOnceAndItsRowKept) {
    run();
    rec->fail_start = true;
    const std::uint64_t t0 = clock.tod();
    send(t0, dimensius(), 1);
    // The failure is told after the row's "library-changed": wait for it, not for the row.
    ASSERT_TRUE(events->wait_for_count("recording-failed", 1));
    std::vector<std::string> failures;
    for (auto& [e, p] : events->events())
        if (e == "recording-failed") failures.push_back(p);
    ASSERT_EQ(failures.size(), 1u);
    const auto id = active->get()->start.id;
    EXPECT_EQ(failures[0], R"({"error":"backend: cannot create the recording folder","id":")" + id +
                               R"(","title":"Dimensius, the All-Devouring"})");
    clock.now += 5'000;
    send(t0 + 5'000, combatlog::EncounterEnd{3135, false}, 2);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].aborted);
    EXPECT_FALSE(all[0].file_path);
    EXPECT_TRUE(all[0].ended_at);
    EXPECT_EQ(rec->stops, 0);
}

// The finishing steps run through the context's blocking runner, off the orchestrator's thread:
// a next pull starts while the previous one is still being analysed.
TEST_F(Orchestration, AnalysisRunsOffTheOrchestratorThread) {
    std::mutex mu;
    std::vector<std::function<void()>> jobs;
    ctx.post_blocking = [&](std::function<void()> job) {
        std::lock_guard lk(mu);
        jobs.push_back(std::move(job));
    };
    run();
    const std::uint64_t t0 = clock.tod();
    send_quiet(t0, dimensius());
    clock.now += 21'000;
    ASSERT_TRUE(channel->send({t0 + 21'000, slice("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")}));
    send_quiet(t0 + 21'000, combatlog::EncounterEnd{3135, false});
    // The second pull starts although the first one's analysis has not run yet.
    const std::uint64_t t1 = clock.tod();
    send_quiet(t1, dimensius());
    EXPECT_EQ(rec->starts, 2);
    EXPECT_TRUE(rows()[0].roster.size() < 10 || rows()[1].roster.size() < 10);
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard lk(mu);
        todo.swap(jobs);
    }
    ASSERT_FALSE(todo.empty());
    for (auto& j : todo) j();
    auto all = rows();
    auto done = std::count_if(all.begin(), all.end(), [](auto& r) { return r.roster.size() > 10; });
    EXPECT_EQ(done, 1);
}
