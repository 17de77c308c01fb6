// The auto-recording planner, driven through event sequences: every transition of the state
// table, the rules' boundaries, the five-minute abandonment (also over midnight), an arena left
// before its end, the live window and the titles.
#include "autorecord/planner/auto_plan.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "support/real_data.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvalen;
using namespace korvalen::autorecord;
using combatlog::LogEvent;

namespace {

// Milliseconds since midnight, the only time the planner is given. h(12, 4, 59, 999) is ((12 * 60
// + 4) * 60 + 59) * 1000 + 999 = 43,499,999. There is no date in it, so a time after midnight is a
// smaller number than one before it, and the cases over midnight rely on that.
constexpr std::uint64_t h(std::uint64_t hh, std::uint64_t mm = 0, std::uint64_t ss = 0, std::uint64_t ms = 0) {
    return ((hh * 60 + mm) * 60 + ss) * 1000 + ms;
}

// An unset value prints as a dash. The string overload puts quotes around a set value, so an unset
// bracket (-) and an empty one ('') read differently in the expected texts.
std::string opt(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// One action as a line of text, so a case can list what it expects.
std::string describe(const AutoAction& a) {
    // Optional parts are printed only when they are present. A case therefore also fails when an
    // action carries affixes, a keystone, match data or a log slice that its expected line doesn't
    // mention.
    if (auto* s = std::get_if<StartRequest>(&a)) {
        std::string t = fmt::format("start {} '{}' enc={} diff={}", core::content_type_text(s->start.content_type),
                                    s->start.title, opt(s->start.encounter_id), opt(s->start.difficulty));
        if (!s->affixes.empty()) t += fmt::format(" affixes={}", fmt::join(s->affixes, ","));
        // A start holds its match data as JSON text, so it is parsed back here. Text that doesn't
        // parse prints as unreadable, which shows up as a plain mismatch in the case and doesn't
        // end the run.
        if (s->pvp_json) {
            auto pvp = strict_json::from_text<combatlog::PvpInfo>(*s->pvp_json);
            t += pvp.ok() ? fmt::format(" pvp={}/{}", pvp.value->match_type, opt(pvp.value->bracket))
                          : " pvp=unreadable";
        }
        return t;
    }
    // std::get throws if the action is neither a start nor a stop, so a new kind of action has to
    // be added here before a case can describe it.
    const auto& st = std::get<StopRequest>(a);
    // Three outcomes must stay apart in this text: success=true, success=false, and success=- for
    // a stop whose result isn't known, as when a player walks out of an arena.
    std::string t =
        fmt::format("stop{} success={} overrun={}", st.aborted ? " aborted" : "", opt(st.success), st.overrun_secs);
    if (st.keystone)
        t += fmt::format(" key=L{} map={} dur={} affixes={}", st.keystone->keystone_level, st.keystone->map_id,
                         st.keystone->duration_ms ? std::to_string(*st.keystone->duration_ms) : "-",
                         fmt::join(st.keystone->affixes, ","));
    // Rating, duration and winner print as dashes when no end line supplied them. That is how the
    // cases tell a match that was left from one that was finished.
    if (st.pvp)
        t += fmt::format(" pvp={}/{} rating={} dur={} winner={}", st.pvp->match_type, opt(st.pvp->bracket),
                         opt(st.pvp->rating), opt(st.pvp->duration_secs), opt(st.pvp->winner));
    if (st.clog_path) t += " clog=" + st.clog_path->string();
    return t;
}

// One event fed to the planner at a time of day. An empty expect list is a real check: it says
// that the event must cause no action at all.
struct Step {
    std::uint64_t ts;
    LogEvent event;
    std::vector<std::string> expect;
};

// A sequence run from a fresh session. The rules function changes the default rules before the
// first step, and end_state is compared after the last one, because a session wrongly left open or
// closed wouldn't show in the actions alone.
struct Case {
    std::string name;
    std::function<void(RecordingRules&)> rules;
    std::vector<Step> steps;
    std::string end_state;  // "idle" or the running kind
};

// The default name Boss is part of the expected start texts, so a case that passes another name
// needs its own text.
combatlog::EncounterStart enc(std::uint32_t id, std::uint32_t diff, std::string name = "Boss") {
    return {id, std::move(name), diff, 20};
}
combatlog::EncounterEnd enc_end(std::uint32_t id, bool ok) { return {id, ok}; }
// Only the level and zone vary; the affixes are fixed. The shared key texts below are written for
// level 10 in the default zone, so a run started at any other level needs its own expected text.
combatlog::ChallengeModeStart cms(std::uint32_t level, std::string zone = "Voidscar Arena") {
    return {std::move(zone), level, {162, 9, 10}};
}
combatlog::ZoneChange zone(std::uint32_t id, std::string name = "Zone") { return {id, std::move(name)}; }

// Matches enc(3133, 14) with the default name. Cases that use another encounter or difficulty
// spell out their start line.
const std::string kRaidStart = "start raid 'Boss' enc=3133 diff=14";
// An aborted stop has no overrun, while a stop caused by the end of a fight keeps the 8 seconds of
// the default rules.
const std::string kRaidAbort = "stop aborted success=false overrun=0";
const std::string kKeyStart = "start mythic_plus 'Voidscar Arena' enc=10 diff=10 affixes=162,9,10";
// The abort comes from some other event and not from a keystone end line, so there is no map id
// (0) and no duration. When the end line itself reports a reset, the map is known and the text has
// map=2923.
const std::string kKeyAbort = "stop aborted success=false overrun=0 key=L10 map=0 dur=- affixes=162,9,10";

// The keystone timing cases rest on a leave time that is set at the first zone change away and
// cleared on return. Five minutes later the next event of any tested kind, a tick or a new
// keystone start, ends the run as aborted. Leaving at 23:58 leaves 2 minutes to midnight, so
// 00:02:59.999 is 1 ms short and 00:03 is due. The event that finds the run abandoned yields only
// the stop: the level 12 key at 12:05 starts nothing, and the state is idle.
std::vector<Case> cases() {
    // Leaves the default rules as they are: raids and keystone runs are recorded, and PvP is not.
    auto none = [](RecordingRules&) {};
    // PvP recording is off by default, so each case that expects an arena or battleground to start
    // has to switch it on first.
    auto pvp_on = [](RecordingRules& r) { r.record_pvp = true; };
    return {
        {"raid pull start and end",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}}, {h(20, 2), enc_end(3133, true), {"stop success=true overrun=8"}}},
         "idle"},
        {"end of another encounter keeps the pull running",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}},
          {h(20, 1), enc_end(9999, false), {}},
          {h(20, 2), enc_end(3133, false), {"stop success=false overrun=8"}}},
         "idle"},
        {"start during a raid pull (missed end) begins a new pull",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}},
          {h(20, 5), enc(3133, 14), {kRaidAbort, kRaidStart}},
          {h(20, 6), enc_end(3133, true), {"stop success=true overrun=8"}}},
         "idle"},
        {"start during a raid pull that the rules refuse still ends the old pull",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}}, {h(20, 5), enc(3133, 1), {kRaidAbort}}},
         "idle"},
        {"difficulty 15 heroic", none, {{h(20), enc(1, 15), {"start raid 'Boss' enc=1 diff=15"}}}, "raid"},
        {"difficulty 16 mythic", none, {{h(20), enc(1, 16), {"start raid 'Boss' enc=1 diff=16"}}}, "raid"},
        {"difficulty 233 is mythic", none, {{h(20), enc(1, 233), {"start raid 'Boss' enc=1 diff=233"}}}, "raid"},
        {"difficulty 17 lfr", none, {{h(20), enc(1, 17), {"start raid 'Boss' enc=1 diff=17"}}}, "raid"},
        {"difficulty 8 never", none, {{h(20), enc(1, 8), {}}}, "idle"},
        {"difficulty 1 never", none, {{h(20), enc(1, 1), {}}}, "idle"},
        {"normal switched off", [](RecordingRules& r) { r.raid_normal = false; }, {{h(20), enc(1, 14), {}}}, "idle"},
        {"heroic switched off", [](RecordingRules& r) { r.raid_heroic = false; }, {{h(20), enc(1, 15), {}}}, "idle"},
        {"mythic switched off (233)",
         [](RecordingRules& r) { r.raid_mythic = false; },
         {{h(20), enc(1, 233), {}}},
         "idle"},
        {"lfr switched off", [](RecordingRules& r) { r.raid_lfr = false; }, {{h(20), enc(1, 17), {}}}, "idle"},
        {"raids switched off", [](RecordingRules& r) { r.record_raid = false; }, {{h(20), enc(1, 14), {}}}, "idle"},
        {"legacy encounter refused",
         [](RecordingRules& r) {
             // Encounter 1 is not in the set, so the pull is refused. Under the default rules the
             // same encounter starts, as the difficulty cases above show, so the refusal comes
             // from the set.
             r.current_encounter_ids = {5, 6};
         },
         {{h(20), enc(1, 14), {}}},
         "idle"},
        {"current encounter passes",
         [](RecordingRules& r) {
             // The same pull as in the case before, now with its id in the set. The pair shows
             // that membership decides, and not merely that the set has been filled.
             r.current_encounter_ids = {1, 6};
         },
         {{h(20), enc(1, 14), {"start raid 'Boss' enc=1 diff=14"}}},
         "raid"},
        {"legacy switched on skips the set",
         [](RecordingRules& r) {
             // Encounter 1 is missing from this set and would be refused, but raid_legacy makes
             // the planner skip the check, so the pull starts.
             r.current_encounter_ids = {5};
             r.raid_legacy = true;
         },
         {{h(20), enc(1, 14), {"start raid 'Boss' enc=1 diff=14"}}},
         "raid"},
        {"keystone run timed",
         none,
         {{h(19), zone(2923, "Voidscar Arena"), {}},
          {h(19, 0, 1), cms(10), {kKeyStart}},
          {h(19, 10), enc(3287, 8), {}},
          {h(19, 12), enc_end(3287, true), {}},
          {h(19, 30),
           combatlog::ChallengeModeEnd{2923, true, 10, 1159863, 333.5, 2880.5},
           {"stop success=true overrun=8 key=L10 map=2923 dur=1159863 affixes=162,9,10"}}},
         "idle"},
        {"keystone reset 0/0 is an aborted stop with the map",
         none,
         {{h(19), cms(10), {kKeyStart}},
          {h(19, 1),
           combatlog::ChallengeModeEnd{2923, false, 0, 0, {}, {}},
           {"stop aborted success=false overrun=0 key=L10 map=2923 dur=- affixes=162,9,10"}}},
         "idle"},
        {"keystone below the minimum level",
         [](RecordingRules& r) { r.mplus_min_level = 11; },
         {{h(19), cms(10), {}}},
         "idle"},
        {"keystone at the minimum level",
         [](RecordingRules& r) { r.mplus_min_level = 10; },
         {{h(19), cms(10), {kKeyStart}}},
         "mythic_plus"},
        {"keystone runs switched off",
         [](RecordingRules& r) { r.record_mplus = false; },
         {{h(19), cms(10), {}}},
         "idle"},
        {"keystone start during a raid pull",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}}, {h(20, 1), cms(10), {kRaidAbort, kKeyStart}}},
         "mythic_plus"},
        {"keystone start during a keystone run",
         none,
         {{h(20), cms(10), {kKeyStart}}, {h(20, 1), cms(10), {kKeyAbort, kKeyStart}}},
         "mythic_plus"},
        {"keystone end outside a run",
         none,
         {{h(20), combatlog::ChallengeModeEnd{2923, true, 10, 5, {}, {}}, {}}},
         "idle"},
        {"encounter start inside the dungeon starts nothing",
         none,
         {{h(19), zone(2923), {}}, {h(19, 0, 1), cms(10), {kKeyStart}}, {h(19, 5), enc(3287, 14), {}}},
         "mythic_plus"},
        {"encounter start after leaving the dungeon ends the run, then a raid",
         none,
         {{h(19), zone(2923), {}},
          {h(19, 0, 1), cms(10), {kKeyStart}},
          {h(19, 5), zone(2552), {}},
          {h(19, 6), enc(3133, 14), {kKeyAbort, kRaidStart}}},
         "raid"},
        {"encounter 8 after leaving still ends the run",
         none,
         {{h(19), zone(2923), {}},
          {h(19, 0, 1), cms(10), {kKeyStart}},
          {h(19, 5), zone(2552), {}},
          {h(19, 6), enc(1, 8), {kKeyAbort}}},
         "idle"},
        {"abandonment at 4:59.999 is not yet, at 5:00.000 it is",
         none,
         {{h(11, 59), zone(2923), {}},
          {h(11, 59, 30), cms(10), {kKeyStart}},
          {h(12), zone(1), {}},
          {h(12, 4, 59, 999), combatlog::Tick{}, {}},
          {h(12, 5), cms(12), {kKeyAbort}}},
         "idle"},
        {"abandonment across midnight",
         none,
         {{h(23, 50), zone(2923), {}},
          {h(23, 50, 30), cms(10), {kKeyStart}},
          {h(23, 58), zone(1), {}},
          {h(0, 2, 59, 999), combatlog::Tick{}, {}},
          {h(0, 3), combatlog::Tick{}, {kKeyAbort}}},
         "idle"},
        {"a tick slightly before the leave time is not a day later",
         none,
         {{h(12), zone(2923), {}},
          {h(12, 0, 1), cms(10), {kKeyStart}},
          {h(12, 10), zone(1), {}},
          {h(12, 9, 59), combatlog::Tick{}, {}}},
         "mythic_plus"},
        {"returning to the dungeon clears the leave time",
         none,
         {{h(12), zone(2923), {}},
          {h(12, 0, 1), cms(10), {kKeyStart}},
          {h(12, 1), zone(1), {}},
          {h(12, 4), zone(2923), {}},
          {h(12, 9), combatlog::Tick{}, {}}},
         "mythic_plus"},
        {"a second zone change keeps the first leave time",
         none,
         {{h(12), zone(2923), {}},
          {h(12, 0, 1), cms(10), {kKeyStart}},
          {h(12, 1), zone(1), {}},
          {h(12, 3), zone(2), {}},
          {h(12, 6), combatlog::Tick{}, {kKeyAbort}}},
         "idle"},
        {"a run without a zone takes the first zone change",
         none,
         {{h(12), cms(10), {kKeyStart}}, {h(12, 0, 5), zone(2923), {}}, {h(12, 9), combatlog::Tick{}, {}}},
         "mythic_plus"},
        {"arena with no zone seen",
         pvp_on,
         {{h(21),
           combatlog::ArenaMatchStart{1, "Rated Arena 3v3"},
           {"start arena 'Arena' enc=- diff=- pvp=Rated Arena 3v3/'3v3'"}},
          {h(21, 5),
           combatlog::ArenaMatchEnd{1, 300, 1800},
           {"stop success=- overrun=8 pvp=Rated Arena 3v3/'3v3' rating=1800 dur=300 winner=1"}}},
         "idle"},
        {"arena after a zone change without a name is titled Arena",
         pvp_on,
         {{h(21), zone(1505, ""), {}},
          {h(21, 0, 1), combatlog::ArenaMatchStart{1, "2v2"}, {"start arena 'Arena' enc=- diff=- pvp=2v2/'2v2'"}}},
         "arena"},
        {"arena titled by its zone",
         pvp_on,
         {{h(21), zone(1505, "Nagrand Arena"), {}},
          {h(21, 0, 1),
           combatlog::ArenaMatchStart{1, "RATED SOLO SHUFFLE"},
           {"start arena 'Nagrand Arena' enc=- diff=- pvp=RATED SOLO SHUFFLE/'Solo Shuffle'"}}},
         "arena"},
        {"solo shuffle decided by its own flag",
         [](RecordingRules& r) {
             // The master switch is on and the general arena flag keeps its default, so the
             // refusal can only come from the Solo Shuffle flag.
             r.record_pvp = true;
             r.pvp_solo_shuffle = false;
         },
         {{h(21), combatlog::ArenaMatchStart{1, "Rated Solo Shuffle"}, {}}},
         "idle"},
        {"skirmish decided by its flag and without a bracket",
         [](RecordingRules& r) {
             // With the general arena flag off a skirmish still starts, because it has a flag of
             // its own. Its bracket prints as a dash, since a skirmish has no bracket label.
             r.record_pvp = true;
             r.pvp_arena = false;
         },
         {{h(21), combatlog::ArenaMatchStart{1, "Skirmish"}, {"start arena 'Arena' enc=- diff=- pvp=Skirmish/-"}}},
         "arena"},
        {"pvp switched off", none, {{h(21), combatlog::ArenaMatchStart{1, "3v3"}, {}}}, "idle"},
        {"arena start during a session does nothing",
         pvp_on,
         {{h(20), enc(3133, 14), {kRaidStart}}, {h(20, 1), combatlog::ArenaMatchStart{1, "3v3"}, {}}},
         "raid"},
        {"arena left early: a reload stays, another zone stops without a result, the next match starts",
         pvp_on,
         {{h(21), zone(1552, "Nokhudon"), {}},
          {h(21, 0, 1), combatlog::ArenaMatchStart{1552, "2v2"}, {"start arena 'Nokhudon' enc=- diff=- pvp=2v2/'2v2'"}},
          {h(21, 0, 20), zone(1552, "Nokhudon"), {}},
          {h(21, 0, 30), combatlog::ClogReady{std::filesystem::path("/tmp/a.gz"), nullptr, 1, h(21), 0, false}, {}},
          {h(21, 0, 31),
           zone(1637, "Orgrimmar"),
           {"stop success=- overrun=8 pvp=2v2/'2v2' rating=- dur=- winner=- clog=/tmp/a.gz"}},
          {h(21, 1), combatlog::ArenaMatchEnd{0, 40, 1800}, {}},
          {h(21, 5), zone(572, "Ruins of Lordaeron"), {}},
          {h(21, 5, 30),
           combatlog::ArenaMatchStart{572, "2v2"},
           {"start arena 'Ruins of Lordaeron' enc=- diff=- pvp=2v2/'2v2'"}}},
         "arena"},
        {"solo shuffle rounds and reloads in one zone keep the match",
         pvp_on,
         {{h(21), zone(1505, "Nagrand Arena"), {}},
          {h(21, 1),
           combatlog::ArenaMatchStart{1505, "Rated Solo Shuffle"},
           {"start arena 'Nagrand Arena' enc=- diff=- pvp=Rated Solo Shuffle/'Solo Shuffle'"}},
          {h(21, 3), combatlog::ArenaMatchStart{1505, "Rated Solo Shuffle"}, {}},
          {h(21, 4), zone(1505, "Nagrand Arena"), {}},
          {h(21, 5), combatlog::ArenaMatchStart{1505, "Rated Solo Shuffle"}, {}},
          {h(21, 9),
           combatlog::ArenaMatchEnd{1, 300, 1500},
           {"stop success=- overrun=8 pvp=Rated Solo Shuffle/'Solo Shuffle' rating=1500 dur=300 winner=1"}}},
         "idle"},
        {"arena start without its zone takes the zone entered before it",
         pvp_on,
         {{h(21), zone(572, "Ruins of Lordaeron"), {}},
          {h(21, 1),
           combatlog::ArenaMatchStart{0, "3v3"},
           {"start arena 'Ruins of Lordaeron' enc=- diff=- pvp=3v3/'3v3'"}},
          {h(21, 2), zone(572, "Ruins of Lordaeron"), {}},
          {h(21, 3), zone(1, "Orgrimmar"), {"stop success=- overrun=8 pvp=3v3/'3v3' rating=- dur=- winner=-"}}},
         "idle"},
        {"arena without any zone takes the first zone entered",
         pvp_on,
         {{h(21, 1), combatlog::ArenaMatchStart{0, "3v3"}, {"start arena 'Arena' enc=- diff=- pvp=3v3/'3v3'"}},
          {h(21, 2), zone(572, "Ruins of Lordaeron"), {}},
          {h(21, 3), zone(1, "Orgrimmar"), {"stop success=- overrun=8 pvp=3v3/'3v3' rating=- dur=- winner=-"}}},
         "idle"},
        {"battleground from entry to leaving",
         pvp_on,
         {{h(21),
           zone(30, "Alterac Valley"),
           {"start battleground 'Alterac Valley' enc=- diff=- pvp=Battleground/'Battleground'"}},
          {h(21, 1), zone(30, "Alterac Valley"), {}},
          {h(21, 20),
           zone(1519, "Stormwind"),
           {"stop success=- overrun=8 pvp=Battleground/'Battleground' rating=- dur=- winner=-"}}},
         "idle"},
        {"battlegrounds switched off",
         [](RecordingRules& r) {
             // A battleground has no start line in these cases; entering its zone is what starts
             // the recording. With the flag off, the same zone change must do nothing.
             r.record_pvp = true;
             r.pvp_battleground = false;
         },
         {{h(21), zone(30), {}}},
         "idle"},
        {"force stop while idle", none, {{h(21), combatlog::ForceStop{}, {}}}, "idle"},
        {"force stop ends a raid pull as aborted",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}}, {0, combatlog::ForceStop{}, {kRaidAbort}}},
         "idle"},
        {"force stop ends an arena without a result",
         pvp_on,
         {{h(21), combatlog::ArenaMatchStart{1, "3v3"}, {"start arena 'Arena' enc=- diff=- pvp=3v3/'3v3'"}},
          {0, combatlog::ForceStop{}, {"stop aborted success=- overrun=0 pvp=3v3/'3v3' rating=- dur=- winner=-"}}},
         "idle"},
        {"slice ready goes with the stop",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}},
          {h(20, 1), combatlog::ClogReady{std::filesystem::path("/tmp/s.gz"), nullptr, 1, h(20), 0, false}, {}},
          {h(20, 1), enc_end(3133, true), {"stop success=true overrun=8 clog=/tmp/s.gz"}}},
         "idle"},
        {"slice ready without a path clears it",
         none,
         {{h(20), enc(3133, 14), {kRaidStart}},
          {h(20, 1), combatlog::ClogReady{std::filesystem::path("/tmp/s.gz"), nullptr, 1, h(20), 0, false}, {}},
          {h(20, 1), combatlog::ClogReady{}, {}},
          {h(20, 2), enc_end(3133, true), {"stop success=true overrun=8"}}},
         "idle"},
        {"other events change nothing",
         none,
         {{h(20), combatlog::UnitDied{"Player-1", "X"}, {}},
          {h(20), combatlog::LustApplied{2825}, {}},
          {h(20), combatlog::Tick{}, {}},
          {h(20), enc_end(3133, true), {}}},
         "idle"},
    };
}

