// The encounter database in memory: what the program knows of the game's boss encounters.
//
//   EncounterDb                       the whole database (one shared copy per run, store.hpp)
//     current_encounter_ids, current_raids (CurrentRaid)   the current season
//     encounters: encounter id -> EncounterEntry
//       entities: EntityDef...       creatures; the `primary` one is the tracked boss unit
//       phases: difficulty id -> PhaseDef...   a phase's position in its list is its id
//         triggers: PhaseTrigger...   the phase starts when any of them fires
//
// The records are plain values without locking; their JSON forms live in records_json.hpp and
// the file in store.hpp. Example:
//   auto phases = encounter_db::phases_for(db, 2902, 16);
//   if (auto npc = encounter_db::primary_npc_of(db, 2902)) track(*npc);
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace korvalen::encounter_db {

// The stage of a cast: SPELL_CAST_START or SPELL_CAST_SUCCESS.
enum class CastState { Start = 1, Success };
// The change of an aura: SPELL_AURA_APPLIED or SPELL_AURA_REMOVED.
enum class AuraState { Applied = 1, Removed };

namespace phase_trigger {
// The unit `npc_id` first falls to `pct` percent of its health or below (tracked boss only).
struct Hp {
    std::uint32_t npc_id = 0;
    std::uint8_t pct = 0;
    bool operator==(const Hp&) const = default;
};
// The power value of unit `npc_id` first reaches `threshold` or more.
struct Energy {
    std::uint32_t npc_id = 0;
    std::uint32_t threshold = 0;
    bool operator==(const Energy&) const = default;
};
// `seconds` after the encounter start.
struct Time {
    std::uint32_t seconds = 0;
    bool operator==(const Time&) const = default;
};
// Every cast of `spell_id` in stage `state` by a unit `npc_id`, moved by `offset` seconds.
struct Cast {
    std::uint32_t npc_id = 0;
    std::uint32_t spell_id = 0;
    CastState state = CastState::Success;
    std::optional<std::int32_t> offset;
    bool operator==(const Cast&) const = default;
};
// Every aura event of `spell_id` of kind `state` on any unit, moved by `offset` seconds.
struct Aura {
    std::uint32_t spell_id = 0;
    AuraState state = AuraState::Applied;
    std::optional<std::int32_t> offset;
    bool operator==(const Aura&) const = default;
};
// Every unit id of `npc_ids` has died at least once (at the latest first death).
struct AddsDead {
    std::vector<std::uint32_t> npc_ids;
    bool operator==(const AddsDead&) const = default;
};
// A unit `npc_id` is first summoned.
struct NpcSpawn {
    std::uint32_t npc_id = 0;
    bool operator==(const NpcSpawn&) const = default;
};
// `seconds` after every start of the phase at position `phase` of the same list.
struct AfterPhase {
    std::uint32_t phase = 0;
    std::uint32_t seconds = 0;
    bool operator==(const AfterPhase&) const = default;
};
}  // namespace phase_trigger

// PhaseTrigger: one condition that starts a phase; exactly one of eight kinds, in this order
// (the JSON `type` names: hp, energy, time, cast, aura, adds_dead, npc_spawn, after_phase).
struct PhaseTrigger
    : std::variant<phase_trigger::Hp, phase_trigger::Energy, phase_trigger::Time, phase_trigger::Cast,
                   phase_trigger::Aura, phase_trigger::AddsDead, phase_trigger::NpcSpawn, phase_trigger::AfterPhase> {
    using Hp = phase_trigger::Hp;
    using Energy = phase_trigger::Energy;
    using Time = phase_trigger::Time;
    using Cast = phase_trigger::Cast;
    using Aura = phase_trigger::Aura;
    using AddsDead = phase_trigger::AddsDead;
    using NpcSpawn = phase_trigger::NpcSpawn;
    using AfterPhase = phase_trigger::AfterPhase;
    using variant::variant;
    const variant& as_variant() const { return *this; }
    friend bool operator==(const PhaseTrigger& a, const PhaseTrigger& b) { return a.as_variant() == b.as_variant(); }
};

// One phase of an encounter at one difficulty.
struct PhaseDef {
    std::string label;                   // becomes the name of the phase's timeline spans
    std::vector<PhaseTrigger> triggers;  // the phase starts when any of them fires
    bool repeatable = false;             // false: only the first start counts
    bool operator==(const PhaseDef&) const = default;
};

// One creature of an encounter.
struct EntityDef {
    std::uint32_t npc_id = 0;  // sixth "-"-separated field of the creature's unit GUID
    std::string label;
    bool primary = false;  // the boss unit whose health the analysis tracks
    bool operator==(const EntityDef&) const = default;
};

// One encounter of the database.
struct EncounterEntry {
    std::string name;
    std::optional<std::string> season;
    std::vector<EntityDef> entities;
    std::unordered_map<std::uint32_t, std::vector<PhaseDef>> phases;  // difficulty id -> phases
    std::optional<std::uint32_t> phases_hash;  // supplied by the service, compared, never computed
    bool operator==(const EncounterEntry&) const = default;
};

// A raid of the current season.
struct CurrentRaid {
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::uint32_t> encounter_ids;  // repeats kept
    bool operator==(const CurrentRaid&) const = default;
};

// The whole database. The empty value (version 0) is what a missing or unreadable file gives.
struct EncounterDb {
    std::uint32_t schema_version = 0;                         // a service copy replaces this one only when greater
    std::string generated_at;                                 // opaque stamp, shown in logs and command results
    std::unordered_set<std::uint32_t> current_encounter_ids;  // used only without current_raids
    std::vector<CurrentRaid> current_raids;
    std::unordered_map<std::uint32_t, EncounterEntry> encounters;
    bool operator==(const EncounterDb&) const = default;
};

// current_encounter_ids_of: the union of the current raids' encounter ids when there is at least
// one current raid, else a copy of `current_encounter_ids`.
std::unordered_set<std::uint32_t> current_encounter_ids_of(const EncounterDb& db);
// The same set under the name the start-up uses.
inline std::unordered_set<std::uint32_t> current_encounter_id_set(const EncounterDb& db) {
    return current_encounter_ids_of(db);
}

// primary_npc_of: the tracked boss unit of an encounter: the first entity flagged primary, else
// the first entity; none without entities or without the entry.
std::optional<std::uint32_t> primary_npc_of(const EncounterDb& db, std::uint32_t encounter_id);

// phases_for: a copy of the phases of an encounter at a difficulty; empty when the entry or the
// difficulty is not there (no fallback to another difficulty).
std::vector<PhaseDef> phases_for(const EncounterDb& db, std::uint32_t encounter_id, std::uint32_t difficulty_id);

// phases_hash_of: the `phases_hash` of an encounter; none without the entry or the hash.
std::optional<std::uint32_t> phases_hash_of(const EncounterDb& db, std::uint32_t encounter_id);

// phases_stale: a recording's spans are stale exactly when both hashes are there and differ.
bool phases_stale(std::optional<std::uint32_t> stored_hash, std::optional<std::uint32_t> current_hash);

// The JSON text of a database (the file form, pretty-printed, no final newline). Cannot fail.
std::string write_encounter_db(const EncounterDb& db);

// Reads a database from a whole JSON text by the strict reading rules; a refusal is Invalid with
// the reader's text. Unreadable `phases_hash` texts are logged and read as none. Never throws.
core::Result<EncounterDb> parse_encounter_db(std::string_view text);

}  // namespace korvalen::encounter_db
