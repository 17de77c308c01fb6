/*
 * Reads a compressed combat-log slice once and turns it into an analysis, a fresh set of phase
 * spans, or the defensives at each death, depending on the Purpose given to ClogPass. run feeds
 * the lines to ClogPass::line, which hands each to the readers for its event name, and event acts
 * on the parsed fight events. Those open a window, whose first start becomes the zero of all
 * stored times, and reset the meter, the defensives and the phase tracker that later lines fill.
 * finish has to follow the last line and come before the result is taken, as it closes an open
 * pull, builds the roster and sorts the spans.
 */
#include "combatlog/post_process/post_process.hpp"

#include "combatlog/defensives/log_time.hpp"
#include "combatlog/defensives/tracker.hpp"
#include "combatlog/parser/battleground.hpp"
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/readers.hpp"
#include "combatlog/post_process/gz_lines.hpp"
#include "combatlog/post_process/phase_tracker.hpp"
#include "combatlog/post_process/spec_table.hpp"
#include "encounters/db/records.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace korvalen::combatlog {

namespace {

// ---- Event names -------------------------------------------------------------------------------
// The pass looks at a line's event name once and hands the line only to the readers that accept
// that name; each reader still checks the line itself.

enum class Ev : std::uint8_t {
    // Lines of this class still supply player names and the recording player in an analysis, but
    // no event reader takes them.
    Other,
    SpellDamage,     // SPELL_DAMAGE, RANGE_DAMAGE, SPELL_PERIODIC_DAMAGE
    SwingLanded,     // SWING_DAMAGE_LANDED
    DamageNoAmount,  // SWING_DAMAGE, SPELL_BUILDING_DAMAGE (advanced-field test only)
    Environmental,   // ENVIRONMENTAL_DAMAGE
    Heal,            // SPELL_HEAL, SPELL_PERIODIC_HEAL
    Absorbed,        // SPELL_ABSORBED
    Summon,          // SPELL_SUMMON
    CastStart,       // SPELL_CAST_START
    CastSuccess,     // SPELL_CAST_SUCCESS
    AuraApplied,     // SPELL_AURA_APPLIED
    AuraRemoved,     // SPELL_AURA_REMOVED
    CombatantInfo,   // COMBATANT_INFO
    // These have no reader of their own in line() and reach event() through parse_line.
    Parsed,          // other events parse_line knows
};

// The length picks the few names worth comparing. A new name has to be added under the case of its
// exact length, or it never matches and its lines end up as Other.
Ev classify(std::string_view name) {
    switch (name.size()) {
        case 9:
            if (name == "UNIT_DIED") return Ev::Parsed;
            break;
        case 10:
            if (name == "SPELL_HEAL") return Ev::Heal;
            break;
        case 11:
            if (name == "ZONE_CHANGE") return Ev::Parsed;
            break;
        case 12:
            if (name == "SPELL_DAMAGE" || name == "RANGE_DAMAGE") return Ev::SpellDamage;
            if (name == "SPELL_SUMMON") return Ev::Summon;
            if (name == "SWING_DAMAGE") return Ev::DamageNoAmount;
            break;
        case 13:
            if (name == "ENCOUNTER_END") return Ev::Parsed;
            break;
        case 14:
            if (name == "COMBATANT_INFO") return Ev::CombatantInfo;
            if (name == "SPELL_ABSORBED") return Ev::Absorbed;
            break;
        case 15:
            if (name == "ENCOUNTER_START" || name == "SPELL_INTERRUPT" || name == "ARENA_MATCH_END") return Ev::Parsed;
            break;
        case 16:
            if (name == "SPELL_CAST_START") return Ev::CastStart;
            break;
        case 17:
            if (name == "ARENA_MATCH_START") return Ev::Parsed;
            break;
        case 18:
            if (name == "SPELL_CAST_SUCCESS") return Ev::CastSuccess;
            if (name == "SPELL_AURA_APPLIED") return Ev::AuraApplied;
            if (name == "SPELL_AURA_REMOVED") return Ev::AuraRemoved;
            if (name == "CHALLENGE_MODE_END") return Ev::Parsed;
            break;
        case 19:
            if (name == "SPELL_PERIODIC_HEAL") return Ev::Heal;
            if (name == "SWING_DAMAGE_LANDED") return Ev::SwingLanded;
            break;
        case 20:
            if (name == "ENVIRONMENTAL_DAMAGE") return Ev::Environmental;
            if (name == "CHALLENGE_MODE_START") return Ev::Parsed;
            break;
        case 21:
            // Both names have 21 characters and first differ at index 6, the letter after
            // "SPELL_": P for periodic damage, B for building damage.
            if (name == "SPELL_PERIODIC_DAMAGE" || name == "SPELL_BUILDING_DAMAGE")
                return name[6] == 'P' ? Ev::SpellDamage : Ev::DamageNoAmount;
            break;
        default:
            break;
    }
    return Ev::Other;
}

// The event name of a line: after the time part (two spaces, else a tab), up to the first comma.
std::string_view event_name(std::string_view line) {
    std::size_t sep = line.find("  ");
    std::size_t skip = 2;
    if (sep == std::string_view::npos) {
        sep = line.find('\t');
        skip = 1;
        // No separator means no time part; the empty name makes line() drop the line.
        if (sep == std::string_view::npos) return {};
    }
    std::string_view rest = line.substr(sep + skip);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::size_t comma = rest.find(',');
    // Without a comma the count is npos and the whole rest is the name.
    return rest.substr(0, comma);
}

// Wider than the damage the meter counts: it picks the lines that can show whether advanced fields
// are present.
bool is_damage(Ev e) { return e == Ev::SpellDamage || e == Ev::SwingLanded || e == Ev::DamageNoAmount; }

// One hit or heal on a player, kept for a later death recap. The strings are owned because the
// line they come from is gone after the next read. line() fills this by position, so the order of
// the fields matters.
struct RecentHit {
    std::uint64_t time = 0;
    std::string spell;
    std::string source;
    std::int64_t amount = 0;
    std::int64_t hp = 0;
    std::int64_t max_hp = 0;
    std::uint32_t spell_id = 0;
    std::uint32_t source_npc = 0;
    bool heal = false;
    bool overkill = false;
    bool periodic = false;
};

// Sums for one player since the meter was last reset. Absorbs are kept apart here and added to the
// healing only in finish.
struct PlayerTotals {
    std::int64_t damage = 0, healing = 0, absorb = 0, overheal = 0, overkill = 0;
};

// Analysis runs all readers. Spans leaves out the names, meter, hit history and defensive readers.
// Defensives keeps the defensive readers and stores its deaths in rederived instead of result.
enum class Purpose { Analysis, Spans, Defensives };

// ---- The pass ----------------------------------------------------------------------------------

class ClogPass {
public:
    // The database is not owned and has to outlive the pass. It may be null, in which case
    // encounters are tracked without a primary npc or phases.
    ClogPass(Purpose purpose, std::vector<DefSpell> catalogue, const encounter_db::EncounterDb* db)
        : purpose_(purpose), defensives_(std::move(catalogue)), db_(db) {}