// Feeds each case to the planner one event at a time and compares the actions as text. The lists
// are compared in order, so where one event ends a pull and begins another, the aborted stop has
// to come before the new start.
TEST(AutoPlan, EventSequences) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new session for each case, because it keeps the last zone as well as the running
        // recording. A zone left over from an earlier case would change arena titles and leave
        // times.
        AutoSession s;
        c.rules(s.rules);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // The call returns the actions and also updates the session, so the steps have to run
            // in order and exactly once each.
            auto actions = plan_auto_actions(s, step.ts, step.event);
            std::vector<std::string> got;
            for (const auto& a : actions) got.push_back(describe(a));
            EXPECT_EQ(got, step.expect) << "step " << i << " (" << combatlog::event_kind_name(step.event) << ")";
        }
        // An empty session means that nothing is being recorded. Otherwise the kind is printed
        // with the same words that the start lines use.
        std::string state = s.session ? std::string(core::content_type_text(s.session->kind)) : "idle";
        EXPECT_EQ(state, c.end_state);
    }
}

// The planner reads no clock and draws no id: its request carries the line's time of day, and
// the orchestrator fills in the id, the start time and the pull.
TEST(AutoPlan, StartRequestsCarryTheirLineAndNoClock) {
    // Default rules are enough here, since difficulty 14 is recorded without any change to them.
    AutoSession s;
    auto a = plan_auto_actions(s, h(20, 1, 2, 3), enc(3133, 14, "Fractillus"));
    // Stops the test before a[0] is read from an empty list.
    ASSERT_EQ(a.size(), 1u);
    const auto& r = std::get<StartRequest>(a[0]);
    // The time of day is passed on unchanged: 20:01:02.003 is 72,062,003 ms.
    EXPECT_EQ(r.log_ts_ms, h(20, 1, 2, 3));
    EXPECT_TRUE(r.automatic);
    // From here on the values are the ones the planner leaves for others to fill in. Anything else
    // in the id, the start time, the clock offset or the log start would mean that the planner had
    // read a clock or made up an id.
    EXPECT_EQ(r.start.id, "");
    EXPECT_EQ(r.start.started_at, 0);
    // The pull number is left at 1, not 0, and the planner does no counting of its own.
    EXPECT_EQ(r.start.pull_number, 1u);
    EXPECT_EQ(r.clock_offset_ms, 0);
    EXPECT_EQ(r.log_start_ms, 0);
}

