/*
 * Pins how defensive spells are read from JSON, how a cache file takes the place of the built-in
 * catalogue, and how a tracker judges each spell at a player's death. The tracker tests build a
 * tracker from catalogue entries, record casts, externals and talents at times set relative to the
 * death, then call defensives_at_death and check the returned states. Times are milliseconds of
 * the day. Asking uses nothing up, so one tracker can be asked again after more records or for
 * another specialisation. The last test covers the JSON form of those states.
 */
#include "combatlog/defensives/catalogue.hpp"
#include "combatlog/defensives/records_json.hpp"
#include "combatlog/defensives/tracker.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>

namespace korvalen::combatlog {
namespace {

constexpr std::uint64_t kSec = 1000;
// This is 13:53:20, late enough that the longest look back here, 600 s, does not cross midnight.
constexpr std::uint64_t D = 50'000'000;  // death time of day, ms
const std::string kDead = "Player-1-00000001";

std::vector<DefSpell> builtin() {
    // EXPECT_TRUE and not ASSERT_TRUE: the latter returns without a value, which does not compile
    // in a function that returns one.
    auto r = read_defensive_catalogue(builtin_defensives_json());
    EXPECT_TRUE(r.ok()) << r.error;
    return r.entries;
}

// The result points into v, so v must outlive it. It is null when no state has the name, which is
// how the tests check that a spell is not listed.
const DefensiveState* find(const std::vector<DefensiveState>& v, std::string_view name) {
    for (const auto& s : v)
        if (s.name == name) return &s;
    return nullptr;
}

// Positions count as well as contents: an entry inserted before Ironbark or Healthstone shifts
// index 41 or 46 and fails here.
TEST(DefensiveCatalogue, BuiltinHasTheFortyEightEntriesInOrder) {
    auto c = builtin();
    ASSERT_EQ(c.size(), 48u);
    EXPECT_EQ(c[0].name, "Shield Wall");
    EXPECT_EQ(c[0].spell_ids, std::vector<std::uint32_t>{871});
    EXPECT_EQ(c[41].name, "Ironbark");
    ASSERT_EQ(c[41].modifiers.size(), 2u);
    EXPECT_EQ(c[41].modifiers[0], (DefModifier{382552, "cooldown_flat", -20}));
    EXPECT_EQ(c[46].name, "Healthstone");
    EXPECT_TRUE(c[46].requires_warlock);
    EXPECT_TRUE(c[46].spec_ids.empty());
    EXPECT_EQ(c[47].spell_ids.size(), 4u);
}

// An entry may be an object or an array of values in field order. The first seven fields are
// required and the last two, requires_warlock and modifiers, may be left out, so arrays of 7
// values pass while 6 or 10 fail. An unknown key is skipped, but a repeated key, a null flag, a
// negative or fractional number, 256 charges, a modifier value of 2147483648 or text after the
// closing bracket refuses the whole input. The modifier type is not checked against known names,
// so "Cooldown_Flat" reads.
TEST(DefensiveCatalogue, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    const std::string base =
        R"("spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5)";
    const Case cases[] = {
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1}])",
         true},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5}])",
         false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":-5,"base_duration":5,"base_charges":1}])",
         false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":8.5,"base_charges":1}])",
         false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":256}])",
         false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1,"requires_warlock":null}])",
         false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1,"x":{"a":[1]}}])",
         true},
        {R"([{"spell_ids":[1],"name":"X","name":"Y","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1}])",
         false},
        {R"([[[871],"Shield Wall","self",[73],240,8,1]])", true},
        {R"([[[871],"Shield Wall","self",[73],240,8]])", false},
        {R"([[[871],"Shield Wall","self",[73],240,8,1,false,[],7]])", false},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1,"modifiers":[{"talent_spell_id":1,"type":"Cooldown_Flat","value":-3,"junk":1}]}])",
         true},
        {R"([{"spell_ids":[1],"name":"X","category":"self","spec_ids":[],"base_cooldown":10,"base_duration":5,"base_charges":1,"modifiers":[{"talent_spell_id":1,"type":"cooldown_flat","value":2147483648}]}])",
         false},
        {R"([] x)", false},
        {"[]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_defensive_catalogue(c.text).ok(), c.ok) << c.text;
    auto arr = read_defensive_catalogue(R"([[[871],"Shield Wall","self",[73],240,8,1]])");
    // The array form must fill the same fields as the object form, with the two omitted ones at
    // their defaults.
    EXPECT_EQ(arr.entries.at(0), builtin().at(0));
}

