// The analysis under damaged, hostile and incomplete slices, and its re-runs.
#include "combatlog/post_process/post_process.hpp"

#include "combatlog/post_process/gz_lines.hpp"
#include "slice_fixture.hpp"
#include "support/result_matchers.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace korvalen::combatlog {
namespace {

using namespace korvalen::combatlog::testing;
using ::testing::_;
namespace edb = korvalen::encounter_db;

// The sixth dash-separated field of a creature GUID is its npc id. Here it is 241517, the id that
// the entity and the health trigger in boss_db() use, so these have to change together.
const std::string kBoss = "Creature-0-1-2-3-241517-0000000001";
const std::string kP1 = "Player-1-00000001";
const std::string kP2 = "Player-1-00000002";

// The keys 3135 and 14 must equal the encounter and difficulty fields written by start();
// otherwise no phase definition applies to the pull. "Half" begins at the first reading of the
// boss at or below 50 percent.
edb::EncounterDb boss_db() {
    edb::EncounterDb db;
    auto& e = db.encounters[3135];
    e.name = "Dimensius";
    e.entities.push_back({241517, "Dimensius", true});
    e.phases[14] = {edb::PhaseDef{"Half", {edb::PhaseTrigger{edb::PhaseTrigger::Hp{241517, 50}}}, false}};
    return db;
}

std::string start(const std::string& t) { return at(t) + "ENCOUNTER_START,3135,\"Dimensius\",14,20,2810\n"; }
std::string end(const std::string& t, int success = 0) {
    return at(t) + "ENCOUNTER_END,3135,\"Dimensius\",14,20," + std::to_string(success) + ",1000\n";
}
// Maximum health is fixed at 1000, so a tenth of hp is the percentage the curve shows: 400 reads
// as 40.
std::string hit_boss(const std::string& t, long long hp) {
    return damage(t, kP1, "One-Realm", kBoss, "Dimensius", 1, "Hit", hp, 1000, 10);
}

// The test framework builds a new fixture for each test, so slice names may repeat between tests
// without one reading another's file.
class Faults : public ::testing::Test {
protected:
    TempDir tmp;
    edb::EncounterDb db = boss_db();
};

TEST_F(Faults, StrayEndOrMissingEndNeverBlanksTheCurve) {
    // A pull with health readings and its end, then a stray end without a start.
    std::string good =
        start("20:00:00.000") + hit_boss("20:00:01.000", 900) + hit_boss("20:00:05.000", 400) + end("20:00:06.000");
    auto a = post_process_clog(tmp.gz("stray.clog.gz", good + end("20:00:30.000")), tmp.path(), db);
    ASSERT_EQ(a.boss_hp.size(), 2u);
    // Time counts in whole seconds from the ENCOUNTER_START line, 20:00:05 less 20:00:00, and 400
    // of 1000 is 40 percent. The stray end at 30 s adds no point and resets nothing.
    EXPECT_EQ(a.boss_hp[1], (HpSample{5, 40}));
    // This reads the same file again from disk, so the name has to be the one given to tmp.gz
    // above.
    auto re = recompute_clog_spans(tmp.path() / "stray.clog.gz", db);
    EXPECT_EQ(re.boss_hp, a.boss_hp);

    // A stray end before any start, then a pull whose end is missing (the recording stopped).
    std::string open_pull =
        end("19:59:00.000") + start("20:00:00.000") + hit_boss("20:00:01.000", 900) + hit_boss("20:00:04.000", 300);
    auto slice = tmp.gz("open.clog.gz", open_pull);
    auto b = post_process_clog(slice, tmp.path(), db);
    ASSERT_EQ(b.boss_hp.size(), 2u);
    EXPECT_EQ(b.boss_hp[1], (HpSample{4, 30}));
    // 900 of 1000 is 90 percent and starts nothing; 300 of 1000 at 4 s is the first reading under
    // 50, so "Half" starts there. "Phase 1" fills second 0 because no defined phase starts then.
    // Phase spans are points here, with equal start and end.
    std::vector<TimelineSpan> want = {{"phase", 0, "Phase 1", 0, 0, true}, {"phase", 0, "Half", 4, 4, true}};
    EXPECT_EQ(b.spans, want);
    auto rb = recompute_clog_spans(slice, db);
    EXPECT_EQ(rb.boss_hp, b.boss_hp);
    EXPECT_EQ(rb.spans, b.spans);

    // A second pull without health lines keeps the first pull's curve.
    auto c =
        post_process_clog(tmp.gz("empty2.clog.gz", good + start("20:01:00.000") + end("20:01:10.000")), tmp.path(), db);
    // The second pull closes with an empty curve, which must not replace the two points already
    // found.
    EXPECT_EQ(c.boss_hp, a.boss_hp);
}

TEST_F(Faults, DamagedCompressedDataCostsOnlyItsLines) {
    std::string first = start("20:00:00.000") + unit_died("20:00:02.000", kP1, "One-Realm");
    std::string lost;
    for (int i = 0; i < 200; ++i) lost += hit_boss("20:00:03.000", 800);
    std::string second = unit_died("20:00:09.000", kP2, "Two-Realm") + end("20:00:10.000");
    // A gzip file may be several members joined end to end, each decompressed on its own. Putting
    // the lines to be lost in a separate member lets the reader pick up again at the next one.
    std::string damaged_member = gzip_member(lost);
    // The middle of the member is compressed data, away from the gzip header and trailer. XOR with
    // a non-zero value is certain to change the byte.
    damaged_member[damaged_member.size() / 2] ^= 0x55;
    damaged_member[damaged_member.size() / 2 + 1] ^= 0x55;
    std::string bytes = gzip_member(first) + damaged_member + gzip_member(second);
    // The capture has to exist before the analysis runs, or the warning checked below would not be
    // in it.
    log::Capture cap;
    auto a = post_process_clog(tmp.write("damaged.clog.gz", bytes), tmp.path(), db);
    ASSERT_EQ(a.deaths.size(), 2u);  // the lines after the damaged member are still read
    EXPECT_EQ(a.deaths[1].name, "Two");
    // 9 s is measured from the start line in the first member, so the pull stays open across the
    // damaged one.
    EXPECT_EQ(a.deaths[1].time, 9u);
    EXPECT_TRUE(a.truncated);
    EXPECT_TRUE(cap.contains("damaged block")) << (cap.lines().empty() ? "" : cap.lines().back());

    // A slice cut in the middle of its stream: the complete lines before the cut.
    std::string whole = gzip_member(first + lost + second);
    // Here all lines share one member. The last 40 bytes hold the 8-byte gzip trailer and the end
    // of the compressed data, so the second death, close to the end, is lost and the first is
    // kept.
    auto cut = post_process_clog(tmp.write("cut.clog.gz", whole.substr(0, whole.size() - 40)), tmp.path(), db);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.deaths.size(), 1u);

