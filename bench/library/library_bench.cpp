// Lists a library of 5,000 recordings whose JSON columns have the sizes of real fights: a raid
// roster of 20, deaths with recaps and defensive states, interrupts, spans, boss kills, and the
// large meter-event and boss-health columns that the list does not read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"

namespace {

using namespace korvalen::library;
namespace fs = std::filesystem;

// The number of rows inserted, also reported beside the number of rows a listing returns.
constexpr int kRows = 5000;

// One line of a death recap. i is the position in the recap: hp_pct falls by 9 per step and
// secs_before by 1, so i = 0 gives 90 and 10, and i = 7 gives 27 and 3. The random ids keep six
// digits, so entries stay close in size.
Json recap_entry(std::mt19937& rng, int i) {
    return Json::parse(R"({"spell_id":)" + std::to_string(400000 + rng() % 90000) +
                       R"(,"spell":"Searing Shadowflame Burst","source_id":)" + std::to_string(200000 + rng() % 9999) +
                       R"(,"source":"Scalecommander Sarkareth","amount":)" + std::to_string(50000 + rng() % 400000) +
                       R"(,"kind":"dmg","overkill":)" + (i == 9 ? "true" : "false") + R"(,"periodic":false,"hp_pct":)" +
                       std::to_string(90 - i * 9) + R"(,"hp":412345,"max_hp":812345,"secs_before":)" +
                       std::to_string(10 - i) + "}");
}

// Entries differ only in the spell id, which counts up from 48707.
Json defensive(int i) {
    return Json::parse(R"({"spell_id":)" + std::to_string(48707 + i) +
                       R"(,"name":"Anti-Magic Shell","kind":"own",)"
                       R"("status":"on_cooldown","secs_ago":42,"caster":null,"requires_warlock":false,)"
                       R"("duration_secs":5,"charges_total":1,"charges_available":0})");
}

// Builds n deaths, 17 apart in time from 30 on, each with 8 recap entries and 4 defensives. rng is
// passed by reference so that each entry continues the sequence; a copy would repeat the same
// values in every list.
std::string deaths_json(std::mt19937& rng, int n) {
    Json deaths = Json::array();
    for (int d = 0; d < n; ++d) {
        Json death = Json::parse(R"({"name":"Thrallbane","time":)" + std::to_string(30 + d * 17) +
                                 R"(,"cause_id":401234,"cause":"Searing Shadowflame Burst"})");
        Json recap = Json::array(), defs = Json::array();
        for (int i = 0; i < 8; ++i) recap.push_back(recap_entry(rng, i));
        for (int i = 0; i < 4; ++i) defs.push_back(defensive(i));
        death["recap"] = recap;
        death["defensives"] = defs;
        deaths.push_back(death);
    }
    return write_compact(deaths);
}

// All members are alike except for the number in the name, so the size of the column depends on n
// alone.
std::string roster_json(int n) {
    Json roster = Json::array();
    for (int i = 0; i < n; ++i)
        roster.push_back(Json::parse(
            R"({"guid":"Player-1403-0A1B2C3D","name":"Memberno)" + std::to_string(i) +
            R"(","realm":"Blackhand","class":"DEATHKNIGHT","spec":"Frost","role":"dps","faction":1,"spec_id":251,)"
            R"("item_level":489,"damage":123456789,"healing":2345678,"absorb":345678,"overheal":45678,)"
            R"("overkill":5678,"talents":[[96200,117225,1],[96201,117226,2],[96202,117227,1],[96203,117228,1]]})"));
    return write_compact(roster);
}

// Repeats one element as text, without parsing it, so element must already be valid JSON. With n =
// 3 and element x the result is [x,x,x]; with n = 0 it is [].
std::string list_of(const std::string& element, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + element;
    return s + "]";
}

// Owns the temporary folder and the open database for the life of the process. db is optional so
// that it can be opened after the folder exists and closed before the folder is removed.
struct Library {
    fs::path dir;
    std::optional<LibraryDb> db;
    std::size_t bytes_per_row = 0;