class CacheDir : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // load right after it sees the full text. Binary mode keeps the malformed bytes as given.
    void write(std::string_view text) { std::ofstream(dir_ / "defensives_cache.json", std::ios::binary) << text; }
    korvalen::test::TempDir tmp_{"korvalen-def"};
    // Initialised from tmp_, so it must stay declared after it.
    const std::filesystem::path dir_ = tmp_.path();
};

// A usable cache is not merged: its single entry leaves a table of one. With no file, an
// unreadable one or an empty list, the 48 built-in entries come back.
TEST_F(CacheDir, ValidCacheReplacesTheBuiltinCatalogueWhole) {
    EXPECT_EQ(load_defensive_table(dir_).size(), 48u);  // no file
    write(
        R"([{"spell_ids":[9],"name":"Only","category":"self","spec_ids":[],"base_cooldown":1,"base_duration":1,"base_charges":1}])");
    auto one = load_defensive_table(dir_);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "Only");
    // Changed between two loads: the second load sees the change.
    write("[]");
    // An empty array is valid for the reader, yet the loader falls back, so a cache cannot switch
    // all defensives off.
    EXPECT_EQ(load_defensive_table(dir_).size(), 48u);
    // In turn: a byte order mark before a valid array, an object in place of the array, an entry
    // lacking required fields, and bytes that are not UTF-8.
    for (std::string_view bad : {std::string_view("\xEF\xBB\xBF[]"), std::string_view("{}"),
                                 std::string_view("[{\"name\":\"x\"}]"), std::string_view("\xff\xfe")}) {
        write(bad);
        EXPECT_EQ(load_defensive_table(dir_).size(), 48u) << bad;
    }
}

// One own defensive with the given numbers, for the arithmetic cases.
DefSpell own(std::string name, std::uint32_t id, std::uint32_t cd, std::uint32_t dur, std::uint8_t charges) {
    // spec_ids stays empty, so the entry applies to any specialisation and the tests can ask with
    // 0.
    DefSpell e;
    e.spell_ids = {id};
    e.name = std::move(name);
    e.category = "self";
    e.base_cooldown = cd;
    e.base_duration = dur;
    e.base_charges = charges;
    return e;
}

