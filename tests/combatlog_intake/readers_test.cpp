/*
 * Checks the combat log line readers against lines from stored logs and against hand-built lines.
 * In the table, a row runs one reader on one stored line, a show overload flattens the result to
 * text, and that text is compared with the expected string. The separate tests build lines by hand
 * to reach limits such as comma counts, unreadable numbers, absent owners and empty lists. Both
 * kinds also expect a reader to give an empty result for a line it does not handle.
 */
#include "combatlog/parser/readers.hpp"

#include "real_lines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace korvalen::combatlog {
namespace {

using testing::real_line;

// The rows address these logs by line number, so adding or removing a line in a log shifts every
// later row that uses it.
constexpr const char* kRaid = "raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log";
constexpr const char* kMplus = "mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt";
constexpr const char* kBg = "battleground/wr-wotlk-classic-3.4.0-warsong-gulch.txt";
constexpr const char* kNoAdvanced = "arena/wal-2v2-no-advanced-2022.txt";

// The sixth dash-separated part, 237861, is the npc id the readers must extract. It is a
// std::string so that rows can join it to literals with +.
const std::string kBoss = "Creature-0-3061-2810-120284-237861-000013A08B";

// One row: a real line, the reader run on it and what it must give (printed form, or "nothing").
struct ReaderRow {
    const char* file;
    int line;
    const char* reader;
    // The readers return different record types; wrapping each one so that it yields a string lets
    // a single table hold them all.
    std::function<std::string(std::string_view)> run;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReaderRow. A failing row is then named by reader, file and line.
void PrintTo(const ReaderRow& r, std::ostream* os) { *os << r.reader << " " << r.file << ":" << r.line; }

// An empty optional becomes "nothing", so rejected lines are checked by the same comparison as
// parsed ones. Flags add a word only when set: a plain hit has no suffix, an absorb counted as
// healing ends in " heal absorb".
std::string show(const std::optional<AmountLine>& a) {
    if (!a) return "nothing";
    std::ostringstream o;
    o << a->ts_ms << " " << a->actor << " " << a->amount << " " << a->overkill << " "
      << a->target_npc_id << " " << a->spell_id << (a->is_heal ? " heal" : "")
      << (a->is_absorb ? " absorb" : "");
    return o.str();
}
std::string show(const std::optional<TargetHealth>& t) {
    if (!t) return "nothing";
    std::ostringstream o;
    o << t->guid << " " << t->ts_ms << " " << t->hp << "/" << t->max_hp;
    return o.str();
}
std::string show(const std::optional<CastLine>& c) {
    if (!c) return "nothing";
    std::ostringstream o;
    o << c->source << " " << c->ts_ms << " " << c->spell_id << (c->is_start ? " start" : " success");
    return o.str();
}
std::string show(const std::optional<CreatureCast>& c) {
    if (!c) return "nothing";
    std::ostringstream o;
    o << c->ts_ms << " " << c->npc_id << " " << c->power;
    return o.str();
}
std::string show(const std::optional<PlayerAuraLine>& a) {
    if (!a) return "nothing";
    std::ostringstream o;
    o << a->ts_ms << " " << a->target << " " << a->source << " " << a->spell_id
      << (a->applied ? " applied" : " removed");
    return o.str();
}
std::string show(const std::optional<AuraLine>& a) {
    if (!a) return "nothing";
    std::ostringstream o;
    o << a->ts_ms << " " << a->spell_id << (a->applied ? " applied" : " removed");
    return o.str();
}
std::string show(const std::optional<PlayerCastLine>& c) {
    if (!c) return "nothing";
    std::ostringstream o;
    o << c->source << " " << c->ts_ms << " " << c->spell_id;
    return o.str();
}
// Three outcomes must stay distinct: "false" means a damage line without the advanced block,
// "nothing" means the reader does not judge this kind of line.
std::string show(const std::optional<bool>& b) { return !b ? "nothing" : *b ? "true" : "false"; }
std::string show(const std::optional<DamageTakenLine>& d) {
    if (!d) return "nothing";
    std::ostringstream o;
    // Spell names can contain spaces, so brackets mark where the name ends and the source begins.
    // The two trailing numbers are the spell id and the source's npc id, which is 0 when a player
    // is the source.
    o << d->ts_ms << " " << d->target << " [" << d->spell << "] " << d->source << " " << d->amount
      << " " << d->hp << "/" << d->max_hp << " " << d->spell_id << " " << d->source_id
      << (d->is_heal ? " heal" : "") << (d->overkill ? " overkill" : "")
      << (d->periodic ? " periodic" : "");
    return o.str();
}
std::string show(const std::vector<std::pair<std::string, std::string>>& v) {
    std::string s;
    // The pairs are joined in the order the reader returned them, so a row also fixes that order.
    // An empty list leaves the string empty and becomes "nothing".
    for (auto& [g, n] : v) s += "(" + g + " " + n + ")";
    return s.empty() ? "nothing" : s;
}
std::string show(const std::optional<SummonPair>& s) {
    return s ? s->summoned + " by " + s->owner : "nothing";
}
std::string show(const std::optional<NpcSummon>& s) {
    return s ? std::to_string(s->ts_ms) + " " + std::to_string(s->npc_id) : "nothing";
}
std::string show(const std::optional<Identity>& i) {
    // A missing realm prints as "-", which keeps it apart from a realm that is present but empty.
    return i ? i->name + " / " + i->realm.value_or("-") + " / " + i->guid : "nothing";
}

// Expands to two initialisers, the reader's name as text and a lambda, which fill the reader and
// run members of ReaderRow; those must therefore stay adjacent and in this order. The show
// overload is picked by the reader's return type, so a new record type needs its own overload.
#define READER(fn) #fn, [](std::string_view l) { return show(fn(l)); }

class ReaderReal : public ::testing::TestWithParam<ReaderRow> {};

TEST_P(ReaderReal, GivesTheExpectedRecord) {
    const ReaderRow& r = GetParam();
    // The whole printed record is compared at once, so one wrong field or one extra flag fails the
    // row.
    EXPECT_EQ(r.run(real_line(r.file, r.line)), r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RealLogs, ReaderReal,
    ::testing::Values(
        // Damage, heals and absorbs.
        ReaderRow{kRaid, 64, READER(parse_amount_event),
                  "83671811 Player-1316-0D41610C 304 0 237861 258922"},
        // The boss hits a death knight's ghoul: the advanced block (and its owner field) is the
        // ghoul's, so the boss keeps its own damage.
        ReaderRow{kRaid, 7397, READER(parse_amount_event), "83691149 " + kBoss + " 823 0 237409 1226823"},
        ReaderRow{kRaid, 164, READER(parse_amount_event), "nothing"},  // fully absorbed swing
        ReaderRow{kRaid, 131, READER(parse_amount_event), "nothing"},  // SWING_DAMAGE
        ReaderRow{kRaid, 220, READER(parse_amount_event), "83673450 Player-1316-0D41610C 36 0 0 213011 heal"},
        ReaderRow{kRaid, 385, READER(parse_amount_event),
                  "83674596 Player-1403-0ACA162B 2994 266 0 388025 heal"},
        ReaderRow{kRaid, 163, READER(parse_amount_event),
                  "83673216 Player-1615-0AC9BBB1 25549 0 0 1223453 heal absorb"},
        ReaderRow{kRaid, 7402, READER(parse_amount_event),
                  "83691149 Creature-0-3061-2810-120284-221634-000013A4E2 888 0 0 444741 heal absorb"},
        ReaderRow{kRaid, 39, READER(parse_amount_event), "nothing"},  // SPELL_ENERGIZE
        // Boss health.
        ReaderRow{kRaid, 64, READER(parse_target_health), kBoss + " 83671811 24788936/24789240"},
        ReaderRow{kRaid, 7397, READER(parse_target_health),
                  "Creature-0-3061-2810-120284-237409-000013A4E6 83691149 57400/58223"},
        ReaderRow{kRaid, 7401, READER(parse_target_health), "nothing"},  // a player is hit
        ReaderRow{kRaid, 131, READER(parse_target_health), "nothing"},
        // Casts.
        ReaderRow{kRaid, 175, READER(parse_cast_event),
                  "Creature-0-3061-2810-120284-163366-000013A4CA 83673266 317792 start"},
        ReaderRow{kRaid, 448, READER(parse_cast_event),
                  "Creature-0-3061-2810-120284-258578-000013A4DA 83674941 1270443 success"},
        ReaderRow{kRaid, 85, READER(parse_cast_event), "nothing"},
        ReaderRow{kRaid, 1330, READER(parse_creature_cast_success), "83678135 237861 10"},
        ReaderRow{kRaid, 448, READER(parse_creature_cast_success), "83674941 258578 100"},
        ReaderRow{kRaid, 85, READER(parse_creature_cast_success), "nothing"},
        ReaderRow{kRaid, 175, READER(parse_creature_cast_success), "nothing"},
        ReaderRow{kRaid, 85, READER(parse_player_cast_success), "Player-3686-0A87EC22 83672252 115151"},
        ReaderRow{kRaid, 448, READER(parse_player_cast_success), "nothing"},
        ReaderRow{kMplus, 14, READER(parse_cast_event),
                  "Creature-0-0-0-0-241496-0000000003 71227787 1228176 success"},  // no advanced block
        ReaderRow{kMplus, 14, READER(parse_creature_cast_success), "nothing"},
        // Auras.
        ReaderRow{kRaid, 26, READER(parse_player_aura),
                  "83671809 Player-1621-0B4E0D8C Kissyfrotte 1239997 removed"},
        ReaderRow{kRaid, 68, READER(parse_player_aura), "nothing"},  // on the boss
        ReaderRow{kMplus, 70, READER(parse_player_aura), "71253109 Player-1-00000003 Player4 2825 applied"},
        ReaderRow{kRaid, 68, READER(parse_aura_event), "83671838 1490 applied"},
        ReaderRow{kRaid, 26, READER(parse_aura_event), "83671809 1239997 removed"},
        ReaderRow{kRaid, 64, READER(parse_aura_event), "nothing"},
        // Advanced logging.
        ReaderRow{kRaid, 64, READER(has_advanced_fields), "true"},
        ReaderRow{kRaid, 131, READER(has_advanced_fields), "true"},
        ReaderRow{kRaid, 220, READER(has_advanced_fields), "nothing"},
        ReaderRow{kRaid, 2, READER(has_advanced_fields), "nothing"},
        // Death-recap hits and heals on players (Cyrillic and accented names included).
        ReaderRow{kRaid, 7401, READER(parse_player_damage_taken),
                  "83691149 Player-1316-0D41610C [Crystalline Shockwave] Fractillus 14689 90527/105216 1226823 237861"},
        ReaderRow{kRaid, 8645, READER(parse_player_damage_taken),
                  "83693426 Player-1316-0D41610C [Crystalline Shockwave] Fractillus 11898 93318/105216 1224414 237861 periodic"},
        ReaderRow{kRaid, 164, READER(parse_player_damage_taken),
                  "83673216 Player-1604-06F1FF96 [Nahkampf] Fractillus 0 209140/209140 1 237861"},
        ReaderRow{kRaid, 385, READER(parse_player_damage_taken),
                  "83674596 Player-1316-0D41610C [Ancient Teachings] Deyanm 3260 105216/105216 388025 0 heal"},
        ReaderRow{kRaid, 64, READER(parse_player_damage_taken), "nothing"},
        // Names, summons, the local player.
        ReaderRow{kRaid, 26, READER(collect_player_names),
                  "(Player-1315-0D442F9A Kissyfrotte-Elune-EU)(Player-1621-0B4E0D8C Côkinne-MarécagedeZangar-EU)"},
        ReaderRow{kRaid, 64, READER(collect_player_names), "(Player-1316-0D41610C Sdegna-Nemesis-EU)"},
        ReaderRow{kRaid, 297, READER(collect_player_names), "nothing"},
        ReaderRow{kRaid, 2, READER(collect_player_names), "nothing"},  // COMBATANT_INFO
        ReaderRow{kRaid, 126, READER(parse_player_summon),
                  "Creature-0-3061-2810-120284-27893-000013A4D8 by Player-1604-06F1FF96"},
        ReaderRow{kRaid, 126, READER(parse_npc_summon), "83672819 27893"},
        ReaderRow{kRaid, 64, READER(parse_npc_summon), "nothing"},
        ReaderRow{kRaid, 54, READER(detect_local_player), "Rodas / Magtheridon / Player-3681-0B378E32"},
        ReaderRow{kRaid, 222, READER(detect_local_player), "Rodas / Magtheridon / Player-3681-0B378E32"},
        ReaderRow{kRaid, 26, READER(detect_local_player), "nothing"},
        ReaderRow{kRaid, 2, READER(detect_local_player), "nothing"},
        ReaderRow{kMplus, 14, READER(detect_local_player), "Player2 / Realm / Player-1-00000002"},
        ReaderRow{kBg, 6, READER(detect_local_player), "Alexpals / Giantstalker / Player-4811-036B0F06"},
        ReaderRow{kNoAdvanced, 2, READER(detect_local_player), "nothing"}));

TEST(CombatantTalents, ReadsTheFirstBracketedList) {
    auto t = parse_combatant_talents(real_line(kRaid, 2));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->guid, "Player-1329-061D2C23");
    // The count together with the first and last entry shows that the list is read to its end and
    // in order.
    ASSERT_EQ(t->talents.size(), 68u);
    EXPECT_EQ(t->talents.front(), (std::array<std::uint32_t, 3>{76037, 96165, 1}));
    EXPECT_EQ(t->talents.back(), (std::array<std::uint32_t, 3>{106791, 131619, 1}));
    EXPECT_FALSE(parse_combatant_talents(real_line(kRaid, 64)));

    // Of the first list, (1,0,1) and (x) are dropped. (2,5) gets 1 as its missing third number,
    // and (,7,2) is kept with 0 for its empty first number. The second list, (9,9,9), must not be
    // read at all.
    auto s = parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,[(1,0,1),(2,5),(,7,2),(x),(3,4,9)],[(9,9,9)]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->talents, (std::vector<std::array<std::uint32_t, 3>>{{2, 5, 1}, {0, 7, 2}, {3, 4, 9}}));
    // A guid that is not a player's is refused, and so is a line whose list lacks the square
    // brackets.
    EXPECT_FALSE(parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Creature-0-1-2-3-4-5,0,[(1,2,3)]"));
    EXPECT_FALSE(parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,(1,2,3)"));
    // An empty list is a valid record with no talents, which differs from a line that cannot be
    // read.
    auto empty = parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->talents.empty());
}

// A line of the current layout with the advanced block (fields 11..29) and the suffix from 30 on.
std::string damage_line(const std::string& event, const std::string& src, const std::string& dst,
                        const std::string& amount, const std::string& over,
                        const std::string& info = "", const std::string& owner = "0000000000000000") {
    // By default the advanced block describes the target. Passing the source's guid as info makes
    // the block, and with it the owner field, the source's own.
    std::string info_guid = info.empty() ? dst : info;
    // Counting from src as field 0, the block's guid is field 11, the owner 12, health 13 and 14,
    // the amount 30 and the overkill 32. Adding or dropping a field here moves everything behind
    // it away from where the readers look.
    return "2/16/2026 23:14:31.8110  " + event + "," + src + ",\"Src-Realm-EU\",0x514,0x0," + dst +
           ",\"Dst\",0x10a48,0x0,100,\"Spell\",0x4," + info_guid + "," + owner +
           ",500,1000,0,0,377,0,0,0,3,0,100,0,1.0,2.0,2465,1.6,83," + amount + "," + amount + "," +
           over + ",1,0,0,0,nil,nil,nil,AOE";
}

TEST(AmountEvent, OverkillAndOwnerRules) {
    const std::string pet = "Creature-0-1-2-3-4444-5", player = "Player-1-AB";
    // The logged amount includes the overkill: 500 with 200 overkill must give 300 effective
    // damage and 200 overkill.
    auto a = parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "500", "200"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->amount, 300);
    EXPECT_EQ(a->overkill, 200);
    // With 200 of 200 wasted the effective amount is 0, yet the record stays because it still
    // carries overkill. An amount of 0 with overkill -1 has neither and gives nothing.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "200", "200"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->amount, 0);
    EXPECT_EQ(a->overkill, 200);
    EXPECT_FALSE(parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "0", "-1")));
    EXPECT_FALSE(parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "abc", "-1")));
    // A pet whose own advanced block names its owner credits the owner.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", pet, kBoss, "50", "-1", pet, player));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->actor, player);
    // With the owner left at the default of damage_line, the pet stays the actor.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", pet, kBoss, "50", "-1", pet, "0000000000000000"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->actor, pet);
    // Heals of the excluded spells yield nothing; the same id on damage counts.
    std::string heal = damage_line("SPELL_HEAL", player, player, "100", "0");
    auto with_spell = [](std::string line, const std::string& id) {
        // Replaces the four characters ",100" in front of the quoted name. Including the name in
        // the search pins the spell id, since ",100," also appears inside the advanced block.
        return line.replace(line.find(",100,\"Spell\""), 4, "," + id);
    };
    EXPECT_FALSE(parse_amount_event(with_spell(heal, "31850")));
    EXPECT_TRUE(parse_amount_event(with_spell(damage_line("SPELL_DAMAGE", player, kBoss, "9", "-1"), "31850")));
    // The same heal with its original id 100 counts, so the refusal above depends on the id and
    // not on the shape of the line.
    EXPECT_TRUE(parse_amount_event(heal));
}