    void line(std::string_view line);
    void finish();

    ClogAnalysis result;
    std::vector<RederivedDeath> rederived;

private:
    // Before any window has opened there is no zero to count from, so every time is 0.
    std::uint32_t timeline(std::uint64_t t) const { return origin_ ? seconds_since(t, *origin_) : 0; }
    void open_window(std::uint64_t t);
    void meter_on(std::uint64_t t);
    void meter_step(const AmountLine& a);
    void player_death(std::uint64_t t, const std::string& guid, const std::string& name);
    void close_pull(std::uint64_t t);
    void take_encounter(EncounterResult r);
    void add_lust(std::uint32_t start, std::uint32_t end, std::uint32_t id);
    void event(const LogLine& ll, std::string_view line);
    void encounter_start(std::uint64_t t, const EncounterStart& e);
    void encounter_end(std::uint64_t t, const EncounterEnd& e);
    void combatant(const CombatantInfo& e, std::string_view raw);
    void lust(std::uint64_t t, const LustApplied& e);
    bool names_all_known(std::string_view line) const;

    Purpose purpose_;
    DefensiveTracker defensives_;
    const encounter_db::EncounterDb* db_;
    PhaseTracker phases_;

    std::unordered_map<std::string, std::string> player_names_;
    std::unordered_map<std::string, std::string> pet_owners_;
    std::optional<Identity> identity_;
    // Keyed by the player hit, newest entry last; old entries leave at the front once the capacity
    // is passed.
    std::unordered_map<std::string, std::deque<RecentHit>> recent_hits_;

    bool meter_on_ = false;
    std::unordered_map<std::string, PlayerTotals> totals_;

    struct Combatant {
        std::string guid;
        std::uint32_t spec_id = 0, item_level = 0, faction = 0;
        std::vector<TalentTriple> talents;
    };
    std::vector<Combatant> combatants_;
    // Holds positions instead of pointers, because combatants_ may move its elements when it
    // grows; entries are only ever appended, so the positions stay right.
    std::unordered_map<std::string, std::size_t> combatant_index_;