// A spell is active while its last cast is younger than the duration, otherwise available if a
// charge is left, otherwise on cooldown. Active wins over the charge count. With two charges, 180
// s cooldown and 6 s duration, casts 10 s and 5 s ago give active with 0 charges, while casts 200
// s and 10 s ago give available with 1, since the older charge is back after 180 s.
TEST(DefensiveTracker, OwnDefensiveStates) {
    struct Case {
        const char* what;
        DefSpell entry;
        std::vector<std::uint64_t> casts_before_death_ms;  // ages at the death
        std::string status;
        std::optional<std::uint32_t> secs_ago;
        std::uint8_t total;
        std::uint8_t available;
    };
    const Case cases[] = {
        {"never cast", own("A", 1, 60, 5, 1), {}, "available", std::nullopt, 1, 1},
        {"two charges both used, last inside duration",
         own("SI", 61336, 180, 6, 2),
         {10 * kSec, 5 * kSec},
         "active_at_death",
         5u,
         2,
         0},
        {"one of two charges regained", own("SI", 61336, 180, 6, 2), {200 * kSec, 10 * kSec}, "available", 10u, 2, 1},
        {"exactly the duration ago is no longer active",
         own("SW", 871, 240, 8, 1),
         {8 * kSec},
         "on_cooldown",
         8u,
         1,
         0},
        {"duration 0 is never active", own("LoH", 633, 420, 0, 1), {0}, "on_cooldown", 0u, 1, 0},
        {"cooldown elapsed", own("A", 1, 60, 5, 1), {61 * kSec}, "available", 61u, 1, 1},
        {"fourth cast drops the first",
         own("A", 1, 10, 0, 3),
         {100 * kSec, 5 * kSec, 4 * kSec, 3 * kSec},
         "on_cooldown",
         3u,
         3,
         0},
    };
    for (const auto& c : cases) {
        // A fresh tracker for each case, so that casts of one case cannot use up charges in the
        // next.
        DefensiveTracker t({c.entry});
        // Ages are listed from oldest to newest, so casts are recorded in the order a log would
        // give them and the last one sets secs_ago.
        for (std::uint64_t age : c.casts_before_death_ms) t.record_defensive_cast(D - age, kDead, c.entry.spell_ids[0]);
        auto states = t.defensives_at_death(D, kDead, 0);
        // Guards the states[0] access below.
        ASSERT_EQ(states.size(), 1u) << c.what;
        const auto& s = states[0];
        EXPECT_EQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.secs_ago, c.secs_ago) << c.what;
        EXPECT_EQ(s.charges_total, c.total) << c.what;
        EXPECT_EQ(s.charges_available, c.available) << c.what;
        EXPECT_EQ(s.kind, "own") << c.what;
        EXPECT_FALSE(s.caster) << c.what;
    }
}

// The specialisation comes with the question and not with the cast. The same Healthstone use, 600
// s old, leaves spec 266 with all 3 charges but spec 73 with none of its 1.
TEST(DefensiveTracker, SpecialisationsPotionsAndWarlockConsumables) {
    DefensiveTracker t(builtin());
    // Healthstone used 600 s before the death.
    t.record_defensive_cast(D - 600 * kSec, kDead, 6262);
    auto warlock = t.defensives_at_death(D, kDead, 266);
    auto* hs = find(warlock, "Healthstone");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->kind, "potion");
    EXPECT_EQ(hs->charges_total, 3);
    EXPECT_EQ(hs->charges_available, 3);
    EXPECT_EQ(hs->status, "available");
    // The age of the last use is still reported once every charge is back.
    EXPECT_EQ(hs->secs_ago, 600u);
    EXPECT_TRUE(find(warlock, "Unending Resolve"));
    EXPECT_FALSE(find(warlock, "Shield Wall"));

    auto other = t.defensives_at_death(D, kDead, 73);
    hs = find(other, "Healthstone");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->charges_total, 1);
    EXPECT_EQ(hs->charges_available, 0);
    EXPECT_EQ(hs->status, "on_cooldown");
    EXPECT_TRUE(find(other, "Shield Wall"));

    // No COMBATANT_INFO: only entries for every specialisation (the potions).
    auto none = t.defensives_at_death(D, kDead, 0);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].name, "Healthstone");
    EXPECT_EQ(none[1].name, "Healpot");

    // Fortifying Brew: two entries share spell 115203; one applies per specialisation.
    t.record_defensive_cast(D - 100 * kSec, kDead, 115203);
    // The cast is stored by spell id, and the specialisation then picks the entry: 100 s is past
    // the 90 s cooldown but within the 420 s one.
    auto brew = t.defensives_at_death(D, kDead, 268);
    auto* fb = find(brew, "Fortifying Brew");
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->status, "available");  // 90 s cooldown for brewmasters
    auto ww = t.defensives_at_death(D, kDead, 269);
    EXPECT_EQ(find(ww, "Fortifying Brew")->status, "on_cooldown");  // 420 s otherwise
}