    // An intact slice is complete.
    auto ok = post_process_clog(tmp.gz("ok.clog.gz", first + lost + second), tmp.path(), db);
    EXPECT_FALSE(ok.truncated);
    EXPECT_EQ(ok.deaths.size(), 2u);
}

// Damage at every position of a small two-member slice: the reader never fails, never invents
// lines, and marks every damaged read as truncated.
TEST_F(Faults, DamageAtEveryPosition) {
    std::string a = start("20:00:00.000") + unit_died("20:00:01.000", kP1, "One-Realm");
    std::string b = unit_died("20:00:02.000", kP2, "Two-Realm") + end("20:00:03.000");
    const std::string whole = gzip_member(a) + gzip_member(b);
    // Compressing the same text again has to give the same length as in whole, or the exception
    // for this position below would miss the boundary.
    const std::size_t boundary = gzip_member(a).size();  // a cut here leaves one whole member
    for (std::size_t pos = 0; pos < whole.size(); ++pos) {
        std::string bytes = whole;
        // The XOR works on int after promotion, hence the cast back. 0xA5 is not zero, so each
        // pass really alters the byte at pos.
        bytes[pos] = static_cast<char>(bytes[pos] ^ 0xA5);
        auto r = post_process_clog(tmp.write("flip.clog.gz", bytes), tmp.path(), db);
        EXPECT_LE(r.deaths.size(), 2u) << pos;
        // Some gzip header bytes, such as the time stamp, can change without costing any text. The
        // mark is therefore demanded only when a death is missing.
        if (r.deaths.size() < 2) {
            EXPECT_TRUE(r.truncated) << pos;
        }
        auto cut = post_process_clog(tmp.write("cut.clog.gz", whole.substr(0, pos)), tmp.path(), db);
        EXPECT_LE(cut.deaths.size(), 2u) << pos;
        // A cut at 0 leaves an empty file and a cut at the boundary leaves one complete member.
        // Neither shows a broken stream, so no mark is demanded for them.
        if (pos > 0 && pos != boundary) {
            EXPECT_TRUE(cut.truncated) << pos;
        }
    }
}

