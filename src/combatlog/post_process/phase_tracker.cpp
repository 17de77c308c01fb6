/*
 * Collects the readings of one encounter and turns them, when it closes, into a boss health curve
 * and phase spans. begin_encounter must come first: it clears the old observations and derives
 * from the phase triggers which casts, auras, deaths, summons and power readings are worth
 * keeping; until then the record methods drop what they get. Each accepted observation also pushes
 * last_ms_ forward, which close_encounter uses as the length of the encounter. close_encounter
 * picks the boss with boss_unit, builds the curve, then asks phase_starts for each phase in order,
 * since a later phase may count from the starts of an earlier one.
 */
#include "combatlog/post_process/phase_tracker.hpp"

#include "combatlog/defensives/log_time.hpp"

#include <algorithm>
#include <limits>

namespace korvalen::combatlog {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Values too large for 32 bits become the maximum instead of wrapping round to a small, plausible
// time.
std::uint32_t to_u32(std::uint64_t v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

}  // namespace

// Skips five dashes and reads the number behind the fifth, so "Creature-0-1-2-3-456-0A" gives 456.
// Pets, players and GUIDs with too few parts give none.
std::optional<std::uint32_t> npc_id_of_guid(std::string_view guid) {
    if (!(guid.rfind("Creature-", 0) == 0 || guid.rfind("Vehicle-", 0) == 0)) return std::nullopt;
    std::size_t pos = 0;
    for (int part = 0; part < 5; ++part) {
        pos = guid.find('-', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    std::size_t end = guid.find('-', pos);
    std::string_view p = guid.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // One leading plus sign is tolerated; a lone "+" is then empty and rejected by the next line.
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so v is below 2^32 before each multiplication and the 64-bit
        // value cannot overflow, however long the part is.
        if (v > kU32Max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Throws away whatever an earlier encounter collected, so a caller that still wants that data has
// to call close_encounter before this.
void PhaseTracker::begin_encounter(std::uint64_t start_ms, std::optional<std::uint32_t> primary_npc,
                                   std::vector<encounter_db::PhaseDef> phases) {
    active_ = true;
    start_ = start_ms;
    last_ms_ = 0;
    health_.clear();
    wanted_casts_.clear();
    wanted_auras_.clear();
    cast_times_.clear();
    aura_times_.clear();
    wanted_deaths_.clear();
    wanted_summons_.clear();
    wanted_power_.clear();
    deaths_.clear();
    summons_.clear();
    power_.clear();
    primary_ = primary_npc;
    phases_ = std::move(phases);
    for (const auto& phase : phases_) {
        for (const auto& trig : phase.triggers) {
            std::visit(
                [&](const auto& t) {
                    using T = std::decay_t<decltype(t)>;
                    // Health, time and after-phase triggers add nothing here: health is recorded
                    // for every unit, and the other two are worked out at the close.
                    if constexpr (std::is_same_v<T, encounter_db::phase_trigger::Cast>)
                        wanted_casts_.insert({t.npc_id, t.spell_id, t.state});
                    else if constexpr (std::is_same_v<T, encounter_db::phase_trigger::Aura>)
                        wanted_auras_.insert({t.spell_id, t.state});
                    else if constexpr (std::is_same_v<T, encounter_db::phase_trigger::AddsDead>)
                        wanted_deaths_.insert(t.npc_ids.begin(), t.npc_ids.end());
                    else if constexpr (std::is_same_v<T, encounter_db::phase_trigger::NpcSpawn>)
                        wanted_summons_.insert(t.npc_id);
                    else if constexpr (std::is_same_v<T, encounter_db::phase_trigger::Energy>)
                        wanted_power_.insert(t.npc_id);
                },
                trig.as_variant());
        }
    }
}

std::uint64_t PhaseTracker::since_start(std::uint64_t t) const { return ms_between(start_, t); }

// Times are compared as distances from the start, so a line after midnight still counts as later,
// and a line out of order cannot shorten the encounter.
void PhaseTracker::touch(std::uint64_t t) { last_ms_ = std::max(last_ms_, since_start(t)); }

void PhaseTracker::record_npc_health(std::uint64_t t, std::string_view guid, std::int64_t hp, std::int64_t max_hp) {
    if (max_hp <= 0 || !active_) return;
    touch(t);
    const std::uint8_t pct = health_pct(hp, max_hp);
    auto& track = health_[std::string(guid)];
    track.max_hp = std::max(track.max_hp, max_hp);
    // A rise of at least 25 points, such as 40 to 65, is taken as a health reset and makes room
    // for new samples at percentages already seen. With five samples for each of 101 percentages
    // and at most six clears, one unit holds no more than 5 * 101 * 7 = 3535 samples.
    if (track.last_pct && pct >= std::min(*track.last_pct + 25, 255) && track.resets <= 5) {
        track.counts.fill(0);
        ++track.resets;
    }
    // Updated even when the sample is not stored below, so the next rise is measured from the
    // latest reading and not from the last stored one.
    track.last_pct = pct;
    // counts has 101 slots, so pct has to lie in 0 to 100. A reading dropped here has already
    // extended the encounter through touch.
    if (track.counts[pct] >= 5) return;
    track.samples.emplace_back(t, pct);
    ++track.counts[pct];
}

void PhaseTracker::record_cast(std::uint64_t t, std::string_view caster_guid, std::uint32_t spell_id, CastState state) {
    // The cheap tests come before the GUID is parsed, as most encounters may have no cast trigger
    // at all.
    if (!active_ || wanted_casts_.empty()) return;
    auto npc = npc_id_of_guid(caster_guid);
    if (!npc) return;
    auto key = std::make_tuple(*npc, spell_id, state);
    if (!wanted_casts_.count(key)) return;
    touch(t);
    // Every occurrence is kept, because a repeatable phase can start at each of them.
    cast_times_[key].push_back(t);
}

// Auras are matched by spell and state alone, so the same aura on several units gives several
// times; equal seconds are merged in close_encounter.
void PhaseTracker::record_aura(std::uint64_t t, std::uint32_t spell_id, AuraState state) {
    if (!active_ || wanted_auras_.empty()) return;
    auto key = std::make_pair(spell_id, state);
    if (!wanted_auras_.count(key)) return;
    touch(t);
    aura_times_[key].push_back(t);
}

void PhaseTracker::record_power(std::uint64_t t, std::uint32_t npc_id, std::uint32_t value) {
    if (!active_ || !wanted_power_.count(npc_id)) return;
    touch(t);
    // Readings stay in arrival order, which phase_starts relies on to find the first one that
    // reaches a threshold.
    power_[npc_id].emplace_back(t, value);
}

void PhaseTracker::record_summon(std::uint64_t t, std::uint32_t npc_id) {
    if (!active_ || !wanted_summons_.count(npc_id)) return;
    touch(t);
    // emplace leaves an existing entry alone, so the first summon of an npc id counts and later
    // ones do not move it.
    summons_.emplace(npc_id, t);
}

void PhaseTracker::record_death(std::uint64_t t, std::uint32_t npc_id) {
    if (!active_ || !wanted_deaths_.count(npc_id)) return;
    touch(t);
    // As with summons, the first death of an npc id stays, even if more units with that id die
    // later.
    deaths_.emplace(npc_id, t);
}

// The boss unit: the primary npc's unit with the most samples, else the largest maximum health.
const PhaseTracker::HealthTrack* PhaseTracker::boss_unit() const {
    const HealthTrack* boss = nullptr;
    std::string boss_guid;
    bool boss_primary = false;
    for (const auto& [guid, track] : health_) {
        if (track.samples.empty()) continue;
        auto npc = npc_id_of_guid(guid);
        bool is_primary = primary_ && npc && *npc == *primary_;
        bool better = false;
        // A unit of the primary npc beats any other. Among primary units the sample count decides,
        // among the rest the maximum health and then the sample count. The smaller GUID settles a
        // full tie, so the choice does not depend on the hash map's iteration order.
        if (!boss)
            better = true;
        else if (is_primary != boss_primary)
            better = is_primary;
        else if (is_primary)
            better = track.samples.size() > boss->samples.size() ||
                     (track.samples.size() == boss->samples.size() && guid < boss_guid);
        else
            better =
                track.max_hp > boss->max_hp ||
                (track.max_hp == boss->max_hp && (track.samples.size() > boss->samples.size() ||
                                                  (track.samples.size() == boss->samples.size() && guid < boss_guid)));
        if (better) {
            // Points into health_, so the result is usable only until that map is cleared;
            // close_encounter does so at its very end.
            boss = &track;
            boss_guid = guid;
            boss_primary = is_primary;
        }
    }
    return boss;
}

// The times (encounter seconds) at which phase `k`'s triggers fired, in trigger order; an
// "after phase" trigger counts from the retained starts of an earlier phase.
std::vector<std::uint64_t> PhaseTracker::phase_starts(std::size_t k, const Curve& curve, std::uint64_t duration,
                                                      const std::vector<std::vector<std::uint64_t>>& retained) const {
    namespace pt = encounter_db::phase_trigger;
    auto secs = [&](std::uint64_t t) { return since_start(t) / 1000; };  // encounter seconds
    std::vector<std::uint64_t> cand;
    auto shifted = [&](std::uint64_t t, const std::optional<std::int32_t>& offset) {
        std::int64_t v = static_cast<std::int64_t>(secs(t)) + offset.value_or(0);
        // A negative offset may reach back past the pull: an event at second 3 with offset -5
        // becomes 0.
        cand.push_back(v < 0 ? 0 : static_cast<std::uint64_t>(v));
    };
    for (const auto& trig : phases_[k].triggers) {
        std::visit(
            [&](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, pt::Hp>) {
                    if (!primary_ || *primary_ != t.npc_id || curve.empty()) return;
                    // Starting above 100 lets the first sample count as a crossing when the health
                    // is already at or below the threshold. For a threshold of 70 and samples 72
                    // and 70, the second one gives the time, and later crossings are ignored.
                    int prev = 101;
                    for (const auto& [s, pct] : curve) {
                        if (pct <= t.pct && prev > t.pct) {
                            cand.push_back(s);
                            return;
                        }
                        prev = pct;
                    }
                } else if constexpr (std::is_same_v<T, pt::Energy>) {
                    auto it = power_.find(t.npc_id);
                    if (it == power_.end()) return;
                    for (const auto& [time, value] : it->second)
                        if (value >= t.threshold) {
                            cand.push_back(secs(time));
                            return;
                        }
                } else if constexpr (std::is_same_v<T, pt::Time>) {
                    // A time beyond the last observation was never reached, so it gives no start.
                    if (t.seconds <= duration) cand.push_back(t.seconds);
                } else if constexpr (std::is_same_v<T, pt::Cast>) {
                    auto it = cast_times_.find({t.npc_id, t.spell_id, t.state});
                    if (it != cast_times_.end())
                        for (auto time : it->second) shifted(time, t.offset);
                } else if constexpr (std::is_same_v<T, pt::Aura>) {
                    auto it = aura_times_.find({t.spell_id, t.state});
                    if (it != aura_times_.end())
                        for (auto time : it->second) shifted(time, t.offset);
                } else if constexpr (std::is_same_v<T, pt::AddsDead>) {
                    // Without this an empty list would pass the loop with latest still 0 and start
                    // the phase at the pull.
                    if (t.npc_ids.empty()) return;
                    std::uint64_t latest = 0;
                    for (auto id : t.npc_ids) {
                        auto it = deaths_.find(id);
                        // One add that has not died is enough to keep the trigger from firing;
                        // otherwise the last of the deaths gives the time.
                        if (it == deaths_.end()) return;
                        latest = std::max(latest, secs(it->second));
                    }
                    cand.push_back(latest);
                } else if constexpr (std::is_same_v<T, pt::NpcSpawn>) {
                    auto it = summons_.find(t.npc_id);
                    if (it != summons_.end()) cand.push_back(secs(it->second));
                } else if constexpr (std::is_same_v<T, pt::AfterPhase>) {
                    // Only the starts of earlier phases are settled at this point, and the test
                    // also keeps the index inside retained.
                    if (t.phase >= k) return;
                    for (auto s : retained[t.phase]) cand.push_back(std::min<std::uint64_t>(s + t.seconds, kU32Max));
                }
            },
            trig.as_variant());
    }
    return cand;
}

EncounterResult PhaseTracker::close_encounter(std::uint64_t origin_ms) {
    EncounterResult out;
    if (!active_) return out;
    // A second call without a new begin_encounter therefore returns an empty result.
    active_ = false;
    auto secs = [&](std::uint64_t t) { return since_start(t) / 1000; };  // encounter seconds
    const std::uint64_t duration = last_ms_ / 1000;
    const std::uint64_t offset_ms = ms_between(origin_ms, start_);  // encounter start on the timeline
    // The sum is made in milliseconds and divided once: an encounter starting 30500 ms after the
    // origin with a phase at second 12 gives 42500 / 1000 = 42.
    auto out_secs = [&](std::uint64_t encounter_secs) { return to_u32((offset_ms + encounter_secs * 1000) / 1000); };

    const HealthTrack* boss = boss_unit();

    // The curve in encounter seconds (for "hp" triggers) and on the timeline (the result).
    Curve curve;
    if (boss) {
        auto samples = boss->samples;
        // Sorting by distance from the start puts samples after midnight behind those before it;
        // sorting by raw time of day would put them first.
        std::stable_sort(samples.begin(), samples.end(),
                         [&](const auto& a, const auto& b) { return since_start(a.first) < since_start(b.first); });
        for (const auto& [t, pct] : samples) {
            curve.emplace_back(secs(t), pct);
            out.curve.push_back(HpSample{to_u32(ms_between(origin_ms, t) / 1000), pct});
        }
        // The last known percentage is carried on to the last observation of any kind, so the
        // curve covers the whole encounter even if the boss took no more hits.
        if (!curve.empty() && curve.back().first < duration) {
            curve.emplace_back(duration, curve.back().second);
            out.curve.push_back(HpSample{to_u32((offset_ms + last_ms_) / 1000), curve.back().second});
        }
    }

    std::vector<std::vector<std::uint64_t>> retained(phases_.size());
    for (std::size_t k = 0; k < phases_.size(); ++k) {
        std::vector<std::uint64_t> cand = phase_starts(k, curve, duration, retained);
        std::sort(cand.begin(), cand.end());
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        if (cand.empty()) continue;
        // The list is sorted, so this keeps the earliest start: candidates 95, 40, 40 become 40,
        // 95, and only 40 stays unless the phase is repeatable.
        if (!phases_[k].repeatable) cand.resize(1);
        retained[k] = cand;
        // Start and end are equal: a phase span marks a moment and carries no length.
        for (auto s : cand)
            out.spans.push_back(
                TimelineSpan{"phase", static_cast<std::uint32_t>(k), phases_[k].label, out_secs(s), out_secs(s), true});
    }
    // When phases are defined but none starts at second 0, a "Phase 1" marker is added there so
    // that the opening part of the pull has a label too.
    if (!phases_.empty()) {
        bool has_zero = false;
        for (std::size_t k = 0; k < phases_.size() && !has_zero; ++k)
            for (auto s : retained[k])
                if (s == 0) has_zero = true;
        if (!has_zero) out.spans.push_back(TimelineSpan{"phase", 0, "Phase 1", out_secs(0), out_secs(0), true});
    }
    std::stable_sort(out.spans.begin(), out.spans.end(),
                     [](const TimelineSpan& a, const TimelineSpan& b) { return a.start < b.start; });
    // The remaining collections keep their contents until begin_encounter clears them.
    health_.clear();
    phases_.clear();
    return out;
}

}  // namespace korvalen::combatlog