TEST(AdvancedFields, CountsCommasWithoutQuotes) {
    std::string base = "1/2 3:04:05.000  SPELL_DAMAGE,";
    std::string with29(29, ','), with28(28, ',');
    // The limit is 30 commas after the timestamp: base brings one, so 29 more reach it and 28 fall
    // one short.
    EXPECT_EQ(has_advanced_fields(base + with29), true);
    EXPECT_EQ(has_advanced_fields(base + with28), false);
    // The comma inside the quoted text is counted like any other: 1 + 1 + 28 makes 30.
    EXPECT_EQ(has_advanced_fields(base + "\"a,b\"" + with28), true);  // quotes do not count
    EXPECT_EQ(has_advanced_fields("1/2 3:04:05.000  SPELL_HEAL," + with29), std::nullopt);
    // A line written without advanced logging: the readers that need the block give nothing.
    std::string plain = "1/2 3:04:05.000  SPELL_DAMAGE,Player-1-A,\"A\",0x511,0x0," + kBoss +
                        ",\"Boss\",0xa48,0x0,100,\"Spell\",0x4,1200,-1,4,0,0,0,nil,nil,nil";
    // This line has only 20 commas. Reading amounts and target health depends on the block, while
    // the local player and the names come from the leading fields and are still found.
    EXPECT_EQ(has_advanced_fields(plain), false);
    EXPECT_FALSE(parse_amount_event(plain));
    EXPECT_FALSE(parse_target_health(plain));
    EXPECT_TRUE(detect_local_player(plain));
    EXPECT_EQ(collect_player_names(plain).size(), 1u);
}