// Externals are judged by the aura on the dead player and not by casts: applied and not yet
// removed is active, removed before the death is expired. An active one carries its caster but no
// secs_ago; for an expired one secs_ago counts from the removal, so Pain Suppression, applied 20 s
// and removed 12 s before, gives 12.
TEST(DefensiveTracker, ExternalsAndTalentModifiers) {
    DefensiveTracker t(builtin());
    t.record_combatant(kDead, 105, {392116});
    t.record_external_applied(D - 5 * kSec, kDead, 102342, "Druidin");
    t.record_external_applied(D - 20 * kSec, kDead, 33206, "Priesty");
    t.record_external_removed(D - 12 * kSec, kDead, 33206);
    t.record_external_applied(D - 3 * kSec, kDead, 6940, "Pally");
    t.record_external_removed(D, kDead, 6940);                          // removed exactly at the death: still active
    t.record_external_removed(D, kDead, 1022);                          // removal without application: nothing
    t.record_external_applied(D, "Creature-0-1-2-3-4-5", 102342, "x");  // not a player

    auto s = t.defensives_at_death(D, kDead, 105);
    auto* ib = find(s, "Ironbark");
    ASSERT_TRUE(ib);
    EXPECT_EQ(ib->status, "active_at_death");
    EXPECT_FALSE(ib->secs_ago);
    EXPECT_EQ(ib->caster, "Druidin");
    EXPECT_EQ(ib->duration_secs, 16u);  // 12 + 4 from the dead player's talent 392116
    EXPECT_EQ(ib->charges_total, 1);
    EXPECT_EQ(ib->charges_available, 0);
    auto* ps = find(s, "Pain Suppression");
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->status, "expired");
    EXPECT_EQ(ps->secs_ago, 12u);
    EXPECT_EQ(find(s, "Blessing of Sacrifice")->status, "active_at_death");
    EXPECT_FALSE(find(s, "Blessing of Protection"));

    // Re-applied after removal: active again.
    t.record_external_applied(D - 1 * kSec, kDead, 33206, "Priesty");
    // The returned vector is a temporary that lives to the end of this statement, so the pointer
    // from find must not be kept.
    EXPECT_EQ(find(t.defensives_at_death(D, kDead, 105), "Pain Suppression")->status, "active_at_death");

    // A reset forgets the externals, so Ironbark is no longer listed at all, whereas an own
    // defensive such as Barkskin stays listed as available.
    t.reset_fight();
    auto after = t.defensives_at_death(D, kDead, 105);
    EXPECT_FALSE(find(after, "Ironbark"));
    EXPECT_EQ(find(after, "Barkskin")->status, "available");
}

// Modifiers count only when the player has their talent, and each total is clamped after the sum.
// If the type "Cooldown_flat" were matched without regard to case, the first cooldown would be 30
// - 50 + 1000 = 980 s and one charge would still be missing.
TEST(DefensiveTracker, ModifierArithmeticAndClamps) {
    DefSpell e = own("M", 7, 30, 4, 1);
    e.modifiers = {{100, "cooldown_flat", -50},
                   {101, "charges_add", 2},
                   {102, "charges_add", -9},
                   {103, "duration_flat", 2147483647},
                   {104, "Cooldown_flat", 1000}};
    DefensiveTracker t({e});
    t.record_combatant(kDead, 0, {100, 101, 104});
    t.record_defensive_cast(D - 1 * kSec, kDead, 7);
    auto s = t.defensives_at_death(D, kDead, 0).at(0);
    EXPECT_EQ(s.charges_total, 3);  // 1 + 2
    // Cooldown 30 - 50 clamps to 0: the charge is back at once; the letter-case type never applies.
    EXPECT_EQ(s.charges_available, 3);
    EXPECT_EQ(s.status, "active_at_death");  // 1 s < 4 s duration
    t.record_combatant(kDead, 0, {102, 103});
    s = t.defensives_at_death(D, kDead, 0).at(0);
    EXPECT_EQ(s.charges_total, 1);            // 1 - 9 gives at least 1
    // 4 + 2147483647 is past the signed 32-bit maximum but still fits the unsigned field.
    EXPECT_EQ(s.duration_secs, 2147483651u);  // 64-bit sum, no overflow
    // Own defensives of a unit that is not a player are not stored.
    DefensiveTracker u({e});
    u.record_defensive_cast(D - kSec, "Pet-0-1-2", 7);
    // A stored cast 1 s old would read as active within the 4 s duration, so "available" shows
    // that it was dropped.
    EXPECT_EQ(u.defensives_at_death(D, "Pet-0-1-2", 0).at(0).status, "available");
}

