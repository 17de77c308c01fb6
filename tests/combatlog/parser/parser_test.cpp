/*
 * Checks that parse_line turns one combat log line into a timed event, or into nothing when the
 * line is malformed or of no interest. Two parameterised suites share that scheme: one takes lines
 * from recorded logs by file and line number, the other takes short handwritten lines for the edge
 * cases. The tests after them call the helpers for splitting, numbers, specialisation, item level
 * and affixes directly, so a failure there points to the broken step. The battleground names and
 * content type texts are tested at the end.
 */
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/battleground.hpp"

#include "support/param_name.hpp"
#include "support/real_data.hpp"
#include "support/real_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalen::combatlog {
namespace {

using test::real_line;

constexpr const char* kRaid = "raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log";
constexpr const char* kRaidOld = "raid/other/wr-retail-9.2-raid-reset-reduced.txt";
constexpr const char* kMplus = "mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt";
constexpr const char* k2v2 = "arena/wal-2v2-hunter-priest-2025-08-31.txt";
constexpr const char* kSkirmish = "arena/wal-skirmish-11.0.2-beta-2024-07-28.txt";
constexpr const char* kShuffleOld = "arena/wal-solo-shuffle-early-leaver-10.0.2-2022-12-13.txt";
constexpr const char* kShuffleZh = "arena/wal-solo-shuffle-reloads-11.0.2-2024-09-13.txt";
constexpr const char* kNoAdvanced = "arena/wal-2v2-no-advanced-2022.txt";
constexpr const char* kBg = "battleground/wr-wotlk-classic-3.4.0-warsong-gulch.txt";
constexpr const char* kTorghast = "other/ser-torghast-9.0.2-2020-12-22-partial.txt";

struct RealRow {
    const char* file;
    int line;
    // Empty when the line must give no event.
    std::optional<LogLine> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints file and line for a failing row in
// place of the raw bytes of the struct. It must stay in the namespace of RealRow.
void PrintTo(const RealRow& r, std::ostream* os) { *os << r.file << ":" << r.line; }

class ParseLineReal : public korvalen::test::RealDataTestWithParam<RealRow> {};

// Time, event kind and contents are compared one after another, so that a failure shows which of
// them differs.
TEST_P(ParseLineReal, GivesTheExpectedEvent) {
    const RealRow& row = GetParam();
    auto got = parse_line(real_line(row.file, row.line));
    // Fatal, because the lines below dereference both sides. When the parser gives an event that
    // was not expected, the message names its kind.
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << (got ? event_kind_name(got->event) : "nothing");
    // Both sides are empty here, which is the expected result for an ignored line.
    if (!got) return;
    EXPECT_EQ(got->ts_ms, row.expected->ts_ms);
    EXPECT_EQ(got->event.index(), row.expected->event.index());
    if (auto* a = std::get_if<ChallengeModeEnd>(&got->event)) {
        // Scores are decimals; compare them within a rounding step.
        auto* b = std::get_if<ChallengeModeEnd>(&row.expected->event);
        // The index check above does not stop the test, so a row expecting another kind can get
        // this far and b would be null.
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->map_id, b->map_id);
        EXPECT_EQ(a->success, b->success);
        EXPECT_EQ(a->keystone_level, b->keystone_level);
        EXPECT_EQ(a->duration_ms, b->duration_ms);
        // Presence has to match before the values are read: a score missing on one side is a
        // failure and not a zero.
        ASSERT_EQ(a->score_a.has_value(), b->score_a.has_value());
        ASSERT_EQ(a->score_b.has_value(), b->score_b.has_value());
        if (a->score_a) {
            EXPECT_NEAR(*a->score_a, *b->score_a, 1e-9);
        }
        if (a->score_b) {
            EXPECT_NEAR(*a->score_b, *b->score_b, 1e-9);
        }
        return;
    }
    // The other kinds hold no decimals from the logs, so the whole event is compared exactly.
    EXPECT_EQ(got->event, row.expected->event);
}

// The time is in milliseconds since midnight and the date plays no part in it: 83671794 is
// 23:14:31.794.
LogLine L(std::uint64_t ts, LogEvent e) { return LogLine{ts, std::move(e)}; }

INSTANTIATE_TEST_SUITE_P(
    RealLogs, ParseLineReal,
    ::testing::Values(
        // Raid, M/D/YYYY with four fraction digits.
        RealRow{kRaid, 1, L(83671794, EncounterStart{3133, "Fractillus", 14, 24})},
        RealRow{kRaid, 2, L(83671794, CombatantInfo{"Player-1329-061D2C23", 251, 121, 1})},
        RealRow{kRaid, 26, std::nullopt},  // SPELL_AURA_REMOVED
        RealRow{kRaid, 64, std::nullopt},  // SPELL_DAMAGE
        RealRow{kRaid, 67, std::nullopt},  // SPELL_AURA_APPLIED of no haste spell
        RealRow{kRaid, 297,
                L(83674095, UnitDied{"Creature-0-3061-2810-120284-163366-000013A4CA", "Magus of the Dead"})},
        RealRow{kRaid, 50972, L(83771726, EncounterEnd{3133, true})},
        // Old retail, M/D form, a quoted encounter name holding a comma.
        RealRow{kRaidOld, 1, L(68668110, EncounterStart{2539, "Lihuvim, Principal Architect", 15, 21})},
        RealRow{kRaidOld, 2, L(68668110, CombatantInfo{"Player-3674-091C4DBD", 254, 254, 0})},
        RealRow{kRaidOld, 24, L(68669110, EncounterEnd{2539, false})},
        // Mythic+, M/D/YYYY with a time-zone suffix.
        RealRow{kMplus, 1, L(71166438, ZoneChange{2923, "Voidscar Arena"})},
        RealRow{kMplus, 2, L(71209557, ChallengeModeEnd{2923, false, 0, 0, 0.0, 0.0})},
        RealRow{kMplus, 3, L(71209829, ChallengeModeStart{"Voidscar Arena", 10, {162, 9, 10}, 2923})},
        RealRow{kMplus, 22, L(71231497, SpellInterrupt{"Player1", 1298899, "Demoralizing Shout"})},
        RealRow{kMplus, 68, std::nullopt},  // Bloodlust on the caster himself
        RealRow{kMplus, 69, std::nullopt},  // Sated on himself
        RealRow{kMplus, 70, L(71253109, LustApplied{2825})}, RealRow{kMplus, 72, L(71253109, LustApplied{2825})},
        RealRow{kMplus, 786, L(72367947, ChallengeModeEnd{2923, true, 10, 1159863, 333.336182, 2880.863525})},
        // Arenas.
        RealRow{k2v2, 1, L(5472865, ArenaMatchStart{1552, "2v2"})},
        RealRow{k2v2, 2, L(5472865, CombatantInfo{"Player-11-0E8D6834", 254, 715, 1})},
        RealRow{k2v2, 1792, L(5514748, ArenaMatchEnd{0, 41, 1780})},
        // UNIT_DIED with the unconscious flag (last field) 1 is a hunter's Feign Death, no death.
        RealRow{k2v2, 51, std::nullopt}, RealRow{k2v2, 177, std::nullopt},
        RealRow{k2v2, 1641, L(5509051, UnitDied{"Player-11-0E8D6834", "Tophatjack-Tichondrius-US"})},
        RealRow{kShuffleOld, 2192, std::nullopt},
        RealRow{kShuffleOld, 2257, L(78489354, UnitDied{"Player-3721-0C15619B", "Dream-Saurfang"})},
        RealRow{kShuffleZh, 785, std::nullopt}, RealRow{kSkirmish, 1, std::nullopt},  // COMBAT_LOG_VERSION
        RealRow{kSkirmish, 1007, L(52733798, ArenaMatchStart{2547, "Skirmish"})},
        RealRow{kSkirmish, 13289, L(52960517, ArenaMatchEnd{0, 226, std::nullopt})},
        RealRow{kShuffleOld, 5977, L(78572435, ArenaMatchEnd{255, 47, 1500})},
        RealRow{kShuffleZh, 3, L(48712307, ZoneChange{1505, "納葛蘭競技場"})},
        RealRow{kNoAdvanced, 2, L(418168, CombatantInfo{"Player-11-0B0DD774", 63, 206, 1})},
        // Battleground (Classic), Cyrillic names.
        RealRow{kBg, 3, L(63166732, ZoneChange{489, "Warsong Gulch"})},
        RealRow{kBg, 1469, L(63328138, UnitDied{"Player-4467-02B8710E", "Sige-Firemaw"})},
        RealRow{kBg, 2847, L(63345205, SpellInterrupt{"Вупуппида", 42842, "Frostbolt"})},
        // A zone name with a comma inside quotes.
        RealRow{kTorghast, 2, L(80949919, ZoneChange{2453, "Torghast, Tower of the Damned"})}),
    [](const auto& info) {
        // Test names must be unique within the suite, and file plus line makes them so as long as
        // no row is listed twice.
        return korvalen::test::param_name(korvalen::test::log_name(info.param.file), info.param.line);
    });

TEST(ParseLine, EveryCombatantInfoOfARealRaidReads) {
    KORVALEN_REQUIRE_REAL_DATA();
    int count = 0;
    for (int n = 2; n <= 25; ++n) {
        std::string line = real_line(kRaid, n);
        if (line.find("COMBATANT_INFO") == std::string::npos) continue;
        auto got = parse_line(line);
        ASSERT_TRUE(got) << n;
        // Throws, and so fails the test, when the event is of another kind.
        auto& ci = std::get<CombatantInfo>(got->event);
        EXPECT_TRUE(ci.guid.starts_with("Player-")) << n;
        EXPECT_NE(ci.spec_id, 0u) << n;
        EXPECT_GE(ci.item_level, 100u) << n;
        EXPECT_LE(ci.item_level, 200u) << n;
        ++count;
    }
    // Keeps the skip above from hiding anything: with 24 lines in the range, each one must have
    // been a COMBATANT_INFO.
    EXPECT_EQ(count, 24);
}

struct TextRow {
    // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    std::string line;
    std::optional<LogLine> expected;
};

void PrintTo(const TextRow& r, std::ostream* os) { *os << r.line; }

class ParseLineSynthetic : public ::testing::TestWithParam<TextRow> {};

TEST_P(ParseLineSynthetic, GivesTheExpectedEvent) {
    auto got = parse_line(GetParam().line);
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << (got ? event_kind_name(got->event) : "nothing");
    if (got) {
        // Exact even for decimals, which works because the one score expected here, 1e3 read as
        // 1000.0, has an exact binary form.
        EXPECT_EQ(*got, *GetParam().expected);
    }
}

// 12:30:15 is 45015 s after midnight, hence the 45015000 in the rows. The two spaces at the end
// separate the time from the event, and the line does not parse with just one.
const std::string P = "1/2 12:30:15.000  ";

// Strictness differs by event. ENCOUNTER_START needs all its numbers and gives nothing if one is
// bad, while ZONE_CHANGE falls back to id 0 and an empty name. In a CHALLENGE_MODE_START a bad
// affix is dropped and the others stay, so [10, abc, 9] gives 10 and 9. An arena rating of 0
// counts as no rating. Fractions are scaled and cut to milliseconds: .5 gives 500, .9999 gives 999
// and an unreadable one gives 0. Exhaustion auras are reported under the id of the lust spell they
// map to, such as 80353 for 80354.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ParseLineSynthetic,
    ::testing::Values(
        TextRow{"encounter_start_bad_id", P + "ENCOUNTER_START,x,Boss,14,20", std::nullopt},
        TextRow{"encounter_start_bad_difficulty", P + "ENCOUNTER_START,1,Boss,x,20", std::nullopt},
        TextRow{"encounter_start_bad_group_size", P + "ENCOUNTER_START,1,Boss,14,x", std::nullopt},
        TextRow{"encounter_start_untrimmed_id", P + "ENCOUNTER_START, 1,Boss,14,20", std::nullopt},  // untrimmed parse
        TextRow{"encounter_start_plus_sign", P + "ENCOUNTER_START,+1,Boss,14,20",
                L(45015000, EncounterStart{1, "Boss", 14, 20})},
        TextRow{"encounter_start_too_short", P + "ENCOUNTER_START,1,Boss,14", std::nullopt},
        TextRow{"encounter_end_spaced_success", P + "ENCOUNTER_END,1,Boss,14,20, 1 ",
                L(45015000, EncounterEnd{1, true})},
        TextRow{"encounter_end_too_short", P + "ENCOUNTER_END,1,Boss,14", std::nullopt},
        TextRow{"zone_change_bad_id", P + "ZONE_CHANGE,abc,\"Somewhere\"", L(45015000, ZoneChange{0, "Somewhere"})},
        TextRow{"zone_change_zero", P + "ZONE_CHANGE,0,\"\",0", L(45015000, ZoneChange{0, ""})},
        TextRow{"zone_change_bare", P + "ZONE_CHANGE", L(45015000, ZoneChange{0, ""})},
        TextRow{"time_single_space", "1/2 12:30:15.000 ZONE_CHANGE,1,\"x\"", std::nullopt},  // single space, no tab
        TextRow{"time_tab_without_date", "12:30:15.000\tZONE_CHANGE,5,\"x\"", L(45015000, ZoneChange{5, "x"})},
        TextRow{"time_last_ms_of_day", "1/2 23:59:59.9999  ZONE_CHANGE,1", L(86399999, ZoneChange{1, ""})},
        TextRow{"time_hour_24", "1/2 24:00:00.000  ZONE_CHANGE,1", std::nullopt},
        TextRow{"time_minute_60", "1/2 12:60:00.000  ZONE_CHANGE,1", std::nullopt},
        TextRow{"time_no_fraction", "1/2 12:30:15  ZONE_CHANGE,1", L(45015000, ZoneChange{1, ""})},
        TextRow{"time_one_fraction_digit", "1/2 12:30:15.5  ZONE_CHANGE,1", L(45015500, ZoneChange{1, ""})},
        TextRow{"time_bad_fraction", "1/2 12:30:15.x5  ZONE_CHANGE,1", L(45015000, ZoneChange{1, ""})},
        TextRow{"time_no_seconds", "1/2 12:30  ZONE_CHANGE,1", std::nullopt},
        TextRow{"time_zone_suffix", "1/2/2026 12:30:15.123-4  ZONE_CHANGE,1", L(45015123, ZoneChange{1, ""})},
        TextRow{"arena_end_rating_zero", P + "ARENA_MATCH_END,1,30,0", L(45015000, ArenaMatchEnd{1, 30, std::nullopt})},
        TextRow{"arena_end_no_rating", P + "ARENA_MATCH_END,1,30", L(45015000, ArenaMatchEnd{1, 30, std::nullopt})},
        TextRow{"arena_end_too_short", P + "ARENA_MATCH_END,1", std::nullopt},
        TextRow{"arena_start_too_short", P + "ARENA_MATCH_START,9,40", std::nullopt},
        TextRow{"cm_start_bad_affix", P + "CHALLENGE_MODE_START,\"Zone\",1,2,15,[10, abc, 9]",
                L(45015000, ChallengeModeStart{"Zone", 15, {10, 9}, 1})},
        TextRow{"cm_start_no_affix_list", P + "CHALLENGE_MODE_START,\"Zone\",1,2,15,10",
                L(45015000, ChallengeModeStart{"Zone", 15, {}, 1})},
        TextRow{"cm_end_short", P + "CHALLENGE_MODE_END,1,1,12", L(45015000, ChallengeModeEnd{1, true, 12, 0, {}, {}})},
        TextRow{"cm_end_bad_numbers", P + "CHALLENGE_MODE_END,1,1,12,abc,x,1e3",
                L(45015000, ChallengeModeEnd{1, true, 12, 0, std::nullopt, 1000.0})},
        TextRow{"unit_died_no_name", P + "UNIT_DIED,a,b,c,d,Player-1-2", std::nullopt},
        TextRow{"unit_died_quoted_name", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"Näme-Realm\"",
                L(45015000, UnitDied{"Player-1-2", "Näme-Realm"})},
        // The unconscious flag: 1 (also padded) is no death; 0, other values and a line without
        // the flag (Classic writes none) are deaths.
        TextRow{"unit_died_unconscious", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"N\",0x512,0x0,1", std::nullopt},
        TextRow{"unit_died_unconscious_padded", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"N\",0x512,0x0, 1 ", std::nullopt},
        TextRow{"unit_died_conscious", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"N\",0x512,0x0,0",
                L(45015000, UnitDied{"Player-1-2", "N"})},
        TextRow{"unit_died_flag_other", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"N\",0x512,0x0,11",
                L(45015000, UnitDied{"Player-1-2", "N"})},
        TextRow{"unit_died_no_flag", P + "UNIT_DIED,a,b,c,d,Player-1-2,\"N\",0x512,0x0",
                L(45015000, UnitDied{"Player-1-2", "N"})},
        TextRow{"exhaustion_from_other",
                P + "SPELL_AURA_APPLIED,Player-1-A,\"A\",0x1,0x0,Player-1-B,\"B\",0x1,0x0,80354,\"Temporal "
                    "Displacement\",0x40,DEBUFF",
                L(45015000, ExhaustionApplied{80353})},
        TextRow{"exhaustion_on_self",
                P + "SPELL_AURA_APPLIED,Player-1-B,\"B\",0x1,0x0,Player-1-B,\"B\",0x1,0x0,80354,\"x\",0x40,DEBUFF",
                std::nullopt},
        TextRow{
            "lust_on_creature",
            P + "SPELL_AURA_APPLIED,Player-1-A,\"A\",0x1,0x0,Creature-0-1-2-3-4-5,\"B\",0x1,0x0,2825,\"x\",0x8,BUFF",
            std::nullopt},
        TextRow{"exhaustion_mapped_id",
                P + "SPELL_AURA_APPLIED,Player-1-A,\"A\",0x1,0x0,Player-1-B,\"B\",0x1,0x0,160455,\"x\",0x8,DEBUFF",
                L(45015000, ExhaustionApplied{264667})},
        TextRow{"aura_unknown_spell",
                P + "SPELL_AURA_APPLIED,Player-1-A,\"A\",0x1,0x0,Player-1-B,\"B\",0x1,0x0,1,\"x\",0x8,BUFF",
                std::nullopt},
        TextRow{"aura_event_trailing_space",
                P + "SPELL_AURA_APPLIED ,Player-1-A,\"A\",0x1,0x0,Player-1-B,\"B\",0x1,0x0,2825,\"x\",0x8,BUFF",
                std::nullopt},  // trailing space in the event name
        TextRow{"lowercase_event", P + "encounter_start,1,Boss,14,20", std::nullopt},
        TextRow{"blank_event", P + "   ", std::nullopt}, TextRow{"empty_line", "", std::nullopt},
        TextRow{"no_time_separator", "no time separator at all", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The field's position is not fixed, so the function searches. With 264 at index 23 it passes over
// the 1 at index 24. In the second step 5000 is too high and 1 too low for the fallback range,
// which leaves the 700 at index 21.
TEST(ParseLine, CombatantSpecIdPrefersKnownIdsInItsOrder) {
    std::vector<std::string> f(30, "0");
    f[24] = "1";
    f[23] = "264";
    EXPECT_EQ(combatant_spec_id(f), 264u);
    f[23] = "5000";
    f[21] = "700";
    EXPECT_EQ(combatant_spec_id(f), 700u);  // fallback: the first value in 50..2000 from 20 on
    f[21] = "0";
    EXPECT_EQ(combatant_spec_id(f), 0u);
    // A line cut off after the first field gives 0 and must not read past the end of the vector.
    EXPECT_EQ(combatant_spec_id({"Player-1"}), 0u);
}

TEST(ParseLine, CombatantItemLevelAveragesCountedItems) {
    // (100 + 201) / 2 is 150.5 and is cut to 150.
    EXPECT_EQ(combatant_item_level("[(1,100,()),(2,201,())]"), 150u);
    // An item with id 0 or with level 1 does not count, and with no counted item there is no
    // average.
    EXPECT_EQ(combatant_item_level("[(0,300,()),(5,1,())]"), std::nullopt);
    // The inner tuple (1,1,(3)) belongs to the item and must not be taken for a second one.
    EXPECT_EQ(combatant_item_level("[(7,20,(1,1,(3)))]"), 20u);
    EXPECT_EQ(combatant_item_level("("), std::nullopt);
    auto line = "1/2 12:30:15.000  COMBATANT_INFO,Player-1-A,1,[(0,300,()),(5,1,())]";
    auto got = parse_line(line);
    ASSERT_TRUE(got);
    // parse_line still gives the event when there is no average and writes 0, so here 0 means
    // unknown.
    EXPECT_EQ(std::get<CombatantInfo>(got->event).item_level, 0u);
}

// A quote only switches comma splitting off and on and is itself dropped, wherever it stands in
// the field. So x"y,z"w stays one field, xy,zw. Blanks are kept, which leaves trimming to whoever
// reads the field.
TEST(ParseLine, SplitFieldsHonoursQuotes) {
    EXPECT_EQ(split_fields("a,\"b,c\",d"), (std::vector<std::string>{"a", "b,c", "d"}));
    // Even empty text gives one field, so the first field can be read without a size check.
    EXPECT_EQ(split_fields(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_fields("a,"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(split_fields("x\"y,z\"w,v"), (std::vector<std::string>{"xy,zw", "v"}));
    EXPECT_EQ(split_fields(" a , b"), (std::vector<std::string>{" a ", " b"}));
}

// The separator is dropped, and neither half keeps a blank from it. The number cases pin the full
// unsigned 32-bit range: 4294967295 is the largest value that reads, and one more gives nothing
// instead of wrapping to 0.
TEST(ParseLine, SplitTimestampAndNumbers) {
    auto s = split_timestamp("1/2 3:04:05.000  X,1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "1/2 3:04:05.000");
    EXPECT_EQ(s->second, "X,1");
    EXPECT_FALSE(split_timestamp("1/2 3:04:05.000 X,1"));
    // Blanks around the number and one plus sign are allowed here, whereas ENCOUNTER_START refuses
    // a blank before its id.
    EXPECT_EQ(parse_u32_field(" +42 "), 42u);
    EXPECT_EQ(parse_u32_field("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32_field("4294967296"));
    EXPECT_FALSE(parse_u32_field("-1"));
    EXPECT_FALSE(parse_u32_field("+"));
    EXPECT_FALSE(parse_u32_field("1 2"));
    EXPECT_FALSE(parse_u32_field(""));
    EXPECT_EQ(parse_u32_field("\u00a07\u3000"), 7u);  // Unicode white space is trimmed too
    EXPECT_EQ(parse_affixes("\"Zone\",1,2,15,[]"), std::vector<std::uint32_t>{});
    // Brackets in the wrong order count as no list, so the closing one must be looked for after
    // the opening one.
    EXPECT_EQ(parse_affixes("]x["), std::vector<std::uint32_t>{});
}

// Several ids can share one name, as the four for Arathi Basin do, so a name cannot be turned back
// into a single id.
TEST(BattlegroundName, KnowsTheTable) {
    for (int id : {529, 1681, 2107, 2177}) EXPECT_EQ(battleground_name(id), "Arathi Basin");
    EXPECT_EQ(battleground_name(2197), "Korrak's Revenge");
    EXPECT_EQ(battleground_name(2799), "Slayer's Rise");
    EXPECT_EQ(battleground_name(1280), "Southshore vs. Tarren Mill");
    EXPECT_EQ(battleground_name(1691), "Cooking: Impossible");
    EXPECT_EQ(battleground_name(489), "Warsong Gulch");
    // Only listed ids have a name: 2799 is known but its neighbour 2800 is not, and zero or
    // negative ids give nothing.
    for (int id : {0, 1, 572, 2800, 100000, -30}) EXPECT_EQ(battleground_name(id), std::nullopt);
}

// Each text must read back to the type it came from, so a type whose text and reader disagree
// fails here.
TEST(ContentTypeText, RoundTrips) {
    for (auto t : {ContentType::Raid, ContentType::MythicPlus, ContentType::Arena, ContentType::Battleground,
                   ContentType::Manual, ContentType::Clip})
        EXPECT_EQ(parse_content_type(content_type_text(t)), t);
    EXPECT_EQ(content_type_text(ContentType::MythicPlus), "mythic_plus");
    // Reading is case-sensitive: the capitalised form is refused, not corrected.
    EXPECT_EQ(parse_content_type("Raid"), std::nullopt);
}

}  // namespace
}  // namespace korvalen::combatlog
