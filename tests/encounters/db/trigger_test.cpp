/*
 * Checks how a PhaseTrigger is read from JSON text and written back. Reading takes an object whose
 * "type" member may stand anywhere, or an array that starts with the type; writing produces one
 * canonical object with the type first. Accepted texts go through read_ok and are compared as a
 * value and again as text. Refused texts call sj::from_text directly, so that the failure itself
 * or its message can be checked.
 */
#include "encounters/db/records_json.hpp"

#include <gtest/gtest.h>

using namespace korvalen::encounter_db;
namespace sj = korvalen::strict_json;

namespace {

// Uses EXPECT because a fatal ASSERT cannot return from a function that has a result. After a
// failure the caller gets a default trigger and the loop carries on with the remaining rows.
PhaseTrigger read_ok(const std::string& text) {
    auto r = sj::from_text<PhaseTrigger>(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error;
    return r.ok() ? *r : PhaseTrigger{};
}

// Every kind, read in its object form and written back in the canonical form.
TEST(PhaseTrigger, EveryKindReadsAndWritesBack) {
    // `in` may be in any accepted form, while `out` is the canonical text. The two differ wherever
    // the order, a default or the array form is being tested.
    struct Case {
        const char* in;
        PhaseTrigger expected;
        const char* out;
    };
    // Limits and defaults worth knowing before changing a row: pct takes the full range up to 255
    // and is not capped at 100. A cast without a state means success, and that default is written
    // out. An offset that is null or missing is the same thing and is not written.
    // `{"start":null}` is another spelling of "start". The ids of adds_dead keep their order and
    // repeats, so [3,1,3] comes back unchanged.
    const Case cases[] = {
        {R"({"type":"hp","npc_id":12345,"pct":30})", PhaseTrigger::Hp{12345, 30},
         R"({"type":"hp","npc_id":12345,"pct":30})"},
        {R"({"npc_id":12345,"pct":30,"type":"hp"})", PhaseTrigger::Hp{12345, 30},
         R"({"type":"hp","npc_id":12345,"pct":30})"},
        {R"({"npc_id":12345,"type":"hp","pct":30})", PhaseTrigger::Hp{12345, 30},
         R"({"type":"hp","npc_id":12345,"pct":30})"},
        {R"({"type":"hp","npc_id":0,"pct":255})", PhaseTrigger::Hp{0, 255}, R"({"type":"hp","npc_id":0,"pct":255})"},
        {R"({"type":"energy","npc_id":7,"threshold":100})", PhaseTrigger::Energy{7, 100},
         R"({"type":"energy","npc_id":7,"threshold":100})"},
        {R"({"type":"time","seconds":4294967295})", PhaseTrigger::Time{4294967295u},
         R"({"type":"time","seconds":4294967295})"},
        {R"({"type":"cast","npc_id":1,"spell_id":2})", PhaseTrigger::Cast{1, 2, CastState::Success, std::nullopt},
         R"({"type":"cast","npc_id":1,"spell_id":2,"state":"success"})"},
        {R"({"type":"cast","npc_id":1,"spell_id":2,"state":"start","offset":-3})",
         PhaseTrigger::Cast{1, 2, CastState::Start, -3},
         R"({"type":"cast","npc_id":1,"spell_id":2,"state":"start","offset":-3})"},
        {R"({"type":"cast","npc_id":1,"spell_id":2,"state":{"start":null},"offset":null})",
         PhaseTrigger::Cast{1, 2, CastState::Start, std::nullopt},
         R"({"type":"cast","npc_id":1,"spell_id":2,"state":"start"})"},
        {R"({"type":"cast","npc_id":1,"spell_id":2,"offset":-2147483648})",
         PhaseTrigger::Cast{1, 2, CastState::Success, -2147483648},
         R"({"type":"cast","npc_id":1,"spell_id":2,"state":"success","offset":-2147483648})"},
        {R"({"type":"aura","spell_id":9,"state":"removed"})", PhaseTrigger::Aura{9, AuraState::Removed, std::nullopt},
         R"({"type":"aura","spell_id":9,"state":"removed"})"},
        {R"({"type":"aura","spell_id":9,"state":"applied","offset":5})", PhaseTrigger::Aura{9, AuraState::Applied, 5},
         R"({"type":"aura","spell_id":9,"state":"applied","offset":5})"},
        {R"({"type":"adds_dead","npc_ids":[3,1,3]})", PhaseTrigger::AddsDead{{3, 1, 3}},
         R"({"type":"adds_dead","npc_ids":[3,1,3]})"},
        {R"({"type":"adds_dead","npc_ids":[]})", PhaseTrigger::AddsDead{}, R"({"type":"adds_dead","npc_ids":[]})"},
        {R"({"type":"npc_spawn","npc_id":44})", PhaseTrigger::NpcSpawn{44}, R"({"type":"npc_spawn","npc_id":44})"},
        {R"({"type":"after_phase","phase":1,"seconds":10})", PhaseTrigger::AfterPhase{1, 10},
         R"({"type":"after_phase","phase":1,"seconds":10})"},
        // Members of other kinds and unknown members are skipped and not written back.
        {R"({"type":"hp","npc_id":1,"pct":2,"spell_id":5,"note":{"x":[1]}})", PhaseTrigger::Hp{1, 2},
         R"({"type":"hp","npc_id":1,"pct":2})"},
        // Array form.
        {R"(["hp",12345,30])", PhaseTrigger::Hp{12345, 30}, R"({"type":"hp","npc_id":12345,"pct":30})"},
        {R"(["cast",1,2])", PhaseTrigger::Cast{1, 2, CastState::Success, std::nullopt},
         R"({"type":"cast","npc_id":1,"spell_id":2,"state":"success"})"},
        {R"(["aura",9,"applied"])", PhaseTrigger::Aura{9, AuraState::Applied, std::nullopt},
         R"({"type":"aura","spell_id":9,"state":"applied"})"},
    };
    // The value and the text are checked separately, so a mistake made the same way in reading and
    // in writing cannot cancel out.
    for (const auto& c : cases) {
        auto t = read_ok(c.in);
        EXPECT_EQ(t, c.expected) << c.in;
        EXPECT_EQ(sj::to_text(t), c.out) << c.in;
    }
}

// Type names must match exactly: other case or a leading space is refused. Numbers must be written
// as integers within range, so 30.0 and 3e1 fail although both equal 30, 256 is one too many for
// pct, and 2147483648 is one too many for a signed 32-bit offset. A repeated known member is
// refused even if both values agree.
TEST(PhaseTrigger, RefusesEachViolation) {
    // State rules differ by kind. An aura has no default state, so leaving it out is an error, and
    // its words are not those of a cast: "start" fails for an aura and "applied" for a cast. For a
    // cast, a missing state is accepted but a null one is not. In array form the number of values
    // has to fit too: `["aura",9]` lacks the state and `["time",30,40]` has one value too many.
    const char* cases[] = {
        R"({"type":"HP","npc_id":1,"pct":2})",
        R"({"type":"Hp","npc_id":1,"pct":2})",
        R"({"type":" hp","npc_id":1,"pct":2})",
        R"({"type":0,"npc_id":1,"pct":2})",
        R"({"type":"hp","type":"hp","npc_id":1,"pct":2})",
        R"({"npc_id":1,"pct":2})",
        R"({"type":"aura","spell_id":1})",
        R"({"type":"aura","spell_id":1,"state":"start"})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":"applied"})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":0})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":null})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":{}})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":{"start":null,"x":1}})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"state":{"start":1}})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"offset":2147483648})",
        R"({"type":"cast","npc_id":1,"spell_id":2,"offset":"1"})",
        R"({"type":"hp","npc_id":1,"pct":256})",
        R"({"type":"hp","npc_id":1,"pct":-1})",
        R"({"type":"hp","npc_id":1,"pct":30.0})",
        R"({"type":"hp","npc_id":1,"pct":3e1})",
        R"({"type":"hp","npc_id":"12345","pct":1})",
        R"({"type":"hp","npc_id":null,"pct":1})",
        R"({"type":"hp","npc_id":4294967296,"pct":1})",
        R"({"type":"hp","npc_id":1,"pct":2,"pct":2})",
        R"({"type":"hp","npc_id":1})",
        R"({"type":"energy","npc_id":1})",
        R"({"type":"time"})",
        R"({"type":"adds_dead","npc_ids":null})",
        R"({"type":"adds_dead"})",
        R"({"type":"adds_dead","npc_ids":[1,-1]})",
        R"({"type":"adds_dead","npc_ids":5})",
        R"({"type":"npc_spawn"})",
        R"({"type":"after_phase","phase":1})",
        R"(["aura",9])",
        R"(["time",30,40])",
        R"([])",
        R"("hp")",
        R"(5)",
        R"(true)",
        R"(false)",
        R"(null)",
    };
    for (const char* text : cases) {
        auto r = sj::from_text<PhaseTrigger>(text);
        EXPECT_FALSE(r.ok()) << text;
    }
}

