// Line readers for the combat-log analysis. Each reader looks at one combat-log line, recognises
// one family of events and returns a small record, or nothing for any other or malformed line.
// Pure functions: no state, no logging, no errors; safe on any thread.
//
//   for (std::string_view line : slice_lines)
//       if (auto a = parse_amount_event(line)) meter.add(a->actor, a->amount, a->is_heal);
//
// Field indices count from 0 after the event name (0 source GUID, 1 source name, 2 source flags,
// 4 destination GUID, 5 destination name, 6 destination flags, 8 spell id, 9 spell name). In a
// list of n fields, "n-k" is the k-th field from the end. Positions of the advanced-logging block
// in current logs (11.1 and later); older game versions write a shorter block, and the readers
// tell the layout of each line from its field count (internal/layout.hpp holds the table of all
// versions, so logs of 9.x, 10.x, 11.0 and WotLK Classic read the same values):
//
// | event                                   | owner | hp, max hp | amount | overkill / overheal |
// |-----------------------------------------|------:|-----------:|-------:|--------------------:|
// | SPELL_DAMAGE, RANGE_, SPELL_PERIODIC_   |    12 |    13, 14  |     30 |                  32 |
// | SPELL_HEAL, SPELL_PERIODIC_HEAL         |    12 |    13, 14  | 30 (31 raw for recaps) |  32 |
// | SWING_DAMAGE_LANDED                     |     9 |    10, 11  |     27 |                  29 |
// | ENVIRONMENTAL_DAMAGE (27 = type)        |     9 |    10, 11  |     28 |                  30 |
// | SPELL_ABSORBED: absorber n-10, spell id n-6, amount n-3 (Classic: n-9, n-5, n-2)          |
// | SPELL_CAST_SUCCESS: caster's current power n-8 (before the first '|'), in every version  |
//
// A damage, heal or recap line written without the advanced block gives nothing from the
// readers that read its amounts or health.
//
// A player id is a unit id of at least 7 characters beginning "Player-"; a creature id begins
// "Creature-" or "Vehicle-", and its NPC id is its sixth '-'-separated piece.
#pragma once

#include "combatlog/parser/identity.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::combatlog {

// Damage, healing or an absorb credited to a unit (a pet's amount goes to its owner).
struct AmountLine {
    std::uint64_t ts_ms = 0;
    std::string actor;          // unit id credited with the amount
    std::int64_t amount = 0;    // effective amount (over part removed), never negative
    std::int64_t overkill = 0;  // overkill or overheal, never negative
    std::uint32_t target_npc_id = 0;
    std::uint32_t spell_id = 0;  // 1 for melee swings
    bool is_heal = false;
    bool is_absorb = false;
    bool operator==(const AmountLine&) const = default;
};

struct SummonPair {
    std::string summoned;  // unit id of the summoned unit
    std::string owner;     // unit id of the summoning player
    bool operator==(const SummonPair&) const = default;
};

struct TargetHealth {
    std::string guid;
    std::uint64_t ts_ms = 0;
    std::int64_t hp = 0;
    std::int64_t max_hp = 0;  // above 0
    bool operator==(const TargetHealth&) const = default;
};

struct CastLine {
    std::string source;  // caster unit id (a creature)
    std::uint64_t ts_ms = 0;
    std::uint32_t spell_id = 0;
    bool is_start = false;  // SPELL_CAST_START (else SPELL_CAST_SUCCESS)
    bool operator==(const CastLine&) const = default;
};

struct CreatureCast {
    std::uint64_t ts_ms = 0;
    std::uint32_t npc_id = 0;  // not 0
    std::uint32_t power = 0;   // the caster's current power
    bool operator==(const CreatureCast&) const = default;
};

struct PlayerAuraLine {
    std::uint64_t ts_ms = 0;
    std::string target;  // player unit id
    std::string source;  // caster name (a player's without its realm)
    std::uint32_t spell_id = 0;
    bool applied = false;
    bool operator==(const PlayerAuraLine&) const = default;
};

struct AuraLine {
    std::uint64_t ts_ms = 0;
    std::uint32_t spell_id = 0;
    bool applied = false;
    bool operator==(const AuraLine&) const = default;
};