TEST_F(Faults, BadLineIsSkippedAndCounted) {
    // The bytes ff and fe never occur in valid UTF-8. The space after \xfe ends the escape;
    // without it the b of "broken" would be read as another hex digit.
    std::string text = start("20:00:00.000") + unit_died("20:00:01.000", kP1, "One-Realm") + "20:00:02.000  " +
                       "SPELL_DAMAGE,\xff\xfe broken\n" + unit_died("20:00:03.000", kP2, "Two-Realm") + "   \n";
    log::Capture cap;
    auto a = post_process_clog(tmp.gz("bad.clog.gz", text), tmp.path(), db);
    EXPECT_EQ(a.deaths.size(), 2u);
    // Only the broken line counts. The last line, made of spaces alone, is passed over without
    // being counted.
    EXPECT_EQ(a.skipped_lines, 1u);
    EXPECT_FALSE(a.truncated);
    EXPECT_TRUE(cap.contains("1 unreadable line(s) skipped"));
}

TEST_F(Faults, UnopenableSliceGivesTheEmptyAnalysis) {
    log::Capture cap;
    auto a = post_process_clog(tmp.path() / "missing.clog.gz", tmp.path(), db);
    EXPECT_TRUE(a.deaths.empty());
    EXPECT_TRUE(a.roster.empty());
    // The field is an optional, so this checks that there is no answer at all, which differs from
    // an answer of false.
    EXPECT_FALSE(a.advanced_logging);
    EXPECT_TRUE(cap.contains("post_process_clog: cannot open"));
    EXPECT_TRUE(recompute_clog_spans(tmp.path() / "missing.clog.gz", db).spans.empty());
    EXPECT_TRUE(reparse_recording_defensives(tmp.path() / "missing.clog.gz", load_defensive_table(tmp.path())).empty());
    EXPECT_FALSE(detect_advanced_logging(tmp.path() / "missing.clog.gz"));

    // The reader says why, with a code: a slice that is gone is not a damaged one.
    std::filesystem::create_directories(tmp.path() / "folder.clog.gz");
    // The folder exists but cannot be read as a slice, so it gives Invalid where the absent file
    // gives NotFound.
    for (const auto& [name, code] :
         {std::pair{"missing.clog.gz", core::Errc::NotFound}, std::pair{"folder.clog.gz", core::Errc::Invalid}}) {
        GzLineReader reader;
        EXPECT_THAT(reader.open(tmp.path() / name), test::FailsWith(code, _)) << name;
    }
    GzLineReader readable;
    EXPECT_TRUE(readable.open(tmp.gz("ok.clog.gz", "x\n")));
}

