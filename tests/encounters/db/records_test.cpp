/*
 * Encounter databases given as JSON text are parsed and then compared as records, as rewritten
 * text and through the lookup functions. Most tests wrap one entry under the key 2902 with
 * `with_entry`, which goes through `parse`, so a bad entry shows up as a refused database. The
 * `phases_hash` field has tests of its own because it takes both numbers and hexadecimal text. The
 * lookup tests skip parsing and build their database in memory.
 */
#include "encounters/db/records.hpp"
#include "encounters/db/records_json.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace korvalen;
using namespace korvalen::encounter_db;
namespace sj = korvalen::strict_json;

namespace {

// Turns the parse result into an optional and copies the message to `error` if the caller gave
// one. On success `error` is left untouched.
std::optional<EncounterDb> parse(const std::string& text, std::string* error = nullptr) {
    auto db = parse_encounter_db(text);
    if (!db) {
        if (error) *error = db.error().message;
        return std::nullopt;
    }
    return std::move(*db);
}

// A database holding one entry given as `entry` under the key 2902.
std::optional<EncounterDb> with_entry(const std::string& entry, std::string* error = nullptr) {
    return parse(R"({"encounters": {"2902": )" + entry + "}}", error);
}

// Only the name is required. Members left out take their defaults, and writing puts them all back,
// with null for the missing season and hash.
TEST(EncounterEntry, NameOnlyTakesDefaultsAndWritesEveryMember) {
    auto db = with_entry(R"({"name": "Ulgrax"})");
    ASSERT_TRUE(db);
    const auto& e = db->encounters.at(2902);
    EXPECT_EQ(e.name, "Ulgrax");
    EXPECT_EQ(e.season, std::nullopt);
    EXPECT_TRUE(e.entities.empty());
    EXPECT_TRUE(e.phases.empty());
    EXPECT_EQ(e.phases_hash, std::nullopt);
    EXPECT_EQ(sj::to_text(e), R"({"name":"Ulgrax","season":null,"entities":[],"phases":{},"phases_hash":null})");
}

TEST(EncounterEntry, ReadingRules) {
    struct Case {
        const char* entry;
        bool ok;
    };
    // An unknown member is ignored and a repeated one refused. Null is fine for the season but not
    // for the lists. An array gives the members by position: one element is enough for the name,
    // none is too few, and six are more than the five members. Phase keys must be plain digits,
    // and an npc_id of 4294967296 is one above the 32-bit range.
    const Case cases[] = {
        {R"({"season": "s1"})", false},  // no name
        {R"({"name": null})", false},
        {R"({"name": "A", "comment": "x"})", true},
        {R"({"name": "A", "season": null})", true},
        {R"({"name": "A", "season": 5})", false},
        {R"({"name": "A", "entities": null})", false},
        {R"({"name": "A", "phases": null})", false},
        {R"({"name": "A", "name": "A"})", false},
        {R"(["A"])", true},
        {R"([])", false},
        {R"(["A", null, [], {}, null, 1])", false},
        {R"({"name": "A", "phases": {"16": [], "15": []}})", true},
        {R"({"name": "A", "phases": {"016": []}})", false},
        {R"({"name": "A", "phases": {"1 6": []}})", false},
        {R"({"name": "A", "phases": {" 16": []}})", false},
        {R"({"name": "A", "phases": {"16.0": []}})", false},
        {R"({"name": "A", "phases": {"-1": []}})", false},
        {R"({"name": "A", "phases": {"abc": []}})", false},
        {R"({"name": "A", "entities": [{"npc_id": 1}]})", false},
        {R"({"name": "A", "entities": [{"label": "x"}]})", false},
        {R"({"name": "A", "entities": [{"npc_id": "1", "label": "x"}]})", false},
        {R"({"name": "A", "entities": [{"npc_id": 4294967296, "label": "x"}]})", false},
        {R"({"name": "A", "entities": [{"npc_id": 1, "label": "x", "npc_id": 1}]})", false},
        {R"({"name": "A", "entities": [[1, "x"]]})", true},
        {R"({"name": "A", "phases": {"16": [{"label": "P1"}]}})", false},  // triggers required
        {R"({"name": "A", "phases": {"16": [{"label": "P1", "triggers": []}]}})", true},
        {R"({"name": "A", "phases": {"16": [{"triggers": []}]}})", false},
        {R"({"name": "A", "phases": {"16": [{"label": "P1", "triggers": [], "repeatable": 1}]}})", false},
        {R"({"name": "A", "phases": {"16": [{"label": "P1", "triggers": [], "label": "P1"}]}})", false},
        {R"({"name": "A", "phases": {"16": [{"label": "P1", "triggers": [{"type": "HP"}]}]}})", false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto db = with_entry(c.entry, &error);
        // The entry and the parser's message are printed, because the line number is the same for
        // each row.
        EXPECT_EQ(db.has_value(), c.ok) << c.entry << " -> " << error;
    }
}

TEST(EncounterEntry, DefaultsOfEntitiesAndPhases) {
    // The key "16" occurs twice on purpose. Unlike a repeated member name, a repeated map key is
    // accepted and its later list wins, leaving two keys, 16 and 15.
    auto db = with_entry(
        R"({"name": "A", "entities": [[5, "Boss"]], "phases": {"16": [{"label": "P1", "triggers": []}], "16": [{"label": "P2", "triggers": [["time", 30]]}], "15": []}})");
    ASSERT_TRUE(db);
    const auto& e = db->encounters.at(2902);
    EXPECT_EQ(e.entities, (std::vector<EntityDef>{{5, "Boss", false}}));
    ASSERT_EQ(e.phases.size(), 2u);
    ASSERT_EQ(e.phases.at(16).size(), 1u);  // the later list replaced the first
    EXPECT_EQ(e.phases.at(16)[0].label, "P2");
    EXPECT_FALSE(e.phases.at(16)[0].repeatable);
    // The trigger was given in array form, its type first and then its value.
    EXPECT_EQ(e.phases.at(16)[0].triggers, (std::vector<PhaseTrigger>{PhaseTrigger::Time{30}}));
}

TEST(PhasesHash, AcceptedForms) {
    struct Case {
        const char* json;
        std::optional<std::uint32_t> expected;
    };
    // A number is taken as it is, but text is read as hexadecimal: "123" gives 1*256 + 2*16 + 3 =
    // 291. Surrounding whitespace is dropped, Unicode spaces included; the 0x prefix may be in
    // either case, a plus may stand before the digits even after the prefix, and leading zeros do
    // not count towards the size.
    const Case cases[] = {
        {"291", 291u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"null", std::nullopt},
        {R"("123")", 291u},
        {R"("ff")", 255u},
        {R"("FF")", 255u},
        {R"("0xff")", 255u},
        {R"("0XfF")", 255u},
        {R"("+ff")", 255u},
        {R"(" \t0xff\n\r ")", 255u},
        {"\"\\u00a00xff\\u3000\"", 255u},
        {R"("0000000000ff")", 255u},
        {R"("ffffffff")", 4294967295u},
        {R"("0x+ff")", 255u},
    };
    for (const auto& c : cases) {
        auto db = with_entry(std::string(R"({"name": "A", "phases_hash": )") + c.json + "}");
        ASSERT_TRUE(db) << c.json;
        EXPECT_EQ(db->encounters.at(2902).phases_hash, c.expected) << c.json;
    }
}

TEST(PhasesHash, UnreadableTextsAreLoggedAndReadAsNone) {
    // "100000000" is hexadecimal for 2^32, one more than fits. The others have no digits, a minus
    // sign, a space inside, a second prefix or letters that are not hexadecimal.
    const char* texts[] = {R"("100000000")", R"("")",      R"("   ")",    R"("0x")", R"("+")",
                           R"("-1")",        R"("0x 1f")", R"("0x0xff")", R"("zz")", R"("-")"};
    for (const char* text : texts) {
        // A new capture for each text, so that the count of one line below belongs to this text
        // alone.
        log::Capture cap;
        auto db = with_entry(std::string(R"({"name": "A", "phases_hash": )") + text + "}");
        // Unreadable text costs only the hash: the database still loads and a warning is logged.
        ASSERT_TRUE(db) << text;
        EXPECT_EQ(db->encounters.at(2902).phases_hash, std::nullopt) << text;
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_THAT(lines[0],
                    testing::HasSubstr(
                        std::string(" WARN korvalen::encounter_db: encounter_db: unreadable phases_hash ") + text));
    }
    log::Capture cap;
    // The warning shows the text as it was given, untrimmed and with the newline escaped, so it
    // stays on one log line.
    ASSERT_TRUE(with_entry(R"({"name": "A", "phases_hash": " zz\n"})"));
    EXPECT_TRUE(cap.contains(R"(unreadable phases_hash " zz\n")"));
}

TEST(PhasesHash, RefusedValuesFailTheDatabase) {
    // Stricter than for text: a number outside 0 to 4294967295, a fraction or another JSON type
    // makes the whole database fail.
    for (const char* json : {"-1", "1.5", "4294967296", "true", "[]", "{}"}) {
        auto db = with_entry(std::string(R"({"name": "A", "phases_hash": )") + json + "}");
        EXPECT_FALSE(db) << json;
    }
}

TEST(PhasesHash, TextIsWrittenBackAsNumber) {
    auto db = with_entry(R"({"name": "A", "phases_hash": "123"})");
    ASSERT_TRUE(db);
    // It must be written as a number. The text "291" would be read back as hexadecimal and give
    // 657.
    EXPECT_THAT(sj::to_text(db->encounters.at(2902)), testing::HasSubstr(R"("phases_hash":291)"));
}

// Three entries for the lookups: 10 has two flagged entities and phases under 16 only, 11 has
// entities without a flag and no hash, and 12 has no entities but a hash of 0.
EncounterDb lookup_db() {
    EncounterDb db;
    EncounterEntry flagged{"F", {}, {{1, "A", false}, {2, "B", true}, {3, "C", true}}, {}, 7u};
    flagged.phases[16] = {PhaseDef{"P1", {PhaseTrigger::Hp{2, 50}}, false}, PhaseDef{"P2", {}, true}};
    db.encounters[10] = flagged;
    db.encounters[11] = EncounterEntry{"U", {}, {{4, "A", false}, {5, "B", false}}, {}, std::nullopt};
    db.encounters[12] = EncounterEntry{"E", {}, {}, {}, 0u};
    return db;
}

TEST(Lookups, PrimaryNpc) {
    auto db = lookup_db();
    // The first flagged entity wins, so 2 and not 3. With no flag set the first entity is taken,
    // here 4; an empty list or an unknown encounter gives none.
    EXPECT_EQ(primary_npc_of(db, 10), 2u);
    EXPECT_EQ(primary_npc_of(db, 11), 4u);
    EXPECT_EQ(primary_npc_of(db, 12), std::nullopt);
    EXPECT_EQ(primary_npc_of(db, 99), std::nullopt);
}

TEST(Lookups, PhasesForHasNoDifficultyFallback) {
    auto db = lookup_db();
    auto p = phases_for(db, 10, 16);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].label, "P1");
    EXPECT_EQ(p[1].label, "P2");
    // Entry 10 has phases for 16, but asking for 15 gives an empty list and not those of 16. An
    // unknown encounter gives the same empty list, not an error.
    EXPECT_TRUE(phases_for(db, 10, 15).empty());
    EXPECT_TRUE(phases_for(db, 11, 16).empty());
    EXPECT_TRUE(phases_for(db, 99, 16).empty());
}

TEST(Lookups, PhasesHashAndStaleness) {
    auto db = lookup_db();
    EXPECT_EQ(phases_hash_of(db, 10), 7u);
    EXPECT_EQ(phases_hash_of(db, 11), std::nullopt);
    EXPECT_EQ(phases_hash_of(db, 12), 0u);  // 0 is a hash, not none
    EXPECT_EQ(phases_hash_of(db, 99), std::nullopt);
    // Stale means that both hashes are known and differ. If either is missing there is nothing to
    // compare, and the answer is false.
    EXPECT_TRUE(phases_stale(1u, 2u));
    EXPECT_FALSE(phases_stale(2u, 2u));
    EXPECT_FALSE(phases_stale(std::nullopt, 2u));
    EXPECT_FALSE(phases_stale(1u, std::nullopt));
}

}  // namespace