TEST(DamageTaken, EnvironmentalAndMeleeForms) {
    // Current layout of an environmental hit: 27 type, 28 amount, 29 unmitigated, 30 overkill.
    std::string env = "2/16/2026 23:32:03.7440  ENVIRONMENTAL_DAMAGE,0000000000000000,nil,0x80000000,"
                      "0x80000000,Player-1-AB,\"Näme-Realm-EU\",0x514,0x80000000,Player-1-AB,"
                      "0000000000000000,109858,110340,705,678,233,1237,0,0,0,38514,52500,0,1997.84,"
                      "3341.38,2467,5.6656,139,Lava,482,482,-1,1,0,0,0,nil,nil,nil";
    // An environmental line has no spell id, name and school, so its fields sit three places
    // earlier than in damage_line: health is at 10 and 11 instead of 13 and 14.
    auto d = parse_player_damage_taken(env);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->spell, "Lava");
    // The line has nil as its source name, so the reader supplies this fixed label; the spell name
    // comes from the type field.
    EXPECT_EQ(d->source, "Umgebung");
    EXPECT_EQ(d->spell_id, 0u);
    EXPECT_EQ(d->amount, 482);
    EXPECT_EQ(d->hp, 109858);
    EXPECT_EQ(d->max_hp, 110340);
    EXPECT_FALSE(d->overkill);
    std::string killing = env;
    // Only the overkill field changes, from -1 to 77. The -1 means no overkill and must not set
    // the flag.
    killing.replace(killing.find("482,482,-1"), 10, "482,482,77");
    EXPECT_TRUE(parse_player_damage_taken(killing)->overkill);
    // SWING_DAMAGE (without _LANDED) is no hit for these readers.
    std::string swing = real_line(kRaid, 131);
    EXPECT_FALSE(parse_player_damage_taken(swing));
}

