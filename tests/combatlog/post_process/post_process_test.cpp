// The analysis pass over real slices (golden facts read off the logs by hand with grep, noted at
// each check) and over small synthetic slices for the mended faults.
#include "combatlog/post_process/post_process.hpp"

#include "combatlog/post_process/records_json.hpp"
#include "slice_fixture.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

namespace korvalen::combatlog {
namespace {

using namespace korvalen::combatlog::test;
namespace edb = korvalen::encounter_db;

constexpr std::uint32_t kDimensius = 241517;

// An encounter database that knows Dimensius (3135) at Normal (14).
edb::EncounterDb dimensius_db() {
    edb::EncounterDb db;
    auto& e = db.encounters[3135];
    e.name = "Dimensius, the All-Devouring";
    e.entities.push_back({kDimensius, "Dimensius", true});
    edb::PhaseDef p1{"Phase 1", {edb::PhaseTrigger{edb::PhaseTrigger::Time{0}}}, false};
    edb::PhaseDef p2{"Event Horizon",
                     {edb::PhaseTrigger{edb::PhaseTrigger::Cast{kDimensius, 1234898, edb::CastState::Success, {}}}},
                     false};
    edb::PhaseDef p3{"Below 97", {edb::PhaseTrigger{edb::PhaseTrigger::Hp{kDimensius, 97}}}, false};
    e.phases[14] = {p1, p2, p3};
    return db;
}

const TimelineSpan* span(const std::vector<TimelineSpan>& spans, std::string_view kind, std::string_view name) {
    for (const auto& s : spans)
        if (s.kind == kind && s.name == name) return &s;
    return nullptr;
}

const RosterMember* member(const std::vector<RosterMember>& roster, std::string_view name) {
    for (const auto& m : roster)
        if (m.name == name) return &m;
    return nullptr;
}

class PostProcess : public ::testing::Test {
protected:
    TempDir tmp;
    edb::EncounterDb db = dimensius_db();
};

// Dimensius pull 2: a wipe after 21 s with one player death.
TEST_F(PostProcess, RaidWipeGolden) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto a = post_process_clog(raid("enc-3135-pull-2-dimensius-the-all-devouring.log.gz"), tmp.path(), db);
    EXPECT_FALSE(a.truncated);
    // 23 COMBATANT_INFO lines.
    ASSERT_EQ(a.roster.size(), 23u);
    // COMBATANT_INFO,Player-1329-061D2C23,1,...,251,[...]; 16 items, average level 121;
    // name from "Cadburyy-Ravencrest-EU".
    const auto* dk = member(a.roster, "Cadburyy");
    ASSERT_TRUE(dk);
    EXPECT_EQ(dk->guid, "Player-1329-061D2C23");
    EXPECT_EQ(dk->realm, "Ravencrest");
    EXPECT_EQ(dk->class_key, "dk");
    EXPECT_EQ(dk->spec, "Frost");
    EXPECT_EQ(dk->role, "dps");
    EXPECT_EQ(dk->spec_id, 251u);
    EXPECT_EQ(dk->item_level, 121u);
    EXPECT_EQ(dk->faction, 1u);
    EXPECT_GT(dk->damage, 0);
    EXPECT_EQ(dk->talents.at(0), (TalentTriple{76037, 96165, 1}));

    // UNIT_DIED Player-1305-0D5D5FB2 "Xamymage-Kazzak-EU" at 23:29:24.964, pull start 23:29:15.002.
    ASSERT_EQ(a.deaths.size(), 1u);
    const auto& d = a.deaths[0];
    EXPECT_EQ(d.name, "Xamymage");
    EXPECT_EQ(d.time, 9u);
    // 23:29:24.948 SPELL_DAMAGE Dimensius → Xamymage 1249077 "Oblivion", hp 0, amount 450900, overkill 397246.
    EXPECT_EQ(d.cause_id, 1249077u);
    EXPECT_EQ(d.cause, "Oblivion");
    ASSERT_FALSE(d.recap.empty());
    EXPECT_LE(d.recap.size(), 20u);
    const auto& kb = d.recap.back();
    EXPECT_EQ(kb.spell, "Oblivion");
    EXPECT_EQ(kb.source, "Dimensius");
    EXPECT_EQ(kb.source_id, kDimensius);
    EXPECT_EQ(kb.amount, 450900);
    EXPECT_TRUE(kb.overkill);
    EXPECT_EQ(kb.hp, 0);
    EXPECT_EQ(kb.hp_pct, 0);
    EXPECT_EQ(kb.max_hp, 90180);
    EXPECT_EQ(kb.secs_before, 0u);
    // A mage (spec 64 from COMBATANT_INFO): Ice Block never cast, so available.
    ASSERT_FALSE(d.defensives.empty());
    EXPECT_EQ(d.defensives[0].name, "Ice Block");
    EXPECT_EQ(d.defensives[0].status, "available");

