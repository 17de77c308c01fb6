/*
 * Checks the combat log readers, mostly on lines taken from real logs of several game versions. In
 * the table tests a row names a log, a line and a reader; the line is fetched, the reader runs on
 * it, a show overload turns the result into text, and that text is compared with the expected
 * string. A second table looks up field positions through hit_layout and compares the raw text
 * found there, which tells a wrong position from a wrong calculation. The other tests build short
 * lines by hand for edge cases, or read whole logs and check rules that must hold throughout.
 */
#include "combatlog/parser/readers.hpp"
#include "combatlog/parser/parser.hpp"

#include "combatlog/parser/internal/layout.hpp"
#include "combatlog/parser/internal/text.hpp"
#include "support/param_name.hpp"
#include "support/real_data.hpp"
#include "support/real_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace korvalen::combatlog {
namespace {

using test::real_line;

// The paths go unchanged to real_line and test::real_path, and log_name shortens them for the test
// names. Expected values are tied to line numbers, so adding or removing a line in one of these
// logs shifts the rows that come after it.
constexpr const char* kRaid = "raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log";
constexpr const char* kMplus = "mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt";
constexpr const char* kBg = "battleground/wr-wotlk-classic-3.4.0-warsong-gulch.txt";
constexpr const char* kNoAdvanced = "arena/wal-2v2-no-advanced-2022.txt";
// Older game versions, whose advanced block is shorter than the current one.
constexpr const char* k2v2_11_2 = "arena/wal-2v2-hunter-priest-2025-08-31.txt";
constexpr const char* kBeta11 = "arena/wal-skirmish-11.0.2-beta-2024-07-28.txt";
constexpr const char* kReloads11 = "arena/wal-solo-shuffle-reloads-11.0.2-2024-09-13.txt";
constexpr const char* kShuffle10 = "arena/wal-solo-shuffle-early-leaver-10.0.2-2022-12-13.txt";
constexpr const char* k3v3_9_2 = "arena/wr-rated-3v3-9.2-edited-bounds.txt";
constexpr const char* kTorghast9 = "other/ser-torghast-9.0.2-2020-12-22-partial.txt";

// The sixth part between hyphens, 237861, is the npc id that npc_id_from_guid returns for this
// unit. Expected strings that show 237861 as target or source id therefore refer to the same boss.
const std::string kBoss = "Creature-0-3061-2810-120284-237861-000013A08B";

// One row: a real line, the reader run on it and what it must give (printed form, or "nothing").
struct ReaderRow {
    const char* file;
    int line;
    // Text only: it labels the row in test names and failure output, while the call itself goes
    // through run.
    const char* reader;
    // Takes the raw line and returns the printed record, which hides the reader's own result type.
    // Readers that return quite different structs can therefore share one row type and one test
    // body.
    std::function<std::string(std::string_view)> run;
    // Compared as one whole string, so field order, spacing and flag words have to match what the
    // show overload for that result type writes.
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ReaderRow. Without it a failing row would be printed as raw bytes, since the struct has no
// stream operator.
void PrintTo(const ReaderRow& r, std::ostream* os) { *os << r.reader << " " << r.file << ":" << r.line; }

std::string show(const std::optional<AmountLine>& a) {
    if (!a) return "nothing";
    std::ostringstream o;
    o << a->ts_ms << " " << a->actor << " " << a->amount << " " << a->overkill << " " << a->target_npc_id << " "
      << a->spell_id << (a->is_heal ? " heal" : "") << (a->is_absorb ? " absorb" : "");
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
std::string show(const std::optional<bool>& b) { return !b ? "nothing" : *b ? "true" : "false"; }
std::string show(const std::optional<DamageTakenLine>& d) {
    if (!d) return "nothing";
    std::ostringstream o;
    o << d->ts_ms << " " << d->target << " [" << d->spell << "] " << d->source << " " << d->amount << " " << d->hp
      << "/" << d->max_hp << " " << d->spell_id << " " << d->source_id << (d->is_heal ? " heal" : "")
      << (d->overkill ? " overkill" : "") << (d->periodic ? " periodic" : "");
    return o.str();
}
std::string show(const std::vector<std::pair<std::string, std::string>>& v) {
    std::string s;
    for (auto& [g, n] : v) s += "(" + g + " " + n + ")";
    // An empty list prints the same word as an empty optional, so that rows for lines without
    // players look like the other negative rows.
    return s.empty() ? "nothing" : s;
}
// The whole conditional becomes a std::string because the first branch is one; the literal is
// converted. The summoned unit comes first, then its owner, both as guids.
std::string show(const std::optional<SummonPair>& s) { return s ? s->summoned + " by " + s->owner : "nothing"; }
std::string show(const std::optional<NpcSummon>& s) {
    return s ? std::to_string(s->ts_ms) + " " + std::to_string(s->npc_id) : "nothing";
}
// A missing realm prints as "-", which keeps it apart from an empty realm and from no identity at
// all, printed as "nothing".
std::string show(const std::optional<Identity>& i) {
    return i ? i->name + " / " + i->realm.value_or("-") + " / " + i->guid : "nothing";
}

// Expands to two initialisers, the reader's name as text and a lambda that calls it, so one
// READER(...) in a row fills both reader and run. The show overload is chosen by the return type
// of fn, so a reader with a new result type needs its own overload declared above this macro.
#define READER(fn) #fn, [](std::string_view l) { return show(fn(l)); }

class ReaderReal : public korvalen::test::RealDataTestWithParam<ReaderRow> {};

// "<reader>_<log>_<line>", e.g. parse_amount_event_enc_3133_pull_1_fractillus_64.
std::string reader_row_name(const ::testing::TestParamInfo<ReaderRow>& info) {
    // The reader belongs in the name because one log line often goes through several readers.
    // GoogleTest demands unique names within an instantiation, so the same reader, log and line
    // cannot be listed twice in one table.
    return korvalen::test::param_name(info.param.reader, korvalen::test::log_name(info.param.file), info.param.line);
}

// Runs once for each row of both tables below. A new case needs only a new row, as long as its
// reader's result type has a show overload.
TEST_P(ReaderReal, GivesTheExpectedRecord) {
    const ReaderRow& r = GetParam();
    // Comparing the printed form shows the whole record in the failure message, so a shifted field
    // is easy to recognise by its neighbours.
    EXPECT_EQ(r.run(real_line(r.file, r.line)), r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RealLogs, ReaderReal,
    ::testing::Values(
        // Damage, heals and absorbs.
        ReaderRow{kRaid, 64, READER(parse_amount_event), "83671811 Player-1316-0D41610C 304 0 237861 258922"},
        // The boss hits a death knight's ghoul: the advanced block (and its owner field) is the
        // ghoul's, so the boss keeps its own damage.
        ReaderRow{kRaid, 7397, READER(parse_amount_event), "83691149 " + kBoss + " 823 0 237409 1226823"},
        ReaderRow{kRaid, 164, READER(parse_amount_event), "nothing"},  // fully absorbed swing
        ReaderRow{kRaid, 131, READER(parse_amount_event), "nothing"},  // SWING_DAMAGE
        ReaderRow{kRaid, 220, READER(parse_amount_event), "83673450 Player-1316-0D41610C 36 0 0 213011 heal"},
        ReaderRow{kRaid, 385, READER(parse_amount_event), "83674596 Player-1403-0ACA162B 2994 266 0 388025 heal"},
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
        ReaderRow{kRaid, 26, READER(parse_player_aura), "83671809 Player-1621-0B4E0D8C Kissyfrotte 1239997 removed"},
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
                  "83693426 Player-1316-0D41610C [Crystalline Shockwave] Fractillus 11898 93318/105216 1224414 237861 "
                  "periodic"},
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
        ReaderRow{kNoAdvanced, 2, READER(detect_local_player), "nothing"}),
    reader_row_name);

// The same readers over lines of older game versions; every value was read off the line by hand.
INSTANTIATE_TEST_SUITE_P(
    OlderVersions, ReaderReal,
    ::testing::Values(
        // 11.2 (same layout as today): a hunter hits an enemy pet whose block names its owner.
        ReaderRow{k2v2_11_2, 38, READER(parse_amount_event), "5476243 Player-11-0E8D6834 588400 0 0 467914"},
        ReaderRow{k2v2_11_2, 317, READER(parse_amount_event), "5485866 Player-11-0E8D6834 1535210 0 0 109304 heal"},
        // 11.0.2 beta (block of 17; time zone suffix on the time).
        ReaderRow{kBeta11, 1066, READER(parse_amount_event), "52744145 Player-4184-00C79588 31394 0 0 204197"},
        ReaderRow{kBeta11, 1066, READER(parse_player_damage_taken),
                  "52744145 Player-4184-00C779B4 [Purge the Wicked] Свитер 31394 7652722/7684116 204197 0"},
        ReaderRow{kBeta11, 6, READER(parse_amount_event), "52609599 Player-4184-0079A01C 1 57362 153285 431171"},
        ReaderRow{kBeta11, 6, READER(parse_target_health), "nothing"},  // zero-filled block: max hp 0
        ReaderRow{kBeta11, 52, READER(parse_amount_event), "52609807 Player-4184-00C79B51 23252 0 31146 1"},
        ReaderRow{kBeta11, 52, READER(parse_target_health),
                  "Creature-0-2085-1-18869-31146-0000A36A04 52609807 1566426412/1735175400"},
        ReaderRow{kBeta11, 1055, READER(parse_amount_event), "52742495 Player-4184-00C796AE 0 282510 0 61295 heal"},
        ReaderRow{kBeta11, 1055, READER(parse_player_damage_taken),
                  "52742495 Player-4184-00C779B4 [Riptide] Lavablurst 282510 6985560/6985560 61295 0 heal"},
        ReaderRow{kBeta11, 1186, READER(parse_amount_event),
                  "52749410 Player-4184-00C79C15 4439 0 0 386124 heal absorb"},
        // A pet's swing written without the advanced block: no health, no amount.
        ReaderRow{kBeta11, 15, READER(parse_target_health), "nothing"},
        ReaderRow{kBeta11, 15, READER(parse_amount_event), "nothing"},
        ReaderRow{kBeta11, 15, READER(has_advanced_fields), "false"},
        // 11.0.2 retail.
        ReaderRow{kReloads11, 789, READER(parse_amount_event), "51908077 Player-154-0B9D6B25 23056 0 0 75"},
        ReaderRow{kReloads11, 789, READER(parse_player_damage_taken),
                  "51908077 Player-120-045B82E0 [自動射擊] Xenocard 23056 6672211/6700440 75 0"},
        // 10.0.2.
        ReaderRow{kShuffle10, 205, READER(parse_amount_event), "78471579 Player-3721-0C15619B 1047 0 0 203796"},
        ReaderRow{kShuffle10, 205, READER(parse_player_damage_taken),
                  "78471579 Player-3694-07FC168C [Demon Blades] Dream 1047 333207/341900 203796 0"},
        ReaderRow{kShuffle10, 242, READER(parse_amount_event),
                  "78472150 Player-3721-0C15619B 166850 466034 169428 337819"},
        ReaderRow{kShuffle10, 242, READER(parse_target_health),
                  "Creature-0-4211-572-10332-169428-0000196386 78472150 0/166850"},
        ReaderRow{kShuffle10, 261, READER(parse_amount_event), "78472263 Player-57-0D3AE495 4480 0 0 1"},
        ReaderRow{kShuffle10, 261, READER(parse_player_damage_taken),
                  "78472263 Player-3721-0C15619B [Nahkampf] Katnisse 4480 327919/333700 1 0"},
        ReaderRow{kShuffle10, 194, READER(parse_amount_event), "78470150 Player-3721-0C15619B 413 0 0 143924 heal"},
        ReaderRow{kShuffle10, 194, READER(parse_player_damage_taken),
                  "78470150 Player-3721-0C15619B [Leech] Dream 413 332223/333700 143924 0 heal"},
        // A fall that does not kill: the game writes 0 (not -1) as its overkill, which is no
        // killing blow.
        ReaderRow{kShuffle10, 13065, READER(parse_player_damage_taken),
                  "78961250 Player-57-0D456625 [Falling] Umgebung 5710 249230/254940 0 0"},
        ReaderRow{kShuffle10, 8773, READER(parse_player_damage_taken),
                  "78735452 Player-3676-0DF49361 [Falling] Umgebung 11452 216188/227640 0 0"},
        ReaderRow{kShuffle10, 9455, READER(parse_player_damage_taken),
                  "78777824 Player-57-0CF393C1 [Fire] Umgebung 25 207895/207920 0 0"},
        ReaderRow{kShuffle10, 16, READER(parse_amount_event),
                  "78403156 Player-3675-0842BDED 122 0 0 108366 heal absorb"},
        // 9.2: a fully absorbed swing, a warlock pet hitting a player's pet (the block and its
        // owner belong to the victim, so the pet keeps its damage), a heal, a killing blow.
        ReaderRow{k3v3_9_2, 77, READER(parse_amount_event), "nothing"},
        ReaderRow{k3v3_9_2, 77, READER(parse_player_damage_taken),
                  "72826308 Player-612-08A3F60E [Nahkampf] Toothcatcher 0 96940/96940 1 0"},
        ReaderRow{k3v3_9_2, 266, READER(parse_amount_event),
                  "72829291 Creature-0-4239-980-2044-98035-000164316F 591 0 178601 271971"},
        ReaderRow{k3v3_9_2, 266, READER(parse_target_health),
                  "Creature-0-4239-980-2044-178601-000064316F 72829291 44736/46220"},
        ReaderRow{k3v3_9_2, 680, READER(parse_amount_event), "72834360 Player-3674-05ABF767 14674 0 0 186263 heal"},
        ReaderRow{k3v3_9_2, 680, READER(parse_player_damage_taken),
                  "72834360 Player-612-08A3F60E [Shadow Mend] Alexsmite 14674 79797/92320 186263 0 heal"},
        ReaderRow{k3v3_9_2, 10139, READER(parse_amount_event), "72947925 Player-1302-0AF0DEAC 517 329 0 196278"},
        ReaderRow{k3v3_9_2, 10139, READER(parse_player_damage_taken),
                  "72947925 Player-612-08A3F60E [Implosion] Réko 846 0/92320 196278 0 overkill"},
        // 9.0.2.
        ReaderRow{kTorghast9, 47, READER(parse_amount_event), "81014007 Player-100-05493E70 91 0 155219 205345"},
        ReaderRow{kTorghast9, 47, READER(parse_target_health),
                  "Creature-0-3782-2162-19092-155219-000062B9A0 81014007 1350/6760"},
        ReaderRow{kTorghast9, 56, READER(parse_amount_event), "81014957 Player-100-05493E70 1241 774 155219 133"},
        ReaderRow{kTorghast9, 346, READER(parse_amount_event),
                  "81095292 Creature-0-3782-2162-19092-151816-0000E2B9A0 662 0 0 1"},
        ReaderRow{kTorghast9, 346, READER(parse_player_damage_taken),
                  "81095292 Player-100-05493E70 [Nahkampf] Deadsoul Scavenger 662 16848/23900 1 151816"},
        ReaderRow{kTorghast9, 160, READER(parse_amount_event), "81057577 Player-100-05493E70 16 0 0 143924 heal"},
        ReaderRow{kTorghast9, 1700, READER(parse_amount_event),
                  "81568399 Player-100-05493E70 1095 0 0 235313 heal absorb"},
        // 2022 with the block written but zero-filled.
        ReaderRow{kNoAdvanced, 79, READER(parse_amount_event), "428059 Player-11-0B0DD774 2503 0 0 108853"},
        ReaderRow{kNoAdvanced, 79, READER(parse_player_damage_taken),
                  "428059 Player-57-0CE7FCBF [Fire Blast] Meendy 2503 0/0 108853 0"},
        // WotLK Classic 3.4 (block of 16, health in percent; absorbs without a critical flag).
        ReaderRow{kBg, 739, READER(parse_amount_event), "63317534 Player-4474-03A9EDC1 976 0 0 49233"},
        ReaderRow{kBg, 739, READER(parse_player_damage_taken),
                  "63317534 Player-4703-026C17FA [Flame Shock] Гравийшам 976 95/100 49233 0"},
        ReaderRow{kBg, 735, READER(parse_amount_event), "63317523 Player-4474-0477AC1C 2124 0 0 1"},
        ReaderRow{kBg, 735, READER(parse_player_damage_taken),
                  "63317523 Player-4467-02A93E98 [Nahkampf] Криксен 2124 91/100 1 0"},
        ReaderRow{kBg, 172, READER(parse_amount_event), "63182979 Player-4442-0301031E 0 2446 0 48785 heal"},
        ReaderRow{kBg, 172, READER(parse_player_damage_taken),
                  "63182979 Player-4442-02A17D55 [Flash of Light] Hotarubi 2446 100/100 48785 0 heal"},
        ReaderRow{kBg, 516, READER(parse_player_damage_taken),
                  "63304286 Player-4442-0301031E [Falling] Umgebung 621 98/100 0 0"},
        ReaderRow{kBg, 3089, READER(parse_amount_event), "63347122 Player-4474-03672CA5 3360 7109 0 42891"},
        ReaderRow{kBg, 3089, READER(parse_player_damage_taken),
                  "63347122 Player-4442-02A17D55 [Pyroblast] Рессыще 10469 0/100 42891 0 overkill"},
        ReaderRow{kBg, 847, READER(parse_amount_event), "63320120 Player-4474-0477AC1C 673 0 0 48707 heal absorb"},
        ReaderRow{kBg, 900, READER(parse_amount_event), "63320825 Player-4474-03672CA5 764 0 0 43020 heal absorb"}),
    reader_row_name);

// The layout table itself, on one real line of each version and family: the fields it names hold
// what the line says (read off by hand), including those no reader returns yet.
struct LayoutRow {
    const char* file;
    int line;
    // Chosen by hand in each row, since hit_layout needs the kind as well as the field count: a
    // swing lacks the three spell fields, and an environmental hit has its type in front of the
    // amount.
    detail::HitKind kind;
    // Raw text of the field before any calculation, so overkill is still included. Row 242 of the
    // 10.0.2 log has 632884 with 466034 over, and the reader's amount for that line is the
    // difference, 166850.
    const char* amount;
    const char* over;
    const char* school;  // "-" for heals
    const char* absorbed;
    const char* critical;
    const char* env_type;  // "-" for all but environmental hits
};
// Gives failures a readable row label; the kind is left out because a log and line pair occurs
// once in this table.
void PrintTo(const LayoutRow& r, std::ostream* os) { *os << r.file << ":" << r.line; }

class HitLayoutReal : public korvalen::test::RealDataTestWithParam<LayoutRow> {};

// Follows the steps by hand: cut the line into parts, split the fields, then ask hit_layout for
// positions by hit kind and field count. The count matters because it is the only hint to the game
// version that hit_layout is given.
TEST_P(HitLayoutReal, NamesTheFieldsOfEachVersion) {
    const LayoutRow& r = GetParam();
    // The line stays in a named local until the end of the test, so its text outlives the parts
    // and fields cut from it.
    std::string line = real_line(r.file, r.line);
    auto parts = detail::split_line_parts(line);
    // ASSERT rather than EXPECT, because the next lines dereference the optional. The same holds
    // for the layout lookup below.
    ASSERT_TRUE(parts);
    detail::FieldViews f;
    f.split(parts->fields);
    auto at = detail::hit_layout(r.kind, f.size());
    ASSERT_TRUE(at);
    // The marker has to be tested before indexing, since kNoField is no real position. It becomes
    // "-", the text the rows use for a field that the hit kind does not have.
    auto field = [&](std::size_t i) { return i == detail::kNoField ? std::string("-") : std::string(f[i]); };
    EXPECT_EQ(field(at->amount), r.amount);
    EXPECT_EQ(field(at->over), r.over);
    EXPECT_EQ(field(at->school), r.school);
    EXPECT_EQ(field(at->absorbed), r.absorbed);
    EXPECT_EQ(field(at->critical), r.critical);
    EXPECT_EQ(field(at->env_type), r.env_type);
}

using detail::HitKind;
// The rows cover the four hit kinds and different block lengths. Many of the lines also occur in
// the reader tables: if such a line fails in both places the position is wrong, and if only the
// reader row fails the fault lies in what is computed from the field.
INSTANTIATE_TEST_SUITE_P(
    RealLogs, HitLayoutReal,
    ::testing::Values(LayoutRow{kRaid, 64, HitKind::SpellDamage, "304", "-1", "127", "0", "nil", "-"},
                      LayoutRow{kRaid, 135, HitKind::Swing, "179", "-1", "1", "0", "nil", "-"},
                      LayoutRow{kRaid, 385, HitKind::SpellHeal, "3260", "266", "-", "0", "1", "-"},
                      LayoutRow{k2v2_11_2, 38, HitKind::SpellDamage, "588400", "-1", "32", "0", "nil", "-"},
                      LayoutRow{kBeta11, 6, HitKind::SpellDamage, "57363", "57362", "20", "0", "1", "-"},
                      LayoutRow{kReloads11, 789, HitKind::SpellDamage, "23056", "-1", "1", "4627", "nil", "-"},
                      LayoutRow{kShuffle10, 242, HitKind::SpellDamage, "632884", "466034", "16", "0", "1", "-"},
                      LayoutRow{kShuffle10, 261, HitKind::Swing, "4480", "-1", "1", "0", "1", "-"},
                      LayoutRow{kShuffle10, 194, HitKind::SpellHeal, "413", "0", "-", "0", "nil", "-"},
                      LayoutRow{kShuffle10, 13065, HitKind::Environmental, "5710", "0", "1", "0", "nil", "Falling"},
                      LayoutRow{k3v3_9_2, 77, HitKind::Swing, "0", "-1", "1", "911", "nil", "-"},
                      LayoutRow{kTorghast9, 56, HitKind::SpellDamage, "2015", "774", "4", "0", "1", "-"},
                      LayoutRow{kNoAdvanced, 79, HitKind::SpellDamage, "2503", "-1", "4", "0", "1", "-"},
                      LayoutRow{kBg, 735, HitKind::Swing, "2124", "-1", "1", "0", "1", "-"},
                      LayoutRow{kBg, 3089, HitKind::SpellDamage, "10469", "7109", "4", "0", "1", "-"},
                      LayoutRow{kBg, 172, HitKind::SpellHeal, "2446", "2446", "-", "0", "nil", "-"},
                      LayoutRow{kBg, 516, HitKind::Environmental, "621", "0", "1", "0", "nil", "Falling"}),
    [](const auto& info) {
        // Names hold only log and line, so a line can be listed once here; testing it under a
        // second hit kind would need the kind in the name.
        return korvalen::test::param_name(korvalen::test::log_name(info.param.file), info.param.line);
    });

// Whole logs of every version: a recap hit is flagged as overkill only when it left its target at
// 0 health, and no recap amount is negative (read at the wrong positions, older logs gave -1 as
// the amount and flagged every hit).
TEST(HitLayout, WholeLogsOfEveryVersionReadConsistently) {
    // Has to come first, because the loop opens the logs directly instead of going through the
    // fixture used by the table tests.
    KORVALEN_REQUIRE_REAL_DATA();
    // kMplus and kNoAdvanced are left out of the list. A log added here must contain at least one
    // player hit and one amount event, or the checks after the loop fail.
    for (const char* file : {kRaid, k2v2_11_2, kBeta11, kReloads11, kShuffle10, k3v3_9_2, kTorghast9, kBg}) {
        // Adds the log's path to failures inside the loop, which would otherwise show only the
        // counters.
        SCOPED_TRACE(file);
        // Binary mode keeps line endings as they are stored on every platform, so the carriage
        // return is handled in one place below.
        std::ifstream in(test::real_path(file), std::ios::binary);
        // A log that cannot be opened ends the whole test, so the logs after it are not read
        // either.
        ASSERT_TRUE(in);
        std::string line;
        int hits = 0, killing = 0, bad = 0, amounts = 0;
        while (std::getline(in, line)) {
            // Without this a log with Windows line endings would leave a carriage return on the
            // last field of each line. The empty check comes first because back() on an empty
            // string is undefined.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (auto d = parse_player_damage_taken(line)) {
                ++hits;
                if (d->amount < 0) ++bad;
                if (d->overkill) {
                    ++killing;
                    // Checks one direction only: a hit flagged as overkill must leave 0 health,
                    // but a hit that leaves 0 health without the flag is not counted as bad.
                    if (d->hp != 0) ++bad;
                }
            }
            if (auto a = parse_amount_event(line)) {
                ++amounts;
                // Both numbers must already be cleaned up here: the raw -1 for no overkill may not
                // reach the record, and the amount left after subtracting overkill may not drop
                // below 0.
                if (a->amount < 0 || a->overkill < 0) ++bad;
            }
        }
        // Without these two lower bounds a reader that rejected every line would pass, since bad
        // would stay 0.
        EXPECT_GT(hits, 0);
        EXPECT_GT(amounts, 0);
        EXPECT_EQ(bad, 0);
        // Demands that fewer than one hit in twenty is a killing blow. With 1000 hits, 49 pass
        // (980 < 1000) and 50 fail. It catches a shifted overkill field that marks nearly
        // everything while the health happens to agree.
        EXPECT_LT(killing * 20, hits);  // killing blows are rare
    }
}

TEST(HitLayout, CountsOfNoKnownVersionKeepTheCurrentPositions) {
    // No advanced block: nothing to read.
    EXPECT_FALSE(detail::hit_layout(HitKind::Swing, 18));
    // The count covers the fields after the event name, the same number that FieldViews reports
    // once the line is split.
    EXPECT_FALSE(detail::hit_layout(HitKind::SpellDamage, 21));
    EXPECT_FALSE(detail::hit_layout(HitKind::SpellHeal, 16));
    // A count of no known version is read as today's layout.
    auto now = detail::hit_layout(HitKind::SpellDamage, 41);
    // 41 is the field count of damage_line further down; 45 stands for a line with extra fields.
    // Positions count from the front, so additions at the end must leave amount and over where
    // they were.
    auto odd = detail::hit_layout(HitKind::SpellDamage, 45);
    // Both optionals must hold a value before they are dereferenced below.
    ASSERT_TRUE(now && odd);
    EXPECT_EQ(odd->amount, now->amount);
    EXPECT_EQ(odd->over, now->over);
    // With fields counted from 0, two units take 0 to 7 and the spell 8 to 10. The advanced block
    // starts at 11, with the owner at 12 and health at 13, and runs to 29, so the amount sits at
    // 30.
    EXPECT_EQ(now->amount, 30u);
    EXPECT_EQ(now->owner, 12u);
    EXPECT_EQ(now->hp, 13u);
    // A swing has no spell id, name and school, so all positions move down by three: 30 - 3 = 27.
    EXPECT_EQ(detail::hit_layout(HitKind::Swing, 37)->amount, 27u);
    // An environmental hit also lacks the spell fields, but its type takes position 27, which
    // moves the amount to 28.
    EXPECT_EQ(detail::hit_layout(HitKind::Environmental, 38)->amount, 28u);
}

TEST(CombatantTalents, ReadsTheFirstBracketedList) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto t = parse_combatant_talents(real_line(kRaid, 2));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->guid, "Player-1329-061D2C23");
    // Must stop the test on a mismatch, because front() and back() on an empty list are undefined.
    ASSERT_EQ(t->talents.size(), 68u);
    EXPECT_EQ(t->talents.front(), (std::array<std::uint32_t, 3>{76037, 96165, 1}));
    EXPECT_EQ(t->talents.back(), (std::array<std::uint32_t, 3>{106791, 131619, 1}));
    // A damage line is no talent source, so the reader returns no record instead of an empty list.
    EXPECT_FALSE(parse_combatant_talents(real_line(kRaid, 64)));