    // The analysis window and the recording's timeline.
    std::optional<std::uint64_t> origin_;  // first window start: zero of every stored time
    // Never set back to false: after the first window opens, the rest of the slice counts as
    // inside one.
    bool window_open_ = false;
    std::uint64_t window_start_ = 0;
    // While true, boss pulls are noted as spans and do not start a window, a meter or phase
    // tracking of their own.
    bool in_run_ = false;
    struct Pending {
        std::string name;
        std::uint64_t start = 0;
        std::uint32_t id = 0;
    };
    // The boss pull in progress within a keystone run, waiting for its end line.
    std::optional<Pending> pending_;
    bool lust_seen_ = false;
    std::uint32_t last_lust_start_ = 0;
    std::vector<std::uint64_t> round_starts_;
    std::optional<std::uint64_t> arena_end_;
    // Time of the last line parse_line accepted; it closes the last arena round when no match end
    // was seen.
    std::uint64_t last_event_ = 0;

    bool advanced_seen_ = false;
    std::uint32_t plain_damage_lines_ = 0;
};

bool ClogPass::names_all_known(std::string_view line) const {
    // Every player GUID of the line already has a name: the name reader has nothing to add.
    std::size_t pos = 0;
    while ((pos = line.find("Player-", pos)) != std::string_view::npos) {
        // A GUID ends at a comma or a quote, or at the end of the line. An unusual ending gives a
        // text that is not in the map, which only costs one extra run of the name reader.
        std::size_t end = line.find_first_of(",\"", pos);
        std::string_view guid = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!player_names_.count(std::string(guid))) return false;
        // Steps over the seven characters of "Player-"; without it the search would find the same
        // place for ever.
        pos += 7;
    }
    return true;
}

// Names are gathered first so that a meter event from this same line can already show the player's
// name. Readers for the phase tracker are mostly skipped while no encounter is active, which saves
// parsing lines it would refuse.
void ClogPass::line(std::string_view raw) {
    const std::string_view name = event_name(raw);
    if (name.empty()) return;
    const Ev ev = classify(name);
    const bool analysis = purpose_ == Purpose::Analysis;
    // Searched once per line and shared by the readers that have nothing to do without a player.
    const bool has_player = raw.find("Player-") != std::string_view::npos;

    if (analysis && has_player && ev != Ev::CombatantInfo) {
        // Step 1: the first name seen for each player stays.
        if (!names_all_known(raw))
            for (auto& [guid, nm] : collect_player_names(raw))
                player_names_.try_emplace(std::move(guid), std::move(nm));
        // Step 2: the recording player, once.
        if (!identity_)
            if (auto id = detect_local_player(raw)) identity_ = std::move(*id);
    }
    if (ev == Ev::Summon) {
        if (analysis)
            if (auto s = parse_player_summon(raw)) pet_owners_[std::move(s->summoned)] = std::move(s->owner);
        // Not guarded by active() like the readers below, since record_summon makes that test
        // itself.
        if (auto n = parse_npc_summon(raw)) phases_.record_summon(n->ts_ms, n->npc_id);
    }
    // Power is taken from creatures' successful casts, so an energy trigger can fire only at the
    // moment of such a cast.
    if (ev == Ev::CastSuccess && phases_.active())
        if (auto c = parse_creature_cast_success(raw)) phases_.record_power(c->ts_ms, c->npc_id, c->power);
    // The reader has three answers: fields present, fields absent, or no verdict, which counts for
    // neither side. One line with the fields settles the question and ends the testing.
    if (analysis && !advanced_seen_ && (is_damage(ev))) {
        if (auto adv = has_advanced_fields(raw)) {
            if (*adv)
                advanced_seen_ = true;
            else if (plain_damage_lines_ < UINT32_MAX)
                ++plain_damage_lines_;
        }
    }
    // Heals belong here too: the recap lists them, and their health values help to find the last
    // moment at full health.
    const bool takes_damage =
        ev == Ev::SpellDamage || ev == Ev::SwingLanded || ev == Ev::Environmental || ev == Ev::Heal;
    if (analysis && takes_damage && has_player) {
        if (auto h = parse_player_damage_taken(raw)) {
            auto& hist = recent_hits_[h->target];
            hist.push_back(RecentHit{h->ts_ms, std::move(h->spell), std::move(h->source), h->amount, h->hp, h->max_hp,
                                     h->spell_id, h->source_id, h->is_heal, h->overkill, h->periodic});
            while (hist.size() > kRecentHitsCapacity) hist.pop_front();
        }
    }
    // A creature's health is read from the lines in which it is the target of damage.
    if ((ev == Ev::SpellDamage || ev == Ev::SwingLanded) && phases_.active())
        if (auto th = parse_target_health(raw)) phases_.record_npc_health(th->ts_ms, th->guid, th->hp, th->max_hp);
    // The meter is off until a fight, run, battleground or arena match starts, so amounts before
    // that are not counted.
    if (analysis && meter_on_ &&
        (ev == Ev::SpellDamage || ev == Ev::SwingLanded || ev == Ev::Heal || ev == Ev::Absorbed))
        if (auto a = parse_amount_event(raw)) meter_step(*a);
    // A successful cast is also one of the power lines above; both readers see it, each for its
    // own kind of trigger.
    if ((ev == Ev::CastStart || ev == Ev::CastSuccess) && phases_.active())
        if (auto c = parse_cast_event(raw))
            phases_.record_cast(c->ts_ms, c->source, c->spell_id,
                                c->is_start ? encounter_db::CastState::Start : encounter_db::CastState::Success);
    if ((ev == Ev::AuraApplied || ev == Ev::AuraRemoved) && phases_.active())
        if (auto a = parse_aura_event(raw))
            phases_.record_aura(a->ts_ms, a->spell_id,
                                a->applied ? encounter_db::AuraState::Applied : encounter_db::AuraState::Removed);
    if (ev == Ev::CastSuccess && purpose_ != Purpose::Spans && has_player)
        if (auto c = parse_player_cast_success(raw))
            defensives_.record_defensive_cast(c->ts_ms, c->source, c->spell_id);
    if ((ev == Ev::AuraApplied || ev == Ev::AuraRemoved) && purpose_ != Purpose::Spans && has_player) {
        if (auto a = parse_player_aura(raw)) {
            if (a->applied)
                defensives_.record_external_applied(a->ts_ms, a->target, a->spell_id, a->source);
            else
                defensives_.record_external_removed(a->ts_ms, a->target, a->spell_id);
        }
    }
    // The lust and exhaustion events have no event name of their own in classify; they come out of
    // aura lines, which is why AuraApplied is parsed here as well.
    if (ev == Ev::Parsed || ev == Ev::CombatantInfo || ev == Ev::AuraApplied) {
        if (auto ll = parse_line(raw)) {
            last_event_ = ll->ts_ms;
            event(*ll, raw);
        }
    }
}

