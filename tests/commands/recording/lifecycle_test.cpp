// The edges of a recording's life with the program's own parts: the recording commands through
// the real bridge, the real orchestrator, tailer and library, the real recorder (CPU path) on a
// fakegame window, and real combat-log lines appended to a log folder.
//
//   - the user stops an automatic recording: its row is finished as the orchestrator would
//     finish it, the slice of its fight is analysed into it, and the orchestrator's own stop
//     later leaves the row exactly as it was;
//   - the user stops an automatic recording while it is still starting: the stop waits for the
//     start, then ends that recording and finishes its row;
//   - a recording that cannot write (a full recordings folder) says so at once: the status,
//     the "recording-failed" event and the row marked aborted, manual and automatic alike.
#include "commands/recording/recording_commands.hpp"

#include "autorecord/orchestrator/orchestrator.hpp"
#include "combatlog/tailer/clog_slice.hpp"
#include "combatlog/tailer/tailer.hpp"
#include "commands/bridge_fixture.hpp"
#include "commands/library/library_commands.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "library/db/statements.hpp"
#include "platform/x11/x11_window.hpp"
#include "recorder/fakegame_recorder.hpp"
#include "recorder/x11_test_util.hpp"
#include "support/event_log.hpp"
#include "support/full_folder.hpp"
#include "support/real_data.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kOffset = 3'600'000;  // the service's clock runs an hour ahead

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> real_lines(const std::string& relative) {
    const fs::path p = korvalen::test::real_data_dir() / relative;
    std::string text;
    if (p.extension() == ".gz") {
        text = combatlog::read_gzip_file(p).value_or("");
    } else {
        std::ifstream in(p, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string l = text.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
    }
    return lines;
}

// The local time of day of a line ("M/D[/YYYY] hh:mm:ss.fff[f][-z]  ...") in ms.
std::int64_t tod_of(const std::string& line) {
    int h = 0, m = 0, s = 0;
    char frac[16] = {0};
    std::sscanf(line.c_str() + line.find(' ') + 1, "%d:%d:%d.%15[0-9]", &h, &m, &s, frac);
    return ((h * 60LL + m) * 60 + s) * 1000 + std::stoi((std::string(frac) + "000").substr(0, 3));
}

// `lines` moved in time so that the fight's start line (the first ENCOUNTER_START or
// CHALLENGE_MODE_START, else the first line) happens now (local clock); the order and the gaps
// between lines stay.
std::vector<std::string> happening_now(const std::vector<std::string>& lines) {
    auto anchor = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("  ENCOUNTER_START,") != std::string::npos ||
               l.find("  CHALLENGE_MODE_START,") != std::string::npos;
    });
    if (anchor == lines.end()) anchor = lines.begin();
    const std::int64_t now = now_ms();
    std::time_t tt = static_cast<std::time_t>(now / 1000);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const std::int64_t now_tod = ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + now % 1000;
    const std::int64_t shift = now_tod - tod_of(*anchor);
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const auto sp = l.find(' '), sep = l.find("  ");
        if (sp == std::string::npos || sep == std::string::npos) continue;
        std::int64_t t = ((tod_of(l) + shift) % 86'400'000 + 86'400'000) % 86'400'000;
        out.push_back(fmt::format("{}/{}/{} {:02}:{:02}:{:02}.{:03}0", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                                  t / 3'600'000, t / 60'000 % 60, t / 1000 % 60, t % 1000) +
                      l.substr(sep));
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
}

// The program's recording parts, wired as the set-up wires them. The full folder, when asked
// for, comes first: the threads started afterwards see its mount.
struct Rig {
    explicit Rig(std::optional<std::uint64_t> room = std::nullopt)
        : full(room ? std::make_unique<test::FullFolder>(*room) : nullptr),
          f(std::make_unique<test::BridgeFixture>()),
          title("World of Warcraft " + korvalen::test::unique_title("lifecycle")),
          game(std::vector<std::string>{"--title", title, "--size", "640x360", "--fps", "30"}) {}

