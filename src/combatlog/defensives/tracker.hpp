// DefensiveTracker: remembers, while a combat-log slice is read line by line, the recent casts of
// catalogued defensives, the externals other players put on each player, and each player's
// specialisation and talents; at a player death it reports the state of every defensive that
// applies to the dead player.
//
// Fed per line, in this order: player casts (record_defensive_cast), player auras
// (record_external_applied / record_external_removed), COMBATANT_INFO (record_combatant); a fight
// start calls reset_fight. All times are ms of the line's time of day; ages wrap once over
// midnight (a cast logged at 23:59:59 is 2 s old at 00:00:01).
//
// Owned by the single pass that built it; not thread-safe.
#pragma once

#include "combatlog/defensives/catalogue.hpp"
#include "combatlog/defensives/defensive_state.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvalen::combatlog {

struct ExternalAura {
    std::string caster;
    std::uint64_t applied_at = 0;
    std::optional<std::uint64_t> removed_at;
};

class DefensiveTracker {
public:
    // At most this many casts per (player, spell) are remembered, the latest ones.
    static constexpr std::size_t kCastHistory = 3;

    explicit DefensiveTracker(std::vector<DefSpell> catalogue);

    void record_defensive_cast(std::uint64_t time_ms, std::string_view source_guid, std::uint32_t spell_id);
    void record_external_applied(std::uint64_t time_ms, std::string_view target_guid, std::uint32_t spell_id,
                                 std::string_view caster_short_name);
    void record_external_removed(std::uint64_t time_ms, std::string_view target_guid, std::uint32_t spell_id);
    void record_combatant(std::string_view guid, std::uint32_t spec_id, const std::vector<std::uint32_t>& talent_ids);
    // Forgets casts and externals; specialisations and talents stay.
    void reset_fight();

    // The states of the dead player's defensives, in catalogue order. Changes nothing.
    std::vector<DefensiveState> defensives_at_death(std::uint64_t death_ms, std::string_view guid,
                                                    std::uint32_t spec_id) const;

    // Specialisation of the latest COMBATANT_INFO of `guid`, 0 when none was seen.
    std::uint32_t spec_of(std::string_view guid) const;

    const std::vector<DefSpell>& catalogue() const { return catalogue_; }
    bool is_own_spell(std::uint32_t id) const { return own_spell_ids_.count(id) != 0; }
    bool is_external_spell(std::uint32_t id) const { return external_spell_ids_.count(id) != 0; }

private:
    struct Key {
        std::string guid;
        std::uint32_t spell_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::string>{}(k.guid) ^ (std::size_t{k.spell_id} * 0x9E3779B97F4A7C15ull);
        }
    };

    DefensiveState own_state(const DefSpell& e, std::uint64_t death_ms, std::string_view guid,
                             const std::unordered_set<std::uint32_t>& talents, bool warlock) const;

    std::vector<DefSpell> catalogue_;
    std::unordered_set<std::uint32_t> own_spell_ids_;
    std::unordered_set<std::uint32_t> external_spell_ids_;
    std::unordered_map<std::string, std::unordered_set<std::uint32_t>> talents_;
    std::unordered_map<std::string, std::uint32_t> specs_;
    std::unordered_map<Key, std::deque<std::uint64_t>, KeyHash> casts_;
    std::unordered_map<Key, ExternalAura, KeyHash> externals_;
};

// Builds the tracker and its spell-id index from a catalogue.
inline DefensiveTracker new_defensive_tracker(std::vector<DefSpell> catalogue) {
    return DefensiveTracker(std::move(catalogue));
}

}  // namespace korvalen::combatlog
