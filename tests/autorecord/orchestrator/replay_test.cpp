// End to end: real combat logs are re-timed to "now" and appended at their real pace to a log file
// in a watched folder, while fakegame stands in for the game under the X server. The real tailer,
// game watcher, orchestrator, library, analysis, thumbnails and the real recorder (CPU path) run
// as the program runs them.
//
//   1. a 21 s raid pull: one row with a playable MP4, its .clog.gz slice, a thumbnail and the
//      analysis; its lead-in matches the fight start in the video (decoded from fakegame's frame
//      counter) within 0.5 s; the start latency (start line written -> first frame) is logged.
//   2. a wipe of 1 s: nothing stays (no row, no video).
//   3. the game closes mid-fight: the recording ends as aborted with a playable video, and the
//      flushed slice is analysed into its row.
#include "autorecord/orchestrator/game_watch.hpp"
#include "autorecord/orchestrator/orchestrator.hpp"
#include "support/real_data.hpp"

#include "combatlog/tailer/tailer.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "library/db/library_db.hpp"
#include "library/db/recording_row.hpp"
#include "media/thumbnail.hpp"
#include "platform/x11/x11_window.hpp"
#include "recorder/fakegame_recorder.hpp"
#include "recorder/video_probe.hpp"
#include "recorder/wgc.hpp"
#include "recorder/x11_test_util.hpp"
#include "support/event_log.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

using namespace korvalen;
using namespace korvalen::autorecord;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kData = korvalen::test::real_data_dir();
constexpr int kGameFps = 30;

