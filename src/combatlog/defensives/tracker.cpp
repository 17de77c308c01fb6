/*
 * Turns remembered casts and auras into a verdict per spell at a player's death: still running,
 * used up, ready or expired. The constructor sorts the catalogue's spell ids into an own and an
 * external set, and the cast and applied recorders drop ids outside their set and units that are
 * not players. Records are keyed by player and spell id, so the death query looks up each
 * catalogue id directly. It weighs ages in ms against cooldowns and durations kept in seconds,
 * after adding talent modifiers; a player with no recorded talents gets the base values.
 */
#include "combatlog/defensives/tracker.hpp"

#include "combatlog/defensives/log_time.hpp"

#include <algorithm>
#include <limits>

namespace korvalen::combatlog {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Negative modifiers can push a sum below zero: a base of 60 with a modifier of -90 gives -30,
// which becomes 0 here instead of wrapping to a huge value.
std::uint32_t clamp_u32(std::int64_t v) {
    if (v <= 0) return 0;
    return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}

// Rounds down, so 1999 ms counts as 1 s.
std::uint32_t whole_secs(std::uint64_t ms) {
    std::uint64_t s = ms / 1000;
    return s > kU32Max ? kU32Max : static_cast<std::uint32_t>(s);
}

// Base value plus the values of the modifiers of `type` whose talent the player has; 64-bit sums.
std::int64_t modified(std::int64_t base, const DefSpell& e, std::string_view type,
                      const std::unordered_set<std::uint32_t>& talents) {
    std::int64_t sum = base;
    for (const auto& m : e.modifiers)
        if (m.type == type && talents.count(m.talent_spell_id)) sum = sat_add(sum, m.value);
    return sum;
}

}  // namespace

// An entry of any category but "external", potions included, lands in the own set, so potion use
// is accepted by record_defensive_cast. The loop reads catalogue_ because the parameter has
// already been moved from.
DefensiveTracker::DefensiveTracker(std::vector<DefSpell> catalogue) : catalogue_(std::move(catalogue)) {
    for (const auto& e : catalogue_) {
        auto& set = e.category == "external" ? external_spell_ids_ : own_spell_ids_;
        set.insert(e.spell_ids.begin(), e.spell_ids.end());
    }
}

void DefensiveTracker::record_defensive_cast(std::uint64_t time_ms, std::string_view source_guid,
                                             std::uint32_t spell_id) {
    if (!is_player_guid(source_guid) || !own_spell_ids_.count(spell_id)) return;
    auto& list = casts_[Key{std::string(source_guid), spell_id}];
    // Casts are appended in the order they arrive, so dropping from the front forgets the earliest
    // one.
    list.push_back(time_ms);
    while (list.size() > kCastHistory) list.pop_front();
}

void DefensiveTracker::record_external_applied(std::uint64_t time_ms, std::string_view target_guid,
                                               std::uint32_t spell_id, std::string_view caster_short_name) {
    if (!is_player_guid(target_guid) || !external_spell_ids_.count(spell_id)) return;
    // A new application replaces the whole record, which also clears an earlier removal: the aura
    // counts as running again, under the new caster.
    externals_[Key{std::string(target_guid), spell_id}] =
        ExternalAura{std::string(caster_short_name), time_ms, std::nullopt};
}

void DefensiveTracker::record_external_removed(std::uint64_t time_ms, std::string_view target_guid,
                                               std::uint32_t spell_id) {
    auto it = externals_.find(Key{std::string(target_guid), spell_id});
    // The record stays after the removal so that a later death can still list the external as
    // expired; a removal with no recorded application is ignored.
    if (it != externals_.end()) it->second.removed_at = time_ms;
}

void DefensiveTracker::record_combatant(std::string_view guid, std::uint32_t spec_id,
                                        const std::vector<std::uint32_t>& talent_ids) {
    specs_[std::string(guid)] = spec_id;
    // Replaces the earlier talents instead of merging them, so a talent dropped between two
    // records stops counting.
    talents_[std::string(guid)] = std::unordered_set<std::uint32_t>(talent_ids.begin(), talent_ids.end());
}

void DefensiveTracker::reset_fight() {
    casts_.clear();
    externals_.clear();
}

std::uint32_t DefensiveTracker::spec_of(std::string_view guid) const {
    auto it = specs_.find(std::string(guid));
    return it == specs_.end() ? 0 : it->second;
}