    // No SPELL_INTERRUPT line; a raid wipe gives no BossKill.
    EXPECT_TRUE(a.interrupts.empty());
    EXPECT_TRUE(a.bosses.empty());
    // Boss health: first SPELL_DAMAGE on Creature-...-241517 with hp reads 99 % at 7 s; the
    // curve falls and reaches the end of the pull (last observation ~21 s).
    ASSERT_FALSE(a.boss_hp.empty());
    EXPECT_EQ(a.boss_hp.front().t, 7u);
    EXPECT_EQ(a.boss_hp.front().hp, 99);
    EXPECT_GE(a.boss_hp.back().t, 20u);
    EXPECT_LE(a.boss_hp.back().hp, 95);
    // Phases: "Phase 1" at 0 (time trigger), "Below 97" where the curve first reads 97 (14 s);
    // Event Horizon is not cast in this pull.
    ASSERT_TRUE(span(a.spans, "phase", "Phase 1"));
    EXPECT_EQ(span(a.spans, "phase", "Phase 1")->start, 0u);
    ASSERT_TRUE(span(a.spans, "phase", "Below 97"));
    EXPECT_EQ(span(a.spans, "phase", "Below 97")->start, 14u);
    EXPECT_FALSE(span(a.spans, "phase", "Event Horizon"));
    EXPECT_FALSE(a.meter_events.empty());
    EXPECT_EQ(a.advanced_logging, true);
    // The recording player: source flags 0x511 on "Rodas-Magtheridon-EU".
    EXPECT_EQ(a.player_name, "Rodas");
    EXPECT_EQ(a.recorder_guid, "Player-3681-0B378E32");
}

// Dimensius pull 3: the 7.5-minute kill with 20 player deaths.
TEST_F(PostProcess, RaidKillGolden) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto a = post_process_clog(raid("enc-3135-pull-3-dimensius-the-all-devouring.log.gz"), tmp.path(), db);
    // grep -c 'UNIT_DIED,.*,Player-' gives 20.
    ASSERT_EQ(a.deaths.size(), 20u);
    EXPECT_EQ(a.roster.size(), 23u);
    // First death: Xamymage at 23:31:14.929, pull start 23:30:52.549 → 22 s; killed by
    // 23:31:14.896 SPELL_DAMAGE 1249077 "Oblivion" (overkill 344488).
    EXPECT_EQ(a.deaths[0].name, "Xamymage");
    EXPECT_EQ(a.deaths[0].time, 22u);
    EXPECT_EQ(a.deaths[0].cause, "Oblivion");
    EXPECT_EQ(a.deaths[0].recap.back().amount, 434668);
    // Second: Zipper at 23:31:15.031 → 22 s.
    EXPECT_EQ(a.deaths[1].name, "Zipper");
    // Event Horizon: SPELL_CAST_SUCCESS by Dimensius 1234898 at 23:32:26.688 → 94 s.
    ASSERT_TRUE(span(a.spans, "phase", "Event Horizon"));
    EXPECT_EQ(span(a.spans, "phase", "Event Horizon")->start, 94u);
    // The tracked unit (npc 241517) falls to 1 of 11998750 hp at 23:32:27.126 (the boss then
    // continues as npc 233824); the curve is carried to the last creature health reading of the
    // pull, 23:38:06.238 → 433 s.
    ASSERT_FALSE(a.boss_hp.empty());
    EXPECT_EQ(a.boss_hp.back().t, 433u);
    EXPECT_EQ(a.boss_hp.back().hp, 0);
    EXPECT_TRUE(a.bosses.empty());  // BossKill records are for keystone runs
}