// The exact wording matters because these messages also end up in the log of the encounter
// refresh, whose tests look for the same texts.
TEST(PhaseTrigger, MessagesNameTheRefusal) {
    // This text lacks npc_id and pct as well, yet the unknown type is what gets reported. The list
    // of accepted names follows a fixed order.
    EXPECT_EQ(sj::from_text<PhaseTrigger>(R"({"type":"HP"})").error,
              "unknown variant `HP`, expected one of `hp`, `energy`, `time`, `cast`, `aura`, `adds_dead`, `npc_spawn`, "
              "`after_phase`");
    EXPECT_EQ(sj::from_text<PhaseTrigger>(R"({"type":"hp","npc_id":1,"pct":2,"pct":2})").error,
              "duplicate field `pct`");
    EXPECT_EQ(sj::from_text<PhaseTrigger>(R"({"type":"aura","spell_id":1})").error, "missing field `state`");
}

// Indentation grows by two spaces per level, so the members stand at two and the ids at four. An
// empty list stays on one line as `[]`.
TEST(PhaseTrigger, PrettyLayoutPutsEachMemberOnItsLine) {
    // The explicit conversion hands over a whole trigger instead of a bare AddsDead, which is why
    // the "type" member is part of the expected text.
    EXPECT_EQ(sj::to_pretty(PhaseTrigger(PhaseTrigger::AddsDead{{1, 2}})),
              "{\n  \"type\": \"adds_dead\",\n  \"npc_ids\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(sj::to_pretty(PhaseTrigger(PhaseTrigger::AddsDead{})),
              "{\n  \"type\": \"adds_dead\",\n  \"npc_ids\": []\n}");
}

}  // namespace