struct PlayerCastLine {
    std::string source;  // player unit id
    std::uint64_t ts_ms = 0;
    std::uint32_t spell_id = 0;
    bool operator==(const PlayerCastLine&) const = default;
};

// One hit or heal on a player, the raw material of a death recap.
struct DamageTakenLine {
    std::uint64_t ts_ms = 0;
    std::string target;  // player unit id
    std::string spell;   // "Nahkampf" for melee, the environment type for environmental damage
    std::string source;  // caster name (a player's without its realm), "Umgebung" for environmental damage
    std::int64_t amount = 0;
    std::int64_t hp = 0;
    std::int64_t max_hp = 0;
    std::uint32_t spell_id = 0;   // 1 for melee, 0 for environmental damage
    std::uint32_t source_id = 0;  // NPC id of the source, 0 for players
    bool is_heal = false;
    bool overkill = false;  // a killing blow (environmental: only an overkill above 0)
    bool periodic = false;
    bool operator==(const DamageTakenLine&) const = default;
};

struct NameRealm {
    std::string name;
    std::optional<std::string> realm;
    bool operator==(const NameRealm&) const = default;
};

struct NpcSummon {
    std::uint64_t ts_ms = 0;
    std::uint32_t npc_id = 0;  // not 0
    bool operator==(const NpcSummon&) const = default;
};

struct CombatantTalents {
    std::string guid;
    std::vector<std::array<std::uint32_t, 3>> talents;  // (a, b, c) triples
    bool operator==(const CombatantTalents&) const = default;
};

// SPELL_DAMAGE, RANGE_DAMAGE, SPELL_PERIODIC_DAMAGE, SWING_DAMAGE_LANDED, SPELL_HEAL,
// SPELL_PERIODIC_HEAL and SPELL_ABSORBED.
std::optional<AmountLine> parse_amount_event(std::string_view line);
// SPELL_SUMMON by a player.
std::optional<SummonPair> parse_player_summon(std::string_view line);
// Health of a damaged creature (damage events with advanced logging).
std::optional<TargetHealth> parse_target_health(std::string_view line);
// SPELL_CAST_START and SPELL_CAST_SUCCESS of a creature.
std::optional<CastLine> parse_cast_event(std::string_view line);
// SPELL_CAST_SUCCESS of a creature with a non-zero NPC id, with its current power.
std::optional<CreatureCast> parse_creature_cast_success(std::string_view line);
// SPELL_AURA_APPLIED / SPELL_AURA_REMOVED on a player.
std::optional<PlayerAuraLine> parse_player_aura(std::string_view line);
// SPELL_AURA_APPLIED / SPELL_AURA_REMOVED on any unit.
std::optional<AuraLine> parse_aura_event(std::string_view line);
// SPELL_CAST_SUCCESS of a player.
std::optional<PlayerCastLine> parse_player_cast_success(std::string_view line);
// For damage lines: whether the line carries the advanced-logging fields (at least 30
// comma-separated pieces after the event name); nothing for any other line.
std::optional<bool> has_advanced_fields(std::string_view line);
// Damage and heals taken by a player.
std::optional<DamageTakenLine> parse_player_damage_taken(std::string_view line);
// (unit id, name as logged) of the source and the destination when they are players with a
// name; every event except COMBATANT_INFO.
std::vector<std::pair<std::string, std::string>> collect_player_names(std::string_view line);
// The same reader under the name the analysis uses.
inline std::vector<std::pair<std::string, std::string>> parse_player_names(std::string_view line) {
    return collect_player_names(line);
}
// SPELL_SUMMON of a creature with a non-zero NPC id.
std::optional<NpcSummon> parse_npc_summon(std::string_view line);
// The recording player (unit flags "mine, player": masked with 0x40F equal 0x401) as source or
// destination; every event except COMBATANT_INFO.
std::optional<Identity> detect_local_player(std::string_view line);
// The talent triples of the first bracketed list of a COMBATANT_INFO line.
std::optional<CombatantTalents> parse_combatant_talents(std::string_view line);
// "Name-Realm-EU" gives ("Name", "Realm"); a realm with hyphens stays whole.
NameRealm split_name_realm(std::string_view unit_name);
// The NPC id of a creature id, 0 for any other unit id or when the piece does not read.
std::uint32_t npc_id_from_guid(std::string_view guid);

}  // namespace korvalen::combatlog