// A record with a later time of day than the death is taken to be from the day before: 2000 +
// 86400000 - 86399000 = 3000 ms. Ages are cut to whole seconds, so the removal 3.5 s before gives
// 3.
TEST(DefensiveTracker, AgesWrapOnceOverMidnight) {
    DefensiveTracker t(builtin());
    const std::uint64_t death = 2 * kSec;             // 00:00:02
    t.record_defensive_cast(86'399'000, kDead, 871);  // 23:59:59 → 3 s before
    t.record_external_applied(86'390'000, kDead, 33206, "P");
    t.record_external_removed(86'398'500, kDead, 33206);  // 23:59:58.5 → 3.5 s before
    auto s = t.defensives_at_death(death, kDead, 73);
    auto* sw = find(s, "Shield Wall");
    EXPECT_EQ(sw->status, "active_at_death");
    EXPECT_EQ(sw->secs_ago, 3u);
    auto* ps = find(s, "Pain Suppression");
    EXPECT_EQ(ps->status, "expired");
    EXPECT_EQ(ps->secs_ago, 3u);
}

// The first four fields are required and the rest take defaults, with charges_total starting at 1.
// Null is accepted for the optional secs_ago but refused for duration_secs. Arrays of 4 values
// read, while 3 or 11 do not.
TEST(DefensiveStateJson, WriteAndReadRules) {
    auto r = strict_json::from_text<DefensiveState>(
        R"({"spell_id":5,"name":"n","kind":"own","status":"available","extra":{"a":[1,{}]}})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r->secs_ago);
    EXPECT_EQ(r->charges_total, 1);
    EXPECT_EQ(
        strict_json::to_text(*r),
        R"({"spell_id":5,"name":"n","kind":"own","status":"available","secs_ago":null,"caster":null,"requires_warlock":false,"duration_secs":0,"charges_total":1,"charges_available":0})");
    EXPECT_TRUE(strict_json::from_text<DefensiveState>(R"([5,"n","own","available"])").ok());
    for (const char* bad : {R"({"spell_id":5,"name":"n","kind":"own"})", R"([5,"n","own"])",
                            R"([5,"n","own","a",null,null,false,0,1,0,9])",
                            R"({"spell_id":5,"name":"n","kind":"own","status":"a","duration_secs":null})",
                            R"({"spell_id":5,"name":"n","kind":"own","status":"a","charges_total":256})"})
        EXPECT_FALSE(strict_json::from_text<DefensiveState>(bad).ok()) << bad;
    EXPECT_TRUE(strict_json::from_text<DefensiveState>(
                    R"({"spell_id":5,"name":"n","kind":"own","status":"a","charges_total":255,"secs_ago":null})")
                    .ok());
    // The value form lists its keys in alphabetical order, unlike the text above, which keeps the
    // order of the fields.
    auto v = strict_json::to_value(*r);
    std::string keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(
        keys,
        "caster,charges_available,charges_total,duration_secs,kind,name,requires_warlock,secs_ago,spell_id,status,");
}

}  // namespace
}  // namespace korvalen::combatlog