    void start() {
        logs = f->data_dir / "Logs";
        fs::create_directories(logs);
        std::ofstream(logs / "WoWCombatLog-021626_210000.txt").flush();
        app.recordings_dir = full ? full->path() : f->recordings;
        rec = korvalen::test::fakegame_recorder(app, title);
        f->state->recorder = rec;
        f->state->recording_requests = std::make_shared<state::RecordingRequests>();
        register_recording_commands(f->registry, {f->state_fn(), nullptr, [] { return std::vector<std::string>{}; }});
        register_library_commands(f->registry, {f->state_fn()});

        autorecord::OrchestratorContext c;
        c.channel = channel;
        c.events = events;
        c.data_dir = f->data_dir;
        c.recordings_dir = app.recordings_dir;
        c.rules.raid_overrun_secs = c.rules.mplus_overrun_secs = 1;
        c.db = f->state->db;
        c.recorder = rec;
        c.active_recording = f->state->active_recording;
        c.requests = f->state->recording_requests;
        c.request_flush = [flush = f->state->flush_requested](std::uint64_t slice) { return flush->request(slice); };
        c.abandon_deadline = f->state->abandon_deadline;
        c.local_player_name = [p = f->state->local_player]() -> std::optional<std::string> {
            auto who = p->get();
            return who ? std::optional<std::string>(who->name) : std::nullopt;
        };
        c.game_running = [t = title] { return platform::find_window_by_title(t).window.has_value(); };
        c.fetch_clock_offset = [gate = offset_gate] {
            if (gate.valid()) gate.wait();
            return std::optional<std::int64_t>(kOffset);
        };
        orchestrator = std::make_unique<autorecord::AutoRecordingTask>(c);
        orchestrator->start();

        std::string err;
        auto slices = combatlog::SliceFolder::open(f->data_dir / "slices", &err);
        ASSERT_TRUE(slices) << err;
        combatlog::TailerOptions topt;
        topt.poll_interval = 20ms;
        topt.silence_polls = 1'000'000;
        tailer = std::make_unique<combatlog::CombatLogTailer>(
            combatlog::TailerLinks{std::make_shared<combatlog::WatchedFolders>(std::vector<fs::path>{logs}), channel,
                                   f->state->local_player, f->state->flush_requested, slices},
            topt);
        tailer->start();
    }
    ~Rig() {
        if (tailer) tailer->stop();
        if (orchestrator) orchestrator->stop();
        if (rec && rec->is_recording()) (void)rec->stop_recording();
    }

    void append(const std::vector<std::string>& lines) {
        std::ofstream(logs / "WoWCombatLog-021626_210000.txt", std::ios::app | std::ios::binary) << joined(lines);
    }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (auto& [e, p] : events->events()) n += e == event;
        return n;
    }
    std::vector<json> payloads(const std::string& event) const {
        std::vector<json> out;
        for (auto& [e, p] : events->events())
            if (e == event) out.push_back(json::parse(p));
        return out;
    }
    // Every column of the row, as SQLite stores it.
    std::string raw_row(const std::string& id) {
        auto g = f->state->db->lock();
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(g->db().conn(), "SELECT * FROM recordings WHERE id = ?1", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        std::string out;
        if (sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                out += std::string(sqlite3_column_name(s, i)) + "=";
                if (sqlite3_column_type(s, i) == SQLITE_NULL)
                    out += "NULL";
                else
                    out += reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                out += "\n";
            }
        }
        sqlite3_finalize(s);
        return out;
    }
    json row(const std::string& id) {
        for (auto& r : json::parse(f->call("list_recordings").body))
            if (r["id"] == id) return r;
        return json();
    }

    std::unique_ptr<test::FullFolder> full;
    // When set, the orchestrator's question for the service's clock is answered only once it is
    // ready: an automatic start is held after its recorder started and before its row exists.
    std::shared_future<void> offset_gate;
    std::unique_ptr<test::BridgeFixture> f;
    std::string title;
    korvalen::test::FakeGameProcess game;
    fs::path logs;
    settings::AppConfig app;
    std::shared_ptr<recorder::WgcRecorder> rec;
    std::shared_ptr<combatlog::LogEventChannel> channel = std::make_shared<combatlog::LogEventChannel>(128);
    std::shared_ptr<korvalen::test::EventLog> events = std::make_shared<korvalen::test::EventLog>();
    std::unique_ptr<autorecord::AutoRecordingTask> orchestrator;
    std::unique_ptr<combatlog::CombatLogTailer> tailer;
};