TEST_F(PostProcess, ArenaMatchGolden) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto slice = tmp.gz("2v2.clog.gz", read_text(real("arena/wal-2v2-hunter-priest-2025-08-31.txt")));
    auto a = post_process_clog(slice, tmp.path(), db);
    // COMBATANT_INFO: spec at field 23 of this 11.2 layout; item levels averaged by hand.
    ASSERT_EQ(a.roster.size(), 4u);
    struct Want {
        const char *name, *cls, *spec, *role;
        std::uint32_t spec_id, ilvl, team;
    };
    for (const auto& w : {Want{"Tophatjack", "hunter", "Marksmanship", "dps", 254, 715, 1},
                          Want{"Whitejudas", "priest", "Discipline", "healer", 256, 717, 0},
                          Want{"Miahunt", "hunter", "Survival", "dps", 255, 712, 0},
                          Want{"Pepeggas", "druid", "Balance", "dps", 102, 714, 1}}) {
        const auto* m = member(a.roster, w.name);
        ASSERT_TRUE(m) << w.name;
        EXPECT_EQ(m->class_key, w.cls);
        EXPECT_EQ(m->spec, w.spec);
        EXPECT_EQ(m->role, w.role);
        EXPECT_EQ(m->spec_id, w.spec_id);
        EXPECT_EQ(m->item_level, w.ilvl);
        EXPECT_EQ(m->faction, w.team);
    }
    // UNIT_DIED at 01:31:16.99 and 01:31:21.98 are Feign Deaths of the two hunters (unconscious
    // flag 1); the one real death is Tophatjack's at 01:31:49.05. ARENA_MATCH_START at 01:31:12.866.
    ASSERT_EQ(a.deaths.size(), 1u);
    EXPECT_EQ(a.deaths[0].name, "Tophatjack");
    EXPECT_EQ(a.deaths[0].time, 36u);
    EXPECT_FALSE(a.deaths[0].recap.empty());
    EXPECT_FALSE(a.deaths[0].cause.empty());
    // One ARENA_MATCH_START: no round spans.
    for (const auto& s : a.spans) EXPECT_NE(s.kind, "round");
    EXPECT_EQ(a.player_name, "Whitejudas");
    EXPECT_EQ(a.player_team, 0u);
    EXPECT_EQ(a.advanced_logging, true);
}

// Whole arena logs with hunters feigning death: the deaths list holds the real deaths only.
struct FeignRow {
    const char* label;
    const char* file;
    std::vector<std::pair<std::string, std::uint32_t>> deaths;  // name, seconds since the match start
};
void PrintTo(const FeignRow& r, std::ostream* os) { *os << r.file; }

class FeignDeath : public ::testing::TestWithParam<FeignRow> {
protected:
    TempDir tmp;
    edb::EncounterDb db;
};

TEST_P(FeignDeath, ListsOnlyRealDeaths) {
    const auto& row = GetParam();
    auto slice = tmp.gz("arena.clog.gz", read_text(real(row.file)));
    auto a = post_process_clog(slice, tmp.path(), db);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& d : a.deaths) got.emplace_back(d.name, d.time);
    EXPECT_EQ(got, row.deaths);
}

INSTANTIATE_TEST_SUITE_P(
    RealArenas, FeignDeath,
    ::testing::Values(
        // 12.x Solo Shuffle round: Shizoune feigns at 10:48:36.32, dies at 10:48:45.91 (start 10:48:20.50).
        FeignRow{"SoloShuffle12", "arena/wal-solo-shuffle-round0-reduced-2026-03-31.txt", {{"Shizoune", 25}}},
        // 10.0.2: Huntrolla feigns twice; Dream (21:48:09.354) and Katnisse (21:49:27.469) die
        // (start 21:47:44.099).
        FeignRow{"SoloShuffle10",
                 "arena/wal-solo-shuffle-early-leaver-10.0.2-2022-12-13.txt",
                 {{"Dream", 25}, {"Katnisse", 103}}}),
    [](const ::testing::TestParamInfo<FeignRow>& i) { return std::string(i.param.label); });

// A fall the player survives (environmental overkill 0) is no killing blow: the recap keeps it
// unmarked and the cause is the last hit, not the fall.
TEST_F(PostProcess, SurvivedFallIsNoKillingBlow) {
    const std::string boss = "Creature-0-1-2-3-241517-0000000001";
    const std::string p = "Player-1-00000001";
    std::string text;
    text += at("12:00:00.000") + "ENCOUNTER_START,3135,\"Dimensius, the All-Devouring\",14,20,2810\n";
    // The survived fall, in the real layout of a current log (type, amount, unmitigated, overkill 0).
    text += at("12:00:01.000") + "ENVIRONMENTAL_DAMAGE,0000000000000000,nil,0x80000000,0x80000000," + p +
            ",\"Warri-Realm\",0x514,0x80000000," + p +
            ",0000000000000000,518,1000,705,678,233,1237,0,0,0,38514,52500,0,1997.84,3341.38,2467,5.6656,139,"
            "Falling,482,482,0,1,0,0,0,nil,nil,nil\n";
    text += damage("12:00:02.000", boss, "Dimensius", p, "Warri-Realm", 6, "Crush", 0, 1000, 518);
    text += unit_died("12:00:02.100", p, "Warri-Realm");
    text += at("12:00:10.000") + "ENCOUNTER_END,3135,\"Dimensius, the All-Devouring\",14,20,0,10000\n";
    auto a = post_process_clog(tmp.gz("fall.clog.gz", text), tmp.path(), db);
    ASSERT_EQ(a.deaths.size(), 1u);
    const auto& d = a.deaths[0];
    ASSERT_EQ(d.recap.size(), 2u);
    EXPECT_EQ(d.recap[0].spell, "Falling");
    EXPECT_FALSE(d.recap[0].overkill);
    EXPECT_EQ(d.cause, "Crush");
    EXPECT_EQ(d.cause_id, 6u);
}