// The last zone belongs to the outer AutoSession and not to the running recording. A raid pull
// that starts and ends in between must therefore leave it alone, or a later arena would lose its
// title.
TEST(AutoPlan, ZoneBookkeepingSurvivesSessions) {
    AutoSession s;
    // Needed for the last step, where an arena start would otherwise be refused.
    s.rules.record_pvp = true;
    (void)plan_auto_actions(s, h(20), zone(1505, "Nagrand Arena"));
    (void)plan_auto_actions(s, h(20, 0, 1), enc(3133, 14));
    (void)plan_auto_actions(s, h(20, 1), enc_end(3133, true));
    EXPECT_EQ(s.last_zone_id, 1505u);
    EXPECT_EQ(s.last_zone_name, "Nagrand Arena");
    // The start line names zone 1 while the kept zone is 1505. The title still comes from the kept
    // name and doesn't fall back to Arena.
    auto a = plan_auto_actions(s, h(20, 2), combatlog::ArenaMatchStart{1, "3v3"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(std::get<StartRequest>(a[0]).start.title, "Nagrand Arena");
}

// The history rule: the lines the log held when it was opened are planned as ever, but a fight
// whose end is among them is over and never started; one still on at their end (HistoryEnd)
// starts then; a session that ran before them still ends in them.
TEST(AutoPlan, HistoryRule) {
    // Like Step above, with a flag for lines that were already in the log. The flag alone doesn't
    // decide what is held: a line after the history is also held as long as a start is still
    // waiting.
    struct HStep {
        bool history;  // the line was in the log at its opening; HistoryEnd is the end of that
        std::uint64_t ts;
        LogEvent event;
        std::vector<std::string> expect;  // what is carried out now
    };
    // The count in over is compared only at the HistoryEnd step, so a case without one would never
    // check it.
    struct HCase {
        std::string name;
        std::vector<HStep> steps;
        std::size_t over;  // fights over in the history, counted at its end
        std::string end_state;
    };
    // Marks the point where reading the old lines is done. The loop below doesn't pass it to the
    // planner; it uses it to release what was held.
    const combatlog::HistoryEnd end;
    const combatlog::ArenaMatchStart ams{1552, "Rated Arena 2v2"};
    // Winner 0, 41 seconds and rating 1780, in that order, which gives winner=0, dur=41 and
    // rating=1780 in the stop text below.
    const combatlog::ArenaMatchEnd ame{0, 41, 1780};
    const std::string arena_start = "start arena 'Nokhudon' enc=- diff=- pvp=Rated Arena 2v2/'2v2'";
    const std::string arena_stop = "stop success=- overrun=8 pvp=Rated Arena 2v2/'2v2' rating=1780 dur=41 winner=0";
    const std::string bg_start = "start battleground 'Warsong Gulch' enc=- diff=- pvp=Battleground/'Battleground'";
    const std::string key_stop = "stop success=true overrun=8 key=L10 map=2923 dur=1159863 affixes=162,9,10";
    // Map 2923, timed, level 10 and a duration of 1,159,863 ms. The last two values don't appear
    // in the described stop.
    const combatlog::ChallengeModeEnd cme{2923, true, 10, 1159863, 333.5, 2880.5};
    // The over count covers only fights whose start was held and which then ended. A missed end
    // counts too, since the next pull's aborted stop closes the first one. A pull that was started
    // before the history isn't counted: its stop is carried out at once, because its start had
    // been carried out as well.
    const std::vector<HCase> cases = {
        {"a 2v2 over before the restart is not recorded again; the next match is",
         {{true, h(21), zone(1552, "Nokhudon"), {}},
          {true, h(21, 0, 10), ams, {}},
          {true, h(21, 1), ame, {}},
          {false, h(21, 1, 5), end, {}},
          {false, h(21, 2), ams, {arena_start}}},
         1,
         "arena"},
        {"a match still on when the history ends starts then, titled by the zone before it",
         {{true, h(21), zone(1552, "Nokhudon"), {}},
          {true, h(21, 0, 10), ams, {}},
          {false, h(21, 0, 20), end, {arena_start}},
          {false, h(21, 1), ame, {arena_stop}}},
         0,
         "idle"},
        {"a raid kill of 6 s in the history",
         {{true, h(20), enc(3133, 14), {}},
          {true, h(20, 0, 6), enc_end(3133, true), {}},
          {false, h(20, 0, 20), end, {}}},
         1,
         "idle"},
        {"a raid pull still on: its start is carried out at the end of the history",
         {{true, h(20), enc(3133, 14), {}},
          {true, h(20, 0, 3), combatlog::UnitDied{"Player-1-AB", "Ölaf"}, {}},
          {false, h(20, 0, 4), end, {kRaidStart}},
          {false, h(20, 0, 9), enc_end(3133, true), {"stop success=true overrun=8"}}},
         0,
         "idle"},
        {"two pulls in the history, the second still on: only the second",
         {{true, h(20), enc(3133, 14), {}},
          {true, h(20, 1), enc_end(3133, false), {}},
          {true, h(20, 3), enc(3133, 14), {}},
          {false, h(20, 3, 30), end, {kRaidStart}}},
         1,
         "raid"},
        {"a pull whose end was missed, then another pull, in the history: one start",
         {{true, h(20), enc(3133, 14), {}}, {true, h(20, 2), enc(3133, 14), {}}, {false, h(20, 3), end, {kRaidStart}}},
         1,
         "raid"},
        {"a keystone run with its bosses, over in the history",
         {{true, h(19), zone(2923, "Voidscar Arena"), {}},
          {true, h(19, 0, 1), cms(10), {}},
          {true, h(19, 10), enc(3287, 8), {}},
          {true, h(19, 12), enc_end(3287, true), {}},
          {true, h(19, 30), cme, {}},
          {false, h(19, 31), end, {}}},
         1,
         "idle"},
        {"a keystone run still on after a boss: started at the end of the history, its boss inside it",
         {{true, h(19), zone(2923, "Voidscar Arena"), {}},
          {true, h(19, 0, 1), cms(10), {}},
          {true, h(19, 1), enc(3287, 8), {}},
          {true, h(19, 2), enc_end(3287, true), {}},
          {false, h(19, 2, 1), end, {kKeyStart}},
          {false, h(19, 5), enc(3288, 8), {}},
          {false, h(19, 30), cme, {key_stop}}},
         0,
         "idle"},
        {"a battleground left in the history",
         {{true, h(21), zone(489, "Warsong Gulch"), {}},
          {true, h(21, 15), zone(1519, "Stormwind"), {}},
          {false, h(21, 16), end, {}}},
         1,
         "idle"},
        {"a battleground the player is still in",
         {{true, h(21), zone(489, "Warsong Gulch"), {}},
          {true, h(21, 1), zone(489, "Warsong Gulch"), {}},
          {false, h(21, 2), end, {bg_start}}},
         0,
         "battleground"},
        {"a pull that ran before the history (the file opened again) still ends in it",
         {{false, h(20), enc(3133, 14), {kRaidStart}},
          {true, h(20, 1), enc_end(3133, true), {"stop success=true overrun=8"}},
          {false, h(20, 1, 1), end, {}}},
         0,
         "idle"},
        {"a start the rules refuse holds nothing",
         {{true, h(20), enc(1, 1), {}}, {false, h(20, 1), end, {}}},
         0,
         "idle"},
        {"the game closed while the history is read: the held pull ends with it",
         {{true, h(20), enc(3133, 14), {}}, {false, 0, combatlog::ForceStop{}, {}}, {false, h(20, 1), end, {}}},
         1,
         "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutoSession s;
        // Switched on for all cases alike; the raid and keystone cases don't depend on it.
        s.rules.record_pvp = true;
        // Sits between the planner and the carrying out of its actions. The planner sees each line
        // as usual, so the session stays right, and the hold decides which actions go through now.
        HistoryHold hold;
        std::uint64_t held_line = 0;  // the step ("slice") of the last start held back
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            std::vector<AutoAction> now;
            // No planning happens at this step. What comes out is the held start, if its fight is
            // still running.
            if (std::holds_alternative<combatlog::HistoryEnd>(step.event)) {
                // Read before the release, so the number is what the held lines alone added up to.
                EXPECT_EQ(hold.over(), c.over);
                // The result is either empty or a start: the loop below calls
                // std::get<StartRequest> on each entry, which would throw on a stop.
                now = hold.release(s);
                EXPECT_FALSE(hold.holding());
                // A start carried out late still names the slice of its own line.
                for (const auto& a : now) EXPECT_EQ(std::get<StartRequest>(a).log_slice, held_line);
            } else {
                // Planned before anything is held back, in the history as well. Otherwise the
                // session wouldn't know the zone, the running fight or the boss inside a keystone
                // run when live lines begin.
                now = plan_auto_actions(s, step.ts, step.event);
                // Steps count from 1 here, so 0 means that no start has been seen. A stop leaves
                // the value alone. With two pulls in the history, the starts are steps 1 and 3,
                // and the released start has to name 3.
                for (const auto& a : now) held_line = std::holds_alternative<StartRequest>(a) ? i + 1 : held_line;
                // The second condition matters for a live event that arrives before HistoryEnd,
                // such as the game closing. The stop has to meet its held start inside the hold,
                // or it would be carried out for a recording that never began.
                if (step.history || hold.holding()) now = hold.hold(std::move(now), i + 1);
            }
            std::vector<std::string> got;
            for (const auto& a : now) got.push_back(describe(a));
            EXPECT_EQ(got, step.expect) << "step " << i << " (" << combatlog::event_kind_name(step.event) << ")";
        }
        // The session has to end in the same state as without a hold, since holding back actions
        // must not change what the planner believes is running.
        std::string state = s.session ? std::string(core::content_type_text(s.session->kind)) : "idle";
        EXPECT_EQ(state, c.end_state);
    }
}

// A line counts as live when it is at most 180 seconds away from the clock, on either side, with
// the limit itself included. Lines ahead of the clock are allowed the same margin as lines behind
// it.
TEST(AutoPlan, LiveWindow) {
    // Both times are times of day, so the distance has to be taken around midnight. In the last
    // row 00:00:00.001 and 23:59:59.999 are 2 ms apart, not almost a day.
    struct Row {
        std::uint64_t ts, now;
        bool live;
    } rows[] = {
        {h(23, 59, 30), h(0, 1), true},        // 90 s over midnight
        {h(23, 58, 59, 999), h(0, 2), false},  // 3 min + 1 ms
        {h(12), h(12, 3), true},               // exactly 180 s
        {h(12), h(12, 3, 0, 1), false},
        {h(12, 3), h(12), true},  // ahead of the clock, 180 s
        {h(12, 3, 0, 1), h(12), false},
        {0, h(0, 0, 0, 1), false},  // time 0 is never live
        {h(0, 0, 0, 1), h(23, 59, 59, 999), true},
    };
    for (const auto& r : rows) EXPECT_EQ(start_time_is_live(r.ts, r.now), r.live) << r.ts << " vs " << r.now;
}

// The deadline is five minutes after the player left, given as a clock time. The time already gone
// is worked out from two times of day and taken off the 300,000 ms.
TEST(AutoPlan, AbandonDeadline) {
    // Passed in as a fixed value, so the result doesn't depend on when the test runs.
    const std::int64_t now = 1'700'000'000'000;
    // expect_in is the wait from now in milliseconds. Leaving 60 s ago gives 300,000 - 60,000 =
    // 240,000. Leaving 400 s ago would give a negative wait and is cut to 0, so the run is due at
    // once. A leave time 2 s ahead of the clock counts as no time gone and gives the full 300,000,
    // neither more than that nor a day's difference.
    struct Row {
        std::uint64_t left, now_tod;
        std::int64_t expect_in;
    } rows[] = {
        {h(12), h(12, 1), 240'000},                                    // left 60 s ago
        {h(12), h(12, 6, 40), 0},                                      // left 400 s ago
        {h(23, 59), h(0, 1), 180'000},                                 // across midnight: 2 minutes gone
        {h(23, 59), h(0, 10), 0},      {h(12, 0, 2), h(12), 300'000},  // the leave line is slightly ahead of the clock
    };
    // Subtracting now turns the returned clock time into the wait that the rows list.
    for (const auto& r : rows)
        EXPECT_EQ(abandon_deadline_ms(r.left, r.now_tod, now) - now, r.expect_in) << r.left << " " << r.now_tod;
}

// The label and the flag are both found from the match type text as the log writes it, so these
// checks use the different wordings and letter cases that one bracket can have.
TEST(AutoPlan, BracketLabelsAndFlags) {
    EXPECT_EQ(pvp_bracket_label("Rated Solo Shuffle"), "Solo Shuffle");
    EXPECT_EQ(pvp_bracket_label("2v2"), "2v2");
    // Letter case is ignored on the way in, and the label comes out in its one fixed spelling.
    EXPECT_EQ(pvp_bracket_label("Arena 3V3"), "3v3");
    // Two different wordings share one label.
    EXPECT_EQ(pvp_bracket_label("Rated Battleground"), "RBG");
    EXPECT_EQ(pvp_bracket_label("RBG Blitz"), "RBG");
    // No label at all, as opposed to an empty one. This is what prints as a bare dash in the arena
    // cases.
    EXPECT_EQ(pvp_bracket_label("Skirmish"), std::nullopt);
    RecordingRules r;
    // The default rules refuse every arena type tried here until record_pvp is set, even though
    // the arena flag itself is on by default.
    EXPECT_FALSE(arena_bracket_enabled(r, "3v3"));
    r.record_pvp = true;
    // With the general flag off, 3v3 is refused while Solo Shuffle and skirmishes follow their own
    // flags.
    r.pvp_arena = false;
    EXPECT_FALSE(arena_bracket_enabled(r, "3v3"));
    EXPECT_TRUE(arena_bracket_enabled(r, "SOLO shuffle"));
    // The text holds both a skirmish and a bracket. The skirmish flag wins; if 2v2 decided, the
    // arena flag just switched off would refuse it.
    EXPECT_TRUE(arena_bracket_enabled(r, "skirmish 2v2"));
    EXPECT_EQ(default_arena_title(), "Arena");
}

// The values differ from what the rules hold by default, so a field that wasn't copied would fail.
// For example, the overrun is 8 by default and 3 here, and PvP is off by default and on here.
TEST(AutoPlan, RulesFromSettings) {
    settings::RecorderConfig cfg;
    cfg.raid_overrun_secs = 3;
    cfg.mplus_min_level = 12;
    cfg.record_pvp = true;
    cfg.pvp_skirmish = false;
    // The second argument is the set of current encounters, which doesn't come from the settings
    // and is handed over separately.
    auto r = make_recording_rules(cfg, {7});
    EXPECT_EQ(r.raid_overrun_secs, 3u);
    EXPECT_EQ(r.mplus_min_level, 12u);
    EXPECT_TRUE(r.record_pvp);
    EXPECT_FALSE(r.pvp_skirmish);
    EXPECT_EQ(r.current_encounter_ids, (std::unordered_set<std::uint32_t>{7}));
}

}  // namespace

// Whole real logs through the real parser and the planner.
#include "combatlog/parser/parser.hpp"

#include <fstream>

namespace {

// Runs a whole log through the parser and one planner session and returns each action as text. A
// file that can't be opened gives no lines and so an empty list, not an error, which is why the
// tests ask for the real data before they call this.
std::vector<std::string> plan_file(const std::string& rel, std::function<void(RecordingRules&)> rules) {
    AutoSession s;
    rules(s.rules);
    std::vector<std::string> out;
    std::ifstream in((korvalen::test::real_data_dir() / rel).string());
    // getline removes the line feed but leaves the carriage return of a log with Windows line
    // ends, so the loop below strips it before parsing.
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Lines that the parser makes nothing of are skipped and never reach the planner, not even
        // as a passing of time.
        auto ll = combatlog::parse_line(line);
        if (!ll) continue;
        for (const auto& a : plan_auto_actions(s, ll->ts_ms, ll->event)) out.push_back(describe(a));
    }
    return out;
}

// Two actions for the whole log: the boss fight inside the run starts no recording of its own, and
// the zeroed keystone end before the run is ignored because nothing is running at that point.
TEST(AutoPlanRealLogs, KeystoneRunWithItsBossAndTheZeroedEndBeforeIt) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto got = plan_file("mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt", [](RecordingRules&) {});
    // Checked first, because the next lines index into the list. The full list is printed when the
    // count is wrong.
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "start mythic_plus 'Voidscar Arena' enc=10 diff=10 affixes=162,9,10");
    EXPECT_EQ(got[1], "stop success=true overrun=8 key=L10 map=2923 dur=1159863 affixes=162,9,10");
}

// Each log has to give exactly one start and one stop. The second one is a skirmish, so it has
// neither a bracket nor a rating, while its duration and winner are still reported.
TEST(AutoPlanRealLogs, ArenaMatches) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto pvp = [](RecordingRules& r) { r.record_pvp = true; };
    EXPECT_EQ(plan_file("arena/wal-3v3-reduced-2025-08-30.txt", pvp),
              (std::vector<std::string>{"start arena 'Arena' enc=- diff=- pvp=3v3/'3v3'",
                                        "stop success=- overrun=8 pvp=3v3/'3v3' rating=1734 dur=27 winner=0"}));
    EXPECT_EQ(plan_file("arena/wal-skirmish-11.0.2-beta-2024-07-28.txt", pvp),
              (std::vector<std::string>{"start arena 'Enigma Crucible' enc=- diff=- pvp=Skirmish/-",
                                        "stop success=- overrun=8 pvp=Skirmish/- rating=- dur=226 winner=0"}));
}

// Real reloads (a zone change into the arena's own zone) and rounds keep each Solo Shuffle
// whole; the zone change out after the end line starts nothing.
TEST(AutoPlanRealLogs, SoloShuffleReloadsKeepTheMatch) {
    KORVALEN_REQUIRE_REAL_DATA();
    auto pvp = [](RecordingRules& r) { r.record_pvp = true; };
    auto got = plan_file("arena/wal-solo-shuffle-reloads-11.0.2-2024-09-13.txt", pvp);
    // The part that all eight expected lines share, so that only title, rating, duration and
    // winner stand out below.
    const std::string shuffle = "pvp=Rated Solo Shuffle/'Solo Shuffle'";
    // Four matches give four pairs of start and stop. A round taken for a new match, or a reload
    // taken for leaving, would add lines here. The titles are the zone names as the log writes
    // them, in the language of the game client, and are passed on untranslated.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "start arena '納葛蘭競技場' enc=- diff=- " + shuffle,
                       "stop success=- overrun=8 " + shuffle + " rating=1428 dur=27 winner=1",
                       "start arena '玄鴉堡競技場' enc=- diff=- " + shuffle,
                       "stop success=- overrun=8 " + shuffle + " rating=1473 dur=23 winner=255",
                       "start arena '羅德隆廢墟' enc=- diff=- " + shuffle,
                       "stop success=- overrun=8 " + shuffle + " rating=1474 dur=90 winner=0",
                       "start arena '托維恩競技場' enc=- diff=- " + shuffle,
                       "stop success=- overrun=8 " + shuffle + " rating=1505 dur=109 winner=0",
                   }));
}