void ClogPass::meter_on(std::uint64_t) {
    meter_on_ = true;
    // Totals and meter events start again from nothing, so they describe the last fight that
    // switched the meter on. Boss pulls inside a keystone run do not come here, so a run is
    // measured as a whole.
    totals_.clear();
    result.meter_events.clear();
}

void ClogPass::open_window(std::uint64_t t) {
    window_open_ = true;
    window_start_ = t;
    // Set once for the whole slice. If a second pull starts 300 s after the first, window_start_
    // moves there but its stored times begin at 300.
    if (!origin_) origin_ = t;
}

// Credits the amount to the acting player, or to the owner when the actor is a known summon.
// Amounts of other creatures are dropped, as are those of a summon whose summoning line was not in
// the slice.
void ClogPass::meter_step(const AmountLine& a) {
    const std::string* player = &a.actor;
    if (!is_player_guid(a.actor)) {
        auto it = pet_owners_.find(a.actor);
        if (it == pet_owners_.end()) return;
        player = &it->second;
    }
    if (!is_player_guid(*player) || !meter_on_) return;
    auto& tot = totals_[*player];
    // Negative values count as 0, so a strange line cannot lower a total.
    const std::int64_t amount = std::max<std::int64_t>(a.amount, 0);
    const std::int64_t over = std::max<std::int64_t>(a.overkill, 0);
    // An absorb also has is_heal set, so this test has to come before the plain heal.
    if (a.is_heal && a.is_absorb) {
        tot.absorb = sat_add(tot.absorb, amount);
    } else if (a.is_heal) {
        tot.healing = sat_add(tot.healing, amount);
        // For heals the overkill field of the line holds the part that healed nothing.
        tot.overheal = sat_add(tot.overheal, over);
    } else {
        tot.damage = sat_add(tot.damage, amount);
        tot.overkill = sat_add(tot.overkill, over);
    }
    // The cap limits only the event list; the totals above go on growing after it is full.
    if (amount > 0 && result.meter_events.size() < kMeterEventCap) {
        MeterEvent m;
        m.t = timeline(a.ts_ms);
        auto nit = player_names_.find(*player);
        // A player whose name has not been seen yet is listed under the GUID.
        m.source = nit != player_names_.end() ? split_name_realm(nit->second).name : *player;
        m.target = a.target_npc_id;
        m.spell_id = a.spell_id;
        m.kind = a.is_heal ? "heal" : "dmg";
        m.amount = amount;
        result.meter_events.push_back(std::move(m));
    }
}