TEST_F(PostProcess, MythicPlusRunGolden) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto slice = tmp.gz("mplus.clog.gz", read_text(real("mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt")));
    auto a = post_process_clog(slice, tmp.path(), db);
    // CHALLENGE_MODE_START at 19:46:49.829 opens the window.
    // Bosses: ENCOUNTER_START/END 19:52:22.851/19:54:23.351, 19:57:27.302/19:59:11.063,
    // 20:04:02.107/20:06:07.569, all success.
    ASSERT_EQ(a.bosses.size(), 3u);
    EXPECT_EQ(a.bosses[0], (BossKill{3285, "Taz'Rah", 453}));
    EXPECT_EQ(a.bosses[1], (BossKill{3286, "Atroxus", 741}));
    EXPECT_EQ(a.bosses[2], (BossKill{3287, "Charonus", 1157}));
    auto* boss = span(a.spans, "boss", "Atroxus");
    ASSERT_TRUE(boss);
    EXPECT_EQ(boss->start, 637u);
    EXPECT_EQ(boss->end, 741u);
    EXPECT_TRUE(boss->ok);
    // 30 SPELL_INTERRUPT lines, the first at 19:47:11.497 by Player1 on "Demoralizing Shout".
    ASSERT_EQ(a.interrupts.size(), 30u);
    EXPECT_EQ(a.interrupts[0], (InterruptRecord{21, "Player1", 1298899, "Demoralizing Shout"}));
    // Player3 died at 19:47:17.109 and 19:47:41.605; the slice has no damage lines.
    ASSERT_EQ(a.deaths.size(), 2u);
    EXPECT_EQ(a.deaths[0].time, 27u);
    EXPECT_EQ(a.deaths[1].time, 51u);
    EXPECT_TRUE(a.deaths[0].recap.empty());
    EXPECT_EQ(a.deaths[0].cause, "");
    // Bloodlust (2825) on another player at 19:47:33.109.
    auto* lust = span(a.spans, "lust", "");
    ASSERT_TRUE(lust);
    EXPECT_EQ(lust->start, 43u);
    EXPECT_EQ(lust->end, 83u);
    EXPECT_TRUE(a.boss_hp.empty());
    EXPECT_FALSE(span(a.spans, "phase", "Phase 1"));
}

// Two pulls in one slice: every stored time counts from the first pull's start, so the second
// pull's markers land 104 s later, where the video shows them.
TEST_F(PostProcess, SeveralPullsShareOneTimeline) {
    KORVALEN_REQUIRE_REAL_DATA();
    std::string text = read_gz(raid("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")) +
                       read_gz(raid("enc-3135-pull-2-dimensius-the-all-devouring.log.gz"));
    auto slice = tmp.gz("two.clog.gz", text);
    auto a = post_process_clog(slice, tmp.path(), db);
    auto single = post_process_clog(raid("enc-3135-pull-2-dimensius-the-all-devouring.log.gz"), tmp.path(), db);
    // Pull 1 starts 23:27:30.535, pull 2 23:29:15.002 (104.467 s later).
    ASSERT_EQ(a.deaths.size(), 1u);
    EXPECT_EQ(a.deaths[0].time, 114u);  // 23:29:24.964
    std::vector<std::uint32_t> phase1;
    for (const auto& s : a.spans)
        if (s.name == "Phase 1") phase1.push_back(s.start);
    EXPECT_EQ(phase1, (std::vector<std::uint32_t>{0, 104}));
    // The curve is the second pull's, on the same timeline: each sample within a second of the
    // single-pull sample moved by 104.467 s.
    ASSERT_EQ(a.boss_hp.size(), single.boss_hp.size());
    for (std::size_t i = 0; i < a.boss_hp.size(); ++i) {
        EXPECT_GE(a.boss_hp[i].t, single.boss_hp[i].t + 104);
        EXPECT_LE(a.boss_hp[i].t, single.boss_hp[i].t + 105);
        EXPECT_EQ(a.boss_hp[i].hp, single.boss_hp[i].hp);
    }
    for (const auto& m : a.meter_events) EXPECT_GE(m.t, 104u);
    // The meter and the roster totals describe the last pull.
    EXPECT_EQ(a.meter_events.size(), single.meter_events.size());
    EXPECT_EQ(member(a.roster, "Cadburyy")->damage, member(single.roster, "Cadburyy")->damage);

    // Re-computation and re-derivation use the same timeline.
    auto re = recompute_clog_spans(slice, db);
    std::vector<TimelineSpan> phases;
    for (const auto& s : a.spans)
        if (s.kind == "phase") phases.push_back(s);
    EXPECT_EQ(re.spans, phases);
    EXPECT_EQ(re.boss_hp, a.boss_hp);
    auto rd = reparse_recording_defensives(slice, load_defensive_table(tmp.path()));
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].time, a.deaths[0].time);
    EXPECT_EQ(rd[0].defensives, a.deaths[0].defensives);
    auto stored = a.deaths;
    stored[0].defensives.clear();
    merge_defensives_into_deaths(stored, rd);
    EXPECT_EQ(stored, a.deaths);
}