// A real 2v2 cut before its end line, and the player walking out into the open world.
TEST(AutoPlanRealLogs, ArenaLeftEarlyEndsAtTheZoneChange) {
    // Walks the log by hand and not with plan_file, because the session has to stay alive after
    // the last line for one more event.
    KORVALEN_REQUIRE_REAL_DATA();
    AutoSession s;
    s.rules.record_pvp = true;
    std::ifstream in((korvalen::test::real_data_dir() / "arena/wal-2v2-hunter-priest-2025-08-31.txt").string());
    std::vector<std::string> got;
    // Time of the last parsed line, kept for the order check at the end.
    std::uint64_t last_ts = 0;
    for (std::string line; std::getline(in, line);) {
        // Stops before the end line reaches the planner, so the match is still running when the
        // loop is done.
        if (line.find("ARENA_MATCH_END") != std::string::npos) break;
        auto ll = combatlog::parse_line(line);
        if (!ll) continue;
        last_ts = ll->ts_ms;
        for (const auto& a : plan_auto_actions(s, ll->ts_ms, ll->event)) got.push_back(describe(a));
    }
    // One start and no stop yet. The next steps would mean nothing if the match had already been
    // closed.
    ASSERT_EQ(got, (std::vector<std::string>{"start arena 'Arena' enc=- diff=- pvp=2v2/'2v2'"}));
    // Written in the log's own format and sent through the real parser, so the parser's reading of
    // a zone change is tested along with the planner's answer to it.
    auto ll = combatlog::parse_line("8/31/2025 01:31:50.0000  ZONE_CHANGE,1637,\"Orgrimmar\",0");
    ASSERT_TRUE(ll);
    auto a = plan_auto_actions(s, ll->ts_ms, ll->event);
    ASSERT_EQ(a.size(), 1u);
    // Leaving isn't an abort: the stop keeps the 8 second overrun, and the result, rating,
    // duration and winner are simply unknown.
    EXPECT_EQ(describe(a[0]), "stop success=- overrun=8 pvp=2v2/'2v2' rating=- dur=- winner=-");
    // The stop carries the time of the zone change and not that of the last line inside the arena.
    EXPECT_EQ(std::get<StopRequest>(a[0]).log_ts_ms, ll->ts_ms);
    // Guards the test itself: the added line must come later in the day than the log's last one,
    // or the sequence wouldn't be one that a real log could hold.
    EXPECT_GT(ll->ts_ms, last_ts);
    EXPECT_FALSE(s.session);
}

