// The re-analysis commands through the real bridge, with progress on the bridge's event stream.
// Slices are the real combat logs, read in place through a link beside each video.
#include "commands/reanalysis/reanalysis_commands.hpp"
#include "cloud_double/cloud_double.hpp"
#include "commands/reanalysis/parallel_pass.hpp"
#include "commands/registry/bridge_harness.hpp"
#include "encounters/db/store.hpp"
#include "library/db/statements.hpp"
#include "settings/settings.hpp"
#include "support/real_data.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <fstream>
#include <regex>
#include <set>

#include <sys/stat.h>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path small_slice() {
    return korvalen::test::real_data_dir() /
           "raid/manaforge-omega-normal-2026-02-16/enc-3135-pull-1-dimensius-the-all-devouring.log.gz";
}

void write_gz(const fs::path& p, const std::string& text) {
    gzFile f = gzopen(p.c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
}

class Reanalysis : public ::testing::Test {
protected:
    void start(unsigned parallelism) {
        auto db = library::open_library_db(tmp / "library.db");
        ASSERT_TRUE(db.ok());
        st = std::make_shared<state::AppState>();
        st->data_dir_path = tmp.path();
        st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        st->encounter_db = std::make_shared<encounter_db::EncounterDbCell>(encounter_db::EncounterDb{});
        register_reanalysis_commands(
            h.registry,
            {tmp / "config.toml", [this] { return st; },
             std::shared_ptr<core::EventSink>(&h.server, [](core::EventSink*) {}),
             [this](std::function<void()> f) { asio::post(h.runtime.blocking(), std::move(f)); }, parallelism});
        h.start();
        h.open_events();
    }

    // A row whose video lies in its own folder; `slice` (linked, not copied) is its .clog.gz.
    void add(const std::string& id, core::ContentType kind, const std::optional<fs::path>& slice,
             const std::string& spans = "[]") {
        const fs::path folder = tmp / "rec" / id;
        fs::create_directories(folder);
        const fs::path video = folder / ("recording_" + id + ".mp4");
        std::ofstream(video) << "v";
        if (slice) fs::create_symlink(*slice, video.string() + ".clog.gz");
        core::RecordingStart s;
        s.id = id;
        s.content_type = kind;
        s.title = id;
        s.started_at = 1000;
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.file_path = video.string();
        f.ended_at = 2000;
        ASSERT_TRUE(library::finish_recording(g->db(), id, f).ok());
        ASSERT_TRUE(library::update_spans(g->db(), id, library::Json::parse(spans)).ok());
    }
    std::uint64_t rev() { return st->db->lock()->db().rev(); }

    test::TempDir tmp{"korvalen-reanalysis"};
    std::shared_ptr<state::AppState> st;
    test::BridgeHarness h;
};

// Events in order with their exact payloads; a second pass over unchanged slices reports
// "nochange" and writes nothing.
TEST_F(Reanalysis, PhasesProgressReachesTheEventStreamAndNochangeMeansNothingChanged) {
    KORVALEN_REQUIRE_REAL_DATA();
    start(1);
    add("a", core::ContentType::Raid, small_slice(),
        R"([{"kind":"phase","id":1,"name":"P1","start":3,"end":9,"ok":false}])");
    add("b", core::ContentType::Raid, std::nullopt);

    auto r = h.call("reparse_phases");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "0");
    const std::string text = h.wait_events("\"current\":2");
    std::regex data_line("data: (.*)\n");
    std::vector<std::string> payloads;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), data_line); it != std::sregex_iterator(); ++it)
        payloads.push_back((*it)[1]);
    ASSERT_EQ(payloads.size(), 3u) << text;
    EXPECT_EQ(payloads[0], R"({"current":0,"label":"","no_clog":0,"status":"start","total":2,"updated":0})");
    // The stored phase marker is gone (the empty database defines no phases): written, so not
    // "nochange".
    EXPECT_EQ(payloads[1],
              R"({"current":1,"label":"recording_a","no_clog":0,"status":"updated","total":2,"updated":0})");
    EXPECT_EQ(payloads[2],
              R"({"current":2,"label":"recording_b","no_clog":1,"status":"noclog","total":2,"updated":0})");
    EXPECT_NE(text.find("event: reparse-phases\n"), std::string::npos);

    const auto before = rev();
    EXPECT_EQ(h.call("reparse_phases").body, "0");
    const std::string again =
        h.wait_events("\"current\":1,\"label\":\"recording_a\",\"no_clog\":0,\"status\":\"nochange\"");
    EXPECT_NE(
        again.find(R"({"current":1,"label":"recording_a","no_clog":0,"status":"nochange","total":2,"updated":0})"),
        std::string::npos);
    EXPECT_EQ(rev(), before);
}