// A slice across midnight: times wrap once instead of clamping to 0.
TEST_F(PostProcess, MidnightWrapsOnce) {
    const std::string boss = "Creature-0-1-2-3-241517-0000000001";
    const std::string p = "Player-1-00000001";
    std::string text;
    text += at("23:59:50.000") + "ENCOUNTER_START,3135,\"Dimensius, the All-Devouring\",14,20,2810\n";
    text += at("23:59:50.000") + "COMBATANT_INFO," + p +
            ",1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,73,[(1,2,1)],(0),[(200,500,(),(),())]\n";
    text += cast_success("23:59:55.000", p, "Warri-Realm", 871, "Shield Wall");
    text += damage("23:59:58.000", p, "Warri-Realm", boss, "Dimensius", 1, "Hit", 990, 1000, 10);
    text += damage("23:59:59.500", boss, "Dimensius", p, "Warri-Realm", 5, "Smash", 500, 1000, 500);
    text += cast_success("00:00:02.000", boss, "Dimensius", 1234898, "Event Horizon");
    text += damage("00:00:02.500", boss, "Dimensius", p, "Warri-Realm", 6, "Crush", 0, 1000, 900, 400);
    text += unit_died("00:00:03.000", p, "Warri-Realm");
    text += damage("00:00:05.000", p, "Warri-Realm", boss, "Dimensius", 1, "Hit", 500, 1000, 10);
    text += at("00:00:10.000") + "ENCOUNTER_END,3135,\"Dimensius, the All-Devouring\",14,20,0,20000\n";
    auto slice = tmp.gz("midnight.clog.gz", text);
    auto a = post_process_clog(slice, tmp.path(), db);

    ASSERT_EQ(a.deaths.size(), 1u);
    const auto& d = a.deaths[0];
    EXPECT_EQ(d.time, 13u);
    ASSERT_EQ(d.recap.size(), 2u);
    EXPECT_EQ(d.recap[0].secs_before, 3u);  // 23:59:59.5 → 00:00:03
    EXPECT_EQ(d.recap[1].secs_before, 0u);
    EXPECT_EQ(d.cause, "Crush");
    const DefensiveState* sw = nullptr;
    for (const auto& s : d.defensives)
        if (s.name == "Shield Wall") sw = &s;
    ASSERT_TRUE(sw);
    // Cast at 23:59:55, death at 00:00:03: 8 s ago, the 8 s effect is over (clamping would say 0 s).
    EXPECT_EQ(sw->status, "on_cooldown");
    EXPECT_EQ(sw->secs_ago, 8u);
    // Phase span and health samples after midnight count on from 23:59:50.
    ASSERT_TRUE(span(a.spans, "phase", "Event Horizon"));
    EXPECT_EQ(span(a.spans, "phase", "Event Horizon")->start, 12u);
    ASSERT_EQ(a.boss_hp.size(), 2u);
    EXPECT_EQ(a.boss_hp[0], (HpSample{8, 99}));
    EXPECT_EQ(a.boss_hp[1], (HpSample{15, 50}));
    // The re-derivation counts the same way (no death time of 0 after midnight).
    auto rd = reparse_recording_defensives(slice, load_defensive_table(tmp.path()));
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].time, 13u);
    EXPECT_EQ(rd[0].defensives, d.defensives);
}

}  // namespace
}  // namespace korvalen::combatlog