void ClogPass::player_death(std::uint64_t d, const std::string& guid, const std::string& unit_name) {
    DeathRecord rec;
    rec.name = unit_short_name(guid, unit_name);
    rec.time = window_open_ ? timeline(d) : 0;
    // The hit history is filled in an analysis only; for the other purposes the record has no
    // recap and no cause.
    if (auto it = recent_hits_.find(guid); it != recent_hits_.end() && purpose_ == Purpose::Analysis) {
        const auto& hist = it->second;
        const std::size_t n = hist.size();
        std::optional<std::size_t> full;
        // Looks backwards for the last moment at full health, where the story of this death
        // begins. Counting i down to 1 and using i - 1 keeps the unsigned index from passing below
        // zero.
        for (std::size_t i = n; i > 0; --i) {
            const auto& h = hist[i - 1];
            if (h.max_hp > 0 && h.hp >= h.max_hp) {
                full = i - 1;
                break;
            }
        }
        // The recap is limited to the newest kRecapMaxEntries. With five more hits than that,
        // floor is 5: full health at index 3 gives a start of 5, full health at index 8 gives 8.
        const std::size_t floor = n > kRecapMaxEntries ? n - kRecapMaxEntries : 0;
        const std::size_t start = full ? std::max(*full, floor) : floor;
        for (std::size_t i = start; i < n; ++i) {
            const auto& h = hist[i];
            RecapEntry e;
            e.spell_id = h.spell_id;
            e.spell = h.spell;
            e.source_id = h.source_npc;
            e.source = h.source;
            e.amount = h.amount;
            e.kind = h.heal ? "heal" : "dmg";
            e.overkill = h.overkill;
            e.periodic = h.periodic;
            e.hp_pct = health_pct(h.hp, h.max_hp);
            e.hp = std::max<std::int64_t>(h.hp, 0);
            e.max_hp = std::max<std::int64_t>(h.max_hp, 0);
            // A hit logged before midnight and a death after it: one wrap.
            std::uint64_t secs = ms_between(h.time, d) / 1000;
            e.secs_before = secs > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(secs);
            // Later entries overwrite earlier ones, so the last overkill before the death names
            // the cause.
            if (e.overkill) {
                rec.cause_id = e.spell_id;
                rec.cause = e.spell;
            }
            rec.recap.push_back(std::move(e));
        }
        // With no named overkill, the newest hit that is not a heal becomes the cause. The whole
        // history is searched, so it can lie before the start of the recap.
        if (rec.cause.empty()) {
            rec.cause_id = 0;
            for (std::size_t i = n; i > 0; --i)
                if (!hist[i - 1].heal) {
                    rec.cause_id = hist[i - 1].spell_id;
                    rec.cause = hist[i - 1].spell;
                    break;
                }
        }
    }
    // Stays 0 when the slice had no COMBATANT_INFO for this player.
    std::uint32_t spec = 0;
    if (auto it = combatant_index_.find(guid); it != combatant_index_.end()) spec = combatants_[it->second].spec_id;
    rec.defensives = defensives_.defensives_at_death(d, guid, spec);
    // Only deaths with at least one defensive are passed on. Name and time are computed as in an
    // analysis, because merge_defensives_into_deaths pairs the two lists by them.
    if (purpose_ == Purpose::Defensives) {
        if (!rec.defensives.empty()) rederived.push_back(RederivedDeath{rec.name, std::move(rec.defensives), rec.time});
        return;
    }
    result.deaths.push_back(std::move(rec));
}

void ClogPass::take_encounter(EncounterResult r) {
    // A pull without health readings (or a stray end) never replaces a good curve.
    if (!r.curve.empty()) result.boss_hp = std::move(r.curve);
    // Spans of all pulls add up, whereas the curve is that of the last pull that had one.
    for (auto& s : r.spans) result.spans.push_back(std::move(s));
}

void ClogPass::add_lust(std::uint32_t start, std::uint32_t end, std::uint32_t id) {
    result.spans.push_back(TimelineSpan{"lust", id, "", start, end, true});
}

// A boss pull starts: its phases are tracked (a pull whose end is missing is closed first); within
// a keystone run it is only noted for its boss span.
void ClogPass::encounter_start(std::uint64_t t, const EncounterStart& e) {
    if (in_run_) {
        // A start with no end before it replaces the pull noted earlier, which then gets no span.
        pending_ = Pending{e.name, t, e.encounter_id};
        return;
    }
    defensives_.reset_fight();
    meter_on(t);
    std::optional<std::uint32_t> primary;
    std::vector<encounter_db::PhaseDef> phases;
    if (db_) {
        primary = encounter_db::primary_npc_of(*db_, e.encounter_id);
        phases = encounter_db::phases_for(*db_, e.encounter_id, e.difficulty);
    }
    // A pull whose end is missing is closed by the next start, keeping its data.
    if (phases_.active() && origin_) take_encounter(phases_.close_encounter(*origin_));
    // Follows the closing of the old pull, as begin_encounter discards what the tracker still
    // holds.
    open_window(t);
    phases_.begin_encounter(t, primary, std::move(phases));
    // Lets a lust early in this pull have its own span even within 40 s of one in the pull before.
    lust_seen_ = false;
}

