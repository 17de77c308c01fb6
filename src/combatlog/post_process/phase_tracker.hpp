// PhaseTracker: collects the observations of one raid encounter while a slice is read (creature
// health, the casts, auras, summons, deaths and power readings its phase triggers ask for) and,
// at the encounter's end, yields the boss health curve and the "phase" spans.
//
// Times in: ms of the line's time of day. Times out: whole seconds from `origin`, the recording's
// timeline reference (the first window start of the slice), so that spans and samples of every
// pull land where they happen in the video. Trigger arithmetic ("time", "cast" offsets,
// "after_phase") counts from the encounter's own start. Every difference wraps once over
// midnight.
//
// Health sampling: at most five readings per whole percent per unit between resets; a rise of
// 25 points or more clears the counters (at most six times per unit).
#pragma once

#include "combatlog/post_process/records.hpp"
#include "encounters/db/records.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace korvalen::combatlog {

// The npc id of a creature or vehicle GUID (its sixth "-"-separated part), none otherwise.
std::optional<std::uint32_t> npc_id_of_guid(std::string_view guid);

struct EncounterResult {
    std::vector<HpSample> curve;
    std::vector<TimelineSpan> spans;
};

class PhaseTracker {
public:
    using CastState = encounter_db::CastState;
    using AuraState = encounter_db::AuraState;

    void begin_encounter(std::uint64_t start_ms, std::optional<std::uint32_t> primary_npc,
                         std::vector<encounter_db::PhaseDef> phases);
    void record_npc_health(std::uint64_t t, std::string_view guid, std::int64_t hp, std::int64_t max_hp);
    void record_cast(std::uint64_t t, std::string_view caster_guid, std::uint32_t spell_id, CastState state);
    void record_aura(std::uint64_t t, std::uint32_t spell_id, AuraState state);
    void record_power(std::uint64_t t, std::uint32_t npc_id, std::uint32_t value);
    void record_summon(std::uint64_t t, std::uint32_t npc_id);
    void record_death(std::uint64_t t, std::uint32_t npc_id);
    // Ends the encounter; times of the result count from `origin_ms`. An inactive tracker gives
    // an empty result.
    EncounterResult close_encounter(std::uint64_t origin_ms);

    bool active() const { return active_; }

private:
    struct HealthTrack {
        std::vector<std::pair<std::uint64_t, std::uint8_t>> samples;
        std::int64_t max_hp = 0;
        std::optional<std::uint8_t> last_pct;
        std::array<std::uint8_t, 101> counts{};
        std::uint8_t resets = 0;
    };
    // (encounter seconds, health percent)
    using Curve = std::vector<std::pair<std::uint64_t, std::uint8_t>>;

    void touch(std::uint64_t t);
    std::uint64_t since_start(std::uint64_t t) const;
    const HealthTrack* boss_unit() const;
    std::vector<std::uint64_t> phase_starts(std::size_t k, const Curve& curve, std::uint64_t duration,
                                            const std::vector<std::vector<std::uint64_t>>& retained) const;

    std::vector<encounter_db::PhaseDef> phases_;
    std::optional<std::uint32_t> primary_;
    std::unordered_map<std::string, HealthTrack> health_;
    std::set<std::tuple<std::uint32_t, std::uint32_t, CastState>> wanted_casts_;
    std::set<std::pair<std::uint32_t, AuraState>> wanted_auras_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, CastState>, std::vector<std::uint64_t>> cast_times_;
    std::map<std::pair<std::uint32_t, AuraState>, std::vector<std::uint64_t>> aura_times_;
    std::set<std::uint32_t> wanted_deaths_, wanted_summons_, wanted_power_;
    std::map<std::uint32_t, std::uint64_t> deaths_, summons_;
    std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> power_;
    std::uint64_t start_ = 0;
    std::uint64_t last_ms_ = 0;  // latest observation, as ms after start (wrap-aware)
    bool active_ = false;
};

}  // namespace korvalen::combatlog
