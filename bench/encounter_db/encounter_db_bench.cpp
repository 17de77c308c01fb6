// Reading and writing a large encounter database: the start-up load and every refresh parse the
// whole file with the strict reader.
#include "encounters/db/records.hpp"

#include <benchmark/benchmark.h>

using namespace korvalen::encounter_db;

namespace {

// 400 encounters x 4 difficulties x 5 phases x 4 triggers (about 3 MB of text).
EncounterDb big_db() {
    // The content depends only on the loop counters, so every call builds the same database and
    // both benchmarks work on the same text. The total is 32,000 triggers.
    EncounterDb db;
    db.schema_version = 42;
    db.generated_at = "bench";
    for (std::uint32_t e = 0; e < 400; ++e) {
        // Ids are derived from e so that encounters do not share them: encounter 7 has boss 70 and
        // add 71, and is stored under key 2007.
        EncounterEntry entry{
            "Encounter " + std::to_string(e), "s1", {{e * 10, "Boss", true}, {e * 10 + 1, "Add", false}}, {}, e};
        for (std::uint32_t d : {14u, 15u, 16u, 17u}) {
            auto& phases = entry.phases[d];
            // The hp thresholds are 80, 70, 60, 50 and 40. With more than 9 phases, 80 - p * 10
            // would wrap around in unsigned arithmetic.
            for (std::uint32_t p = 0; p < 5; ++p)
                phases.push_back(PhaseDef{"Phase " + std::to_string(p),
                                          {PhaseTrigger::Hp{e * 10, static_cast<std::uint8_t>(80 - p * 10)},
                                           PhaseTrigger::Cast{e * 10, 1000 + p, CastState::Start, -2},
                                           PhaseTrigger::AfterPhase{p, 30}, PhaseTrigger::AddsDead{{1, 2, 3}}},
                                          p % 2 == 0});
        }
        // The entry is moved only after all four difficulties are filled, since phases refers into
        // it.
        db.encounters[2000 + e] = std::move(entry);
    }
    return db;
}

// The database is built before the loop, so only writing is timed. It does not change, so the size
// of the last text holds for every iteration.
void BM_WriteEncounterDb(benchmark::State& state) {
    auto db = big_db();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = write_encounter_db(db);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteEncounterDb)->Unit(benchmark::kMillisecond);

// The input is the writer's own output, made once outside the timed loop.
void BM_ParseEncounterDb(benchmark::State& state) {
    auto text = write_encounter_db(big_db());
    for (auto _ : state) {
        auto db = parse_encounter_db(text);
        benchmark::DoNotOptimize(db);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseEncounterDb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