TEST(NameRealm, SplitsRegionSuffixes) {
    // The name ends at the first dash. A trailing EU, us or US is removed from the realm, while
    // abc stays part of it, as does the second half of Azjol-Nerub.
    EXPECT_EQ(split_name_realm("Name-Realm-EU"), (NameRealm{"Name", "Realm"}));
    EXPECT_EQ(split_name_realm("Name-Realm-us"), (NameRealm{"Name", "Realm"}));
    EXPECT_EQ(split_name_realm("Name-Realm-abc"), (NameRealm{"Name", "Realm-abc"}));
    EXPECT_EQ(split_name_realm("Name-Azjol-Nerub"), (NameRealm{"Name", "Azjol-Nerub"}));
    EXPECT_EQ(split_name_realm("Name-Azjol-Nerub-US"), (NameRealm{"Name", "Azjol-Nerub"}));
    // Removing the suffix here would leave no realm, so "-EU" is kept whole. When nothing follows
    // the dash, as in "Name-", there is no realm and the dash stays in the name.
    EXPECT_EQ(split_name_realm("Name--EU"), (NameRealm{"Name", "-EU"}));
    EXPECT_EQ(split_name_realm("Name"), (NameRealm{"Name", std::nullopt}));
    EXPECT_EQ(split_name_realm("Name-"), (NameRealm{"Name-", std::nullopt}));
    EXPECT_EQ(split_name_realm("Висмарк-СвежевательДуш-EU"), (NameRealm{"Висмарк", "СвежевательДуш"}));
}

