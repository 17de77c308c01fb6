#include "combatlog/post_process/phase_tracker.hpp"

#include <gtest/gtest.h>

namespace korvalen::combatlog {
namespace {

namespace edb = korvalen::encounter_db;
using PT = edb::PhaseTrigger;

constexpr std::uint64_t S = 1000;
constexpr std::uint64_t T0 = 40'000'000;  // encounter start, ms of day
const std::string kBoss = "Creature-0-1-2-3-100-0000000001";
const std::string kBoss2 = "Creature-0-1-2-3-100-0000000002";
const std::string kAdd = "Creature-0-1-2-3-200-0000000003";

std::vector<std::uint32_t> starts(const EncounterResult& r, std::string_view name) {
    std::vector<std::uint32_t> out;
    for (const auto& s : r.spans)
        if (s.name == name) out.push_back(s.start);
    return out;
}

TEST(NpcIdOfGuid, Forms) {
    EXPECT_EQ(npc_id_of_guid("Creature-0-3061-2810-120284-241517-000013A815"), 241517u);
    EXPECT_EQ(npc_id_of_guid("Vehicle-0-1-2-3-+7-0"), 7u);
    EXPECT_EQ(npc_id_of_guid("Creature-0-1-2-3-0-0"), 0u);
    EXPECT_FALSE(npc_id_of_guid("Player-1-0000001"));
    EXPECT_FALSE(npc_id_of_guid("Pet-0-1-2-3-4-5"));
    EXPECT_FALSE(npc_id_of_guid("Creature-0-1-2-3"));
    EXPECT_FALSE(npc_id_of_guid("Creature-0-1-2-3-x1-0"));
    EXPECT_FALSE(npc_id_of_guid("Creature-0-1-2-3-4294967296-0"));
}

TEST(PhaseTracker, TriggersAndRetainedStarts) {
    edb::PhaseDef cast{"Cast", {PT{PT::Cast{100, 5, edb::CastState::Success, {}}}}, false};
    edb::PhaseDef rep{"Repeat", {PT{PT::Cast{100, 5, edb::CastState::Success, {}}}}, true};
    edb::PhaseDef early{"Early", {PT{PT::Cast{100, 6, edb::CastState::Start, -10}}}, false};
    edb::PhaseDef after{"After", {PT{PT::AfterPhase{1, 20}}, PT{PT::AfterPhase{3, 1}}}, false};
    edb::PhaseDef adds{"Adds", {PT{PT::AddsDead{{200, 201}}}}, false};
    edb::PhaseDef spawn{"Spawn", {PT{PT::NpcSpawn{200}}}, false};
    edb::PhaseDef energy{"Energy", {PT{PT::Energy{100, 100}}}, false};
    edb::PhaseDef timed{"Timed", {PT{PT::Time{300}}}, false};
    edb::PhaseDef aura{"Aura", {PT{PT::Aura{77, edb::AuraState::Removed, 3}}}, false};
    PhaseTracker t;
    t.begin_encounter(T0, 100, {cast, rep, early, after, adds, spawn, energy, timed, aura});
    for (std::uint64_t s : {30, 95, 95}) t.record_cast(T0 + s * S + 400, kBoss, 5, edb::CastState::Success);
    t.record_cast(T0 + 4 * S, kBoss, 6, edb::CastState::Start);
    t.record_cast(T0 + 5 * S, kBoss, 6, edb::CastState::Success);  // other state: not wanted
    t.record_death(T0 + 50 * S, 200);
    t.record_death(T0 + 60 * S, 201);
    t.record_death(T0 + 70 * S, 200);  // the first death counts
    t.record_summon(T0 + 12 * S, 200);
    t.record_summon(T0 + 13 * S, 200);
    t.record_power(T0 + 40 * S, 100, 99);
    t.record_power(T0 + 41 * S, 100, 100);
    t.record_aura(T0 + 7 * S, 77, edb::AuraState::Removed);
    t.record_npc_health(T0 + 299 * S + 900, kBoss, 10, 100);  // last observation: D = 299
    auto r = t.close_encounter(T0);
    EXPECT_EQ(starts(r, "Cast"), (std::vector<std::uint32_t>{30}));
    EXPECT_EQ(starts(r, "Repeat"), (std::vector<std::uint32_t>{30, 95}));
    EXPECT_EQ(starts(r, "Early"), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(starts(r, "After"), (std::vector<std::uint32_t>{50}));  // phase 1 (Repeat) + 20; phase 3 is later
    EXPECT_EQ(starts(r, "Adds"), (std::vector<std::uint32_t>{60}));
    EXPECT_EQ(starts(r, "Spawn"), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(starts(r, "Energy"), (std::vector<std::uint32_t>{41}));
    EXPECT_TRUE(starts(r, "Timed").empty());  // 300 > D = 299
    EXPECT_EQ(starts(r, "Aura"), (std::vector<std::uint32_t>{10}));
    EXPECT_TRUE(starts(r, "Phase 1").empty());  // a span already starts at 0
    for (std::size_t i = 1; i < r.spans.size(); ++i) EXPECT_LE(r.spans[i - 1].start, r.spans[i].start);
    EXPECT_FALSE(t.active());
    EXPECT_TRUE(t.close_encounter(T0).curve.empty());  // inactive: empty
}

TEST(PhaseTracker, HealthCurveSamplingAndHpTrigger) {
    edb::PhaseDef half{"Half", {PT{PT::Hp{100, 50}}}, false};
    edb::PhaseDef other{"Other", {PT{PT::Hp{999, 90}}}, false};
    PhaseTracker t;
    t.begin_encounter(T0, 100, {half, other});
    int i = 0;
    for (int pct : {100, 80, 52, 49, 70, 45}) t.record_npc_health(T0 + (++i) * S, kBoss, pct, 100);
    t.record_npc_health(T0 + 10 * S, kBoss2, 1, 100);      // same npc, fewer samples
    t.record_npc_health(T0 + 11 * S, kAdd, 5, 1'000'000);  // largest max, but not the primary npc
    t.record_npc_health(T0 + 12 * S, kAdd, 5, 0);          // maximum 0: ignored
    auto r = t.close_encounter(T0 - 5 * S);                // timeline origin 5 s before the pull
    ASSERT_EQ(r.curve.size(), 7u);
    EXPECT_EQ(r.curve[0], (HpSample{6, 100}));
    EXPECT_EQ(r.curve[3], (HpSample{9, 49}));
    EXPECT_EQ(r.curve.back(), (HpSample{16, 45}));  // carried to the last observation (11 s)
    EXPECT_EQ(starts(r, "Half"), (std::vector<std::uint32_t>{9}));
    EXPECT_TRUE(starts(r, "Other").empty());
    EXPECT_EQ(starts(r, "Phase 1"), (std::vector<std::uint32_t>{5}));

    // Five readings per percent; a rise of 25 points clears the counters (at most six times).
    t.begin_encounter(T0, 100, {});
    for (int k = 0; k < 8; ++k) t.record_npc_health(T0 + S, kBoss, 100, 100);
    EXPECT_EQ(t.close_encounter(T0).curve.size(), 5u);
    t.begin_encounter(T0, 100, {});
    for (int k = 0; k < 5; ++k) t.record_npc_health(T0 + S, kBoss, 100, 100);
    t.record_npc_health(T0 + S, kBoss, 60, 100);
    for (int k = 0; k < 5; ++k) t.record_npc_health(T0 + S, kBoss, 100, 100);  // +40: cleared
    t.record_npc_health(T0 + S, kBoss, 76, 100);
    t.record_npc_health(T0 + S, kBoss, 100, 100);  // +24: not cleared, counter full
    EXPECT_EQ(t.close_encounter(T0).curve.size(), 12u);
    t.begin_encounter(T0, 100, {});
    std::size_t taken = 0;
    for (int round = 0; round < 9; ++round) {
        t.record_npc_health(T0 + S, kBoss, 0, 100);
        for (int k = 0; k < 5; ++k) t.record_npc_health(T0 + S, kBoss, 100, 100);
    }
    taken = t.close_encounter(T0).curve.size();
    // Six rounds of one 0 and five 100 (each rise clears the counters), then no more clears: the
    // last three rounds add only their 0 (its counter was cleared by the sixth clear).
    EXPECT_EQ(taken, 6u * 6u + 3u);
    // No phases at this difficulty: no spans at all, the curve is still made.
    t.begin_encounter(T0, std::nullopt, {});
    t.record_npc_health(T0 + 2 * S, kAdd, 150, 100);  // above the maximum: 100 %
    t.record_npc_health(T0 + 3 * S, kAdd, -5, 100);   // below 0: 0 %
    auto r2 = t.close_encounter(T0);
    EXPECT_TRUE(r2.spans.empty());
    EXPECT_EQ(r2.curve, (std::vector<HpSample>{{2, 100}, {3, 0}}));
}

}  // namespace
}  // namespace korvalen::combatlog