// The user presses stop while the orchestrator records a fight. The row is finished as the
// orchestrator would finish it (end time with the clock offset, lead-in, keystone facts with the
// run's affixes, recorder name, technical record) and analysed from the slice of its fight; when
// the fight's own end line comes, the orchestrator finds its recording ended, stops nothing,
// logs nothing alarming and leaves the row exactly as the user's stop left it.
TEST(RecordingLifecycle, TheUsersStopOfAnAutomaticRecordingIsTheOneThatCounts) {
    KORVALEN_REQUIRE_REAL_DATA();
    KORVALEN_REQUIRE_DISPLAY();
    struct Case {
        const char* what;
        const char* log;
        const char* end_event;  // the line that ends the fight (cut off before it is appended)
    } cases[] = {
        {"raid pull", "raid/manaforge-omega-normal-2026-02-16/enc-3135-pull-2-dimensius-the-all-devouring.log.gz",
         "  ENCOUNTER_END,"},
        {"keystone run", "mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt", "  CHALLENGE_MODE_END,2923,1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.game.started()) << rig.game.error();
        rig.start();
        const auto lines = happening_now(real_lines(c.log));
        const auto end = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find(c.end_event) != std::string::npos; });
        ASSERT_NE(end, lines.end());
        log::Capture cap;
        const std::int64_t started_local = now_ms();
        rig.append({lines.begin(), end});

        // The orchestrator records; once the video holds frames, the user presses stop.
        ASSERT_TRUE(test::wait_until(
            [&] {
                auto e = rig.f->state->active_recording->get();
                auto video = rig.rec->current_video_path();
                std::error_code ec;
                return e && e->automatic && video && fs::file_size(*video, ec) > 4096 && !ec;
            },
            30s));
        const core::StartRequest entry = *rig.f->state->active_recording->get();
        auto stopped = rig.f->call("stop_recording");
        const std::int64_t stopped_local = now_ms();
        ASSERT_EQ(stopped.status, 200) << stopped.body;
        const std::string video = stopped.value().get<std::string>();
        EXPECT_EQ(rig.f->call("get_recording_status").body, "false");
        // Its slice, ended by the stop's request, is analysed into its row.
        ASSERT_TRUE(test::wait_until([&] { return cap.contains("post-processing done (deferred)"); }, 30s));
        ASSERT_TRUE(test::wait_until([&] { return rig.count("library-changed") >= 2; }, 30s));
        const std::string after_user_stop = rig.raw_row(entry.start.id);

        auto r = rig.row(entry.start.id);
        ASSERT_FALSE(r.is_null());
        EXPECT_EQ(r["file_path"], video);
        EXPECT_TRUE(fs::exists(video + ".clog.gz"));
        EXPECT_TRUE(r["success"].is_null());
        EXPECT_EQ(r["aborted"], false);
        // Both ends carry the service's clock offset.
        EXPECT_NEAR(r["started_at"].get<double>(), static_cast<double>(started_local + kOffset), 5000);
        EXPECT_NEAR(r["ended_at"].get<double>(), static_cast<double>(stopped_local + kOffset), 5000);
        // The lead-in: the start line (written "now") against the video's first frame.
        ASSERT_FALSE(r["lead_in_ms"].is_null());
        EXPECT_LT(std::abs(r["lead_in_ms"].get<std::int64_t>()), 3000);
        EXPECT_FALSE(r["recorder_tech"].is_null());
        EXPECT_FALSE(r["recorder"].is_null());
        if (entry.start.content_type == core::ContentType::MythicPlus) {
            ASSERT_FALSE(r["keystone"].is_null());
            EXPECT_EQ(r["keystone"]["keystone_level"], 10);
            EXPECT_EQ(r["keystone"]["affixes"], json::parse("[162,9,10]"));
            EXPECT_FALSE(r["interrupts"].empty());  // the analysis of the run so far
        } else {
            EXPECT_GT(r["roster"].size(), 10u);
            EXPECT_EQ(r["deaths"].size(), 1u);
        }

        // The fight's own end: the orchestrator's stop leaves everything as it was.
        const std::size_t before = rig.count("library-changed");
        rig.append({end, lines.end()});
        ASSERT_TRUE(test::wait_until([&] { return cap.contains("was ended by the user's stop"); }, 30s));
        ASSERT_TRUE(test::wait_until([&] { return rig.count("library-changed") > before; }, 30s));
        EXPECT_EQ(rig.raw_row(entry.start.id), after_user_stop);
        EXPECT_FALSE(cap.contains("ERROR"));
        EXPECT_FALSE(cap.contains("marked aborted"));
        EXPECT_FALSE(rig.rec->is_recording());
        EXPECT_FALSE(rig.f->state->active_recording->get().has_value());
    }
}