// A boss pull ends: within a keystone run its span (and kill) is stored, else its phases and curve.
void ClogPass::encounter_end(std::uint64_t t, const EncounterEnd& e) {
    if (in_run_) {
        // An end without a noted start gives neither a span nor a kill.
        if (window_open_ && pending_) {
            TimelineSpan s{"boss", pending_->id, pending_->name, timeline(pending_->start), timeline(t), e.success};
            // A kill is dated by the end of its span; failed pulls leave only the span.
            if (e.success) result.bosses.push_back(BossKill{pending_->id, pending_->name, s.end});
            result.spans.push_back(std::move(s));
        }
        pending_.reset();
        return;
    }
    // If no encounter is active the tracker returns an empty result, and take_encounter then
    // changes nothing.
    if (origin_) take_encounter(phases_.close_encounter(*origin_));
}

// A combatant's spec, item level and talents, kept once per unit (defensives see every line).
void ClogPass::combatant(const CombatantInfo& e, std::string_view raw) {
    auto talents = parse_combatant_talents(raw);
    std::vector<std::uint32_t> ids;
    if (talents)
        for (const auto& tr : talents->talents) ids.push_back(tr[1]);
    // Only the second number of each talent triple goes to the tracker, while the roster keeps the
    // full triples.
    defensives_.record_combatant(e.guid, e.spec_id, ids);
    if (!combatant_index_.count(e.guid)) {
        // The size before push_back is the position the new entry will get, so these two steps
        // must stay in this order.
        combatant_index_.emplace(e.guid, combatants_.size());
        Combatant c{e.guid, e.spec_id, e.item_level, e.faction, {}};
        if (talents) c.talents.assign(talents->talents.begin(), talents->talents.end());
        combatants_.push_back(std::move(c));
    }
}

// A lust effect starts a 40 s span; another within those 40 s is the same cast.
void ClogPass::lust(std::uint64_t t, const LustApplied& e) {
    // Before the first window every time would be 0 and the span would have no real place.
    if (!window_open_) return;
    std::uint32_t s = timeline(t);
    // With the last lust at 100, one at 139 is dropped and one at 140 starts a new span. The sum
    // is made in 64 bits so that it cannot wrap near the 32-bit maximum.
    if (lust_seen_ && static_cast<std::uint64_t>(s) < std::uint64_t{last_lust_start_} + 40) return;
    add_lust(s, s > UINT32_MAX - 40 ? UINT32_MAX : s + 40, e.spell_id);
    last_lust_start_ = s;
    lust_seen_ = true;
}

// Acts on one parsed line. Opening a window goes with a reset of the defensives and the meter, so
// that nothing from before it is mixed into the new fight.
void ClogPass::event(const LogLine& ll, std::string_view raw) {
    const std::uint64_t t = ll.ts_ms;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EncounterStart>) {
                encounter_start(t, e);
            } else if constexpr (std::is_same_v<E, EncounterEnd>) {
                encounter_end(t, e);
            } else if constexpr (std::is_same_v<E, ChallengeModeStart>) {
                defensives_.reset_fight();
                meter_on(t);
                if (phases_.active() && origin_) take_encounter(phases_.close_encounter(*origin_));
                // Beginning an empty encounter and closing it at once wipes the tracker and leaves
                // it inactive. It stays so through the run, since encounter_start returns early
                // there.
                phases_.begin_encounter(t, std::nullopt, {});
                (void)phases_.close_encounter(t);
                in_run_ = true;
                open_window(t);
                lust_seen_ = false;
            } else if constexpr (std::is_same_v<E, ChallengeModeEnd>) {
                // A boss pull still waiting for its end is dropped with the run, and later
                // encounter starts are treated as raid pulls again.
                pending_.reset();
                (void)phases_.close_encounter(t);
                in_run_ = false;
            } else if constexpr (std::is_same_v<E, ZoneChange>) {
                // Changing zone starts a window only if none is open, so it cannot wipe the meter
                // of a fight already counted.
                if (window_open_) return;
                if (battleground_name(e.zone_id)) {
                    defensives_.reset_fight();
                    meter_on(t);
                    open_window(t);
                }
            } else if constexpr (std::is_same_v<E, ArenaMatchStart>) {
                // Only the first match start opens the window; later ones just add a round, so the
                // meter runs across all rounds.
                if (!window_open_) {
                    defensives_.reset_fight();
                    meter_on(t);
                    open_window(t);
                }
                round_starts_.push_back(t);
            } else if constexpr (std::is_same_v<E, ArenaMatchEnd>) {
                arena_end_ = t;
            } else if constexpr (std::is_same_v<E, UnitDied>) {
                // Creature and vehicle deaths can feed phase triggers, player deaths become
                // records, and a GUID of any other kind is ignored.
                if (auto npc = npc_id_of_guid(e.guid)) {
                    phases_.record_death(t, *npc);
                } else if (is_player_guid(e.guid)) {
                    player_death(t, e.guid, e.name);
                }
            } else if constexpr (std::is_same_v<E, CombatantInfo>) {
                combatant(e, raw);
            } else if constexpr (std::is_same_v<E, SpellInterrupt>) {
                if (window_open_ && purpose_ == Purpose::Analysis)
                    result.interrupts.push_back(InterruptRecord{timeline(t), e.source, e.spell_id, e.spell});
            } else if constexpr (std::is_same_v<E, LustApplied>) {
                lust(t, e);
            } else if constexpr (std::is_same_v<E, ExhaustionApplied>) {
                // Exhaustion with no lust seen stands for a lust whose own line was missed. The
                // span then runs from the window start to now: with a window at 0 and exhaustion
                // at 25 it is 0 to 25.
                if (!window_open_ || lust_seen_) return;
                std::uint32_t from = timeline(window_start_);
                add_lust(from, timeline(t), e.spell_id);
                last_lust_start_ = from;
                lust_seen_ = true;
            }
        },
        ll.event);
}