    // Entry by entry: (1,0,1) is dropped for its 0 in the middle, (2,5) gets 1 as its missing
    // third number, (,7,2) reads the empty first number as 0 and stays, (x) is dropped, and
    // (3,4,9) is taken as it is. The second bracketed list with (9,9,9) must not be read at all.
    auto s = parse_combatant_talents(
        "1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,[(1,0,1),(2,5),(,7,2),(x),(3,4,9)],[(9,9,9)]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->talents, (std::vector<std::array<std::uint32_t, 3>>{{2, 5, 1}, {0, 7, 2}, {3, 4, 9}}));
    // A creature's guid is refused even though the list is well formed, and the next line shows
    // that talents without square brackets are refused too.
    EXPECT_FALSE(parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Creature-0-1-2-3-4-5,0,[(1,2,3)]"));
    EXPECT_FALSE(parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,(1,2,3)"));
    // An empty list is still a valid record: the player is known and simply has no talents listed,
    // which callers can tell apart from an unreadable line.
    auto empty = parse_combatant_talents("1/2 3:04:05.000  COMBATANT_INFO,Player-1-A,0,[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->talents.empty());
}

// A line of the current layout with the advanced block (fields 11..29) and the suffix from 30 on.
std::string damage_line(const std::string& event, const std::string& src, const std::string& dst,
                        const std::string& amount, const std::string& over, const std::string& info = "",
                        const std::string& owner = "0000000000000000") {
    // By default the advanced block describes the target. Tests about owners pass the source's
    // guid instead, because the owner field speaks for the unit the block describes.
    std::string info_guid = info.empty() ? dst : info;
    // Gives 41 fields after the event name. The amount is written twice, at 30 and again at 31, so
    // over lands at 32. Health is fixed at 500 of 1000, whatever amount is passed.
    return "2/16/2026 23:14:31.8110  " + event + "," + src + ",\"Src-Realm-EU\",0x514,0x0," + dst +
           ",\"Dst\",0x10a48,0x0,100,\"Spell\",0x4," + info_guid + "," + owner +
           ",500,1000,0,0,377,0,0,0,3,0,100,0,1.0,2.0,2465,1.6,83," + amount + "," + amount + "," + over +
           ",1,0,0,0,nil,nil,nil,AOE";
}

// Pins how the net amount, the overkill and the credited actor are derived, on lines that differ
// only in the values passed to damage_line.
TEST(AmountEvent, OverkillAndOwnerRules) {
    const std::string pet = "Creature-0-1-2-3-4444-5", player = "Player-1-AB";
    // 500 dealt with 200 over leaves 300 as the effective amount, and the 200 is reported
    // separately.
    auto a = parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "500", "200"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->amount, 300);
    EXPECT_EQ(a->overkill, 200);
    // The net amount is 200 - 200 = 0, yet the record is kept because its overkill is above 0.
    // Compare the next case, 0 dealt with -1 over, which has neither and gives no record.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "200", "200"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->amount, 0);
    EXPECT_EQ(a->overkill, 200);
    EXPECT_FALSE(parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "0", "-1")));
    // An amount that is no number makes the reader give up on the line instead of counting it as
    // 0.
    EXPECT_FALSE(parse_amount_event(damage_line("SPELL_DAMAGE", player, kBoss, "abc", "-1")));
    // A pet whose own advanced block names its owner credits the owner.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", pet, kBoss, "50", "-1", pet, player));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->actor, player);
    // An owner field of zeros names nobody, so the pet itself stays the actor.
    a = parse_amount_event(damage_line("SPELL_DAMAGE", pet, kBoss, "50", "-1", pet, "0000000000000000"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->actor, pet);
    // Heals of the excluded spells yield nothing; the same id on damage counts.
    std::string heal = damage_line("SPELL_HEAL", player, player, "100", "0");
    // Takes the line by value, so heal itself stays unchanged for the last check. The search text
    // includes the spell name, so it hits the spell id and not the amount, which is also 100. Only
    // the four characters ",100" are replaced.
    auto with_spell = [](std::string line, const std::string& id) {
        return line.replace(line.find(",100,\"Spell\""), 4, "," + id);
    };
    EXPECT_FALSE(parse_amount_event(with_spell(heal, "31850")));
    EXPECT_TRUE(parse_amount_event(with_spell(damage_line("SPELL_DAMAGE", player, kBoss, "9", "-1"), "31850")));
    EXPECT_TRUE(parse_amount_event(heal));
}

TEST(AdvancedFields, CountsCommasWithoutQuotes) {
    // Ends with the comma after the event name, so the strings of commas below count the
    // separators that follow it.
    std::string base = "1/2 3:04:05.000  SPELL_DAMAGE,";
    std::string with29(29, ','), with28(28, ',');
    // Compares with true and false explicitly: EXPECT_TRUE on an optional<bool> would only ask
    // whether it holds a value and would accept a false answer. The limit lies between 28 and 29
    // further commas.
    EXPECT_EQ(has_advanced_fields(base + with29), true);
    EXPECT_EQ(has_advanced_fields(base + with28), false);
    // The comma inside the quotes is counted like any other: 1 + 28 = 29 reaches the limit. The
    // check works on raw commas and does not split the fields.
    EXPECT_EQ(has_advanced_fields(base + "\"a,b\"" + with28), true);  // quotes do not count
    // For a heal the reader has no answer at all, however many commas follow.
    EXPECT_EQ(has_advanced_fields("1/2 3:04:05.000  SPELL_HEAL," + with29), std::nullopt);
    // A line written without advanced logging: the readers that need the block give nothing.
    std::string plain = "1/2 3:04:05.000  SPELL_DAMAGE,Player-1-A,\"A\",0x511,0x0," + kBoss +
                        ",\"Boss\",0xa48,0x0,100,\"Spell\",0x4,1200,-1,4,0,0,0,nil,nil,nil";
    EXPECT_EQ(has_advanced_fields(plain), false);
    EXPECT_FALSE(parse_amount_event(plain));
    EXPECT_FALSE(parse_target_health(plain));
    // The unit fields stand before the place of the advanced block, so the local player and the
    // names can still be read from such a line.
    EXPECT_TRUE(detect_local_player(plain));
    // Only the source is counted, since the target is the boss and not a player.
    EXPECT_EQ(collect_player_names(plain).size(), 1u);
}

TEST(DamageTaken, EnvironmentalAndMeleeForms) {
    // Current layout of an environmental hit: 27 type, 28 amount, 29 unmitigated, 30 overkill.
    std::string env =
        "2/16/2026 23:32:03.7440  ENVIRONMENTAL_DAMAGE,0000000000000000,nil,0x80000000,"
        "0x80000000,Player-1-AB,\"Näme-Realm-EU\",0x514,0x80000000,Player-1-AB,"
        "0000000000000000,109858,110340,705,678,233,1237,0,0,0,38514,52500,0,1997.84,"
        "3341.38,2467,5.6656,139,Lava,482,482,-1,1,0,0,0,nil,nil,nil";
    // The block repeats the victim's guid at field 8, because an environmental hit has no spell
    // fields before it; health 109858 and 110340 follow at 10 and 11.
    auto d = parse_player_damage_taken(env);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->spell, "Lava");
    // The line has no source unit, only a zero guid and nil, so the reader puts in this fixed
    // name. The spell text comes from the type field, and the spell id is 0.
    EXPECT_EQ(d->source, "Umgebung");
    EXPECT_EQ(d->spell_id, 0u);
    EXPECT_EQ(d->amount, 482);
    EXPECT_EQ(d->hp, 109858);
    EXPECT_EQ(d->max_hp, 110340);
    EXPECT_FALSE(d->overkill);
    // The overkill field of an environmental hit: only a value above 0 is a killing blow (the
    // game writes 0 for a hit the player survives).
    for (auto [over, killing] :
         {std::pair{"-1", false}, std::pair{"0", false}, std::pair{" 0", false}, std::pair{"nil", false},
          std::pair{"x", false}, std::pair{"77", true}, std::pair{"1", true}}) {
        // Each round starts from a fresh copy, because the pattern replaced next exists only in
        // the unmodified line.
        std::string l = env;
        // The 10 is the length of "482,482,-1", so the two amounts are written back and only the
        // overkill field changes. If the numbers in env change, both the pattern and this length
        // must follow.
        l.replace(l.find("482,482,-1"), 10, std::string("482,482,") + over);
        auto h = parse_player_damage_taken(l);
        ASSERT_TRUE(h) << over;
        EXPECT_EQ(h->overkill, killing) << over;
    }
    // Other hits keep reading 0 as set, as they always have.
    auto spell = parse_player_damage_taken(damage_line("SPELL_DAMAGE", kBoss, "Player-1-AB", "500", "0"));
    // Here the overkill field holds 0. For a spell hit that counts as a killing blow, in contrast
    // to the environmental case above, so the two forms cannot share one test of the value.
    ASSERT_TRUE(spell);
    EXPECT_TRUE(spell->overkill);
    // SWING_DAMAGE (without _LANDED) is no hit for these readers.
    KORVALEN_REQUIRE_REAL_DATA();
    // The real line is read last, so the checks on hand-made lines have already run by the time
    // the logs are needed.
    std::string swing = real_line(kRaid, 131);
    EXPECT_FALSE(parse_player_damage_taken(swing));
}

// The name ends at the first hyphen, and a final two-letter region is removed in upper or lower
// case. A three-letter ending stays, and a realm may contain a hyphen itself: Azjol-Nerub-US loses
// only the US.
TEST(NameRealm, SplitsRegionSuffixes) {
    EXPECT_EQ(split_name_realm("Name-Realm-EU"), (NameRealm{"Name", "Realm"}));
    EXPECT_EQ(split_name_realm("Name-Realm-us"), (NameRealm{"Name", "Realm"}));
    EXPECT_EQ(split_name_realm("Name-Realm-abc"), (NameRealm{"Name", "Realm-abc"}));
    EXPECT_EQ(split_name_realm("Name-Azjol-Nerub"), (NameRealm{"Name", "Azjol-Nerub"}));
    EXPECT_EQ(split_name_realm("Name-Azjol-Nerub-US"), (NameRealm{"Name", "Azjol-Nerub"}));
    // Removing the region would leave no realm, so the text after the first hyphen is kept whole.
    EXPECT_EQ(split_name_realm("Name--EU"), (NameRealm{"Name", "-EU"}));
    EXPECT_EQ(split_name_realm("Name"), (NameRealm{"Name", std::nullopt}));
    // With nothing after the hyphen there is no realm to split off, and the hyphen stays in the
    // name.
    EXPECT_EQ(split_name_realm("Name-"), (NameRealm{"Name-", std::nullopt}));
    EXPECT_EQ(split_name_realm("Висмарк-СвежевательДуш-EU"), (NameRealm{"Висмарк", "СвежевательДуш"}));
}

TEST(LocalPlayer, FlagsMaskSelectsMine) {
    // Only the source's flags vary, so the outcome depends on that one field; the target is an
    // empty unit that cannot be picked instead.
    auto line = [](const std::string& flags) {
        return "1/2 3:04:05.000  SPELL_CAST_SUCCESS,Player-1-A,\"Me-Realm\"," + flags +
               ",0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1";
    };
    // 0x511 and 0x512 differ only in the last hex digit, 0001 against 0010 in bits, and the lowest
    // bit decides. The prefix may be written 0x or 0X or be missing, and text that is no number
    // gives no player.
    EXPECT_TRUE(detect_local_player(line("0x511")));
    EXPECT_TRUE(detect_local_player(line("0X511")));
    EXPECT_TRUE(detect_local_player(line("511")));
    EXPECT_FALSE(detect_local_player(line("0x512")));
    EXPECT_FALSE(detect_local_player(line("0xzz")));
}

// `line` with its source unit (fields 0 and 1 after the event name) replaced.
std::string with_source(const std::string& line, const std::string& guid, const std::string& name) {
    // The two spaces separate the time from the event name. Searching for commas from there makes
    // c1 the end of the event name, c2 the end of the guid and c3 the end of the source name. The
    // old name must not contain a comma, and all three commas have to exist.
    const auto sep = line.find("  ");
    const auto c1 = line.find(',', sep);
    const auto c2 = line.find(',', c1 + 1);
    const auto c3 = line.find(',', c2 + 1);
    // Keeps everything up to and including the comma after the event name, then continues at the
    // comma before the flags. The flags of the original source stay, so only guid and name tell
    // that the unit has changed.
    return line.substr(0, c1 + 1) + guid + ",\"" + name + "\"" + line.substr(c3);
}

// Only a player's name loses its realm: a creature, a vehicle or a pet named with a hyphen keeps
// its whole name in recaps, interrupts and defensive casters. Real lines; where the shared logs
// have no creature with a hyphen doing that, a real line gets a real creature of the same log
// (Locus-Walker, Chi-Ji of the Manaforge raid) as its source.
TEST(UnitNames, OnlyPlayersLoseTheirRealm) {
    KORVALEN_REQUIRE_REAL_DATA();
    const std::string locus_walker = "Creature-0-3061-2810-120284-242198-000013A9BF";
    const std::string chi_ji = "Creature-0-3061-2810-120284-166949-000013A52D";
    // Interrupts are read through parse_line, whose event is a variant. get_if gives null for
    // another kind of event, and that case, like a line that does not parse, becomes "nothing" and
    // fails the row with a clear message.
    auto interrupter = [](const std::string& l) {
        auto ll = parse_line(l);
        const auto* i = ll ? std::get_if<SpellInterrupt>(&ll->event) : nullptr;
        return i ? i->source : std::string("nothing");
    };
    // The three helpers share one signature, string in and source name out, so the table can hold
    // them side by side.
    auto recap_source = [](const std::string& l) {
        auto d = parse_player_damage_taken(l);
        return d ? d->source : std::string("nothing");
    };
    auto aura_caster = [](const std::string& l) {
        auto a = parse_player_aura(l);
        return a ? a->source : std::string("nothing");
    };
    struct Row {
        const char* what;
        std::function<std::string(const std::string&)> read;
        std::string line;
        const char* expected;
    };
    // Cutting at the hyphen would turn Locus-Walker into Locus, Anti-Magic Zone into Anti and
    // Laz-garath into Laz. The player rows check the opposite case, where the realm has to go.
    const Row rows[] = {
        {"interrupt by a player", interrupter, real_line(kTorghast9, 2853), "Maelikit"},
        {"interrupt by a creature", interrupter, with_source(real_line(kTorghast9, 2853), locus_walker, "Locus-Walker"),
         "Locus-Walker"},
        {"recap hit by a boss", recap_source, real_line(kRaid, 7401), "Fractillus"},
        {"recap hit by a creature", recap_source, with_source(real_line(kRaid, 7401), chi_ji, "Chi-Ji"), "Chi-Ji"},
        {"recap heal by a player", recap_source, real_line(kRaid, 87), "Fentix"},
        {"aura by a creature", aura_caster, real_line(kBg, 1877), "Anti-Magic Zone"},
        {"aura by a pet", aura_caster, real_line(kShuffle10, 16648), "Laz-garath"},
        {"aura by a player", aura_caster, real_line(kNoAdvanced, 8), "Meendy"},
    };
    // Prints the description and the full line on failure, since a loop over a plain array gives
    // the rows no test names of their own.
    for (const auto& r : rows) EXPECT_EQ(r.read(r.line), r.expected) << r.what << "\n" << r.line;
}

// 0 means that there is no npc id. It comes back when the guid is too short, when the sixth part
// is no number, and when the unit is not a creature or vehicle. The pet's guid has a number in the
// same place, 165189, and must still give 0.
TEST(NpcId, FromCreatureIdsOnly) {
    EXPECT_EQ(npc_id_from_guid(kBoss), 237861u);
    EXPECT_EQ(npc_id_from_guid("Vehicle-0-3061-2810-120284-99-0000"), 99u);
    EXPECT_EQ(npc_id_from_guid("Creature-0-3061-2810-120284"), 0u);
    EXPECT_EQ(npc_id_from_guid("Creature-0-3061-2810-120284-x-1"), 0u);
    EXPECT_EQ(npc_id_from_guid("Pet-0-3061-2810-120284-165189-0203"), 0u);
    EXPECT_EQ(npc_id_from_guid("Player-1-2"), 0u);
}

}  // namespace
}  // namespace korvalen::combatlog

namespace korvalen::combatlog {
namespace {

// Guards against a reader that remembers the split fields of its last line and recognises that
// line by its buffer instead of its text.
TEST(ReaderCache, AReusedBufferNeverGivesStaleFields) {
    std::string buf = "1/2 3:04:05.000  SPELL_SUMMON,Player-1-A,\"A\",0x511,0x0,Creature-0-1-2-3-111-5,\"P\",0x0,0x0";
    EXPECT_EQ(parse_npc_summon(buf)->npc_id, 111u);
    // The new text has the same length as the old one, so the string's size stays the same and its
    // storage can be reused. A memory keyed on address and length alone would still answer 111.
    buf.replace(buf.find("-111-"), 5, "-222-");
    EXPECT_EQ(parse_npc_summon(buf)->npc_id, 222u);
    // A second reader on the same buffer must see the new text too, so fields shared between
    // readers have to be fresh as well.
    EXPECT_EQ(parse_player_summon(buf)->summoned, "Creature-0-1-2-3-222-5");
}

}  // namespace
}  // namespace korvalen::combatlog