    Library() {
        // A random suffix, so that runs at the same time do not open the same database.
        dir = fs::temp_directory_path() / ("korvalen-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        auto r = open_library_db(dir / "library.db");
        if (!r) throw std::runtime_error(r.error().message);
        db.emplace(std::move(*r));
        // Fixed seed, so the generator yields the same sequence in every run and results can be
        // compared.
        std::mt19937 rng(7);
        const std::string roster = roster_json(20);
        const std::string interrupts =
            list_of(R"({"time":123,"source":"Memberno3","spell_id":396812,"spell":"Mystic Blast"})", 40);
        const std::string spans =
            list_of(R"({"kind":"phase","id":1,"name":"Phase 2: Emptiness","start":95,"end":95,"ok":true})", 10);
        const std::string bosses = list_of(R"({"encounter_id":2688,"name":"Scalecommander Sarkareth","time":512})", 4);
        const std::string meter = list_of(
            R"({"t":12,"source":"Memberno3","target":201579,"spell_id":49020,"kind":"dmg","amount":123456})", 200);
        const std::string boss_hp = list_of(R"({"t":12,"hp":87})", 300);
        const std::string tech =
            R"({"fps":60,"width":2560,"height":1440,"encoder":"auto→h264_vaapi","path":"gpu-dxgi","vfr":true,"quality":"high","app_version":"0.1.0","first_frame_epoch_ms":1741378445123})";
        const std::string mplus =
            R"({"keystone_level":12,"affixes":[9,10,147],"map_id":2290,"duration_ms":1834000,"run_rio":12.5,"total_rio":2890.0})";
        // All inserts share one transaction; otherwise SQLite would commit each of the 5,000 rows
        // separately.
        Stmt begin(db->conn(), "BEGIN");
        (void)begin.exec();
        // Death lists of 2 to 9 deaths, made once and reused.
        std::vector<std::string> death_lists;
        // Index 0 holds a list of 2 deaths and index 7 a list of 9. Each row below picks one at
        // random, which varies the row sizes without building JSON per row.
        for (int n = 2; n <= 9; ++n) death_lists.push_back(deaths_json(rng, n));
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRows; ++i) {
            const std::string& deaths = death_lists[rng() % death_lists.size()];
            // The values that are the same in every row are literals in the SQL. Thus the deaths
            // column is 5 whatever the length of the list bound to deaths_json.
            Stmt s(db->conn(),
                   "INSERT INTO recordings (id, title, content_type, encounter_id, difficulty, started_at, ended_at, "
                   "success, file_path, file_size, deaths, deaths_json, roster_json, interrupts_json, spans_json, "
                   "bosses_json, meter_events_json, boss_hp_json, lowest_hp_pct, recorder_tech_json, mplus_json, "
                   "recorder, recorder_guid) VALUES (?1, 'Scalecommander Sarkareth (Mythic) #4', 'raid', 2688, 16, "
                   "?2, ?3, 0, ?4, 812345678, 5, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 12, ?12, ?13, 'Thrallbane', "
                   "'Player-1403-0A1B2C3D')");
            // Bind numbers follow the placeholders, not the column positions: the literal 12 for
            // lowest_hp_pct sits between ?11 and ?12. When a column is added, check both. The
            // 64-bit casts matter for the times: 4,999 * 600,000 is about 3.0 billion, more than a
            // 32-bit int holds. Rows 0, 3, 6 and so on get the mplus text, the others an empty
            // optional.
            s.bind(1, "id-" + std::to_string(i))
                .bind(2, std::int64_t{1700000000000} + std::int64_t{i} * 600000)
                .bind(3, std::int64_t{1700000000000} + std::int64_t{i} * 600000 + 300000)
                .bind(4, "/home/u/Videos/Korvalen/Raid/2025-03-07/recording_" + std::to_string(i) + "/recording_" +
                             std::to_string(i) + ".mp4")
                .bind(5, deaths)
                .bind(6, roster)
                .bind(7, interrupts)
                .bind(8, spans)
                .bind(9, bosses)
                .bind(10, meter)
                .bind(11, boss_hp)
                .bind(12, tech)
                .bind(13, i % 3 == 0 ? std::optional<std::string>(mplus) : std::nullopt);
            (void)s.exec();
            // Taken from the first row as a guide, not an average, since death lists differ
            // between rows. The meter and boss-health texts are left out because the list does not
            // read them.
            if (i == 0)
                bytes_per_row = deaths.size() + roster.size() + interrupts.size() + spans.size() + bosses.size() +
                                tech.size() + mplus.size();
        }
        Stmt commit(db->conn(), "COMMIT");
        (void)commit.exec();
        // Goes to stderr so that it does not mix with benchmark results on stdout.
        std::fprintf(stderr, "library of %d rows built in %.1f s\n", kRows,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Closes the database before deleting its folder. The error_code overload reports a failed
    // removal through ec instead of throwing, which in a destructor would end the process.
    ~Library() {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared by all benchmarks here. They call it before their loops, so
// the build is not timed, and they must not change the library, or the results would depend on the
// order in which they run.
Library& library() {
    static Library lib;
    return lib;
}

// Reports the rows returned beside the rows stored, so a listing that returns only part of the
// library can be seen in the counters.
void BM_ListRecent(benchmark::State& state) {
    auto& lib = library();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = list_recent_recordings(*lib.db);
        rows = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows_in_library"] = kRows;
    state.counters["rows_listed"] = static_cast<double>(rows);
    state.counters["listed_json_bytes_per_row"] = static_cast<double>(lib.bytes_per_row);
}
BENCHMARK(BM_ListRecent)->Unit(benchmark::kMillisecond);

// The same listing plus turning the rows into text; the gap to BM_ListRecent is roughly the cost
// of that second step.
void BM_ListRecentSerialised(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        auto r = list_recent_recordings(*lib.db);
        auto text = serialize_recording_rows(*r);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ListRecentSerialised)->Unit(benchmark::kMillisecond);

void BM_ListAll(benchmark::State& state) {
    auto& lib = library();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = list_all_recordings(*lib.db);
        rows = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows_listed"] = static_cast<double>(rows);
}
// A fixed three iterations, instead of letting the library choose the number from the running
// time.
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetById(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        // Ids run from id-0 to id-4999, so this row exists and a hit is measured. 17 is not a
        // multiple of 3, so the row has no mplus text.
        auto r = get_recording(*lib.db, "id-17");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetById)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