// A zone change that names no zone (the game's `ZONE_CHANGE,0,"",0`, an id that is no number, a
// bare ZONE_CHANGE) is no move: it leaves no arena, battleground or dungeon, and the zone the
// planner keeps (for titles and leave times) stays; a real zone change to another zone moves.
TEST(AutoPlan, AZoneChangeThatNamesNoZoneIsNoMove) {
    // moves says whether the line counts as going somewhere else. Only the last row does, and it
    // shows that the other rows aren't passing merely because zone changes are ignored.
    struct Row {
        const char* line;
        bool moves;
    };
    const Row rows[] = {
        {"ZONE_CHANGE,0,\"\",0", false},
        {"ZONE_CHANGE,abc,\"x\",0", false},
        {"ZONE_CHANGE", false},
        {"ZONE_CHANGE,1637,\"Orgrimmar\",0", true},
    };
    // A place to be in when the line arrives. The events in before have to leave a recording
    // running, and zone is the id that the planner must still hold if the line is no move.
    struct Where {
        const char* what;
        std::uint32_t zone;
        std::vector<LogEvent> before;
        std::string left;  // what leaving carries out
    };
    // Leaving an arena or battleground ends it at once, so the expected text is a stop. Leaving a
    // keystone dungeon carries out nothing and only notes the time, so its text stands for that
    // note.
    const Where places[] = {
        {"arena",
         1552,
         {zone(1552, "Nokhudon"), combatlog::ArenaMatchStart{1552, "2v2"}},
         "stop success=- overrun=8 pvp=2v2/'2v2' rating=- dur=- winner=-"},
        {"battleground",
         489,
         {zone(489, "Warsong Gulch")},
         "stop success=- overrun=8 pvp=Battleground/'Battleground' rating=- dur=- winner=-"},
        {"keystone dungeon", 2923, {zone(2923, "Voidscar Arena"), cms(10)}, "(left at 21:01:00)"},
    };
    for (const Where& w : places) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(w.what) + ": " + r.line);
            AutoSession s;
            s.rules.record_pvp = true;
            // The actions of the setup events are dropped; only the state they leave in the
            // session matters here.
            for (const LogEvent& e : w.before) (void)plan_auto_actions(s, h(21), e);
            // Makes sure that there is something to leave. Without a running recording, the rows
            // that expect no action would pass for the wrong reason.
            ASSERT_TRUE(s.session);
            auto ll = combatlog::parse_line(std::string("8/31/2025 21:01:00.0000  ") + r.line);
            // Has to hold for the malformed rows too. Even a bare ZONE_CHANGE comes out of the
            // parser as a line, so those rows test how it is handled and not that it was dropped.
            ASSERT_TRUE(ll);
            std::vector<std::string> got;
            for (const auto& a : plan_auto_actions(s, ll->ts_ms, ll->event)) got.push_back(describe(a));
            // Adds the leave time to the list as if it were an action, so that one comparison
            // covers all three places. A time other than 21:01:00 prints as (left) and fails.
            if (s.session && s.session->zone_left_at)
                got.push_back(*s.session->zone_left_at == h(21, 1) ? "(left at 21:01:00)" : "(left)");
            EXPECT_EQ(got, r.moves ? std::vector<std::string>{w.left} : std::vector<std::string>{});
            // The kept zone changes to 1637 only for the real move. If a nameless line overwrote
            // it, later titles would be lost and the player would seem to have left the place.
            EXPECT_EQ(s.last_zone_id, r.moves ? 1637u : w.zone);
        }
    }
}

}  // namespace
