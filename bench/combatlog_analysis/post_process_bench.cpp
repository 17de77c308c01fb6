// post_process_clog over the largest real raid slice (32 MB raw, 101,325 lines), decompression
// included. Reports MB/s of raw text and lines/s; the peak resident set of the process is printed
// at the end (compare with the slice's raw size).
#include "combatlog/post_process/post_process.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

namespace {

const std::filesystem::path kSlice = std::filesystem::path(KORVALEN_TESTDATA_DIR) /
                                     "raid/manaforge-omega-normal-2026-02-16/enc-3122-pull-1-the-soul-hunters.log.gz";
constexpr std::int64_t kLines = 101'325;

void BM_PostProcessSoulHunters(benchmark::State& state) {
    // The encounter is known, as in real use: the phase tracker samples boss health and watches
    // casts for its triggers.
    namespace edb = korvalen::encounter_db;
    edb::EncounterDb db;
    auto& e = db.encounters[3122];
    e.name = "The Soul Hunters";
    e.entities = {{237662, "Ilyssa Darksorrow", true},
                  {237660, "Velaryn Bloodwrath", false},
                  {237661, "Adarus Duskblaze", false}};
    e.phases[14] = {
        edb::PhaseDef{"Half", {edb::PhaseTrigger{edb::PhaseTrigger::Hp{237662, 50}}}, false},
        edb::PhaseDef{
            "Cast", {edb::PhaseTrigger{edb::PhaseTrigger::Cast{237661, 1, edb::CastState::Success, {}}}}, false},
        edb::PhaseDef{"Aura", {edb::PhaseTrigger{edb::PhaseTrigger::Aura{2, edb::AuraState::Applied, {}}}}, false}};
    const std::int64_t raw = 32'033'064;  // bytes of the decompressed slice
    std::size_t deaths = 0;
    for (auto _ : state) {
        auto a = korvalen::combatlog::post_process_clog(kSlice, std::filesystem::temp_directory_path(), db);
        deaths = a.deaths.size();
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(state.iterations() * raw);
    state.SetItemsProcessed(state.iterations() * kLines);
    state.counters["deaths"] = static_cast<double>(deaths);
}
BENCHMARK(BM_PostProcessSoulHunters)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