// Lust spans are rebuilt from an encounter start; a recording without one (arena, battleground,
// manual) keeps the spans it has.
TEST_F(Reanalysis, LustSpansAreNeverDroppedWithoutAWindowStart) {
    start(0);
    const fs::path raid_slice = tmp / "raid.gz", manual_slice = tmp / "manual.gz";
    write_gz(raid_slice, "2/16/2026 23:14:31.7940  ENCOUNTER_START,3133,\"Fractillus\",14,24,2810\n");
    write_gz(manual_slice, "2/16/2026 23:14:31.7940  ZONE_CHANGE,2810,\"Manaforge Omega\",14\n");
    const std::string lust = R"([{"kind":"lust","id":2825,"name":"","start":5,"end":45,"ok":true}])";
    add("raid", core::ContentType::Raid, raid_slice, lust);
    add("manual", core::ContentType::Manual, manual_slice, lust);
    EXPECT_EQ(h.call("reparse_spans").body, "1");
    auto g = st->db->lock();
    auto rows = library::list_rows_with_spans(g->db());
    ASSERT_TRUE(rows.ok());
    for (const auto& row : *rows) {
        if (row.id == "raid") {
            EXPECT_EQ(library::write_compact(row.list), "[]");
        }
        if (row.id == "manual") {
            EXPECT_EQ(library::write_compact(row.list), lust);
        }
    }
}

// A FIFO where a recording's slice belongs is never opened for reading (that would wait for a
// writer for good): the passes read the other recordings and come back.
TEST_F(Reanalysis, AFifoInPlaceOfASliceIsPassedOver) {
    start(0);
    const fs::path raid_slice = tmp / "raid.gz";
    write_gz(raid_slice, "2/16/2026 23:14:31.7940  ENCOUNTER_START,3133,\"Fractillus\",14,24,2810\n");
    const std::string lust = R"([{"kind":"lust","id":2825,"name":"","start":5,"end":45,"ok":true}])";
    add("fifo", core::ContentType::Raid, std::nullopt, lust);
    ASSERT_EQ(::mkfifo((tmp / "rec" / "fifo" / "recording_fifo.mp4.clog.gz").c_str(), 0600), 0);
    add("raid", core::ContentType::Raid, raid_slice, lust);
    EXPECT_EQ(h.call("reparse_spans").body, "1");  // the real slice only
    EXPECT_EQ(h.call("reparse_phases").status, 200);
    h.wait_events("\"current\":2");
    auto g = st->db->lock();
    auto rows = library::list_rows_with_spans(g->db());
    ASSERT_TRUE(rows.ok());
    for (const auto& row : *rows) {
        if (row.id == "fifo") {
            EXPECT_EQ(library::write_compact(row.list), lust);  // left as it was
        }
    }
}