// Works out one own defensive by replaying the remembered casts against the recovery time. The
// spell ids of one entry share a single pool of charges, so their casts are judged together.
DefensiveState DefensiveTracker::own_state(const DefSpell& e, std::uint64_t death_ms, std::string_view guid,
                                           const std::unordered_set<std::uint32_t>& talents, bool warlock) const {
    const std::uint32_t cooldown = clamp_u32(modified(e.base_cooldown, e, "cooldown_flat", talents));
    const std::uint32_t duration = clamp_u32(modified(e.base_duration, e, "duration_flat", talents));
    std::int64_t charge_sum = modified(e.base_charges, e, "charges_add", talents);
    // A count beyond the 8-bit range of the record is held at 255.
    std::uint8_t charges = charge_sum < 2 ? 1 : charge_sum > 255 ? 255 : static_cast<std::uint8_t>(charge_sum);
    // Overrides the count from the catalogue and the talents: for these entries only the warlock
    // test decides.
    if (e.requires_warlock) charges = warlock ? 3 : 1;
    // A warlock's consumable used by someone else never comes back within a log.
    const std::uint64_t recovery_ms =
        (e.requires_warlock && !warlock) ? sat_mul_u(kU32Max, 1000) : sat_mul_u(cooldown, 1000);

    // Can hold up to kCastHistory ages for each spell id of the entry, hence more than the charge
    // count.
    std::vector<std::uint64_t> ages;  // ms from each remembered cast to the death
    std::string key_guid(guid);
    for (std::uint32_t id : e.spell_ids) {
        auto it = casts_.find(Key{key_guid, id});
        if (it == casts_.end()) continue;
        for (std::uint64_t t : it->second) ages.push_back(ms_between(t, death_ms));
    }
    // Oldest cast first: the largest age first.
    std::sort(ages.begin(), ages.end(), std::greater<>());

    DefensiveState s;
    s.spell_id = e.spell_ids.empty() ? 0 : e.spell_ids.front();
    s.name = e.name;
    s.kind = e.category == "potion" ? "potion" : "own";
    s.requires_warlock = e.requires_warlock;
    s.duration_secs = duration;
    s.charges_total = charges;
    if (ages.empty()) {
        s.status = "available";
        s.charges_available = charges;
        return s;
    }
    // Only the newest m casts can still hold a charge, and the sort put them at the end. With 2
    // charges, a 180 s cooldown and ages of 300, 200 and 20 s, m is 2, the 300 s cast is skipped,
    // the 200 s one has regained its charge and the 20 s one has not, so 1 charge is available.
    const std::size_t m = std::min<std::size_t>(ages.size(), charges);
    std::size_t regained = 0;
    for (std::size_t i = ages.size() - m; i < ages.size(); ++i)
        if (ages[i] >= recovery_ms) ++regained;
    // m never exceeds charges, so the unsigned subtraction cannot wrap; the first term counts
    // charges that no remembered cast touched.
    const std::size_t available = (charges - m) + regained;
    const std::uint64_t latest_age = ages.back();
    // Tested before the charges, so a running defensive is reported as active even when its last
    // charge is spent. The comparison is strict: with a duration of 8 s, an age of 7999 ms is
    // active and 8000 ms is not, and a duration of 0 is never active.
    if (latest_age < sat_mul_u(duration, 1000))
        s.status = "active_at_death";
    else if (available == 0)
        s.status = "on_cooldown";
    else
        s.status = "available";
    s.secs_ago = whole_secs(latest_age);
    s.charges_available = static_cast<std::uint8_t>(std::min<std::size_t>(available, 255));
    return s;
}

// Uses the specialisation passed in, not the one kept in specs_, while the talents do come from
// the record of `guid`.
std::vector<DefensiveState> DefensiveTracker::defensives_at_death(std::uint64_t death_ms, std::string_view guid,
                                                                  std::uint32_t spec_id) const {
    // Static, so the reference below stays valid and neither branch copies a set.
    static const std::unordered_set<std::uint32_t> kNoTalents;
    auto tit = talents_.find(std::string(guid));
    const auto& talents = tit == talents_.end() ? kNoTalents : tit->second;
    const bool warlock = spec_id == 265 || spec_id == 266 || spec_id == 267;

    std::vector<DefensiveState> out;
    for (const auto& e : catalogue_) {
        if (e.category == "self" || e.category == "potion") {
            // An empty spec_ids list means the entry applies to every specialisation.
            if (!e.spec_ids.empty() && std::find(e.spec_ids.begin(), e.spec_ids.end(), spec_id) == e.spec_ids.end())
                continue;
            out.push_back(own_state(e, death_ms, guid, talents, warlock));
        } else if (e.category == "external") {
            // Each spell id with a record gives its own state, so one entry can add several; an
            // external never received adds nothing, unlike an own defensive, which is listed even
            // when unused.
            for (std::uint32_t x : e.spell_ids) {
                auto it = externals_.find(Key{std::string(guid), x});
                if (it == externals_.end()) continue;
                const ExternalAura& q = it->second;
                DefensiveState s;
                s.spell_id = x;
                s.name = e.name;
                s.kind = "external";
                // Removed before the death (one wrap over midnight allowed): expired.
                if (q.removed_at && *q.removed_at != death_ms) {
                    s.status = "expired";
                    s.secs_ago = whole_secs(ms_between(*q.removed_at, death_ms));
                } else {
                    // A removal stamped with the same millisecond as the death still counts as
                    // active, and secs_ago is then left unset.
                    s.status = "active_at_death";
                }
                s.caster = q.caster;
                s.requires_warlock = false;
                s.duration_secs = clamp_u32(modified(e.base_duration, e, "duration_flat", talents));
                s.charges_total = 1;
                s.charges_available = 0;
                out.push_back(std::move(s));
            }
        }
    }
    return out;
}

}  // namespace korvalen::combatlog