TEST_F(Faults, HostileValuesSaturate) {
    const long long big = std::numeric_limits<long long>::max();
    std::string text = start("20:00:00.000") + at("20:00:00.000") + "COMBATANT_INFO," + kP1 +
                       ",1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,73,[],(0),[]\n";
    // Three hits of the largest 64-bit value would overflow a plain signed sum, so the total has
    // to stop at the limit.
    for (int i = 0; i < 3; ++i)
        text += damage("20:00:01.000", kP1, "One-Realm", kBoss, "Dimensius", 1, "Hit", big - 1, big, big);
    // A hit on the player with health near the 64-bit limit.
    text += damage("20:00:02.000", kBoss, "Dimensius", kP1, "One-Realm", 5, "Smash", big - 10, big, big, big);
    text += unit_died("20:00:03.000", kP1, "One-Realm");
    auto a = post_process_clog(tmp.gz("big.clog.gz", text), tmp.path(), db);
    ASSERT_EQ(a.roster.size(), 1u);
    EXPECT_EQ(a.roster[0].damage, big);
    ASSERT_EQ(a.deaths.size(), 1u);
    // The health is 10 below its maximum, so the exact percentage rounds down to 99. Multiplying
    // by 100 in 64 bits would overflow, and a double cannot tell the two values apart and would
    // give 100.
    EXPECT_EQ(a.deaths[0].recap.at(0).hp_pct, 99);
    EXPECT_EQ(a.deaths[0].recap.at(0).amount, big);
    EXPECT_EQ(a.boss_hp.at(0).hp, 99);
}

TEST_F(Faults, MeterAttributionAndWindow) {
    const std::string pet = "Pet-0-1-2-3-4-0000000001";
    // The 50 damage comes one second before the pull and must not count. The summon line ties the
    // pet to its owner and stands before the pet's hit, which is credited through that link. The
    // heal of 30 has an overheal of 30, so nothing of it was effective.
    std::string text =
        damage("19:59:59.000", kP1, "One-Realm-EU", kBoss, "Dimensius", 1, "Early", 900, 1000, 50) +
        start("20:00:00.000") + at("20:00:00.000") + "COMBATANT_INFO," + kP1 +
        ",1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,265,[],(0),[]\n" + at("20:00:00.500") + "SPELL_SUMMON," + kP1 +
        ",\"One-Realm-EU\",0x511,0x0," + pet + ",\"Imp\",0x1111,0x0,688,\"Summon Imp\",0x20\n" +
        damage("20:00:01.000", pet, "Imp", kBoss, "Dimensius", 3110, "Firebolt", 900, 1000, 70) +
        damage("20:00:02.000", kP1, "One-Realm-EU", kP1, "One-Realm-EU", 2061, "Heal", 900, 1000, 30, 30, "SPELL_HEAL");
    auto a = post_process_clog(tmp.gz("meter.clog.gz", text), tmp.path(), db);
    // One row only: the pet gets none of its own.
    ASSERT_EQ(a.roster.size(), 1u);
    EXPECT_EQ(a.roster[0].damage, 70);  // the pet's damage, nothing from before the pull
    // The log name "One-Realm-EU" is split at the dashes into name and realm, and the last part is
    // dropped.
    EXPECT_EQ(a.roster[0].name, "One");
    EXPECT_EQ(a.roster[0].realm, "Realm");
    EXPECT_EQ(a.roster[0].class_key, "warlock");
    ASSERT_EQ(a.meter_events.size(), 1u);  // the full overheal makes no event
    // The event carries the owner's name but keeps the pet's spell 3110. 241517 is taken from the
    // target's GUID, and 1 is the second within the pull.
    EXPECT_EQ(a.meter_events[0], (MeterEvent{1, "One", 241517, 3110, "dmg", 70}));
    EXPECT_EQ(a.roster[0].overheal, 30);
}

