// list_recordings over a 5,000-row library through the real bridge (HTTP included), and
// reparse_phases over 100 real slices one after another versus in parallel on the blocking pool.
#include <benchmark/benchmark.h>

#include "commands/library/library_commands.hpp"
#include "commands/reanalysis/reanalysis_commands.hpp"
#include "commands/registry/bridge_harness.hpp"
#include "encounters/db/store.hpp"
#include "library/db/statements.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <fstream>

namespace {

using namespace korvalen;
namespace fs = std::filesystem;

// A raid roster of 20 members as JSON text. The entries differ only in the number in the name; the
// comma goes before each entry but the first.
std::string roster_json() {
    std::string out = "[";
    for (int i = 0; i < 20; ++i) {
        if (i) out += ",";
        out += R"({"guid":"Player-1403-0A1B2C3D","name":"Member)" + std::to_string(i) +
               R"(","realm":"Blackhand","class":"DEATHKNIGHT","spec":"Frost","role":"dps","faction":1,"spec_id":251,)"
               R"("item_level":489,"damage":123456789,"healing":2345678,"absorb":345678,"overheal":45678,)"
               R"("overkill":5678,"talents":[[96200,117225,1],[96201,117226,2],[96202,117227,1]]})";
    }
    return out + "]";
}

// Five deaths at times 30, 47, 64, 81 and 98, each with 8 equal recap entries and an empty
// defensives list.
std::string deaths_json() {
    std::string out = "[";
    for (int d = 0; d < 5; ++d) {
        if (d) out += ",";
        out += R"({"name":"Thrallbane","time":)" + std::to_string(30 + d * 17) +
               R"(,"cause_id":401234,"cause":"Burst","recap":[)";
        for (int i = 0; i < 8; ++i)
            out +=
                std::string(i ? "," : "") +
                R"({"spell_id":401234,"spell":"Searing Burst","source_id":20000,"source":"Sarkareth","amount":50000,)"
                R"("kind":"dmg","overkill":false,"periodic":false,"hp_pct":50,"hp":412345,"max_hp":812345,"secs_before":3})";
        out += R"(],"defensives":[]})";
    }
    return out + "]";
}

// Times the whole call, from request to received body. The library is filled once before the loop
// and the calls only list it, so each iteration meets the same 5,000 rows.
void BM_ListRecordingsThroughBridge(benchmark::State& state) {
    test::TempDir tmp("korvalen-bench-list");
    auto db = library::open_library_db(tmp / "library.db");
    auto st = std::make_shared<state::AppState>();
    st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
    {
        // The lock lives only in this block. It has to be released before the bridge answers
        // calls, because the command works on the same shared library.
        auto g = st->db->lock();
        // Parsed once and reused for every row, so that filling the library does not parse the
        // same text 5,000 times.
        const auto roster = library::Json::parse(roster_json()), deaths = library::Json::parse(deaths_json());
        // One transaction around all rows. Without it, SQLite would commit each writing statement
        // on its own, and the four calls per row would make filling the library far slower.
        sqlite3_exec(g->db().conn(), "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 5000; ++i) {
            core::RecordingStart s;
            s.id = "row-" + std::to_string(i);
            s.title = "Fractillus";
            s.encounter_id = 3133;
            s.difficulty = 14;
            // Start times are 60,000 apart, so no two rows share one and an order by start time is
            // well defined.
            s.started_at = 1700000000000 + i * 60000LL;
            (void)library::insert_recording(g->db(), s);
            library::FinishRecording f;
            f.success = i % 3 == 0;
            // Only a path in the row; no such file is created.
            f.file_path = "/recordings/Raid/2026-01-01/recording_" + std::to_string(i) + ".mp4";
            f.ended_at = s.started_at + 300000;
            (void)library::finish_recording(g->db(), s.id, f);
            (void)library::update_roster(g->db(), s.id, roster);
            (void)library::update_deaths(g->db(), s.id, deaths);
        }
        sqlite3_exec(g->db().conn(), "COMMIT", nullptr, nullptr, nullptr);
    }
    test::BridgeHarness h;
    // The commands are registered before the bridge starts. The lambda holds its own shared_ptr to
    // the state, so the state lives as long as the handler does.
    commands::register_library_commands(h.registry, {[st] { return st; }});
    h.start();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = h.call("list_recordings");
        if (r.status != 200) state.SkipWithError("list_recordings failed");
        bytes = r.body.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListRecordingsThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument is the parallelism handed to the reanalysis commands, so the same 100 rows can be
// timed at different settings.
void BM_ReparsePhases100RealSlices(benchmark::State& state) {
    const unsigned parallelism = static_cast<unsigned>(state.range(0));
    const fs::path raid = fs::path(KORVALEN_TESTDATA_DIR) / "raid/manaforge-omega-normal-2026-02-16";
    std::vector<fs::path> slices;
    for (const auto& e : fs::directory_iterator(raid))
        if (e.path().extension() == ".gz") slices.push_back(e.path());
    // Directory order is unspecified; sorting gives each row the same slice in every run.
    std::sort(slices.begin(), slices.end());
    if (slices.empty()) {
        state.SkipWithError("no real slices");
        return;
    }
    test::TempDir tmp("korvalen-bench-reparse");
    auto db = library::open_library_db(tmp / "library.db");
    auto st = std::make_shared<state::AppState>();
    st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
    // An empty encounter database: the commands get no phase definitions from it.
    st->encounter_db = std::make_shared<encounter_db::EncounterDbCell>(encounter_db::EncounterDb{});
    for (int i = 0; i < 100; ++i) {
        const fs::path video = tmp / ("recording_" + std::to_string(i) + ".mp4");
        std::ofstream(video) << "v";
        // The link takes the video's full name plus .clog.gz, such as recording_0.mp4.clog.gz.
        // Slices are reused in turn: if there were 8 of them, row 13 would link to slice 5.
        fs::create_symlink(slices[i % slices.size()], video.string() + ".clog.gz");  // read in place
        core::RecordingStart s;
        s.id = "r" + std::to_string(i);
        s.started_at = i;
        // Taken anew for each row and released at the end of the pass, so the lock is free by the
        // time the command runs.
        auto g = st->db->lock();
        (void)library::insert_recording(g->db(), s);
        library::FinishRecording f;
        f.file_path = video.string();
        f.ended_at = i + 1;
        (void)library::finish_recording(g->db(), s.id, f);
    }
    test::BridgeHarness h;
    // The third callback posts work to the harness's blocking pool. It captures h by reference, so
    // h must outlive the registered commands and the work they post.
    commands::register_reanalysis_commands(
        h.registry, {tmp / "config.toml", [st] { return st; }, nullptr,
                     [&h](std::function<void()> f) { asio::post(h.runtime.blocking(), std::move(f)); }, parallelism});
    for (auto _ : state) {
        // Invokes the command on the registry directly. The harness is not started here, so no
        // HTTP time is included.
        auto r = h.registry.invoke("reparse_phases", "{}", {"reparse_phases"});
        if (!r.is_ok()) state.SkipWithError("reparse_phases failed");
    }
}
// 1: one after another; 16: the blocking pool's helpers take rows in parallel.
BENCHMARK(BM_ReparsePhases100RealSlices)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