// The open pull is closed first, because its phase spans have to be in the list before it is
// sorted.
void ClogPass::finish() {
    meter_on_ = false;
    // A pull still open at the end of the slice (the recording stopped before its end line)
    // keeps its curve and phases; the re-computation does the same, so both agree.
    if (phases_.active() && origin_) take_encounter(phases_.close_encounter(*origin_));
    // The other purposes collect no names or totals, so the roster and the rest below are built
    // for an analysis only.
    if (purpose_ != Purpose::Analysis) {
        std::stable_sort(result.spans.begin(), result.spans.end(),
                         [](const TimelineSpan& a, const TimelineSpan& b) { return a.start < b.start; });
        return;
    }
    // The roster follows the order of the first COMBATANT_INFO lines. A player without one is left
    // out even if the meter has totals for them.
    for (const auto& c : combatants_) {
        RosterMember m;
        m.guid = c.guid;
        if (auto it = player_names_.find(c.guid); it != player_names_.end()) {
            auto nr = split_name_realm(it->second);
            m.name = std::move(nr.name);
            m.realm = std::move(nr.realm);
        }
        auto info = spec_info(c.spec_id);
        m.class_key = info.class_key;
        m.spec = info.spec_name;
        m.role = info.role;
        m.faction = c.faction;
        m.spec_id = c.spec_id;
        m.item_level = c.item_level;
        if (auto it = totals_.find(c.guid); it != totals_.end()) {
            m.damage = it->second.damage;
            // Healing already contains the absorbs, which are also given separately: 700 healed
            // and 300 absorbed are stored as healing 1000 and absorb 300, so adding the two counts
            // absorbs twice.
            m.healing = sat_add(it->second.healing, it->second.absorb);
            m.absorb = it->second.absorb;
            m.overheal = it->second.overheal;
            m.overkill = it->second.overkill;
        }
        m.talents = c.talents;
        result.roster.push_back(std::move(m));
    }
    // A match with a single start has no rounds to tell apart and gets no round spans.
    if (window_open_ && round_starts_.size() >= 2) {
        for (std::size_t i = 0; i < round_starts_.size(); ++i) {
            // A round lasts until the next one starts, the last until the match end or, without
            // it, the last parsed line. Starts at 0, 120 and 250 with an end at 400 give 0-120,
            // 120-250 and 250-400.
            std::uint64_t end = i + 1 < round_starts_.size() ? round_starts_[i + 1] : arena_end_.value_or(last_event_);
            result.spans.push_back(TimelineSpan{"round", static_cast<std::uint32_t>(i + 1), "",
                                                timeline(round_starts_[i]), timeline(end), true});
        }
    }
    std::stable_sort(result.spans.begin(), result.spans.end(),
                     [](const TimelineSpan& a, const TimelineSpan& b) { return a.start < b.start; });
    if (identity_) {
        if (auto it = combatant_index_.find(identity_->guid); it != combatant_index_.end())
            result.player_team = combatants_[it->second].faction;
        result.player_name = identity_->name;
        result.recorder_guid = identity_->guid;
    }
    // One line with advanced fields proves that the logging was on. Saying it was off takes 50
    // damage lines without them; with fewer the field is left unset.
    if (advanced_seen_)
        result.advanced_logging = true;
    else if (plain_damage_lines_ >= 50)
        result.advanced_logging = false;
}