// Many recordings in parallel: every one is visited once, progress counts up one by one, and the
// bridge answers other commands meanwhile.
TEST_F(Reanalysis, ManyRecordingsInParallel) {
    KORVALEN_REQUIRE_REAL_DATA();
    start(0);
    for (int i = 0; i < 24; ++i) add("r" + std::to_string(i), core::ContentType::Raid, small_slice());
    EXPECT_EQ(h.call("reparse_phases").body, "0");
    const std::string text = h.wait_events("\"current\":24");
    for (int i = 1; i <= 24; ++i)
        EXPECT_NE(text.find("\"current\":" + std::to_string(i) + ","), std::string::npos) << i;
    EXPECT_EQ(h.call("reparse_all_defensives").status, 200);
    EXPECT_EQ(h.call("reparse_all_talents").body, "0");  // no roster stored
    EXPECT_EQ(h.call("recording_phases_stale", R"({"id":"r1"})").body, "false");
    EXPECT_EQ(json::parse(h.call("recording_phases_stale", "{}").body),
              "invalid args `id` for command `recording_phases_stale`: command recording_phases_stale missing required "
              "key id");
}

// Rows are handed out largest first (ties keep their order); with no helpers the order is the
// order of the work, and every row is done exactly once, also with helpers.
TEST(ParallelPass, LargestFirstAndEveryRowOnce) {
    const std::vector<std::uintmax_t> sizes{5, 90, 0, 90, 7};
    const auto order = largest_first(sizes.size(), [&](std::size_t i) { return sizes[i]; });
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 4, 0, 2}));

    std::vector<std::size_t> seen;
    run_parallel_pass<int>(
        sizes.size(), nullptr, 1, [](std::size_t i) { return static_cast<int>(i); },
        [&](std::size_t i, int&) { seen.push_back(i); }, [] { return false; }, order);
    EXPECT_EQ(seen, order);

    asio::thread_pool pool(4);
    std::vector<int> times(200, 0);
    run_parallel_pass<int>(
        times.size(), [&](std::function<void()> f) { asio::post(pool, std::move(f)); }, 4,
        [](std::size_t) { return 1; }, [&](std::size_t i, int& one) { times[i] += one; }, [] { return false; },
        largest_first(times.size(), [](std::size_t i) { return i % 7; }));
    pool.join();
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), 200);
}

// The spans push against the cloud double: a stored cloud id becomes one escaped path segment
// of the API's address, the account token goes with that request only, and a stored id that
// cannot be one segment (a crafted "../" path) sends nothing at all.
TEST_F(Reanalysis, SpansPushGoesOnlyToTheRecordingsOwnAddressAtTheApi) {
    KORVALEN_REQUIRE_REAL_DATA();
    test::CloudDouble cloud;
    ::setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
    ASSERT_TRUE(settings::update_config([](settings::AppConfig& c) { c.recorder.auth_token = "test-token"; },
                                        tmp / "config.toml")
                    .ok());
    start(1);
    // Each row holds a phase marker the empty encounter database no longer defines, so the pass
    // rewrites its spans and pushes them.
    const std::pair<const char*, const char*> rows[] = {
        {"plain", "rec-9"},
        {"spaced", "rec 10"},
        {"crafted", "../../admin/users/7/promote?role=admin"},
    };
    for (const auto& [id, cloud_id] : rows) {
        add(id, core::ContentType::Raid, small_slice(),
            R"([{"kind":"phase","id":1,"name":"P1","start":3,"end":9,"ok":false}])");
        // Written directly: a library from before ids were checked may hold any text.
        ASSERT_TRUE(library::set_cloud_record_id(st->db->lock()->db(), id, cloud_id).ok());
    }

    ASSERT_EQ(h.call("reparse_phases").status, 200);
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> targets;
    for (const auto& req : seen) {
        EXPECT_EQ(req.method, "PATCH");
        EXPECT_EQ(req.authorization, "Bearer test-token");
        EXPECT_EQ(req.content_type, "application/json");
        EXPECT_EQ(req.body.rfind(R"({"encounter_db_version":0,"spans":[)", 0), 0u) << req.body;
        targets.insert(req.target);
    }
    EXPECT_EQ(targets, (std::set<std::string>{"/api/recordings/rec-9/spans", "/api/recordings/rec%2010/spans"}));
}

}  // namespace
}  // namespace korvalen::commands