TEST_F(Faults, LustAndArenaRounds) {
    auto lust = [](const std::string& t, int spell) {
        return at(t) + "SPELL_AURA_APPLIED," + kP1 + ",\"One\",0x511,0x0," + kP2 + ",\"Two\",0x512,0x0," +
               std::to_string(spell) + ",\"Buff\",0x1,BUFF\n";
    };
    // There is no ENCOUNTER_START here, so seconds count from the first ARENA_MATCH_START. Each
    // later start closes the round before it, at 120 and 250, and the match end closes the third
    // at 400.
    std::string text =
        at("20:00:00.000") + "ARENA_MATCH_START,1552,40,Rated Solo Shuffle,1\n" + lust("20:00:12.000", 57724) +
        lust("20:00:30.000", 2825) + lust("20:00:41.000", 2825) + lust("20:01:20.000", 2825) + at("20:02:00.000") +
        "ARENA_MATCH_START,1552,40,Rated Solo Shuffle,1\n" + at("20:04:10.000") +
        "ARENA_MATCH_START,1552,40,Rated Solo Shuffle,1\n" + at("20:06:40.000") + "ARENA_MATCH_END,0,400,1700,1690\n";
    auto a = post_process_clog(tmp.gz("shuffle.clog.gz", text), tmp.path(), db);
    // The 57724 line at 12 s gives a span that ends there and begins at 0. The 2825 line at 41 s
    // opens a span of 40 s. Those at 30 s and 80 s come less than 40 s after the starts at 0 and
    // 41 and make none. Spans are ordered by start, not by kind.
    std::vector<TimelineSpan> want = {
        {"lust", 2825, "", 0, 12, true},  {"round", 1, "", 0, 120, true},   {"lust", 2825, "", 41, 81, true},
        {"round", 2, "", 120, 250, true}, {"round", 3, "", 250, 400, true},
    };
    EXPECT_EQ(a.spans, want);
}

// The re-computation feeds the same observations as the first analysis: summons, power readings
// and creature deaths, so "npc_spawn", "energy" and "adds_dead" phases are found by both.
TEST_F(Faults, RecomputationUsesTheSameInputs) {
    edb::EncounterDb trig;
    auto& e = trig.encounters[3135];
    e.name = "Dimensius";
    e.entities.push_back({241517, "Dimensius", true});
    // The order matters: the second field of a phase span is the position in this list, so "Spawn"
    // is 0, "Dead" 1 and "Energy" 2.
    e.phases[14] = {edb::PhaseDef{"Spawn", {edb::PhaseTrigger{edb::PhaseTrigger::NpcSpawn{300}}}, false},
                    edb::PhaseDef{"Dead", {edb::PhaseTrigger{edb::PhaseTrigger::AddsDead{{300}}}}, false},
                    edb::PhaseDef{"Energy", {edb::PhaseTrigger{edb::PhaseTrigger::Energy{241517, 100}}}, false}};
    const std::string add = "Creature-0-1-2-3-300-0000000009";
    // Each trigger has its own second: the summon of npc 300 at 3, the cast carrying a power
    // reading of 100 at 5, and the death of the add at 8. The spans thus show which line started
    // which phase.
    std::string text = start("20:00:00.000") + at("20:00:03.000") + "SPELL_SUMMON," + kBoss +
                       ",\"Dimensius\",0xa48,0x0," + add + ",\"Add\",0xa48,0x0,99,\"Call\",0x1\n" +
                       cast_success("20:00:05.000", kBoss, "Dimensius", 7, "Pulse", 100) +
                       unit_died("20:00:08.000", add, "Add") + hit_boss("20:00:09.000", 700) + end("20:00:10.000");
    auto slice = tmp.gz("inputs.clog.gz", text);
    auto a = post_process_clog(slice, tmp.path(), trig);
    // Sorted by time, the list positions run 0, 2, 1. "Phase 1" also carries 0, so that field
    // alone does not tell it from "Spawn".
    std::vector<TimelineSpan> want = {{"phase", 0, "Phase 1", 0, 0, true},
                                      {"phase", 0, "Spawn", 3, 3, true},
                                      {"phase", 2, "Energy", 5, 5, true},
                                      {"phase", 1, "Dead", 8, 8, true}};
    EXPECT_EQ(a.spans, want);
    auto re = recompute_clog_spans(slice, trig);
    EXPECT_EQ(re.spans, want);
    EXPECT_EQ(re.boss_hp, a.boss_hp);
}