// Reads the slice into the pass. False when the file cannot be opened (error in `error`).
bool run(ClogPass& pass, const std::filesystem::path& slice, std::string& error, std::string_view who) {
    GzLineReader reader;
    if (auto opened = reader.open(slice); !opened) {
        error = opened.error().message;
        return false;
    }
    std::string_view raw;
    std::uint32_t bad_utf8 = 0;
    while (reader.next(raw)) {
        // Blank lines are passed over without being counted as skipped.
        std::string_view line = trim_end_unicode(raw);
        if (line.empty()) continue;
        // Lines that are not valid UTF-8 never reach the readers, but they do count towards
        // skipped_lines.
        if (!util::valid_utf8(line)) {
            ++bad_utf8;
            continue;
        }
        // The text is valid only until the next read, so the pass has to copy whatever it keeps.
        pass.line(line);
    }
    // Also runs for a damaged or cut slice, so whatever could be read still gives a result, marked
    // as truncated below.
    pass.finish();
    pass.result.truncated = reader.truncated() || reader.damaged_blocks() > 0;
    // Added in 64 bits, as the sum of two 32-bit counters might not fit in one.
    std::uint64_t skipped = std::uint64_t{bad_utf8} + reader.overlong_lines();
    pass.result.skipped_lines = skipped > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(skipped);
    if (pass.result.truncated || skipped > 0) {
        constexpr log::ModuleLogger<"korvalen::combatlog::post_process"> lg;
        lg()->warn("{}: {}: {} unreadable line(s) skipped, {} damaged block(s) of compressed data{}", who,
                   slice.string(), skipped, reader.damaged_blocks(), reader.truncated() ? ", data ends early" : "");
    }
    return true;
}

}  // namespace

// A slice that cannot be opened gives a default ClogAnalysis and a warning in the log; the caller
// gets no separate error.
ClogAnalysis post_process_clog(const std::filesystem::path& slice, const std::filesystem::path& data_dir,
                               const encounter_db::EncounterDb& db) {
    ClogPass pass(Purpose::Analysis, load_defensive_table(data_dir), &db);
    std::string error;
    if (!run(pass, slice, error, "post_process_clog")) {
        constexpr log::ModuleLogger<"korvalen::combatlog::post_process"> lg;
        lg()->warn("post_process_clog: cannot open {}: {}", slice.string(), error);
        return ClogAnalysis{};
    }
    // The move has to be written out: result is a member of a local object, so a plain return
    // would copy it.
    return std::move(pass.result);
}

// Uses the same pass as the analysis without the defensives, so phases and curve follow the same
// rules but with the database given now. Lust, boss and other spans are filtered out, and a slice
// that cannot be opened gives an empty result.
SpanRecompute recompute_clog_spans(const std::filesystem::path& slice, const encounter_db::EncounterDb& db) {
    ClogPass pass(Purpose::Spans, {}, &db);
    std::string error;
    SpanRecompute out;
    if (!run(pass, slice, error, "recompute_clog_spans")) return out;
    for (auto& s : pass.result.spans)
        if (s.kind == "phase") out.spans.push_back(std::move(s));
    out.boss_hp = std::move(pass.result.boss_hp);
    out.truncated = pass.result.truncated;
    return out;
}

// No database is needed here, since phases play no part in the defensives. The catalogue comes
// from the caller instead of being loaded from the data directory.
std::vector<RederivedDeath> reparse_recording_defensives(const std::filesystem::path& slice,
                                                         std::vector<DefSpell> catalogue) {
    ClogPass pass(Purpose::Defensives, std::move(catalogue), nullptr);
    std::string error;
    if (!run(pass, slice, error, "reparse_recording_defensives")) {
        constexpr log::ModuleLogger<"korvalen::combatlog::defensives"> lg;
        lg()->debug("defensives: cannot open {}: {}", slice.string(), error);
        return {};
    }
    return std::move(pass.rederived);
}

void merge_defensives_into_deaths(std::vector<DeathRecord>& deaths, const std::vector<RederivedDeath>& rederived) {
    for (auto& d : deaths) {
        for (const auto& r : rederived) {
            // The smaller time is taken from the larger, as an unsigned difference the other way
            // round would wrap to a huge value.
            std::uint32_t diff = d.time > r.time ? d.time - r.time : r.time - d.time;
            // Times may differ by one second: a death at 120 matches 121 but not 122. The first
            // match wins, and a death without a match keeps the defensives it had.
            if (r.name == d.name && diff < 2) {
                d.defensives = r.defensives;
                break;
            }
        }
    }
}

// A lighter check that needs no pass and stops at the first line with advanced fields. It returns
// none when the slice cannot be opened or too few lines give a verdict.
std::optional<bool> detect_advanced_logging(const std::filesystem::path& slice) {
    GzLineReader reader;
    if (!reader.open(slice)) return std::nullopt;
    std::uint32_t plain = 0;
    std::string_view raw;
    while (reader.next(raw)) {
        std::string_view line = trim_end_unicode(raw);
        if (line.empty() || !util::valid_utf8(line)) continue;
        if (auto adv = has_advanced_fields(line)) {
            if (*adv) return true;
            ++plain;
        }
    }
    // The threshold is the same as in finish, so a short slice without advanced fields stays
    // undecided instead of being reported as off.
    return plain >= 50 ? std::optional<bool>(false) : std::nullopt;
}

}  // namespace korvalen::combatlog