std::vector<std::string> read_gz_lines(const fs::path& p) {
    std::vector<std::string> out;
    gzFile f = gzopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[1 << 16];
    std::string cur;
    while (gzgets(f, buf, sizeof buf)) {
        cur += buf;
        if (!cur.empty() && cur.back() == '\n') {
            while (!cur.empty() && (cur.back() == '\n' || cur.back() == '\r')) cur.pop_back();
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    gzclose(f);
    return out;
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
        out.push_back(l);
    }
    return out;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "M/D[/YYYY] hh:mm:ss.fff[f][-z]  EVENT,..." -> (time of day in ms, the text after the stamp).
std::optional<std::pair<std::int64_t, std::string>> split_stamp(const std::string& line) {
    auto sep = line.find("  ");
    auto sp = line.find(' ');
    if (sep == std::string::npos || sp == std::string::npos || sp >= sep) return std::nullopt;
    std::string t = line.substr(sp + 1, sep - sp - 1);
    int h = 0, m = 0, s = 0;
    char frac[16] = {0};
    if (std::sscanf(t.c_str(), "%d:%d:%d.%15[0-9]", &h, &m, &s, frac) < 4) return std::nullopt;
    std::string f = frac;
    f = (f + "000").substr(0, 3);
    return std::make_pair(((h * 60LL + m) * 60 + s) * 1000 + std::stoi(f), line.substr(sep + 2));
}

// Appends lines to a combat log, each stamped with the local time at which it is written, at
// the pace of the original stamps (scaled by `pace`: 1 = real time).
class LogWriter {
public:
    explicit LogWriter(fs::path path) : path_(std::move(path)) { std::ofstream(path_, std::ios::app).flush(); }

    // Writes `lines`; calls `on_line(index, epoch_ms)` right after a line is on disk when it
    // returns true for that index. Stops after `limit` lines (all when 0).
    void replay(const std::vector<std::string>& lines, std::function<void(std::size_t, std::int64_t)> on_line = {},
                std::function<bool(std::size_t)> want = {}, std::size_t limit = 0) {
        std::optional<std::int64_t> first;
        const std::int64_t start = now_ms();
        std::ofstream out(path_, std::ios::app);
        for (std::size_t i = 0; i < lines.size() && (limit == 0 || i < limit); ++i) {
            auto st = split_stamp(lines[i]);
            if (!st) continue;
            if (!first) first = st->first;
            std::int64_t due = start + (st->first - *first + 86'400'000) % 86'400'000;
            std::int64_t n = now_ms();
            if (due > n) {
                out.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(due - n));
            }
            const std::int64_t written = now_ms();
            out << stamp(written) << "  " << st->second << "\n";
            if (want && want(i)) {
                out.flush();
                if (on_line) on_line(i, written);
            }
        }
        out.flush();
    }

private:
    static std::string stamp(std::int64_t epoch_ms) {
        std::time_t tt = static_cast<std::time_t>(epoch_ms / 1000);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d/%d/%d %02d:%02d:%02d.%03d0", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epoch_ms % 1000));
        return buf;
    }
    fs::path path_;
};

TEST(Replay, RealLogsBecomeAnalysedRecordings) {
    KORVALEN_REQUIRE_REAL_DATA();
    KORVALEN_REQUIRE_DISPLAY();
    const fs::path dir = korvalen::test::temp_dir("replay");
    const fs::path logs = dir / "Logs";
    const fs::path recordings = dir / "recordings";
    fs::create_directories(logs);
    fs::create_directories(recordings);
    const std::string title = "World of Warcraft " + korvalen::test::unique_title("replay");

    korvalen::test::FakeGameProcess game({"--title", title, "--size", "640x360", "--fps", std::to_string(kGameFps)});
    ASSERT_TRUE(game.started()) << game.error();

    auto opened = library::open_library_db(dir / "library.db");
    ASSERT_TRUE(opened.ok());
    auto db = std::make_shared<library::SharedLibrary>(std::move(*opened));

    settings::AppConfig app;
    app.recordings_dir = recordings;
    auto rec = korvalen::test::fakegame_recorder(app, title, kGameFps);

    auto channel = std::make_shared<combatlog::LogEventChannel>(128);
    auto folders = std::make_shared<combatlog::WatchedFolders>(std::vector<fs::path>{logs});
    auto player = std::make_shared<combatlog::LocalPlayerSlot>();
    auto flush = std::make_shared<combatlog::FlushRequests>();
    std::string err;
    auto slice_folder = combatlog::SliceFolder::open(dir / "slices", &err);
    ASSERT_TRUE(slice_folder) << err;
    auto active = std::make_shared<ActiveRecordingSlot>();
    auto events = std::make_shared<korvalen::test::EventLog>();
    auto game_running = [title] { return platform::find_window_by_title(title).window.has_value(); };

    OrchestratorContext ctx;
    ctx.channel = channel;
    ctx.events = events;
    ctx.data_dir = dir;
    ctx.recordings_dir = recordings;
    ctx.rules.raid_overrun_secs = 1;
    ctx.db = db;
    ctx.recorder = rec;
    ctx.active_recording = active;
    ctx.request_flush = [flush](std::uint64_t slice) { return flush->request(slice); };
    ctx.abandon_deadline = std::make_shared<state::Guarded<std::optional<std::int64_t>>>();
    ctx.local_player_name = [player]() -> std::optional<std::string> {
        auto p = player->get();
        return p ? std::optional<std::string>(p->name) : std::nullopt;
    };
    ctx.game_running = game_running;
    ctx.fetch_clock_offset = [] { return std::optional<std::int64_t>(); };  // no service here
    AutoRecordingTask orchestrator(ctx);
    orchestrator.start();

    GameWatchOptions gw;
    gw.interval = 500ms;
    gw.game_running = game_running;
    GameWatch watch(channel, active, gw);
    watch.start();

    LogWriter writer(logs / "WoWCombatLog-121726_120000.txt");
    combatlog::CombatLogTailer tailer(combatlog::TailerLinks{folders, channel, player, flush, slice_folder});
    tailer.start();

    auto changed = [&] {
        std::size_t n = 0;
        for (auto& [e, p] : events->events()) n += e == "library-changed";
        return n;
    };
    auto rows = [&] {
        auto g = db->lock();
        auto r = library::list_all_recordings(g->db());
        return r.ok() ? *r : std::vector<library::RecordingRow>{};
    };

    // 1. A whole raid pull at its real pace.
    const auto pull = read_gz_lines(kData /
                                    "raid/manaforge-omega-normal-2026-02-16/"
                                    "enc-3135-pull-1-dimensius-the-all-devouring.log.gz");
    ASSERT_GT(pull.size(), 900u);
    std::int64_t start_written = 0;
    std::uint64_t start_counter = 0;
    writer.replay(
        pull,
        [&](std::size_t, std::int64_t written) {
            start_written = written;
            start_counter = game.counter();
        },
        [](std::size_t i) { return i == 0; });
    ASSERT_TRUE(test::wait_until([&] { return changed() >= 2; }, 60s)) << "the pull was not stored";
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    const auto row = all[0];
    EXPECT_EQ(row.title, "Dimensius, the All-Devouring");
    EXPECT_FALSE(row.aborted);
    EXPECT_EQ(row.success, false);
    ASSERT_TRUE(row.file_path);
    const std::string video = *row.file_path;
    auto pr = korvalen::test::probe(video);
    ASSERT_TRUE(pr.ok) << video;
    ASSERT_TRUE(pr.video());
    EXPECT_GT(pr.duration, 20.0);
    EXPECT_TRUE(fs::exists(video + ".clog.gz"));
    EXPECT_GT(row.roster.size(), 10u);
    EXPECT_TRUE(row.spans_schema_version.has_value());
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(thumbnail::thumbnail_path(video)); }, 30s)) << "no thumbnail";

    // The lead-in against the video: the fight started where fakegame showed `start_counter`.
    ASSERT_TRUE(row.lead_in_ms);
    auto counters = korvalen::test::frame_counters(video);
    ASSERT_FALSE(counters.empty());
    const double fight_in_video = (static_cast<double>(start_counter) - counters.front()) / kGameFps;
    EXPECT_NEAR(fight_in_video, *row.lead_in_ms / 1000.0, 0.5)
        << "first frame counter " << counters.front() << ", start line at counter " << start_counter;
    ASSERT_TRUE(row.recorder_tech);
    const auto tech = nlohmann::json::parse(*row.recorder_tech, nullptr, false);
    ASSERT_TRUE(tech.is_object() && tech.contains("first_frame_epoch_ms")) << *row.recorder_tech;
    const std::int64_t first_frame = tech["first_frame_epoch_ms"].get<std::int64_t>();
    const std::int64_t latency = first_frame - start_written;
    std::cout << "[ metric ] start latency (ENCOUNTER_START written -> first recorded frame): " << latency << " ms\n";
    ::testing::Test::RecordProperty("start_latency_ms", static_cast<int>(latency));
    // The goal is under 1 s (about 0.2 s here); the bound leaves room for a loaded machine.
    EXPECT_LT(latency, 2500);

    // 2. A wipe after one second leaves nothing behind.
    const std::size_t before_reset = changed();
    writer.replay(read_lines(kData / "raid/other/wr-retail-9.2-raid-reset-reduced.txt"));
    ASSERT_TRUE(test::wait_until([&] { return changed() >= before_reset + 2; }, 30s));
    EXPECT_EQ(rows().size(), 1u);
    std::size_t videos = 0;
    for (auto& e : fs::recursive_directory_iterator(recordings)) videos += e.path().extension() == ".mp4";
    EXPECT_EQ(videos, 1u);

    // 3. The game closes 11 s into a pull: the recording ends as aborted, cleanly.
    const std::size_t before_close = changed();
    const auto pull3 = read_gz_lines(kData /
                                     "raid/manaforge-omega-normal-2026-02-16/"
                                     "enc-3135-pull-2-dimensius-the-all-devouring.log.gz");
    std::size_t upto = 0;
    for (std::size_t i = 0; i < pull3.size(); ++i) {
        auto a = split_stamp(pull3[i]), b = split_stamp(pull3[0]);
        if (a && b && a->first - b->first > 11'000) break;
        upto = i + 1;
    }
    writer.replay(pull3, {}, {}, upto);
    ASSERT_TRUE(test::wait_until([&] { return changed() >= before_close + 1; }, 10s));
    (void)game.command("close");
    ASSERT_TRUE(test::wait_until([&] { return changed() >= before_close + 3; }, 30s))
        << "no abort, or no analysis of the flushed slice";
    all = rows();
    ASSERT_EQ(all.size(), 2u);
    auto aborted = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.id != row.id; });
    ASSERT_NE(aborted, all.end());
    EXPECT_TRUE(aborted->aborted);
    ASSERT_TRUE(aborted->file_path);
    auto pa = korvalen::test::probe(*aborted->file_path);
    EXPECT_TRUE(pa.ok && pa.video()) << *aborted->file_path;
    EXPECT_TRUE(fs::exists(*aborted->file_path + ".clog.gz"));
    EXPECT_FALSE(aborted->roster.empty());
    EXPECT_FALSE(active->get().has_value());

    tailer.stop();
    watch.stop();
    orchestrator.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