TEST_F(Faults, LineEndsAndTrailingWhiteSpace) {
    // CRLF line ends, a non-breaking space at a line end, a last line without a line end.
    std::string text = start("20:00:00.000");
    // start() ends in a line feed, so inserting one place before the end turns it into CRLF.
    text.insert(text.size() - 1, "\r");
    // C2 A0 is the UTF-8 form of the non-breaking space. The line is written out in full because
    // the extra bytes must sit between its last field and the line end.
    text += at("20:00:01.000") + "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," + kP1 +
            ",\"One-Realm\",0x514,0x80000000,0\xC2\xA0\r\n";
    text += at("20:00:02.000") + "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," + kP2 +
            ",\"Two-Realm\",0x514,0x80000000,0";
    auto a = post_process_clog(tmp.gz("crlf.clog.gz", text), tmp.path(), db);
    ASSERT_EQ(a.deaths.size(), 2u);
    EXPECT_EQ(a.deaths[0].time, 1u);
    // This name comes from the unterminated last line, so the reader must also hand over what is
    // left at the end of the data.
    EXPECT_EQ(a.deaths[1].name, "Two");
    EXPECT_EQ(a.skipped_lines, 0u);
}

TEST(AdvancedLogging, DecisionRule) {
    TempDir tmp;
    std::string plain;
    // These damage lines are too short to carry the advanced fields. 49 of them leave the question
    // open, the 50th settles it as false, and a single line with the fields makes it true even
    // after those 50.
    for (int i = 0; i < 49; ++i) plain += at("20:00:00.000") + "SPELL_DAMAGE,a,b,c,d,e,f,g,h,1,x,1\n";
    EXPECT_FALSE(detect_advanced_logging(tmp.gz("49.clog.gz", plain)).has_value());
    plain += at("20:00:00.000") + "SWING_DAMAGE_LANDED,a,b\n";
    // An optional equals false only when it holds false, so an undecided result would fail here.
    EXPECT_EQ(detect_advanced_logging(tmp.gz("50.clog.gz", plain)), false);
    EXPECT_EQ(detect_advanced_logging(
                  tmp.gz("adv.clog.gz", plain + damage("20:00:01.000", kP1, "A", kBoss, "B", 1, "x", 1, 2, 3))),
              true);
    edb::EncounterDb db;
    // Both slices were written above into this test's own folder. The full analysis has to agree
    // with the detector, also with an empty encounter database.
    EXPECT_EQ(post_process_clog(tmp.path() / "50.clog.gz", tmp.path(), db).advanced_logging, false);
    EXPECT_FALSE(post_process_clog(tmp.path() / "49.clog.gz", tmp.path(), db).advanced_logging.has_value());
    KORVALEN_REQUIRE_REAL_DATA();
    EXPECT_EQ(detect_advanced_logging(raid("enc-3135-pull-1-dimensius-the-all-devouring.log.gz")), true);
}

TEST(MergeDefensives, MatchesByNameAndTimeWithinOneSecond) {
    DefensiveState s;
    s.name = "Ice Block";
    // The candidates carry one, two and three copies, so the number of defensives on a death shows
    // which candidate was matched.
    std::vector<RederivedDeath> re = {{"Anna", {s}, 124}, {"Anna", {s, s}, 125}, {"anna", {s, s, s}, 200}};
    std::vector<DeathRecord> deaths = {{"Anna", 125}, {"Anna", 126}, {"Anna", 123}, {"Anna", 127}, {"ANNA", 200}};
    merge_defensives_into_deaths(deaths, re);
    EXPECT_EQ(deaths[0].defensives.size(), 1u);  // 124 is within 1 s and comes first
    EXPECT_EQ(deaths[1].defensives.size(), 2u);  // 126: 124 is 2 s away, 125 matches
    EXPECT_EQ(deaths[2].defensives.size(), 1u);  // 123 matches 124
    EXPECT_EQ(deaths[3].defensives.size(), 0u);  // 127 is 2 s from 125
    EXPECT_EQ(deaths[4].defensives.size(), 0u);  // letter case differs
}

}  // namespace
}  // namespace korvalen::combatlog