TEST(LocalPlayer, FlagsMaskSelectsMine) {
    auto line = [](const std::string& flags) {
        // The target is nil, so a local player can only be found through the source and its flags.
        return "1/2 3:04:05.000  SPELL_CAST_SUCCESS,Player-1-A,\"Me-Realm\"," + flags +
               ",0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1";
    };
    // 0x511 has the lowest bit set and 0x512 does not; this bit marks the player's own unit. The
    // prefix may be 0x, 0X or absent, and flags that are not a number give nothing.
    EXPECT_TRUE(detect_local_player(line("0x511")));
    EXPECT_TRUE(detect_local_player(line("0X511")));
    EXPECT_TRUE(detect_local_player(line("511")));
    EXPECT_FALSE(detect_local_player(line("0x512")));
    EXPECT_FALSE(detect_local_player(line("0xzz")));
}

TEST(NpcId, FromCreatureIdsOnly) {
    EXPECT_EQ(npc_id_from_guid(kBoss), 237861u);
    EXPECT_EQ(npc_id_from_guid("Vehicle-0-3061-2810-120284-99-0000"), 99u);
    // Zero stands for no npc id: the sixth part is missing here, is not a number in the next case,
    // and is ignored for pets and players.
    EXPECT_EQ(npc_id_from_guid("Creature-0-3061-2810-120284"), 0u);
    EXPECT_EQ(npc_id_from_guid("Creature-0-3061-2810-120284-x-1"), 0u);
    EXPECT_EQ(npc_id_from_guid("Pet-0-3061-2810-120284-165189-0203"), 0u);
    EXPECT_EQ(npc_id_from_guid("Player-1-2"), 0u);
}

}  // namespace
}  // namespace korvalen::combatlog

namespace korvalen::combatlog {
namespace {

TEST(ReaderCache, AReusedBufferNeverGivesStaleFields) {
    std::string buf = "1/2 3:04:05.000  SPELL_SUMMON,Player-1-A,\"A\",0x511,0x0,Creature-0-1-2-3-111-5,\"P\",0x0,0x0";
    EXPECT_EQ(parse_npc_summon(buf)->npc_id, 111u);
    // Old and new text are both five characters long, so the buffer keeps its length and normally
    // its address. A cache that recognised a line by those two alone would still answer 111.
    buf.replace(buf.find("-111-"), 5, "-222-");
    EXPECT_EQ(parse_npc_summon(buf)->npc_id, 222u);
    // A second reader on the changed buffer must see the new text too, in case the readers share
    // split fields.
    EXPECT_EQ(parse_player_summon(buf)->summoned, "Creature-0-1-2-3-222-5");
}

}  // namespace
}  // namespace korvalen::combatlog