// The user presses stop in the instant an automatic recording is starting: its recorder runs,
// its row is not written yet (the service's clock is still being asked). The stop waits its turn
// behind the start, then ends that recording and finishes its row; nothing is left recording or
// open, and the fight's own end leaves the row as the stop wrote it.
TEST(RecordingLifecycle, AStopWhileAnAutomaticRecordingStartsWaitsForItAndFinishesIt) {
    KORVALEN_REQUIRE_REAL_DATA();
    KORVALEN_REQUIRE_DISPLAY();
    Rig rig;
    // Answered on every way out of the test, so no thread of the rig waits for ever.
    struct Gate {
        std::promise<void> answer;
        bool open = false;
        void release() {
            if (!std::exchange(open, true)) answer.set_value();
        }
        ~Gate() { release(); }
    } gate;
    rig.offset_gate = gate.answer.get_future().share();
    ASSERT_TRUE(rig.game.started()) << rig.game.error();
    rig.start();
    const auto lines = happening_now(
        real_lines("raid/manaforge-omega-normal-2026-02-16/enc-3135-pull-2-dimensius-the-all-devouring.log.gz"));
    const auto end = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("  ENCOUNTER_END,") != std::string::npos; });
    ASSERT_NE(end, lines.end());
    log::Capture cap;
    rig.append({lines.begin(), end});

    auto& slot = *rig.f->state->active_recording;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto e = slot.get();
            auto video = rig.rec->current_video_path();
            std::error_code ec;
            return e && e->automatic && video && fs::file_size(*video, ec) > 4096 && !ec;
        },
        30s));
    const std::string id = slot.get()->start.id;
    EXPECT_TRUE(rig.row(id).is_null()) << "the row is written already: the start is not held";
    std::optional<test::Answer> stopped;
    std::thread stopper([&] { stopped = rig.f->call("stop_recording"); });
    const bool waited = test::wait_until([&] { return rig.f->state->recording_requests->waiting() == 1; }, 30s);
    gate.release();
    stopper.join();
    EXPECT_TRUE(waited) << "the stop did not wait for the starting recording";
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->status, 200) << stopped->body;
    EXPECT_FALSE(rig.rec->is_recording());
    EXPECT_FALSE(slot.get().has_value());
    auto r = rig.row(id);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["file_path"], stopped->value().get<std::string>());
    EXPECT_FALSE(r["ended_at"].is_null());
    EXPECT_EQ(r["aborted"], false);

    rig.append({end, lines.end()});
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("was ended by the user's stop"); }, 30s));
    EXPECT_FALSE(rig.rec->is_recording());
    EXPECT_FALSE(cap.contains("marked aborted"));
}

// A recording that cannot write its file says so within moments, not at its stop: the status
// turns to "not recording", "recording-failed" names the recording and the error, and its row
// is closed as aborted (with the video written so far). The same for an automatic recording.
// A folder too full to hold even the recording's own folder refuses the start itself.
TEST(RecordingLifecycle, ARecordingThatCannotWriteSaysSoAtOnce) {
    KORVALEN_REQUIRE_DISPLAY();
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "manual");
        Rig rig(4096);  // a few seconds of the fake game's picture
        if (!rig.full->ready()) GTEST_SKIP() << rig.full->error();
        ASSERT_TRUE(rig.game.started()) << rig.game.error();
        rig.start();
        const char* why = "No space left on device";
        const auto begun = std::chrono::steady_clock::now();
        if (automatic) {
            rig.append(happening_now(
                {"2/16/2026 21:00:00.000  ENCOUNTER_START,3135,\"Dimensius, the All-Devouring\",14,25,2810"}));
        } else {
            auto started = rig.f->call("start_recording");
            ASSERT_EQ(started.status, 200) << started.body;  // its folder could still be made
        }
        ASSERT_TRUE(test::wait_until([&] { return rig.count("recording-failed") >= 1; }, 20s)) << "no failure event";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        std::cout << "[ metric ] " << (automatic ? "automatic" : "manual")
                  << " recording on a full folder: failure reported " << took.count() << " ms after its start\n";
        const json failure = rig.payloads("recording-failed").at(0);
        EXPECT_NE(failure["error"].get<std::string>().find(why), std::string::npos) << failure;
        EXPECT_EQ(rig.f->call("get_recording_status").body, "false");
        EXPECT_FALSE(rig.f->state->active_recording->get().has_value());
        auto r = rig.row(failure["id"].get<std::string>());
        ASSERT_FALSE(r.is_null()) << failure;
        EXPECT_EQ(r["aborted"], true);
        EXPECT_FALSE(r["ended_at"].is_null());
        if (!r["file_path"].is_null()) {
            EXPECT_TRUE(fs::exists(r["file_path"].get<std::string>()));
        }
        EXPECT_EQ(rig.f->call("stop_recording").text(), "backend: not recording");
    }
    // No room even for the recording's own folder: the start is refused with the reason.
    {
        Rig rig(0);
        rig.full->fill_up();
        ASSERT_TRUE(rig.game.started()) << rig.game.error();
        rig.start();
        auto refused = rig.f->call("start_recording");
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_NE(refused.text().find("No space left on device"), std::string::npos) << refused.text();
        EXPECT_FALSE(rig.f->state->active_recording->get().has_value());
        EXPECT_EQ(rig.f->call("get_recording_status").body, "false");
        // Its row is not left "running" until the next program start.
        const json listed = json::parse(rig.f->call("list_recordings").body);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["aborted"], true);
        EXPECT_FALSE(listed[0]["ended_at"].is_null());
    }
}

}  // namespace
}  // namespace korvalen::commands
